/*
 * Watches the stretch a profiled thread is in and, once it has lasted past a threshold, takes
 * stack samples of it at intervals, prints them and summarises them. start launches run on a
 * worker thread, which polls the stretch source, captures, resolves the addresses and appends
 * samples to the Shared block. results reads that block under its lock, also while the worker
 * runs, and groups the samples by phase. The worker owns a reference to Shared and copies of its
 * settings, so it can outlive the StackSampler when stop gives up waiting and detaches it.
 */
#include "profiling/StackSampler.h"

#include <iostream>
#include <set>

namespace ostrevane::profiling::stacksampler
{
namespace
{
    using profiling::PerformanceProfiler;
    using stackcapture::ResolvedFrame;

    // These limits shorten printed lines and summaries; the stored samples keep the full captured
    // stack.
    constexpr int maxFramesPerLine = 48, framesPerAggregate = 8, maxListed = 8, maxModules = 32, maxKeyChars = 160;

    double roundWhole (double x) { return (double) std::llround (x); }

    juce::String trimmedKey (const juce::String& text)
    {
        // A key of 200 characters becomes its first 160 plus the mark. Longer keys that agree in
        // those 160 characters are therefore counted as one.
        return text.length() > maxKeyChars ? text.substring (0, maxKeyChars) + "[trimmed]" : text;
    }

    bool isSystemModule (const juce::String& module)
    {
        static const juce::StringArray system { "ntdll.dll", "kernelbase.dll", "kernel32.dll", "win32u.dll",
                                                "libsystem_kernel.dylib", "libsystem_pthread.dylib", "libsystem_platform.dylib",
                                                "libc++.1.dylib", "libc++abi.dylib",
                                                "libc.so.6", "libpthread.so.0", "linux-vdso.so.1", "libstdc++.so.6" };

        if (system.contains (module, true))
            return true;

        // The runtime libraries come with varying suffixes, so they are matched by prefix:
        // "MSVCP140_1.dll" counts as a system module.
        const auto lower = module.toLowerCase();
        return lower.endsWith (".dll") && (lower.startsWith ("msvcp140") || lower.startsWith ("vcruntime140")
                                           || lower.startsWith ("concrt140") || lower.startsWith ("ucrtbase"));
    }

    // The list must not be empty, because the fallback is its first entry. The frames are
    // innermost first, so a thread blocked in a system call is attributed to the nearest caller
    // outside the system modules. The result refers into the list and lives no longer than it
    // does.
    const ResolvedFrame& firstOwnFrame (const std::vector<ResolvedFrame>& frames)
    {
        for (auto& frame : frames)
            if (frame.module.isNotEmpty() && ! isSystemModule (frame.module))
                return frame;

        return frames.front();
    }

    struct Aggregate
    {
        juce::String phase, parent, topLevel;
        int sampleCount = 0, failedCount = 0;
        // -1 means no sample yet. Samples are added in the order taken, so the first one sets the
        // start and the latest one the end.
        double firstSampleAtMs = -1, lastSampleAtMs = -1;
        // Holds whole stacks with untrimmed keys, while stackCounts below groups by the first
        // framesPerAggregate trimmed keys. Two stacks that differ only at depth 20 are thus two
        // distinct stacks but one counted entry.
        std::set<juce::String> distinctStacks;
        std::map<juce::String, int> stackCounts;
        std::map<juce::String, juce::StringArray> stackFrames;
        // Counts samples that contain the frame, not occurrences. The depth sums beside it add the
        // depth of the first occurrence in a sample, so dividing the two gives a mean depth.
        std::map<juce::String, int> frameHits;
        std::map<juce::String, double> frameDepthSums;
        std::map<juce::String, int> dominantFrames, dominantModules, leafFrames;

