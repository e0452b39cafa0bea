/*
 * Tests the sampler that watches how long a stretch of work runs without a boundary and captures
 * stacks once it overruns. The tests hand StackSampler::start a source of stretches, a source of
 * raw stacks and sometimes a thread starter or line sink, so no real thread is captured. The
 * worker asks the stretch source repeatedly, and once more after a capture, while the test thread
 * polls results and then calls stop. Since the sources run on the worker, what changes in them
 * during a run is atomic or locked. Two later tests pass hand-made samples straight to sampleLine
 * and describe.
 */
#include "profiling/StackSampler.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::profiling::stacksampler;
using profiling::PerformanceProfiler;

namespace
{
    /** One stretch on a clock that moves 10 ms per question, for a given length. */
    struct FakeStretch
    {
        juce::String label = "frontend boot";
        double lengthMs = 500, stepMs = 10;
        // Advanced by the worker and read by the test thread. The atomic also makes the struct
        // impossible to copy, which is why tests share it through a shared_ptr.
        std::atomic<int> calls { 0 };

        // Time moves by calls and not by the real clock, so a slow machine doesn't change the
        // outcome. With the defaults, calls 0 to 50 report 0 to 500 ms as active, and the next
        // one, at 510 ms, returns an inactive stretch. The boundary sequence stays at 1, so the
        // whole length counts as one stretch.
        PerformanceProfiler::Stretch operator()()
        {
            PerformanceProfiler::Stretch s;
            const auto now = stepMs * calls++;
            if (now > lengthMs)
                return s;
            s.active = true;
            s.profileType = "app_boot";
            s.boundarySequence = 1;
            s.elapsedMs = now;
            s.label = s.topLevel = label;
            return s;
        }
    };

    // Returns the same addresses on each call, so repeated samples count as one distinct stack.
    profiling::stackcapture::RawStack threeAddresses()
    {
        profiling::stackcapture::RawStack raw;
        raw.count = 3;
        raw.frames[0] = 0x10;
        raw.frames[1] = 0x20;
        raw.frames[2] = 0x30;
        raw.stoppedUs = 12;
        return raw;
    }

    struct Lines
    {
        std::mutex m;
        juce::StringArray lines;
        // The sink keeps a pointer to this object and is called from the worker, so the object has
        // to outlive the sampler; tests declare it first.
        StackSampler::LineSink sink() { return [this] (const juce::String& l) { const std::lock_guard g (m); lines.add (l); }; }
        juce::StringArray get() { const std::lock_guard g (m); return lines; }
    };

    // Builds a sample as if already resolved. Addresses below 0x100 are put in libc.so.6 and the
    // rest in ostrevane, which lets a test choose between system and program frames by number. A
    // stoppedUs of -1 stands for no measurement.
    StackSampler::Sample sample (const char* phase, const char* status, std::vector<std::uint64_t> addresses, double atMs = 0, double stoppedUs = -1)
    {
        StackSampler::Sample s;
        s.phase = s.topLevel = phase;
        s.status = status;
        s.atMs = atMs;
        s.stoppedUs = stoppedUs;
        for (auto a : addresses)
        {
            profiling::stackcapture::ResolvedFrame f;
            f.address = a;
            f.module = a < 0x100 ? "libc.so.6" : "ostrevane";
            f.moduleOffset = a;
            s.frames.push_back (f);
        }
        return s;
    }
}

