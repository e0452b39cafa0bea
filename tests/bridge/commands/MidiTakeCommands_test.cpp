/*
 * Drives the MIDI recording commands through a session bridge and checks what the page gets to
 * see. Settings go in by recording.setMidiRecordSettings and come back in the midiRecord part of
 * transport.getState, so parsing, storing and reporting are tested as one path. Other tests follow
 * the merge setting to a MIDI input, where a take's own copy wins over the stored settings, and
 * put MIDI heard outside recording on a track. That last test builds its own recording manager so
 * that it can set the clock.
 */
#include "base/JsonWriter.h"
#include "engine/LiveMidi.h"
#include "recording/RecordingManager.h"
#include "support/SessionBridge.h"

using ostrevane::test::SessionBridge;

namespace
{
    // Compared as text, so key order and spacing matter as much as the values.
    constexpr auto defaults = R"({"merge":false,"mergeReleaseMode":"touch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})";

    juce::String compact (const juce::var& value)
    {
        return ostrevane::json::toString (value, ostrevane::json::Layout::compact);
    }
}

struct MidiTakeCommands : SessionBridge
{
    juce::String reported()   { return compact (call ("transport.getState")["midiRecord"]); }
};

TEST_F (MidiTakeCommands, SettingsAreParsedStoredAndReported)
{
    EXPECT_EQ (reported(), defaults) << "a fresh start";

    struct Case { const char* params; const char* expected; };
    // The rows run in order on one session, so each expected text holds what earlier rows left:
    // latch, set by the first, lasts to the end. The number 1 counts as true, while Touch with a
    // capital is ignored. The filter drops the repeated notes and the sysex entry and reports
    // notes first, though programChange was sent first. An empty object or an array changes
    // nothing and still succeeds.
    const Case cases[] = {
        { R"({"merge":1,"mergeReleaseMode":"latch"})",
          R"({"merge":true,"mergeReleaseMode":"latch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})" },
        { R"({"mergeReleaseMode":"Touch"})",
          R"({"merge":true,"mergeReleaseMode":"latch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})" },
        { R"({"inputFilter":{"mode":"allExcept","types":["programChange","notes","notes","sysex"]}})",
          R"({"merge":true,"mergeReleaseMode":"latch","waitForNote":false,"inputFilter":{"mode":"allExcept","types":["notes","programChange"]}})" },
        { R"({})",
          R"({"merge":true,"mergeReleaseMode":"latch","waitForNote":false,"inputFilter":{"mode":"allExcept","types":["notes","programChange"]}})" },
        { R"([true])",
          R"({"merge":true,"mergeReleaseMode":"latch","waitForNote":false,"inputFilter":{"mode":"allExcept","types":["notes","programChange"]}})" },
        { R"({"waitForNote":true,"inputFilter":{"mode":"only","types":[]}})",
          R"({"merge":true,"mergeReleaseMode":"latch","waitForNote":true,"inputFilter":{"mode":"only","types":[]}})" },
    };

    for (const auto& c : cases)
    {
        bridge.clearLines();
        const auto reply = call ("recording.setMidiRecordSettings", json (c.params));
        EXPECT_EQ (compact (reply), R"({"success":true})") << c.params;
        EXPECT_EQ (reported(), c.expected) << c.params;
    }

    EXPECT_TRUE (call ("session.reset")["success"]);
    EXPECT_EQ (reported(), defaults) << "after a session reset";
}

TEST_F (MidiTakeCommands, TheTransportStateIsPushedBeforeTheReply)
{
    bridge.clearLines();
    call ("recording.setMidiRecordSettings", json (R"({"merge":true})"));

    // The first push and the last reply are kept. -1 means not seen, so the check for 0 or more
    // must come before the comparison, or a push that never came would pass as an early one.
    int pushedAt = -1, repliedAt = -1;
    for (int i = 0; i < (int) bridge.lines.size(); ++i)
    {
        const auto& line = bridge.lines[(size_t) i];
        // An event line holds its payload as JSON text, which needs a second parse to reach the
        // event name.
        if (line.hasProperty ("event") && juce::JSON::parse (line["event"].toString())["event"] == juce::var ("transportState"))
            pushedAt = pushedAt < 0 ? i : pushedAt;
        else if (! line.hasProperty ("event"))
            repliedAt = i;
    }

    ASSERT_GE (pushedAt, 0);
    EXPECT_LT (pushedAt, repliedAt);
}

