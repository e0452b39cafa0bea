/*
 * Passes note calls on to whichever services are present. A key on the on-screen keyboard goes
 * first to the recorder, if there is one, then to the insert manager, or to the engine when there
 * is no insert manager; last, the region list is pushed so the page can follow a running take.
 * Preview notes bypass the recorder and push nothing.
 */
#include "bridge/BridgeMessages.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/RegionCommands.h"
#include "bridge/StatePushes.h"
#include "inserts/InsertManager.h"
#include "recording/RecordingManager.h"
#include "regions/RegionListPush.h"

/** The "midi." family: preview notes, the on-screen keyboard (which also records while a
    take runs) and the MIDI thru track. Every note method answers true; the services
    clamp pitches and velocities. */
namespace ostrevane::bridge
{

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    int pitchOf (const C& c)       { return readIntParam (c.params, "pitch", 60); }
    int velocityOf (const C& c)    { return readIntParam (c.params, "velocity", 100); }

    void pushLiveRegionList (S& s)
    {
        if (s.regions != nullptr)
            s.regions->pusher.pushRegionList (true);
    }

    juce::var previewNote (S& s, const C& c)
    {
        // Without an insert manager nothing is played, yet the answer stays true. The note carries
        // its own length, 200 ms unless given, so no note-off call has to follow.
        if (s.inserts != nullptr)
            s.inserts->previewMidiNote (readTextParam (c.params, "trackId"), pitchOf (c), velocityOf (c),
                                        readIntParam (c.params, "durationMs", 200));
        return true;
    }

    juce::var previewNoteOn (S& s, const C& c)
    {
        // No length is passed here: the page ends the note with "midi.previewNoteOff" for the same
        // track and pitch.
        s.engine->previewNoteOn (readTextParam (c.params, "trackId"), pitchOf (c), velocityOf (c));
        return true;
    }

    juce::var previewNoteOff (S& s, const C& c)
    {
        s.engine->previewNoteOff (readTextParam (c.params, "trackId"), pitchOf (c));
        return true;
    }

    juce::var virtualNoteOn (S& s, const C& c)
    {
        const auto pitch = pitchOf (c), velocity = velocityOf (c);

        // Asked before the note: the note may be the one that starts a waiting take.
        const bool wasWaiting = s.recording != nullptr && s.recording->isWaitingForFirstNote();

        if (s.recording != nullptr)
            s.recording->virtualNoteOn (pitch, velocity);

        // Pushed after the recorder has had the note, so the state sent is the one the note led
        // to; when no take was waiting, the key leaves the transport state unpushed.
        if (wasWaiting)
            s.pushes->pushTransportState();

        // One route or the other, so that a key does not sound twice. The two note-off handlers
        // below choose in the same way and must keep doing so, or a release would miss the service
        // that was given the note.
        if (s.inserts != nullptr)
            s.inserts->virtualNoteOn (pitch, velocity);
        else
            s.engine->virtualNoteOn (pitch, velocity);

        pushLiveRegionList (s);
        return true;
    }

    juce::var virtualNoteOff (S& s, const C& c)
    {
        const auto pitch = pitchOf (c);

        if (s.recording != nullptr)
            s.recording->virtualNoteOff (pitch);

        if (s.inserts != nullptr)
            s.inserts->virtualNoteOff (pitch);
        else
            s.engine->virtualNoteOff (pitch);

        pushLiveRegionList (s);
        return true;
    }

    juce::var virtualAllNotesOff (S& s, const C&)
    {
        if (s.recording != nullptr)
            s.recording->virtualAllNotesOff();

        if (s.inserts != nullptr)
            s.inserts->virtualAllNotesOff();
        else
            s.engine->virtualAllNotesOff();

        pushLiveRegionList (s);
        return true;
    }

    juce::var setThruTrack (S& s, const C& c)
    {
        const auto trackId = readTextParam (c.params, "trackId");

        // An unknown track is reported as an error; success is an object here, not the bare true
        // of the note methods.
        if (! s.engine->setMidiThruTrack (trackId))
            return makeBridgeError ("NOT_FOUND", "Instrument track not found");

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        return juce::var (result);
    }

    constexpr Traits notePreview = fromMidiEditorWindow | fromPluginWindow | trackBound;

    const MethodRow midiMethodRows[] {
        { "midi.previewNote",         previewNote,        onMessageThread, notePreview },
        { "midi.previewNoteOn",       previewNoteOn,      onMessageThread, notePreview },
        { "midi.previewNoteOff",      previewNoteOff,     onMessageThread, notePreview },
        { "midi.virtualNoteOn",       virtualNoteOn },
        { "midi.virtualNoteOff",      virtualNoteOff },
        { "midi.setThruTrack",        setThruTrack },
        { "midi.virtualAllNotesOff",  virtualAllNotesOff },
    };
} // namespace

const CommandFamilyTable& midiFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::midi, .parts = { midiMethodRows } };
    return family;
}

} // namespace ostrevane::bridge
