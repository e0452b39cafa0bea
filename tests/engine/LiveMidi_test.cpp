/*
 * Follows live MIDI from its sources to the tracks, the event queue and the preview synth. The
 * listener test needs only a queue; the others use a manager with two MIDI tracks, "1" and "2",
 * and one audio track, "3". Notes go in through the live MIDI object, and the tests read back what
 * each track's own queue received, which notes are still held and what was queued as events.
 */
#include "engine/LiveMidi.h"
#include "engine/EngineManager.h"
#include "engine/MidiPreviewSynth.h"
#include "engine/OstrevanePropertyStorage.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::LiveMidi, ostrevane::engine::LiveMidiEvent, ostrevane::engine::LiveMidiEventQueue;

namespace
{
    struct LiveMidiOnTracks : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        // Members are built in declaration order, so JUCE and the scratch home are ready before
        // the manager is constructed.
        std::unique_ptr<EngineManager> manager = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));

        LiveMidiOnTracks()
        {
            // The Edit is replaced before the tracks are created, because they belong to the
            // current Edit and a later replacement would drop them.
            manager->replaceWithEmptyEdit();
            manager->createTrack ("midi", "Keys", -1, "1", {}, {}, 2);
            manager->createTrack ("midi", "Pads", -1, "2", {}, {}, 2);
            manager->createTrack ("audio", "Vox", -1, "3", {}, {}, 1);
        }

        ~LiveMidiOnTracks() override    { manager.reset(); }

        LiveMidi& live()                { return manager->getLiveMidi(); }

        /** The live MIDI the track received since the last read, status bytes only. */
        std::vector<int> takeStatuses (const juce::String& id)
        {
            // Reading drains the track's queue, so each call reports only what is new. An unknown
            // id gives an empty list, just like a track that received nothing.
            std::vector<int> statuses;
            te::LiveMidiQueue::Message m;
            if (auto* track = manager->findTrackById (id))
                while (track->getLiveMidiQueue().pop (m))
                    statuses.push_back (m.data[0]);
            return statuses;
        }
    };
}

TEST (LiveMidiListener, QueuesChannelMessagesAsHardwareInputAndNothingElse)
{
    LiveMidiEventQueue queue;
    LiveMidi::HardwareMidiInputListener listener (queue);

    // JUCE counts channels from 1 and the event from 0, so channel 2 is expected as 1 below.
    listener.handleIncomingMidiMessage (juce::MidiMessage::noteOn (2, 64, (juce::uint8) 100));
    listener.handleIncomingMidiMessage (juce::MidiMessage::midiClock());
    listener.handleIncomingMidiMessage (juce::MidiMessage::controllerEvent (1, 7, 90));

    LiveMidiEvent e;
    ASSERT_TRUE (queue.pop (e));
    EXPECT_EQ (e.kind, LiveMidiEvent::noteOn);
    EXPECT_EQ (e.channel, 1);
    EXPECT_EQ (e.number, 64);
    EXPECT_EQ (e.source, LiveMidiEvent::hardwareInput);

    ASSERT_TRUE (queue.pop (e));
    EXPECT_EQ (e.kind, LiveMidiEvent::controller);
    EXPECT_FALSE (queue.pop (e)) << "the clock is no live channel message";
}

TEST_F (LiveMidiOnTracks, TheThruTrackIsAMidiTrackOrNone)
{
    struct Step { const char* id; bool accepted; const char* thruAfter; };

    // The steps build on each other: the refused "9" must leave "1" from the step before, and the
    // empty id is accepted because it clears the thru track.
    for (const auto& step : { Step { "3", false, "" },     // an audio track
                              Step { "1", true, "1" },
                              Step { "9", false, "1" },    // no such track: unchanged
                              Step { "2", true, "2" },
                              Step { "", true, "" } })
    {
        EXPECT_EQ (live().setThruTrack (step.id), step.accepted) << step.id;
        EXPECT_EQ (live().getThruTrackId(), juce::String (step.thruAfter)) << step.id;
    }

    // The table ends with no thru track, so one is set again; otherwise the check after the new
    // Edit would pass without proving anything.
    ASSERT_TRUE (live().setThruTrack ("1"));
    manager->replaceWithEmptyEdit();
    EXPECT_TRUE (live().getThruTrackId().isEmpty()) << "a new Edit has no thru track";
}

TEST_F (LiveMidiOnTracks, AKeyboardNoteEndsOnTheTracksThatHeardItsStart)
{
    manager->setTrackArm ("1", true);
    live().virtualNoteOn (60, 100);

    // 0x90 is a note-on and 0x80 a note-off, both on the first channel.
    EXPECT_EQ (takeStatuses ("1"), std::vector<int> { 0x90 });
    EXPECT_TRUE (takeStatuses ("2").empty()) << "not armed, monitoring or thru";
    EXPECT_EQ (live().getVirtualNoteHolders (60).size(), 1u);

    // The arming moves while the key is down: the note still ends where it began.
    manager->setTrackArm ("1", false);
    // Routing the note-off by the current arming would now send it to "2" and leave the note
    // hanging on "1". The holders remembered at note-on prevent that.
    manager->setTrackArm ("2", true);
    live().virtualNoteOff (60);

    EXPECT_EQ (takeStatuses ("1"), std::vector<int> { 0x80 });
    EXPECT_TRUE (takeStatuses ("2").empty());
    EXPECT_TRUE (live().getVirtualNoteHolders (60).empty());

    LiveMidiEvent e;
    int queued = 0;
    // Keyboard notes also enter the event queue, once per key action and independent of which
    // tracks heard them: one on and one off make 2.
    while (live().getQueue().pop (e))
    {
        EXPECT_EQ (e.source, LiveMidiEvent::virtualKeyboard);
        ++queued;
    }
    EXPECT_EQ (queued, 2) << "the recording service hears both";
}

TEST_F (LiveMidiOnTracks, OnePreviewNoteAtATimeOnTheSynthForATrackWithoutAnInstrument)
{
    live().previewNoteOn ("3", 60, 100);
    EXPECT_EQ (live().getHeldPreviewNote().note, -1) << "an audio track previews nothing";

    live().previewNoteOn ("1", 60, 100);
    // The second preview replaces the first even though it is on another track, so only note 62 on
    // "2" remains held.
    live().previewNoteOn ("2", 62, 100);
    EXPECT_EQ (live().getHeldPreviewNote().trackId, "2");
    EXPECT_TRUE (live().getHeldPreviewNote().usesSynth);
    EXPECT_EQ (live().getPreviewSynth().getNote(), 62);

    // The note number matches but the track doesn't; both must match before the held note ends.
    live().previewNoteOff ("1", 62);
    EXPECT_EQ (live().getHeldPreviewNote().note, 62) << "another track's note-off leaves it";

    live().previewNoteOff ("2", 62);
    // A note of -1 means that nothing is held, and the synth must have stopped along with it.
    EXPECT_EQ (live().getHeldPreviewNote().note, -1);
    EXPECT_FALSE (live().getPreviewSynth().isOn());
}