TEST_F (MidiTakeCommands, MergeReachesTheMidiInputsThroughTheSettingsInForce)
{
    auto& engine = bridge.window().getWorkstation().getEngineManager();
    auto& devices = engine.getEngine().getDeviceManager();
    // A machine without MIDI inputs gets a virtual one, because audible() asks device 0.
    if (devices.getNumMidiInDevices() == 0)
    {
        ASSERT_TRUE (devices.createVirtualMidiDevice ("takes test input").wasOk());
    }
    ASSERT_GT (devices.getNumMidiInDevices(), 0);

    const auto audible = [&] { return devices.getMidiInDevice (0)->getKeepTrackContentsAudible(); };

    call ("recording.setMidiRecordSettings", json (R"({"merge":true})"));
    EXPECT_TRUE (audible());

    // A take copies the settings: later changes wait for the next take.
    engine.takeMidiRecordSettings = engine.getLiveMidi().getRecordSettings();
    // The stored merge is now false, but the input keeps following the take's copy, where it is
    // true.
    call ("recording.setMidiRecordSettings", json (R"({"merge":false})"));
    EXPECT_TRUE (audible());
    EXPECT_TRUE (engine.getEffectiveMidiRecordSettings().merge);

    // The reset drops the take's copy and returns merge to its default, false, so nothing holds
    // the input audible any more.
    call ("session.reset");
    EXPECT_FALSE (engine.takeMidiRecordSettings.has_value());
    EXPECT_FALSE (audible());
}

// MIDI played while nothing recorded, put on a track afterwards: the 30 s window on an
// injected clock, a non-MIDI id still emptying the buffer, a second apply finding nothing.
TEST_F (MidiTakeCommands, RetrospectiveMidiGoesOnAMidiTrackOnce)
{
    call ("tracks.create", json (R"({"id":"31","type":"midi"})"));
    call ("tracks.create", json (R"({"id":"32","type":"audio"})"));

    auto& engine = bridge.window().getWorkstation().getEngineManager();
    ostrevane::recording::RecordingManager recording (engine);
    // Sharing the window's region manager makes a region created here show up in the bridge's
    // regions.getCount.
    recording.regionManager = &bridge.window().getWorkstation().getRegionManager();
    double now = 0;
    recording.retrospectiveClockMs = [&] { return now; };

    // An event's age is measured on the injected clock, not in ticks: 31000 - 0 is 31 s, outside
    // the window, and 31000 - 2000 is 29 s, inside it.
    const auto play = [&] (int pitch, double onTicks, double offTicks)
    {
        ostrevane::engine::LiveMidiEvent on;
        on.number = (std::uint8_t) pitch;
        on.value = 100;
        auto off = on;
        off.kind = ostrevane::engine::LiveMidiEvent::noteOff;
        recording.appendRetrospectiveEvent (on, onTicks);
        recording.appendRetrospectiveEvent (off, offTicks);
    };

    play (60, 100, 200);      // 31 s before the apply: gone
    now = 2000;
    play (62, 1000, 1200);    // 29 s before: kept
    now = 31000;

    const auto placed = recording.applyRetrospective ("31");
    ASSERT_EQ (placed["createdRegionIds"].size(), 1) << compact (placed);
    EXPECT_EQ (static_cast<int> (call ("regions.getCount")["count"]), 1);

    // The page's request reaches the window's own recording service, which heard nothing.
    EXPECT_EQ (compact (call ("recording.applyRetrospective", json (R"({"trackId":"31"})"))), R"({"empty":true})");

    EXPECT_EQ (compact (recording.applyRetrospective ("31")), R"({"empty":true})") << "an apply empties the buffer";

    // The buffer is filled again so that the audio track's answer, two empty lists, differs from
    // the empty:true of a buffer with nothing in it.
    play (64, 0, 100);
    EXPECT_EQ (compact (recording.applyRetrospective ("32")), R"({"createdRegionIds":[],"changedRegionIds":[]})");
    EXPECT_EQ (compact (recording.applyRetrospective ("31")), R"({"empty":true})") << "a non-MIDI id still empties it";
}