TEST (StackSampler, AnOverrunningStretchIsSampledWithinThePhaseCap)
{
    auto stretch = std::make_shared<FakeStretch>();
    Lines lines;
    // The third number is the cap per phase and the fourth the cap per profile; here 15 is reached
    // long before 40.
    auto sampler = StackSampler::start ({ 20, 10, 15, 40 }, [stretch] { return (*stretch)(); }, threeAddresses, {}, lines.sink());
    // Waits for both a status change and the end of the fake stretch, so that there were questions
    // left after the cap for skippedByPhaseCap to count.
    ASSERT_TRUE (test::waitUntil ([&] { return sampler->results()["status"].toString() != "watching"
                                              && stretch->calls.load() * stretch->stepMs > stretch->lengthMs; }));
    ASSERT_TRUE (sampler->stop (test::generousTimeoutMs));

    const auto r = sampler->results();
    EXPECT_EQ (r["status"].toString(), "sampled");
    EXPECT_EQ ((int) r["sampleCount"], 15);
    EXPECT_GE ((int) r["skippedByPhaseCap"], 1);
    EXPECT_EQ ((double) r["stoppedUsMax"], 12.0);
    const auto phase = r["phases"][0];
    EXPECT_EQ (phase["phase"].toString(), "frontend boot");
    EXPECT_EQ ((int) phase["sampleCount"], 15);
    EXPECT_EQ ((int) phase["distinctStacks"], 1);

    const auto out = lines.get();
    int first = -1;
    // The space after the 1 matters: without it the prefix would also match samples 10 to 15.
    for (int i = 0; i < out.size() && first < 0; ++i)
        if (out[i].startsWith ("[profile][stack] sample 1 "))
            first = i;
    ASSERT_GE (first, 0) << out.joinIntoString ("\n");
    EXPECT_TRUE (out[first].startsWith ("[profile][stack] sample 1 phase=\"frontend boot\" at=+")) << out[first];
    EXPECT_TRUE (out[first].contains (" frames=3 (innermost first): ")) << out[first];
    int repeats = 0;
    for (auto& line : out)
        if (line.startsWith ("[profile][stack] sample ") && ! line.startsWith ("[profile][stack] sample 1 "))
            repeats += line.endsWith (" same stack as sample 1") ? 1 : 0;
    // Only the first of the 15 samples lists its frames; the other 14 refer back to it.
    EXPECT_EQ (repeats, 14);
}

TEST (StackSampler, TheProfileCapStopsSamplingWithOneLine)
{
    auto stretch = std::make_shared<FakeStretch>();
    // 2000 ms gives about 200 questions, enough for five samples and the two skips waited for
    // below.
    stretch->lengthMs = 2000;
    Lines lines;
    std::atomic<int> counter { 0 };
    auto sampler = StackSampler::start ({ 20, 10, 100, 5 }, [stretch] { return (*stretch)(); },
                                        [&] { auto raw = threeAddresses(); raw.frames[0] = (std::uint64_t) ++counter; return raw; }, {}, lines.sink());
    ASSERT_TRUE (test::waitUntil ([&] { return (int) sampler->results()["skippedByProfileCap"] >= 2; }));
    sampler->stop (test::generousTimeoutMs);

    const auto r = sampler->results();
    EXPECT_EQ (r["status"].toString(), "capped");
    EXPECT_EQ ((int) r["sampleCount"], 5);
    // Equal first and last positions mean the line doesn't occur twice. They would also be equal
    // at -1 if it were absent, so the check after this one is needed too.
    EXPECT_EQ (lines.get().joinIntoString ("\n").indexOf ("per-profile cap of 5 samples reached; no more samples"),
               lines.get().joinIntoString ("\n").lastIndexOf ("per-profile cap of 5 samples reached; no more samples"));
    EXPECT_TRUE (lines.get().contains ("[profile][stack] per-profile cap of 5 samples reached; no more samples"));
}

TEST (StackSampler, WithoutAnOverrunNothingIsSampled)
{
    // Every question finds a fresh boundary.
    std::atomic<juce::uint64> sequence { 0 };
    std::atomic<bool> ended { false };
    auto sampler = StackSampler::start ({ 20, 10, 15, 40 }, [&]
    {
        PerformanceProfiler::Stretch s;
        s.active = ! ended;
        s.boundarySequence = ++sequence;
        // Both times are equal, so the time since the last boundary is 0 at each question and
        // never reaches the threshold of 20.
        s.elapsedMs = s.lastBoundaryMs = 5.0 * (double) sequence;
        return s;
    }, threeAddresses);

    EXPECT_EQ (sampler->results()["status"].toString(), "watching");
    sampler->profileEnded();
    ended = true;
    ASSERT_TRUE (sampler->stop (test::generousTimeoutMs));
    const auto r = sampler->results();
    // Compares the tail of the JSON as text, which fixes the order of the keys and requires empty
    // lists to be written out.
    EXPECT_EQ (juce::JSON::toString (r, true).fromFirstOccurrenceOf ("\"phases\"", true, false),
               R"("phases": [], "phasesNotListed": 0, "topLevelPhases": [], "topLevelPhasesNotListed": 0, "modules": [], "modulesNotListed": 0})");
    EXPECT_EQ (r["status"].toString(), "no_overrun");
}