        void add (const StackSampler::Sample& sample)
        {
            ++sampleCount;
            if (firstSampleAtMs < 0)
                firstSampleAtMs = sample.atMs;
            lastSampleAtMs = sample.atMs;

            // A failed capture still counts in sampleCount and in the times, but adds nothing to
            // the stack and frame maps. This return also guarantees the non-empty list that
            // firstOwnFrame needs.
            if (sample.status != "ok" || sample.frames.empty())
            {
                ++failedCount;
                return;
            }

            juce::String all;
            for (auto& frame : sample.frames)
                all << stackcapture::frameKey (frame) << "\n";
            distinctStacks.insert (all);

            juce::StringArray keys;
            juce::String signature;

            for (size_t i = 0; i < sample.frames.size() && i < (size_t) framesPerAggregate; ++i)
            {
                const auto key = trimmedKey (stackcapture::frameKey (sample.frames[i]));

                // A recursive function counts once per sample: for the stack A, B, A the key A
                // gets one hit at depth 0. The signature still lists it twice.
                if (! keys.contains (key))
                {
                    frameHits[key] += 1;
                    frameDepthSums[key] += (double) i;
                }

                keys.add (key);
                signature << key << "\n";
            }

            stackCounts[signature] += 1;
            stackFrames[signature] = keys;

            const auto& own = firstOwnFrame (sample.frames);
            dominantFrames[trimmedKey (stackcapture::frameKey (own))] += 1;
            dominantModules[own.module.isNotEmpty() ? own.module : juce::String ("?")] += 1;
            leafFrames[trimmedKey (stackcapture::frameKey (sample.frames.front()))] += 1;
        }
    };

    /** Entries in key order, stably sorted by count, larger first. */
    std::vector<std::pair<juce::String, int>> top (const std::map<juce::String, int>& counts)
    {
        std::vector<std::pair<juce::String, int>> entries (counts.begin(), counts.end());
        // Equal counts keep the key order of the map, which makes the output repeatable: a 2, b 5,
        // c 2 becomes b, a, c.
        std::stable_sort (entries.begin(), entries.end(), [] (auto& a, auto& b) { return a.second > b.second; });
        return entries;
    }

    // Builds the summary of one group. The detailed form lists up to three stacks and the most
    // frequent frames, the short form one stack. The returned var holds the reference-counted
    // object, so nothing has to be deleted by hand.
    juce::var aggregateObject (const Aggregate& a, bool detailed)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("phase", a.phase);
        if (a.parent.isNotEmpty())
            o->setProperty ("parent", a.parent);
        o->setProperty ("topLevelPhase", a.topLevel);
        o->setProperty ("sampleCount", a.sampleCount);
        o->setProperty ("failedCount", a.failedCount);
        o->setProperty ("firstSampleAtMs", roundWhole (a.firstSampleAtMs));
        o->setProperty ("lastSampleAtMs", roundWhole (a.lastSampleAtMs));
        o->setProperty ("distinctStacks", (int) a.distinctStacks.size());

        for (auto [map, name] : { std::pair { &a.dominantFrames, "dominantFrame" }, std::pair { &a.dominantModules, "dominantModule" },
                                  std::pair { &a.leafFrames, "leafFrame" } })
        {
            // When every sample of the group failed these maps are empty, and the result is an
            // empty name with 0 hits.
            const auto entries = top (*map);
            o->setProperty (name, entries.empty() ? juce::String() : entries.front().first);
            o->setProperty (juce::String (name) + "Hits", entries.empty() ? 0 : entries.front().second);
        }

        juce::Array<juce::var> stacks;
        const auto stackEntries = top (a.stackCounts);
        for (size_t i = 0; i < stackEntries.size() && i < (detailed ? 3u : 1u); ++i)
        {
            juce::Array<juce::var> frames;
            for (auto& key : a.stackFrames.at (stackEntries[i].first))
                frames.add (key);

            auto* stack = new juce::DynamicObject();
            stack->setProperty ("hits", stackEntries[i].second);
            stack->setProperty ("frames", frames);
            stacks.add (juce::var (stack));
        }
        o->setProperty ("topStacks", stacks);

        if (detailed)
        {
            std::vector<std::pair<juce::String, int>> frames (a.frameHits.begin(), a.frameHits.end());
            std::stable_sort (frames.begin(), frames.end(), [&] (auto& x, auto& y)
            {
                if (x.second != y.second)
                    return x.second > y.second;
                // Equal hits are ordered by mean depth, innermost first: depths 1 and 3 over two
                // hits give 2. An entry exists only after a hit, so the divisor is at least 1.
                return a.frameDepthSums.at (x.first) / x.second < a.frameDepthSums.at (y.first) / y.second;
            });

            juce::Array<juce::var> list;
            for (size_t i = 0; i < frames.size() && i < (size_t) maxListed; ++i)
            {
                auto* frame = new juce::DynamicObject();
                frame->setProperty ("frame", frames[i].first);
                frame->setProperty ("hits", frames[i].second);
                list.add (juce::var (frame));
            }
            o->setProperty ("topFrames", list);
        }

        return juce::var (o);
    }

