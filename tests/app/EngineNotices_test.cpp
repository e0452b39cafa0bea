/*
 * Checks the notices the engine sends to the page and the bookkeeping around changes made by the
 * host. The warnings are compared as compact JSON, so the order of their properties counts.
 * `runHostChange` is given a watch made of callbacks that write to one list, which shows both
 * their order and the time each was given.
 */
#include "app/EngineNotices.h"

#include "base/JsonWriter.h"

#include <gtest/gtest.h>

using namespace ostrevane;

namespace
{
    std::string compact (const juce::var& v)   { return json::toStdString (v, json::Layout::compact); }
}

TEST (EngineNotices, RecordingWarningPayloads)
{
    EXPECT_EQ (compact (enginenotices::sessionWarning ("track-input-replaced", "Track input not available", "Input 3 is gone")),
               R"({"trackId":0,"code":"track-input-replaced","title":"Track input not available","message":"Input 3 is gone"})");

    // The id text becomes a number from its leading digits: " 7x" gives 7, and a text without any
    // gives 0, the value a session warning carries. 1797517802666 does not fit in 32 bits, so a
    // narrower number would spoil it.
    const std::pair<const char*, const char*> tracks[] = {
        { "12", "12" }, { "1797517802666", "1797517802666" }, { "abc", "0" }, { "", "0" }, { " 7x", "7" }, { "-3", "-3" },
    };

    for (const auto& [id, number] : tracks)
    {
        SCOPED_TRACE (id);
        EXPECT_EQ (compact (enginenotices::trackWarning (id, "midi-no-input-device", "No MIDI input")),
                   std::string (R"({"trackId":)") + number + R"(,"code":"midi-no-input-device","message":"No MIDI input"})");
    }
}

TEST (EngineNotices, HostChangeNotesWatchedInsertsAsHostSetAndHoldsTheirNextCheckOff)
{
    juce::StringArray calls;
    double now = 100;
    int depth = 0;

    enginenotices::EditorChangeWatch watch;
    watch.watchedInserts = [] { return juce::StringArray { "ins-1", "ins-2" }; };
    watch.noteHostSet = [&] (const juce::String& id, double t) { calls.add ("set " + id + " " + juce::String (t)); };
    watch.changeHostDepth = [&] (int delta) { depth += delta; calls.add ("depth " + juce::String (depth)); };
    watch.holdOff = [&] (const juce::String& id, double t) { calls.add ("hold " + id + " " + juce::String (t)); };
    // The change itself moves this clock from 100 to 250. The inserts must be noted with the time
    // before the change and held off from the time after it, so the clock has to be read twice.
    watch.nowMs = [&] { return now; };

    enginenotices::runHostChange (watch, [&] { calls.add ("change at depth " + juce::String (depth)); now = 250; });

    EXPECT_EQ (calls, (juce::StringArray { "set ins-1 100", "set ins-2 100", "depth 1", "change at depth 1", "depth 0",
                                           "hold ins-1 250", "hold ins-2 250" }));

    // Without a watch the change still runs.
    bool ran = false;
    // An empty watch has no callbacks set, so they must be skipped and not called.
    enginenotices::runHostChange ({}, [&] { ran = true; });
    EXPECT_TRUE (ran);
}
