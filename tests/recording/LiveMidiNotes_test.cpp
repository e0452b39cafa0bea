/*
 * Plays notes into the recording service and checks what it reports to the page and what it keeps
 * for the take. Hardware notes are pushed onto a queue that poll() drains, while keyboard notes go
 * straight to virtualNoteOn() and virtualNoteOff(). Starts and lengths come from the transport
 * position, so the moveTo() calls between notes decide them, at 1920 ticks a second. A take that
 * waits for a note is set up first and starts with the first note that qualifies.
 */
#include "base/JsonWriter.h"
#include "engine/LiveMidi.h"
#include "engine/OstrevanePropertyStorage.h"
#include "recording/RecordingManager.h"
#include "support/ScratchFolder.h"
#include "te/DeviceManager.h"
#include "te/devices/HeadlessAudioIODeviceType.h"
#include "te/playback/TransportControl.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::LiveMidiEvent, ostrevane::engine::LiveMidiEventQueue, ostrevane::engine::liveMidiNowSeconds, ostrevane::engine::toLiveMidiEvent;
using namespace ostrevane::recording;

namespace
{
/** The recording service's live notes over a real engine: a MIDI track and an audio
    track, the transport moved by hand in place of playback. */
struct LiveMidiNotes : testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScopedScratchHome home;
    EngineManager engine { std::make_unique<settings::OstrevanePropertyStorage> (false) };
    // Holds on to the engine, so it is declared after it and destroyed before it.
    RecordingManager recorder { engine };
    std::unique_ptr<LiveMidiEventQueue> queue = std::make_unique<LiveMidiEventQueue>();
    // The page objects as JSON text, in the order in which poll() delivered them.
    juce::StringArray delivered;

    void SetUp() override
    {
        // A take needs an open device to record on; a stepped one never moves the
        // transport, which the tests move by hand.
        auto& devices = engine.getEngine().getDeviceManager();
        // Set before the device is opened, so that it doesn't start on a running clock.
        devices.getHeadlessDeviceType()->setClock (te::HeadlessAudioIODeviceType::Clock::stepped);
        ASSERT_TRUE (devices.openHeadlessDeviceIfNoneOpen (2, 2));
        // The tracks belong to the edit, so the edit is replaced before they are created. Their
        // fixed ids are what the tests use to find them.
        engine.replaceWithEmptyEdit();
        ASSERT_TRUE (engine.createTrack ("midi", "Keys", -1, "1700000000005", {}, {}, 1).isObject());
        ASSERT_TRUE (engine.createTrack ("audio", "Voice", -1, "1700000000006", {}, {}, 1).isObject());
    }

    // The recorder identifies a track by this raw id and not by the id string. The track must
    // exist, as the lookup is not checked for null.
    juce::uint64 key (const char* id) { return engine.findTrackById (id)->itemID.getRawID(); }
    juce::uint64 midiKey()            { return key ("1700000000005"); }
    void moveTo (double seconds)      { engine.getEdit()->getTransport().setPosition (te::TimePosition::fromSeconds (seconds)); }

    void push (const juce::MidiMessage& m, std::uint8_t source = LiveMidiEvent::hardwareInput)
    {
        // The conversion result is dereferenced at once, so a test may push just the kinds of
        // message that can be converted.
        ASSERT_TRUE (queue->push (*toLiveMidiEvent (m, source, liveMidiNowSeconds())));
    }

    // The result tells whether this poll started a waiting take, not whether there were events.
    bool poll()
    {
        return recorder.pollHardwareMidi (*queue, [this] (const LiveMidiEvent& e) { delivered.add (juce::JSON::toString (liveMidiEventToVar (e), true)); });
    }

    void startWaitingTake()
    {
        // Set before setUpTake(), which otherwise starts the take at once, as the test of repeated
        // notes relies on.
        engine.getLiveMidi().getRecordSettings().waitForNote = true;
        ASSERT_TRUE (engine.setTrackArm ("1700000000005", true).isObject());
        ASSERT_TRUE (engine.setTrackArm ("1700000000006", true).isObject());
        ASSERT_TRUE (recorder.setUpTake (20.0));
        ASSERT_TRUE (recorder.isWaitingForFirstNote());
        ASSERT_TRUE (engine.getLiveMidi().isWaitingForNote());
    }
};
} // namespace

