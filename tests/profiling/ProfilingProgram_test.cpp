/*
 * Starts the real program without a window, sends it calls as JSON lines and follows its output to
 * check profiling from start to finish. Each test waits for a known output line before it sends
 * the next group of calls, since the program runs in its own process and its timing varies.
 * Afterwards the queued reports in the scratch home are read, and a quit message must lead to exit
 * code 0. One test lets the start-up profile complete before the page's begins; the other lets the
 * page's profile take over while start-up is still going on.
 */
#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace ostrevane::test;

namespace
{
    // The call is itself JSON text stored as a string in an outer object, so writing the outer
    // object escapes the inner quotes. paramsJson goes in unchanged and has to be valid JSON. The
    // result is kept on a single line because each message is one line. The var takes over the new
    // DynamicObject, so nothing has to delete it.
    juce::String callLine (const juce::String& method, int id, const juce::String& paramsJson)
    {
        auto* line = new juce::DynamicObject();
        line->setProperty ("call", R"({"method":")" + method + R"(","id":)" + juce::String (id) + R"(,"params":)" + paramsJson + "}");
        return juce::JSON::toString (juce::var (line), true);
    }

    /** The environment of a headless run in the scratch home, with a private runtime folder. */
    juce::StringArray headlessEnvironment (const ScopedScratchHome& home)
    {
        // The folder must exist before the program starts. Its mode is set explicitly to 0700,
        // since the XDG rules want a runtime folder that only its owner can enter and
        // createDirectory leaves the mode to the process defaults.
        const auto runtime = home.scratch.file ("runtime");
        runtime.createDirectory();
        ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);

        auto environment = home.environment();
        environment.addArray ({ "XDG_RUNTIME_DIR=" + runtime.getFullPathName(), "DISPLAY=" });
        return environment;
    }
}