    /** Aggregates listed by more samples, then the earlier first sample, then label. */
    juce::Array<juce::var> listAggregates (const std::map<juce::String, Aggregate>& byLabel, bool detailed, int& notListed)
    {
        // Points into byLabel, which has to stay unchanged until the list is built.
        std::vector<const Aggregate*> ordered;
        for (auto& [label, aggregate] : byLabel)
            ordered.push_back (&aggregate);

        std::stable_sort (ordered.begin(), ordered.end(), [] (const Aggregate* x, const Aggregate* y)
        {
            if (x->sampleCount != y->sampleCount)
                return x->sampleCount > y->sampleCount;
            return x->firstSampleAtMs < y->firstSampleAtMs;
        });

        juce::Array<juce::var> list;
        for (size_t i = 0; i < ordered.size() && i < (size_t) maxListed; ++i)
            list.add (aggregateObject (*ordered[i], detailed));

        // With 11 groups and a limit of 8, this reports 3.
        notListed = (int) ordered.size() - list.size();
        return list;
    }

    void printLine (const juce::String& line)
    {
        // std::endl flushes, so a line is written out before the worker goes on.
        std::cout << line << std::endl;
    }
}

//==============================================================================
StackSampler::StackSampler (const Config& c) : config (c), shared (std::make_shared<Shared>()) {}

// Has to be called on the thread that is to be watched, because the target is made from the
// calling thread.
std::shared_ptr<StackSampler> StackSampler::startForCurrentThread (const Config& config)
{
    auto target = stackcapture::makeCurrentThreadTarget();

    Capture capture = [target]
    {
        // The target is null if the stack bounds could not be read. The sampler still runs then,
        // and its samples are recorded as failed.
        if (target == nullptr)
        {
            stackcapture::RawStack raw;
            raw.status = "no_target";
            return raw;
        }

        return stackcapture::capture (target);
    };

    return start (config, [] { return PerformanceProfiler::getInstance().currentStretch(); }, std::move (capture));
}

std::shared_ptr<StackSampler> StackSampler::start (const Config& config, StretchSource stretchSource, Capture capture,
                                                   ThreadStarter starter, LineSink lines)
{
    std::shared_ptr<StackSampler> sampler (new StackSampler (config));

    try
    {
        // The body owns all it needs and does not refer to the sampler, which may be destroyed
        // first. It moves its captures into run, so it can be called once.
        auto body = [state = sampler->shared, config, s = std::move (stretchSource), c = std::move (capture), l = std::move (lines)]() mutable
        {
            run (std::move (state), config, std::move (s), std::move (c), std::move (l));
        };
        sampler->worker = starter != nullptr ? starter (std::move (body)) : std::thread (std::move (body));
    }
    catch (...)
    {
        // If the thread cannot be created, the caller still gets a sampler object. worker stays
        // not joinable and finished is set, so a later stop returns true at once.
        const std::lock_guard guard (sampler->shared->lock);
        sampler->shared->status = "not_started";
        sampler->shared->finished = true;
    }

    return sampler;
}

StackSampler::~StackSampler()
{
    // A wait of 0 keeps the destructor from blocking on a capture in progress; a worker that has
    // not finished is detached.
    stop (0);
}