TEST (StackSampler, ABoundaryDuringACaptureDiscardsIt)
{
    std::atomic<int> calls { 0 };
    auto sampler = StackSampler::start ({ 20, 10, 15, 40 }, [&]
    {
        PerformanceProfiler::Stretch s;
        const int n = calls++;
        // Calls 0 to 39 are active and already at 100 ms, well over the threshold, so captures do
        // start and are then thrown away.
        s.active = n < 40;
        s.boundarySequence = (juce::uint64) n;   // changes between the two questions of a capture
        s.elapsedMs = 100;
        s.label = "p";
        return s;
    }, threeAddresses);

    ASSERT_TRUE (test::waitUntil ([&] { return calls.load() >= 40; }));
    ASSERT_TRUE (sampler->stop (test::generousTimeoutMs));
    const auto r = sampler->results();
    EXPECT_EQ ((int) r["sampleCount"], 0);
    EXPECT_GE ((int) r["discardedCount"], 1);
}

TEST (StackSampler, WorkersThatCannotStartOrThatThrowAreReported)
{
    // The thread starter throws as std::thread does when no thread can be had. start must turn
    // that into a status, and stop(0) succeeds because there is no worker to wait for.
    auto notStarted = StackSampler::start ({}, [] { return PerformanceProfiler::Stretch(); }, threeAddresses,
                                           [] (std::function<void()>) -> std::thread { throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again)); });
    EXPECT_TRUE (notStarted->stop (0));
    EXPECT_EQ (notStarted->results()["status"].toString(), "not_started");

    // The exception is thrown on the worker, where letting it escape would end the process; it has
    // to show up as a status instead.
    auto failing = StackSampler::start ({}, [] () -> PerformanceProfiler::Stretch { throw std::runtime_error ("x"); }, threeAddresses);
    ASSERT_TRUE (test::waitUntil ([&] { return failing->results()["status"].toString() == "failed"; }));
    ASSERT_TRUE (failing->stop (test::generousTimeoutMs));
    EXPECT_EQ (failing->results()["status"].toString(), "failed");

    // stop(0) on a running worker leaves it; once it ended, stop joins.
    auto gate = std::make_shared<std::mutex>();
    // Holding the gate blocks the worker inside its question, so stop(0) can't see it finish. The
    // lambda owns a share of the mutex, so the mutex lives as long as the worker may need it.
    std::unique_lock held (*gate);
    auto blocked = StackSampler::start ({}, [gate] { const std::lock_guard g (*gate); return PerformanceProfiler::Stretch(); }, threeAddresses);
    EXPECT_FALSE (blocked->stop (0));
    held.unlock();

    auto asked = std::make_shared<std::atomic<bool>> (false);
    auto ended = StackSampler::start ({}, [asked] { *asked = true; return PerformanceProfiler::Stretch(); }, threeAddresses);
    ASSERT_TRUE (test::waitUntil ([&] { return asked->load(); }));
    EXPECT_TRUE (ended->stop (test::generousTimeoutMs));
}

TEST (StackSampler, SampleLinesFollowTheirForms)
{
    auto failed = sample ("p", "context_failed", {}, 1.5, 33.3);
    failed.index = 4;
    failed.parent = "q";
    failed.stretchMs = 2000;
    // The second argument is the number of an earlier sample with the same stack, with 0 for none.
    EXPECT_EQ (StackSampler::sampleLine (failed, 0), "[profile][stack] sample 4 phase=\"p\" parent=\"q\" at=+1.5ms stretch=2000ms stoppedUs=33.3 status=context_failed (no frames)");

    std::vector<std::uint64_t> sixty;
    for (std::uint64_t i = 0; i < 60; ++i)
        sixty.push_back (0x1000 + i);
    auto deep = sample ("p", "ok", sixty);
    deep.index = 1;
    const auto line = StackSampler::sampleLine (deep, 0);
    EXPECT_TRUE (line.contains (" frames=60 (innermost first, first 48): ostrevane+0x1000 | ostrevane+0x1001")) << line;
    // Only 48 of the 60 frames are listed, so the last one is 0x1000 + 47 = 0x102f.
    EXPECT_TRUE (line.endsWith ("ostrevane+0x102f")) << line;
    EXPECT_TRUE (StackSampler::sampleLine (deep, 3).endsWith (" same stack as sample 3"));
}

