/*
 * Covers the "transport.*" commands: the shape of full and short states, seeking, tempo, time
 * signature, looping, count-in, pushed events and the silencing of MIDI tracks. Positions are
 * answered both in ticks and in milliseconds, with 960 ticks to a quarter note. At the default 120
 * bpm one second is therefore 1920 ticks, and most expected numbers follow from that. The count-in
 * test also moves the engine's playhead directly, and the answered position is then compared with
 * where the playhead really is.
 */
#include "support/SessionBridge.h"
#include "support/VarKeys.h"
#include "engine/Transport.h"

#include "te/playback/TransportControl.h"

using ostrevane::test::SessionBridge;

namespace
{
    juce::String transportKeysOf (const juce::var& object)   { return ostrevane::test::joinedKeysOf (object); }

    double transportTicksOf (const juce::var& state)   { return static_cast<double> (state["position"]["ticks"]); }
}

struct TransportCommands : SessionBridge
{
    ostrevane::engine::EngineManager& engine() { return bridge.window().getWorkstation().getEngineManager(); }
    // Needs an open Edit, because the pointer is followed without a check.
    te::TransportControl& transport()  { return engine().getEdit()->getTransport(); }
};

TEST_F (TransportCommands, FullAndShortStatesCarryTheirKeysInOrder)
{
    const auto full = call ("transport.getState");
    EXPECT_EQ (transportKeysOf (full), "isPlaying,isRecording,isCountingIn,position,tempoBpm,ticksPerBeat,metronomeEnabled,"
                              "countInEnabled,loop,timeSignature,sampleRateMismatch,automationSuspended,midiRecord");
    EXPECT_EQ (transportKeysOf (full["position"]), "ticks,millis");
    EXPECT_EQ (full["ticksPerBeat"], juce::var (960));
    EXPECT_EQ (static_cast<double> (full["tempoBpm"]), 120.0);
    EXPECT_EQ (transportKeysOf (full["timeSignature"]), "numerator,denominator");

    // The short state is built from the full one, with its own key order and without settings such
    // as the loop. Passing true appends the position; the call below passes false and gets none.
    const auto shortState = ostrevane::engine::EngineManager::getTransportPushState (full, true);
    EXPECT_EQ (transportKeysOf (shortState), "tempoBpm,timeSignature,isPlaying,isRecording,isCountingIn,ticksPerBeat,automationSuspended,position");

    // Without an Edit the short state falls back to its defaults.
    const auto empty = ostrevane::engine::EngineManager::getTransportPushState ({}, false);
    // The time signature has no default and becomes null, while tempo, ticks per beat and the
    // switches fall back to fixed values.
    EXPECT_EQ (juce::JSON::toString (empty, true),
               R"({"tempoBpm": 120.0, "timeSignature": null, "isPlaying": false, "isRecording": false, "isCountingIn": false, "ticksPerBeat": 960, "automationSuspended": false})");
}

TEST_F (TransportCommands, PositionsAreTicksAt960PerQuarterNote)
{
    struct Case { const char* params; double ticks; double millis; };
    // Non-zero ticks win over milliseconds, so 480 ticks land at 250 ms and the 1000 is ignored.
    // When ticks are 0 or absent the milliseconds decide: 1500 ms at 120 bpm is 3 beats, or 2880
    // ticks. Zero for both means the start.
    const Case cases[] = {
        { R"({"ticks":0,"millis":1500})",   2880, 1500 },
        { R"({"ticks":0,"millis":1000})",   1920, 1000 },
        { R"({"ticks":480,"millis":1000})", 480, 250 },
        { R"({"millis":500})",              960, 500 },
        { R"({"ticks":0,"millis":0})",      0, 0 },
    };

    for (const auto& c : cases)
    {
        const auto state = call ("transport.seek", json (c.params));
        EXPECT_NEAR (transportTicksOf (state), c.ticks, 1e-6) << c.params;
        EXPECT_NEAR (static_cast<double> (state["position"]["millis"]), c.millis, 1e-6) << c.params;
    }

    // At 60 bpm a quarter note lasts a second.
    EXPECT_EQ (static_cast<double> (call ("transport.setTempo", json (R"({"bpm":60})"))["tempoBpm"]), 60.0);
    EXPECT_NEAR (transportTicksOf (call ("transport.seek", json (R"({"ticks":0,"millis":1000})"))), 960.0, 1e-6);
    EXPECT_EQ (static_cast<double> (call ("transport.setTempo")["tempoBpm"]), 120.0) << "no params: 120";
}