// A real headless start: the start-up profile with an overrun the sampler sees, then a
// profile of the page's, each judged against a threshold override of 0 and queued.
TEST (ProfilingProgram, StartUpAndPageProfilesAreJournaledAndQueued)
{
    // Declared before the program, so it is destroyed after it and the scratch home exists for as
    // long as the process runs.
    ScopedScratchHome home;
    auto environment = headlessEnvironment (home);
    // The text "abc" is read as an override of 0 ms, so the start-up counts as slow however fast
    // the machine is. The 1000 ms stall is far longer than the 50 ms sampling threshold, which
    // leaves plenty of time for samples.
    environment.addArray ({ "OSTREVANE_PROFILE_UPLOAD_THRESHOLD_MS=abc", "OSTREVANE_STACK_SAMPLE_THRESHOLD_MS=50",
                            "OSTREVANE_TEST_STARTUP_STALL_MS=1000" });
    RunningProgram program (workstationExecutable(), { "--headless" }, environment);

    // The start-up is now waiting for the page, so the ready call that follows is what lets its
    // profile complete.
    ASSERT_TRUE (program.waitForOutput ("[profile] phase begin \"frontend boot\"", generousTimeoutMs));
    program.writeLine (callLine ("app.frontendReady", 1, "{}"));
    ASSERT_TRUE (program.waitForOutput ("[profile] end type=app_boot outcome=completed", generousTimeoutMs)) << program.output();

    program.writeLine (callLine ("diagnostics.profileBegin", 2, R"({"profileType": "session_hydration", "context": {"k": 1}})"));
    program.writeLine (callLine ("diagnostics.profilePhase", 3, R"({"phase": "load", "state": "begin"})"));
    program.writeLine (callLine ("diagnostics.profilePhase", 4, R"({"phase": "load", "state": "end", "details": {"n": 2}})"));
    program.writeLine (callLine ("diagnostics.profileEnd", 5, R"({"outcome": "failed", "detail": "boom"})"));
    ASSERT_TRUE (program.waitForOutput ("[profile]   tripped: outcome failed (boom)", generousTimeoutMs)) << program.output();
    // Both reports written: the start-up's and the page's.
    const juce::String queued ("[profile]   queued for analytics upload");
    // The first and last positions differ only once the line has appeared twice. With no match
    // both are -1 and with one match they are equal, so the wait goes on.
    ASSERT_TRUE (waitUntil ([&] { program.readMore (10); return program.output().indexOf (queued) < program.output().lastIndexOf (queued); }));

    const auto output = program.output();
    const auto begin = output.indexOf ("[profile] begin type=session_hydration at=");
    const auto phaseBegin = output.indexOf ("[profile] phase begin \"load\"");
    const auto phaseEnd = output.indexOf ("[profile] phase end \"load\" durationMs=");
    const auto end = output.indexOf ("[profile] end type=session_hydration outcome=failed totalMs=");
    // A missing line gives -1 and breaks the chain, so this checks both presence and order. The
    // first comparison can be strict because the start-up has already printed output before it.
    EXPECT_TRUE (0 < begin && begin < phaseBegin && phaseBegin < phaseEnd && phaseEnd < end) << output;
    EXPECT_TRUE (output.substring (phaseEnd).upToFirstOccurrenceOf ("\n", false, false).endsWith (" details={\"n\": 2}"));
    EXPECT_TRUE (output.contains ("[profile][stack] sample ")) << "the stall was sampled";

    const auto queue = home.config.getChildFile ("Ostrevane Pro/Diagnostics/report-queue").findChildFiles (juce::File::findFiles, false, "*.json");
    juce::var boot, hydration;
    for (auto& file : queue)
    {
        // The files come in no fixed order, so each is sorted by its incident type. Whatever is
        // not the start-up's lands in hydration, and its type is checked separately below.
        const auto report = juce::JSON::parse (file);
        (report["incidentType"].toString() == "slow_app_boot" ? boot : hydration) = report;
    }

    ASSERT_TRUE (boot.isObject() && hydration.isObject()) << queue.size();
    EXPECT_EQ (hydration["incidentType"].toString(), "slow_session_hydration");
    EXPECT_EQ ((int) hydration["details"]["summary"]["context"]["k"], 1);

    const auto summary = boot["details"]["summary"];
    juce::StringArray keys;
    for (auto& p : summary.getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    // The probe's entry must come directly before the stack samples. If both were missing, 0 would
    // be compared with -1 and the check would fail.
    EXPECT_EQ (keys.indexOf ("launchProbe") + 1, keys.indexOf ("stackSamples"));
    EXPECT_TRUE (juce::StringArray ({ "running", "complete", "cancelled", "not_started" }).contains (summary["launchProbe"]["status"].toString()));
    // The probe runs beside the start-up; a busy machine can write the report before its
    // power finding is in. Once it is, this machine reports no low-power mode.
    const auto power = summary["launchProbe"]["power"];
    if (power.hasProperty ("lowPowerMode"))
        EXPECT_EQ (power["lowPowerMode"].toString(), "unknown");
    else
        EXPECT_EQ (power["status"].toString(), "pending") << juce::JSON::toString (summary["launchProbe"]);

    const auto samples = summary["stackSamples"];
    EXPECT_GT ((int) samples["sampleCount"], 0);
    EXPECT_GE ((double) samples["stoppedUsMax"], 0.0);
    bool stallNamed = false;
    // It is enough for one phase to name the stall function as its dominant frame. Only the ending
    // is compared, so the text before the exclamation mark may differ.
    for (auto& phase : *samples["phases"].getArray())
        stallNamed = stallNamed || phase["dominantFrame"].toString().endsWith ("!ostrevaneTestStartupStall");
    EXPECT_TRUE (stallNamed) << juce::JSON::toString (samples);

    const auto journals = home.config.getChildFile ("Ostrevane Pro/Diagnostics/profiles").findChildFiles (juce::File::findFiles, false, "*.log");
    // One journal for the start-up and one for the page.
    EXPECT_EQ (journals.size(), 2);

    program.writeLine (R"({"quit": true})");
    EXPECT_EQ (program.waitForExit (generousTimeoutMs), 0);
}

// The page's profile begins while the start-up's still runs (the page has not reported
// ready yet): it supersedes it, and what the page sends next stays in the page's profile
// to its own end, whatever the start-up does meanwhile.
TEST (ProfilingProgram, APageProfileThatSupersedesTheStartUpKeepsTheCallsSentAfterIt)
{
    ScopedScratchHome home;
    // No threshold override is added here: the outcomes "superseded" and "failed" are enough by
    // themselves to get both reports queued.
    RunningProgram program (workstationExecutable(), { "--headless" }, headlessEnvironment (home));

    ASSERT_TRUE (program.waitForOutput ("[profile] phase begin \"frontend boot\"", generousTimeoutMs));
    program.writeLine (callLine ("diagnostics.profileBegin", 1, R"({"profileType": "session_hydration", "context": {"k": 1}})"));
    program.writeLine (callLine ("diagnostics.profileContext", 2, R"({"key": "tracks", "value": 3})"));
    program.writeLine (callLine ("diagnostics.profilePhase", 3, R"({"phase": "load", "state": "begin"})"));
    // Sent while "load" is still open, so the start-up carries on to its end in the middle of the
    // page's profile.
    program.writeLine (callLine ("app.frontendReady", 4, "{}"));
    // Waiting for the start window means that the start-up's last steps have had their chance to
    // disturb the page's profile before the phase and the profile are ended.
    ASSERT_TRUE (program.waitForOutput ("start window shown; splash closed", generousTimeoutMs)) << program.output();

    program.writeLine (callLine ("diagnostics.profilePhase", 5, R"({"phase": "load", "state": "end"})"));
    program.writeLine (callLine ("diagnostics.profileEnd", 6, R"({"outcome": "failed", "detail": "boom"})"));
    ASSERT_TRUE (program.waitForOutput ("[profile] end type=session_hydration outcome=failed", generousTimeoutMs)) << program.output();

    const auto output = program.output();
    EXPECT_TRUE (output.contains ("[profile] end type=app_boot outcome=superseded")) << output;
    EXPECT_FALSE (output.contains ("[profile] end type=session_hydration outcome=completed")) << "the start-up ended the page's profile";
    EXPECT_FALSE (output.contains ("[profile] phase begin \"window reveal\"")) << "start-up phases went into the page's profile";
    EXPECT_TRUE (output.contains ("[profile] phase end \"load\" durationMs="));

    const juce::String queued ("[profile]   queued for analytics upload");
    // Two queued lines are expected, one for the superseded start-up and one for the failed page
    // profile; reading the folder earlier could miss a report.
    ASSERT_TRUE (waitUntil ([&] { program.readMore (10); return program.output().indexOf (queued) < program.output().lastIndexOf (queued); }));

    juce::var hydration;
    for (auto& file : home.config.getChildFile ("Ostrevane Pro/Diagnostics/report-queue").findChildFiles (juce::File::findFiles, false, "*.json"))
        if (const auto report = juce::JSON::parse (file); report["incidentType"].toString() == "slow_session_hydration")
            hydration = report;

    ASSERT_TRUE (hydration.isObject());
    // The value sent later by profileContext must stand beside the one given at begin, which shows
    // that both reached the same profile.
    EXPECT_EQ ((int) hydration["details"]["summary"]["context"]["tracks"], 3);
    EXPECT_EQ ((int) hydration["details"]["summary"]["context"]["k"], 1);

    program.writeLine (R"({"quit": true})");
    EXPECT_EQ (program.waitForExit (generousTimeoutMs), 0);
}