// The loop reads the stretch, waits until it is due, checks the caps, captures and records. It
// ends when the stretch becomes inactive, when a stop or end flag is set, or on an exception. The
// lock is not held during a capture, so stop and results do not have to wait for one.
void StackSampler::run (std::shared_ptr<Shared> shared, Config config, StretchSource stretchSource, Capture capture, LineSink lines)
{
    auto& s = *shared;
    auto print = [&] (const juce::String& line) { if (lines != nullptr) lines (line); else printLine (line); };

    // The largest value marks that no stretch was sampled yet, so the first one over the threshold
    // is due without regard to the interval.
    std::uint64_t lastSequence = ~(std::uint64_t) 0;
    double lastSampleAt = 0;
    int recorded = 0;
    bool capLineWritten = false;
    std::map<juce::String, int> perLabel;
    // Holds, by label, the sample number and raw addresses of the last stack that was printed in
    // full.
    std::map<juce::String, std::pair<int, std::vector<std::uint64_t>>> lastSuccess;
    std::set<juce::String> modulesWritten;
    stackcapture::ModuleCache cache;

    // Waits at most ms; false when the sampler should end.
    auto wait = [&] (double ms)
    {
        std::unique_lock guard (s.lock);
        // The condition is tested under the lock before sleeping, so a stop signalled just before
        // this call is not missed. Negative times are raised to 0, and 1.5 ms becomes 1500
        // microseconds.
        s.wake.wait_for (guard, std::chrono::microseconds ((juce::int64) (juce::jmax (0.0, ms) * 1000.0)),
                         [&] { return s.ended || s.stopRequested.load(); });
        return ! (s.ended || s.stopRequested);
    };

    // The shorter of the two times, so the loop wakes for the next sample and also in time for a
    // stretch that begins meanwhile. A threshold of 2000 and an interval of 500 give 500.
    const auto pause = juce::jmin (config.thresholdMs, config.intervalMs);

    try
    {
        for (;;)
        {
            {
                const std::lock_guard guard (s.lock);
                if (s.ended || s.stopRequested)
                    break;
            }

            const auto stretch = stretchSource();
            if (! stretch.active)
                break;

            // Time since the last boundary, not since the start: 5200 ms elapsed with a boundary
            // at 3000 gives 2200.
            const auto elapsed = stretch.elapsedMs - stretch.lastBoundaryMs;

            if (elapsed < config.thresholdMs)
            {
                // Sleeps for what is left, for example 500 ms when 1500 of 2000 have passed, and
                // then reads the stretch again because a boundary may have reset it.
                if (! wait (config.thresholdMs - elapsed)) break;
                continue;
            }

            if (stretch.boundarySequence == lastSequence && lastSampleAt + config.intervalMs > stretch.elapsedMs)
            {
                // With the last sample at 5000, an interval of 1000 and 5300 elapsed, 700 ms
                // remain. The wait is capped at the threshold so that a stretch starting during it
                // is seen no later than when it becomes due.
                if (! wait (juce::jmin (config.thresholdMs, lastSampleAt + config.intervalMs - stretch.elapsedMs))) break;
                continue;
            }

            // Noted before the caps and the capture, so a skipped attempt uses up its interval
            // too. The skip counters therefore rise once per due sample and not once per turn of
            // the loop.
            lastSequence = stretch.boundarySequence;
            lastSampleAt = stretch.elapsedMs;

            // The loop goes on after the cap so that the samples left out are still counted, while
            // the notice is printed once.
            if (recorded >= config.maxSamplesPerProfile)
            {
                {
                    const std::lock_guard guard (s.lock);
                    ++s.skippedByProfileCap;

                    if (! capLineWritten)
                    {
                        capLineWritten = true;
                        print ("[profile][stack] per-profile cap of " + juce::String (config.maxSamplesPerProfile) + " samples reached; no more samples");
                    }
                }
                if (! wait (pause)) break;
                continue;
            }

            if (perLabel[stretch.label] >= config.maxSamplesPerPhase)
            {
                {
                    const std::lock_guard guard (s.lock);
                    ++s.skippedByPhaseCap;
                }
                if (! wait (pause)) break;
                continue;
            }

            const auto raw = capture();
            const auto after = stretchSource();

            // The target passed a boundary during the capture, so the stack may belong to another
            // phase than the label read before. The sample is dropped without counting against the
            // caps, and the loop reads the stretch again at once.
            if (! after.active || after.boundarySequence != stretch.boundarySequence)
            {
                const std::lock_guard guard (s.lock);
                ++s.discardedCount;
                continue;
            }

            Sample sample;
            sample.atMs = stretch.elapsedMs;
            sample.stretchMs = elapsed;
            sample.phase = stretch.label;
            sample.parent = stretch.parent;
            sample.topLevel = stretch.topLevel;
            sample.status = raw.status;
            sample.stoppedUs = raw.stoppedUs;

            const bool succeeded = sample.status == "ok" && raw.count > 0;
            // Resolving can be slow and is done after the target has resumed, without the lock.
            // The first address is the interrupted instruction; the others are return addresses,
            // hence i > 0.
            if (succeeded)
                for (int i = 0; i < raw.count; ++i)
                    sample.frames.push_back (stackcapture::resolveFrame (cache, raw.frames[(size_t) i], i > 0));

            {
                const std::lock_guard guard (s.lock);
                // A stop or profile end during the capture drops the sample, so the recorded
                // samples no longer change once ended is set.
                if (s.ended || s.stopRequested)
                    break;

                // Numbers start at 1, which leaves 0 free to mean "not a repeat" below.
                sample.index = ++recorded;
                perLabel[stretch.label] += 1;
                if (! succeeded)
                    ++s.failedCount;
                s.samples.push_back (sample);
                // Copied under the lock so that results can read it while this thread goes on
                // changing its own cache.
                s.modules = cache.byName;
            }

            int repeatOf = 0;
            if (succeeded)
            {
                std::vector<std::uint64_t> addresses (raw.frames.begin(), raw.frames.begin() + raw.count);
                // A repeat leaves the stored entry as it is: for the stacks A, A, A the second and
                // third samples both refer to the first. For A, B, A the last one is printed in
                // full again.
                auto& last = lastSuccess[stretch.label];

                // A repeat names the sample whose line shows the frames.
                if (last.first > 0 && last.second == addresses)
                    repeatOf = last.first;
                else
                    last = { sample.index, std::move (addresses) };
            }

            // insert reports whether the name is new, so a module is printed once, ahead of the
            // first sample line that uses it.
            for (auto& [name, identity] : cache.byName)
                if (modulesWritten.insert (name).second)
                    print ("[profile][stack] module \"" + name + "\" buildId=" + identity.buildId
                           + (identity.debugFile.isNotEmpty() ? " debugFile=" + identity.debugFile : juce::String()));

            print (sampleLine (sample, repeatOf));

            if (! wait (pause)) break;
        }
    }
    catch (...)
    {
        // Samples recorded before the exception stay available to results.
        const std::lock_guard guard (s.lock);
        s.status = "failed";
    }

    // Set as the last step on both the normal and the failed path, so a join made after seeing it
    // returns almost at once.
    s.finished = true;
}