TEST_F (LiveMidiNotes, PollingTurnsNoteEventsIntoPageObjectsInArrivalOrder)
{
    push (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
    push (juce::MidiMessage::controllerEvent (1, 64, 127));
    // A note-on with velocity 0 means note-off in MIDI and is delivered as one. Channels 1 to 16
    // become 0 to 15, so channel 16 shows as 15. The controller and the pitch wheel around it are
    // drained without reaching the page.
    push (juce::MidiMessage::noteOn (16, 61, (juce::uint8) 0));
    push (juce::MidiMessage::noteOff (2, 62, (juce::uint8) 50), LiveMidiEvent::virtualKeyboard);
    push (juce::MidiMessage::pitchWheel (1, 0));

    EXPECT_FALSE (poll()) << "no take waits for a note";
    EXPECT_EQ (delivered.joinIntoString ("\n"),
               R"({"type": "noteOn", "pitch": 60, "velocity": 100, "channel": 0})" "\n"
               R"({"type": "noteOff", "pitch": 61, "velocity": 0, "channel": 15})" "\n"
               R"({"type": "noteOff", "pitch": 62, "velocity": 0, "channel": 1})");

    // Drained: nothing twice, and a poll without a callback only drains.
    delivered.clear();
    EXPECT_FALSE (poll());
    EXPECT_TRUE (delivered.isEmpty());
    push (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
    EXPECT_FALSE (recorder.pollHardwareMidi (*queue, nullptr));
    LiveMidiEvent e;
    // pop() returns false on an empty queue, so the note was removed although nobody received it.
    EXPECT_FALSE (queue->pop (e));
}

// The heartbeat writes each note's page event straight from the event: it must be the
// text the event channel makes of the envelope around the note's object.
TEST (MidiInputEventText, IsTheEnvelopeTextOfTheNoteObject)
{
    struct Case { std::uint8_t kind, number, value, channel; };
    const Case cases[] = {
        { LiveMidiEvent::noteOn, 60, 100, 0 },
        { LiveMidiEvent::noteOn, 127, 127, 15 },
        { LiveMidiEvent::noteOn, 0, 1, 9 },
        { LiveMidiEvent::noteOff, 61, 64, 3 },     // a release velocity is not shown
        { LiveMidiEvent::noteOff, 0, 0, 0 },
    };

    std::string text = "left from the note before";
    for (const auto& c : cases)
    {
        LiveMidiEvent e;
        e.kind = c.kind;
        e.number = c.number;
        e.value = c.value;
        e.channel = c.channel;

        // Not deleted here: the juce::var built from it in the comparison below shares ownership
        // and frees it.
        auto* envelope = new juce::DynamicObject();
        envelope->setProperty ("event", "midiInput");
        envelope->setProperty ("data", liveMidiEventToVar (e));

        // The function appends to the text it gets, so the previous note has to be cleared by the
        // caller.
        text.clear();
        appendMidiInputEventText (text, e);
        EXPECT_EQ (text, json::toStdString (juce::var (envelope), json::Layout::singleLine))
            << "kind " << (int) c.kind << " pitch " << (int) c.number;
    }

    // The text still holds the last case. Spelling it out guards against both ways of writing it
    // changing together.
    EXPECT_EQ (text, R"({"event": "midiInput", "data": {"type": "noteOff", "pitch": 0, "velocity": 0, "channel": 0}})");
}

TEST_F (LiveMidiNotes, AFirstHardwareNoteStartsAWaitingTakeAndIsAddedForMidiTracksOnly)
{
    // The take is set up at 1.0 s, but the first note arrives at 2.0 s. The difference shows which
    // of the two becomes the start of the take.
    moveTo (1.0);
    startWaitingTake();

    // While waiting, note-offs and the keyboard's notes on the queue start nothing.
    push (juce::MidiMessage::noteOff (1, 60));
    // On this queue the source decides: the keyboard starts a take through virtualNoteOn(), so its
    // copy here is passed to the page and nothing more.
    push (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), LiveMidiEvent::virtualKeyboard);
    EXPECT_FALSE (poll());
    EXPECT_TRUE (recorder.isWaitingForFirstNote());

    moveTo (2.0);
    // 200 & 0x7f is 200 - 128 = 72 and 0x40 is 64, the pitch and velocity expected below. Channel
    // 3 is stored as 2.
    push (juce::MidiMessage::noteOn (3, 200 & 0x7f, (juce::uint8) 0x40));
    // Drained in the same poll, but the take has already started by then, so it doesn't replace
    // the first note.
    push (juce::MidiMessage::noteOn (3, 65, (juce::uint8) 80));    // later notes are the engine's
    EXPECT_TRUE (poll());
    EXPECT_FALSE (recorder.isWaitingForFirstNote());
    EXPECT_FALSE (engine.getLiveMidi().isWaitingForNote());
    EXPECT_TRUE (recorder.isRecording());
    EXPECT_EQ (recorder.getTakeStartSeconds(), 2.0);
    EXPECT_EQ (recorder.getFirstNote().pitch, 72);
    EXPECT_EQ (recorder.getFirstNote().channel, 2);

    // Held and no time yet: a note of no length is not reported.
    EXPECT_EQ (recorder.collectRecordedNotes (midiKey(), true).size(), 0);

    moveTo (2.5);
    // The first note is reported with its length so far even though it is still held and the
    // argument is false: 0.5 s since the start is 960 ticks.
    auto notes = recorder.collectRecordedNotes (midiKey(), false);
    ASSERT_EQ (notes.size(), 1);
    EXPECT_EQ (juce::JSON::toString (notes[0], true),
               R"({"pitch": 72, "startTicks": 0, "durationTicks": 960.0, "velocity": 64, "channel": 2, "addToRecording": true})");
    EXPECT_EQ (recorder.collectRecordedNotes (key ("1700000000006"), true).size(), 0) << "not for an audio track";

    // Only the first note's own pitch and channel close it.
    moveTo (3.0);
    // The right pitch on the wrong channel; the next one is the right channel with the wrong
    // pitch. Neither may close the note.
    push (juce::MidiMessage::noteOff (1, 72));
    push (juce::MidiMessage::noteOff (3, 65));
    EXPECT_FALSE (poll());
    // A negative length marks the first note as still held.
    EXPECT_LT (recorder.getFirstNote().durationTicks, 0.0);
    push (juce::MidiMessage::noteOff (3, 72));
    EXPECT_FALSE (poll());
    // From 2.0 s to 3.0 s is one second, 1920 ticks. The length is fixed here, so the later stop
    // at 4.0 s can't extend it.
    EXPECT_EQ (recorder.getFirstNote().durationTicks, 1920.0);

    moveTo (4.0);
    recorder.endTake();
    EXPECT_EQ ((double) recorder.collectRecordedNotes (midiKey(), false)[0]["durationTicks"], 1920.0) << "closed before the stop";
}

TEST_F (LiveMidiNotes, AFirstNoteStillHeldAtTheStopLastsUntilTheStop)
{
    startWaitingTake();
    push (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
    ASSERT_TRUE (poll());

    moveTo (1.0);
    // Ending the take closes a first note that is still held, at the current position: one second
    // after the start, so 1920 ticks.
    recorder.endTake();
    EXPECT_EQ (recorder.getFirstNote().durationTicks, 1920.0);

    // Moved on after the stop to show that the length is stored and no longer follows the
    // transport.
    moveTo (5.0);
    EXPECT_EQ ((double) recorder.collectRecordedNotes (midiKey(), true)[0]["durationTicks"], 1920.0) << "kept after the stop";
}

TEST_F (LiveMidiNotes, AKeyboardNoteStartsAWaitingTakeAtItsStartAndItsNoteOffWhileWaitingIsIgnored)
{
    moveTo (1.0);
    startWaitingTake();

    // There is no held note to close and a note-off is no reason to start, so the take goes on
    // waiting.
    recorder.virtualNoteOff (60);
    EXPECT_TRUE (recorder.isWaitingForFirstNote());
    EXPECT_EQ (recorder.collectRecordedNotes (midiKey(), true).size(), 0);

    // Starts the take at the current 1.0 s and is itself the first recorded note, which is why its
    // start is 0 ticks and not 1920. The note-off at 1.5 s makes it 960 ticks long.
    recorder.virtualNoteOn (60, 100);
    EXPECT_FALSE (recorder.isWaitingForFirstNote());
    moveTo (1.5);
    recorder.virtualNoteOff (60);

    const auto notes = recorder.collectRecordedNotes (midiKey(), false);
    ASSERT_EQ (notes.size(), 1);
    // Unlike a hardware first note, it carries no addToRecording property.
    EXPECT_EQ (juce::JSON::toString (notes[0], true),
               R"({"pitch": 60, "startTicks": 0.0, "durationTicks": 960.0, "velocity": 100, "channel": 0})");
    EXPECT_FALSE (recorder.getFirstNote().pending) << "keyboard notes are recorded as notes, not as a first note";
}

TEST_F (LiveMidiNotes, ARepeatedNoteOnFinishesTheHeldNoteOnlyWhenTimeMovedOn)
{
    ASSERT_TRUE (engine.setTrackArm ("1700000000005", true).isObject());
    // Without the wait setting the take starts right here, at position 0.
    ASSERT_TRUE (recorder.setUpTake (20.0));

    recorder.virtualNoteOn (60, 100);
    recorder.virtualNoteOn (60, 90);        // same time: replaced, nothing finished
    // With false a keyboard note that is still held is left out; with true, as on the next line,
    // it is included.
    EXPECT_EQ (recorder.collectRecordedNotes (midiKey(), false).size(), 0);
    EXPECT_EQ ((int) recorder.collectRecordedNotes (midiKey(), true)[0]["velocity"], 90);

    moveTo (0.5);
    recorder.virtualNoteOn (60, 80);        // later: the held one is finished first
    // The note with velocity 90 ran from 0 to 0.5 s and is finished with 960 ticks. The new one
    // with velocity 80 is held and so isn't in this list.
    const auto finished = recorder.collectRecordedNotes (midiKey(), false);
    ASSERT_EQ (finished.size(), 1);
    EXPECT_EQ ((double) finished[0]["durationTicks"], 960.0);
    EXPECT_EQ ((int) finished[0]["velocity"], 90);
}

TEST_F (LiveMidiNotes, NotesPlayedWithoutATakeAreKeptWhileAMidiTrackIsArmedOrAThruTrackIsSet)
{
    // Four events are played in each row, an on and an off from the keyboard and the same from the
    // queue, so the count kept is 4 or 0.
    struct Row { const char* what; bool arm; bool thru; size_t kept; };
    for (const auto& [what, arm, thru, kept] : { Row { "nothing armed, no thru track", false, false, 0 },
                                                 Row { "the MIDI track armed", true, false, 4 },
                                                 Row { "the MIDI track as thru track", false, true, 4 } })
    {
        (void) recorder.applyRetrospective ("1700000000005");   // empties the buffer
        // Called in every row, also with false, because the engine is shared: the third row must
        // undo the arming of the second, or it would not show that the thru track alone is enough.
        ASSERT_TRUE (engine.setTrackArm ("1700000000005", arm).isObject()) << what;
        ASSERT_TRUE (engine.setMidiThruTrack (thru ? "1700000000005" : "")) << what;
        // The notes are played with the transport running but with no take set up, which is the
        // situation this buffer serves.
        engine.getEdit()->getTransport().play (false);
        ASSERT_TRUE (engine.getEdit()->getTransport().isPlaying()) << what;

        recorder.virtualNoteOn (60, 100);
        recorder.virtualNoteOff (60);
        push (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 90));
        push (juce::MidiMessage::noteOff (1, 64));
        // False because no take waits for a note, yet the poll is still needed: it is what carries
        // the two queued events into the buffer.
        EXPECT_FALSE (poll()) << what;

        EXPECT_EQ (recorder.getRetrospectiveEventCount(), kept) << what;
        // Stopped so that the next row starts playback afresh.
        engine.getEdit()->getTransport().stop (false, false);
    }
}
