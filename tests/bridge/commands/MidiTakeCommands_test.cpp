#include "base/JsonWriter.h"
#include "support/SessionBridge.h"

using ostrevane::test::SessionBridge;

namespace
{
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

    int pushedAt = -1, repliedAt = -1;
    for (int i = 0; i < (int) bridge.lines.size(); ++i)
    {
        const auto& line = bridge.lines[(size_t) i];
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
    auto& engine = bridge.window().getEngineManager();
    auto& devices = engine.getEngine().getDeviceManager();
    if (devices.getNumMidiInDevices() == 0)
    {
        ASSERT_TRUE (devices.createVirtualMidiDevice ("takes test input").wasOk());
    }
    ASSERT_GT (devices.getNumMidiInDevices(), 0);

    const auto audible = [&] { return devices.getMidiInDevice (0)->getKeepTrackContentsAudible(); };

    call ("recording.setMidiRecordSettings", json (R"({"merge":true})"));
    EXPECT_TRUE (audible());

    // A take copies the settings: later changes wait for the next take.
    engine.takeMidiRecordSettings = engine.midiRecordSettings;
    call ("recording.setMidiRecordSettings", json (R"({"merge":false})"));
    EXPECT_TRUE (audible());
    EXPECT_TRUE (engine.getEffectiveMidiRecordSettings().merge);

    call ("session.reset");
    EXPECT_FALSE (engine.takeMidiRecordSettings.has_value());
    EXPECT_FALSE (audible());
}