// Builds one log line. A failed sample ends after its status and a repeat after the number it
// refers to; the rest list frames up to maxFramesPerLine and say so when the stack is longer, so
// 60 frames give "frames=60 (innermost first, first 48):".
juce::String StackSampler::sampleLine (const Sample& sample, int repeatOf)
{
    juce::String line;
    line << "[profile][stack] sample " << sample.index << " phase=\"" << sample.phase << "\"";

    if (sample.parent.isNotEmpty())
        line << " parent=\"" << sample.parent << "\"";

    line << " at=+" << juce::String (sample.atMs) << "ms stretch=" << juce::String (sample.stretchMs) << "ms";

    if (sample.stoppedUs >= 0)
        line << " stoppedUs=" << juce::String (sample.stoppedUs);

    if (sample.status != "ok")
        return line + " status=" + sample.status + " (no frames)";

    if (repeatOf > 0)
        return line + " same stack as sample " + juce::String (repeatOf);

    const auto count = (int) sample.frames.size();
    line << " frames=" << count << " (innermost first" << (count > maxFramesPerLine ? ", first " + juce::String (maxFramesPerLine) : juce::String()) << "):";

    for (int i = 0; i < juce::jmin (count, maxFramesPerLine); ++i)
        line << (i == 0 ? " " : " | ") << stackcapture::frameText (sample.frames[(size_t) i]);

    return line;
}

bool StackSampler::stop (int waitMs)
{
    shared->stopRequested = true;
    {
        const std::lock_guard guard (shared->lock);
        // Set under the lock so that the worker cannot test its condition, miss this change and
        // then fall asleep after the notification.
        shared->ended = true;
    }
    shared->wake.notify_all();

    // Concurrent calls take turns, so the worker is joined or detached once; a later call finds it
    // not joinable and returns the finished flag.
    const std::lock_guard serialised (stopLock);

    if (! worker.joinable())
        return shared->finished;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (waitMs, 0));

    // std::thread has no join with a time limit, so the flag is polled every 2 ms until the
    // deadline.
    while (! shared->finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (2));

    if (shared->finished)
    {
        worker.join();
        return true;
    }

    // Destroying a joinable std::thread would end the program. The detached worker keeps Shared
    // alive and leaves its loop when it next checks the flags.
    worker.detach();
    return false;
}

// Ends sampling without waiting for the worker; a later stop joins or detaches it.
void StackSampler::profileEnded()
{
    {
        const std::lock_guard guard (shared->lock);
        shared->ended = true;
    }
    shared->wake.notify_all();
}

juce::var StackSampler::results()
{
    const std::lock_guard guard (shared->lock);
    return describe (config, *shared);
}