TEST_F (TransportCommands, TimeSignatureDefaultsToFourFour)
{
    struct Case { const char* params; int numerator, denominator; };
    // The two parts default to 4 independently, so a numerator of 3 alone gives 3/4. Naming the
    // type on the first entry lets the compiler deduce it for the whole list.
    for (const auto& c : { Case { R"({"numerator":7,"denominator":8})", 7, 8 }, { R"({"numerator":3})", 3, 4 }, { "{}", 4, 4 } })
    {
        const auto state = call ("transport.setTimeSignature", json (c.params));
        EXPECT_EQ (state["timeSignature"]["numerator"], juce::var (c.numerator)) << c.params;
        EXPECT_EQ (state["timeSignature"]["denominator"], juce::var (c.denominator)) << c.params;
    }
}

TEST_F (TransportCommands, LoopAndSelectionRanges)
{
    EXPECT_TRUE (call ("transport.setLoopEnabled", json (R"({"enabled":true})"))["loop"].isVoid()) << "no range yet";

    // At 120 bpm the end at 3840 ticks is 4 beats, which is the 2000 ms expected below.
    call ("transport.setSelectionRange", json (R"({"hasRange":true,"startTicks":960,"endTicks":3840})"));
    const auto looping = call ("transport.setLoopEnabled", json (R"({"enabled":true})"));
    EXPECT_EQ (static_cast<double> (looping["loop"]["start"]["ticks"]), 960.0);
    EXPECT_EQ (static_cast<double> (looping["loop"]["end"]["ticks"]), 3840.0);
    EXPECT_EQ (static_cast<double> (looping["loop"]["end"]["millis"]), 2000.0);

    EXPECT_TRUE (call ("transport.clearLoop")["loop"].isVoid());
    EXPECT_FALSE (call ("transport.setLoopEnabled", json (R"({"enabled":true})"))["loop"].isVoid()) << "the range survives clearLoop";

    call ("transport.setLoopEnabled", json (R"({"enabled":false})"));
    // With hasRange false the given ticks are ignored and the remembered range is dropped, so
    // enabling the loop again finds nothing to use.
    call ("transport.setSelectionRange", json (R"({"hasRange":false,"startTicks":1,"endTicks":2})"));
    EXPECT_TRUE (call ("transport.setLoopEnabled", json (R"({"enabled":true})"))["loop"].isVoid()) << "forgotten range";

    // The rule from seeking applies to a loop edge too: startTicks of 0 gives way to 500 ms, which
    // is 960 ticks.
    const auto set = call ("transport.setLoop", json (R"({"startTicks":0,"startMillis":500,"endTicks":1920})"));
    EXPECT_EQ (static_cast<double> (set["loop"]["start"]["ticks"]), 960.0);
    EXPECT_EQ (static_cast<double> (set["loop"]["end"]["ticks"]), 1920.0);
    EXPECT_TRUE (transport().isLooping());
}

TEST_F (TransportCommands, CountInIsAnEngineSettingThatOutlivesTheSession)
{
    EXPECT_TRUE (call ("transport.setCountIn", json (R"({"enabled":true})"))["countInEnabled"]);
    // The fallback is the opposite of the expected value, here and in the check for 0 below, so a
    // setting that was never written would fail the test.
    EXPECT_EQ (static_cast<int> (engine().getEngine().getPropertyStorage().getProperty (te::SettingID::countInMode, 0)), 1);

    call ("session.reset");
    EXPECT_TRUE (call ("transport.getState")["countInEnabled"]);

    EXPECT_FALSE (call ("transport.setCountIn", json (R"({"enabled":false})"))["countInEnabled"]);
    EXPECT_EQ (static_cast<int> (engine().getEngine().getPropertyStorage().getProperty (te::SettingID::countInMode, 1)), 0);
    EXPECT_TRUE (call ("transport.setMetronome", json (R"({"enabled":true})"))["metronomeEnabled"]);
}