TEST (StackSampler, ResultsAggregatePerPhase)
{
    StackSampler::Shared state;
    state.ended = true;

    // Nine labels; "a" with the most samples, "b" only failures.
    state.samples.push_back (sample ("a", "ok", { 0x10, 0x1000, 0x2000 }, 10, 100));
    state.samples.push_back (sample ("a", "ok", { 0x10, 0x1000, 0x2000 }, 20, 300));
    state.samples.push_back (sample ("a", "ok", { 0x11, 0x1001, 0x2000 }, 30, -1));
    state.samples.push_back (sample ("b", "suspend_failed", {}, 40));
    // Seven labels, l0 to l6, join a and b. The temporary string lives until the end of the
    // statement, by which time sample has copied its text.
    for (int i = 0; i < 7; ++i)
        state.samples.push_back (sample (("l" + juce::String (i)).toRawUTF8(), "ok", { 0x3000 }, 50.0 + i));

    const auto r = StackSampler::describe ({}, state);
    EXPECT_EQ (r["status"].toString(), "sampled");
    EXPECT_EQ ((double) r["stoppedUsMax"], 300.0);
    // Samples with -1 are left out of the mean: (100 + 300) / 2 = 200.
    EXPECT_EQ ((double) r["stoppedUsMean"], 200.0);
    // Eight of the nine phases are listed and the ninth is only counted.
    EXPECT_EQ (r["phases"].size(), 8);
    EXPECT_EQ ((int) r["phasesNotListed"], 1);

    const auto a = r["phases"][0];
    EXPECT_EQ (a["phase"].toString(), "a");
    // The first two samples of a have equal stacks and the third differs in its two inner frames.
    EXPECT_EQ ((int) a["distinctStacks"], 2);
    // Taken from the innermost frame outside system modules: 0x1000 in two samples, 0x1001 in one.
    // The leaf frame further down is the innermost one of any module.
    EXPECT_EQ (a["dominantFrame"].toString(), "ostrevane+0x1000") << "system modules are passed over";
    EXPECT_EQ ((int) a["dominantFrameHits"], 2);
    EXPECT_EQ (a["dominantModule"].toString(), "ostrevane");
    EXPECT_EQ (a["leafFrame"].toString(), "libc.so.6+0x10");
    EXPECT_EQ ((int) a["topStacks"][0]["hits"], 2);
    EXPECT_EQ (a["topFrames"][0]["frame"].toString(), "ostrevane+0x2000") << "three hits";

    // Phase b comes second although the l labels have one sample each as well. Its failed sample
    // counts in both sampleCount and failedCount, but adds no stack.
    const auto b = r["phases"][1];
    EXPECT_EQ (b["phase"].toString(), "b");
    EXPECT_EQ ((int) b["failedCount"], 1);
    EXPECT_EQ (juce::JSON::toString (b, true),
               R"({"phase": "b", "topLevelPhase": "b", "sampleCount": 1, "failedCount": 1, "firstSampleAtMs": 40.0, "lastSampleAtMs": 40.0, )"
               R"("distinctStacks": 0, "dominantFrame": "", "dominantFrameHits": 0, "dominantModule": "", "dominantModuleHits": 0, )"
               R"("leafFrame": "", "leafFrameHits": 0, "topStacks": [], "topFrames": []})");
    EXPECT_FALSE (r["topLevelPhases"][0].hasProperty ("topFrames"));
    EXPECT_EQ (r["modules"].size(), 2);
    EXPECT_EQ (r["modules"][0]["name"].toString(), "libc.so.6");
    EXPECT_EQ (r["modules"][0]["buildId"].toString(), "");

    // The same samples now give a different status: one skip by the profile cap outranks having
    // samples.
    state.skippedByProfileCap = 1;
    EXPECT_EQ (StackSampler::describe ({}, state)["status"].toString(), "capped");
}

TEST (StackSampler, TheThresholdComesFromTheEnvironment)
{
    struct Case { const char* value; double ms; };

    // Numbers below 50 are raised to 50. Text made of digits and dots counts as a number even when
    // malformed, so a lone dot ends at 50 too, while a sign, a unit or nothing at all gives the
    // default of 2000. Surrounding spaces are ignored.
    for (auto c : { Case { "300", 300 }, Case { "20", 50 }, Case { ".", 50 }, Case { "1.5.2", 50 }, Case { "-5", 2000 },
                    Case { "2s", 2000 }, Case { "", 2000 }, Case { " 75 ", 75 } })
    {
        ::setenv ("OSTREVANE_STACK_SAMPLE_THRESHOLD_MS", c.value, 1);
        EXPECT_EQ (readStackSampleThresholdMs(), c.ms) << c.value;
    }

    ::unsetenv ("OSTREVANE_STACK_SAMPLE_THRESHOLD_MS");
    // The variable belongs to the whole process, so it is removed before this check of the default
    // and doesn't reach later tests.
    EXPECT_EQ (readStackSampleThresholdMs(), 2000.0);
}