// The caller must hold the lock of state, as results does. Nothing here is kept up to date during
// sampling, so the groups are rebuilt from all samples on each call.
juce::var StackSampler::describe (const Config& config, const Shared& state)
{
    juce::String status = state.status;

    // The two failure statuses are kept as they are, and the rest is derived: no samples gives
    // "watching" until the profile has ended and "no_overrun" after that. With samples it is
    // "capped" once the profile cap has skipped one, otherwise "sampled".
    if (status != "not_started" && status != "failed")
        status = state.samples.empty() ? (state.ended ? "no_overrun" : "watching")
                                       : (state.skippedByProfileCap > 0 ? "capped" : "sampled");

    double stoppedMax = -1, stoppedSum = 0;
    int stoppedCount = 0;
    std::map<juce::String, Aggregate> byLabel, byTopLevel;
    std::set<juce::String> moduleNames;

    for (auto& sample : state.samples)
    {
        // Captures that did not stop the thread carry a negative time and are left out, so the
        // mean covers measured stops alone. With none measured, both values are -1.
        if (sample.stoppedUs >= 0)
        {
            stoppedMax = juce::jmax (stoppedMax, sample.stoppedUs);
            stoppedSum += sample.stoppedUs;
            ++stoppedCount;
        }

        // A sample is counted in its phase and again in its top-level phase. If a label occurs
        // under different parents, the latest sample decides which one is shown.
        auto& phase = byLabel[sample.phase];
        phase.phase = sample.phase;
        phase.parent = sample.parent;
        phase.topLevel = sample.topLevel;
        phase.add (sample);

        auto& topLevel = byTopLevel[sample.topLevel];
        topLevel.phase = topLevel.topLevel = sample.topLevel;
        topLevel.add (sample);

        for (auto& frame : sample.frames)
            if (frame.module.isNotEmpty())
                moduleNames.insert (frame.module);
    }

    auto* o = new juce::DynamicObject();
    o->setProperty ("status", status);
    o->setProperty ("thresholdMs", config.thresholdMs);
    o->setProperty ("intervalMs", config.intervalMs);
    o->setProperty ("maxSamplesPerPhase", config.maxSamplesPerPhase);
    o->setProperty ("maxSamplesPerProfile", config.maxSamplesPerProfile);
    o->setProperty ("sampleCount", (int) state.samples.size());
    o->setProperty ("failedCount", state.failedCount);
    o->setProperty ("discardedCount", state.discardedCount);
    o->setProperty ("skippedByPhaseCap", state.skippedByPhaseCap);
    o->setProperty ("skippedByProfileCap", state.skippedByProfileCap);
    o->setProperty ("stoppedUsMax", stoppedCount > 0 ? roundWhole (stoppedMax) : -1.0);
    o->setProperty ("stoppedUsMean", stoppedCount > 0 ? roundWhole (stoppedSum / stoppedCount) : -1.0);

    int notListed = 0;
    o->setProperty ("phases", listAggregates (byLabel, true, notListed));
    // Read before the next call to listAggregates overwrites the same variable.
    o->setProperty ("phasesNotListed", notListed);
    o->setProperty ("topLevelPhases", listAggregates (byTopLevel, false, notListed));
    o->setProperty ("topLevelPhasesNotListed", notListed);

    juce::Array<juce::var> modules;
    for (auto& name : moduleNames)
    {
        // The set is sorted, so the first names in that order are listed. With 40 modules, 32 are
        // listed and 8 reported as not listed.
        if (modules.size() == maxModules)
            break;

        auto* module = new juce::DynamicObject();
        module->setProperty ("name", name);
        const auto identity = state.modules.find (name);
        module->setProperty ("buildId", identity != state.modules.end() ? identity->second.buildId : juce::String());
        if (identity != state.modules.end() && identity->second.debugFile.isNotEmpty())
            module->setProperty ("debugFile", identity->second.debugFile);
        modules.add (juce::var (module));
    }
    o->setProperty ("modules", modules);
    o->setProperty ("modulesNotListed", (int) moduleNames.size() - modules.size());
    return juce::var (o);
}

double readStackSampleThresholdMs()
{
    const auto text = juce::SystemStats::getEnvironmentVariable ("OSTREVANE_STACK_SAMPLE_THRESHOLD_MS", {}).trim();

    // The minimum is 50 ms, so "10" gives 50 and "300" gives 300. Empty text or text with other
    // characters, such as "-5" or "2s", falls back to 2000.
    if (text.isNotEmpty() && text.containsOnly ("0123456789."))
        return juce::jmax (text.getDoubleValue(), 50.0);

    return 2000.0;
}

} // namespace ostrevane::profiling::stacksampler