TEST_F (TransportCommands, CountInShowsTheTakeStartUntilThePlayheadReachesIt)
{
    // Started with the playhead already at the target: the target is shown until the
    // playhead has been before it and come back.
    call ("transport.seek", json (R"({"ticks":3840})"));
    // The target is given in seconds: 2.0 s at 120 bpm is 3840 ticks, exactly where the seek left
    // the playhead.
    engine().getTransport().startCountIn (2.0);

    auto state = call ("transport.getState");
    EXPECT_TRUE (state["isCountingIn"]);
    EXPECT_NEAR (transportTicksOf (state), 3840.0, 1e-6);

    transport().setPosition (te::TimePosition::fromSeconds (1.0));
    state = call ("transport.getState");
    EXPECT_TRUE (state["isCountingIn"]) << "before the target";
    // The playhead is really at 1920 ticks now, but the answer keeps showing the target while the
    // count-in runs.
    EXPECT_NEAR (transportTicksOf (state), 3840.0, 1e-6);

    // Past the target the count-in is over and the real position is shown again: 2.5 s is 4800
    // ticks.
    transport().setPosition (te::TimePosition::fromSeconds (2.5));
    state = call ("transport.getState");
    EXPECT_FALSE (state["isCountingIn"]);
    EXPECT_NEAR (transportTicksOf (state), 4800.0, 1e-6);

    // Pausing during a count-in ends it and keeps the position.
    transport().setPosition (te::TimePosition::fromSeconds (0.5));
    engine().getTransport().startCountIn (2.0);
    EXPECT_TRUE (call ("transport.getState")["isCountingIn"]);
    state = call ("transport.pause");
    EXPECT_FALSE (state["isCountingIn"]);
    // The answer is the playhead's own 0.5 s, or 960 ticks, and no longer the target of 3840.
    EXPECT_NEAR (transportTicksOf (state), 960.0, 1e-6);
}

TEST_F (TransportCommands, StatesArePushedBeforeTheReply)
{
    call ("transport.seek", json (R"({"ticks":960})"));
    const auto names = eventNames();
    EXPECT_EQ (names.joinIntoString (","), "transportState");
    EXPECT_TRUE (bridge.lines.back().hasProperty ("reply"));
    EXPECT_NEAR (transportTicksOf (lastEvent ("transportState")), 960.0, 1e-6);

    bridge.clearLines();
    call ("transport.getState");
    EXPECT_TRUE (eventNames().isEmpty());

    bridge.clearLines();
    // The playhead is already at 960 ticks, so this seek succeeds without altering the state.
    call ("transport.seek", json (R"({"ticks":960})"));
    EXPECT_TRUE (eventNames().isEmpty()) << "an unchanged state is not sent again";

    EXPECT_EQ (call ("transport.rewind").toString(), "error: unknown transport method: transport.rewind");

    // Stop returns the playhead from 960 ticks to the start, whereas pause leaves it where it is.
    call ("transport.stop");
    EXPECT_NEAR (transportTicksOf (call ("transport.getState")), 0.0, 1e-6);
}

TEST_F (TransportCommands, PauseAndStopSilenceEveryChannelOfTheMidiTracks)
{
    call ("tracks.create", json (R"({"id":"31","type":"midi"})"));
    call ("tracks.create", json (R"({"id":"32","type":"audio"})"));

    // Empties the track's queue as it reads, so the second method in the loop below starts with
    // none of the first one's messages. Descriptions are collected because they compare easily and
    // read well in a failure.
    const auto drain = [this] (const char* id)
    {
        juce::StringArray messages;
        te::LiveMidiQueue::Message m;
        while (engine().findTrackById (id)->getLiveMidiQueue().pop (m))
            messages.add (juce::MidiMessage (m.data, m.size).getDescription());
        return messages;
    };

    for (const auto* method : { "transport.pause", "transport.stop" })
    {
        call (method);
        const auto midi = drain ("31");
        // Sixteen channels with four messages apiece make 64. The test stops here on a different
        // count, since the checks below index straight into the list.
        ASSERT_EQ (midi.size(), 64) << method;

        // Per channel: sustain off, bend centred, all notes off, all sound off.
        for (int channel = 1; channel <= 16; ++channel)
        {
            // Channels count from 1 but the list from 0, so channel 3 begins at index 8 and fills
            // 8 to 11.
            const auto at = (channel - 1) * 4;
            EXPECT_EQ (midi[at],     juce::MidiMessage::controllerEvent (channel, 64, 0).getDescription()) << method;
            // A pitch wheel value runs from 0 to 16383, so 8192 is its centre, meaning no bend.
            EXPECT_EQ (midi[at + 1], juce::MidiMessage::pitchWheel (channel, 8192).getDescription()) << method;
            EXPECT_EQ (midi[at + 2], juce::MidiMessage::controllerEvent (channel, 123, 0).getDescription()) << method;
            EXPECT_EQ (midi[at + 3], juce::MidiMessage::controllerEvent (channel, 120, 0).getDescription()) << method;
        }

        EXPECT_TRUE (drain ("32").isEmpty()) << "audio tracks are left alone";
    }
}
