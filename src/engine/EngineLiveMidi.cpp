/*
 * Carries live notes to the tracks of the current Edit. Messages from physical MIDI inputs and
 * from the virtual keyboard are queued as events, and a virtual note is also injected into the
 * MIDI tracks that are armed, monitored or chosen as the thru track. The tracks that took a note
 * are remembered by item id, so its release goes to the same ones even if arming has changed
 * since. A preview note is separate: one at a time, on one track's instrument or else on the
 * preview synthesiser. EngineManager's methods at the end only forward here.
 */
#include "engine/LiveMidi.h"
#include "engine/EngineManager.h"
#include "base/ValueReading.h"

#include "engine/ProgramIdentifiers.h"
#include "engine/MidiPreviewSynth.h"
#include "te/DeviceManager.h"
#include "te/hosting/ExternalPlugin.h"

namespace ostrevane::engine
{

namespace
{
    int clampNote (int note) noexcept        { return juce::jlimit (0, 127, note); }
    // The lower limit is 1 because a MIDI note-on with velocity 0 means note-off.
    int clampVelocity (int velocity) noexcept { return juce::jlimit (1, 127, velocity); }

    // Clamped before the cast, so 300 becomes 127 instead of wrapping to 44.
    juce::uint8 velocityByte (int velocity) noexcept { return (juce::uint8) clampVelocity (velocity); }

    void queueKeyboardEvent (LiveMidiEventQueue& queue, const juce::MidiMessage& message)
    {
        // A full queue drops the event; the note still sounds.
        if (const auto event = toLiveMidiEvent (message, LiveMidiEvent::virtualKeyboard, liveMidiNowSeconds()))
            queue.push (*event);
    }
} // namespace

//==============================================================================
void LiveMidi::HardwareMidiInputListener::handleIncomingMidiMessage (const juce::MidiMessage& message)
{
    // The input's own thread, under its listener lock: classify and queue, nothing more.
    if (const auto event = toLiveMidiEvent (message, LiveMidiEvent::hardwareInput, liveMidiNowSeconds()))
        queue.push (*event);
}

LiveMidi::LiveMidi (EngineManager& m) : manager (m), previewSynth (std::make_unique<MidiPreviewSynth>()) {}
LiveMidi::~LiveMidi() = default;

void LiveMidi::attachHardwareListener (te::DeviceManager& devices)
{
    // The device list's lock is held for each look-up only; adding takes the device's
    // listener lock, and adding twice keeps one entry.
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto device = devices.getMidiInDevice (i))
            attachHardwareListenerTo (*device);
}

void LiveMidi::attachHardwareListenerTo (te::MidiInputDevice& device)
{
    // The virtual inputs ("all_midi_in" merges every port) would deliver each message twice.
    if (device.getDeviceType() == te::InputDevice::physicalMidiDevice)
        device.addListener (hardwareListener.get());
}

void LiveMidi::detachHardwareListener (te::DeviceManager& devices)
{
    // Asks each listed input, whatever its type, although only physical ones were given the
    // listener.
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto device = devices.getMidiInDevice (i))
            device->removeListener (hardwareListener.get());
}

//==============================================================================
bool LiveMidi::isMidiTrack (const te::AudioTrack& track)
{
    return json::textOf (track.state[ids::ovTrackType]) == "midi";
}

// An empty id switches thru off. An id that names no track, or a track that is not MIDI, is
// refused before anything changes, so the previous thru track stays.
bool LiveMidi::setThruTrack (const juce::String& trackId)
{
    if (trackId.isNotEmpty())
    {
        auto* track = manager.findTrackById (trackId);

        if (track == nullptr || ! isMidiTrack (*track))
            return false;
    }

    // Stored before syncInputs, so that a call to isThruTrack from there on answers for the new
    // track.
    thruTrackId = trackId;
    manager.noteStateChanged();
    manager.syncInputs (false);
    return true;
}

bool LiveMidi::isThruTrack (const te::AudioTrack& track) const
{
    // Without the check for an empty id, a track whose own id reads as empty text would count as
    // the thru track while thru is off.
    return thruTrackId.isNotEmpty() && json::textOf (track.state[ids::ovAppTrackId]) == thruTrackId;
}

//==============================================================================
void LiveMidi::virtualNoteOn (int note, int velocity)
{
    auto* edit = manager.getEdit();
    if (edit == nullptr)
        return;

    note = clampNote (note);

    // A repeated note-on ends the sounding note first. The holder list then starts empty, and a
    // track that has since been disarmed still gets its note-off.
    if (heldVirtualNotes.count (note) > 0)
        virtualNoteOff (note);

    const auto message = juce::MidiMessage::noteOn (1, note, velocityByte (velocity));
    // Queued before the tracks are looked at, so the event is reported even when no track takes
    // the note.
    queueKeyboardEvent (*queue, message);

    auto& holders = heldVirtualNotes[note];

    for (auto* track : te::getAudioTracks (*edit))
    {
        if (! isMidiTrack (*track))
            continue;

        const auto key = EngineManager::keyFor (*track);

        if (manager.isTrackArmed (key) || manager.isInputMonitoring (key) || isThruTrack (*track))
        {
            track->injectLiveMidiMessage (message);
            holders.push_back (track->itemID.getRawID());
        }
    }

    // Keeps the rule that a note in the map has at least one holder; the entry was created by the
    // look-up above.
    if (holders.empty())
        heldVirtualNotes.erase (note);
}

void LiveMidi::virtualNoteOff (int note)
{
    auto* edit = manager.getEdit();
    if (edit == nullptr)
        return;

    note = clampNote (note);
    const auto message = juce::MidiMessage::noteOff (1, note, (juce::uint8) 0);
    // Queued for a note that is not held as well; only the injection below depends on the map.
    queueKeyboardEvent (*queue, message);

    const auto found = heldVirtualNotes.find (note);

    if (found == heldVirtualNotes.end())
        return;

    // The list is moved out before the erase, which destroys the entry, and the note already
    // counts as released while the tracks are told.
    const auto holders = std::move (found->second);
    heldVirtualNotes.erase (found);

    // Tracks deleted since the note-on are skipped.
    for (const auto id : holders)
        if (auto* track = manager.findTrackByItemId (std::to_string (id)))
            track->injectLiveMidiMessage (message);
}

void LiveMidi::virtualAllNotesOff()
{
    if (manager.getEdit() != nullptr)
    {
        // Collects the tracks already told, since one message silences a whole track: with notes
        // 60 and 64 both held by the same track, it is sent once.
        std::vector<juce::uint64> told;
        // Controller 123 is MIDI's All Notes Off.
        const auto message = juce::MidiMessage::controllerEvent (1, 123, 0);

        for (const auto& [note, holders] : heldVirtualNotes)
        {
            for (const auto id : holders)
            {
                if (std::find (told.begin(), told.end(), id) != told.end())
                    continue;

                told.push_back (id);

                if (auto* track = manager.findTrackByItemId (std::to_string (id)))
                    track->injectLiveMidiMessage (message);
            }
        }
    }

    // Cleared without an Edit too, so no holder ids are left over for a later one.
    heldVirtualNotes.clear();
}

// Returns a copy, which stays valid after the note is released. The note is looked up as given,
// without clamping, and an unheld one gives an empty list.
std::vector<juce::uint64> LiveMidi::getVirtualNoteHolders (int note) const
{
    const auto found = heldVirtualNotes.find (note);
    return found != heldVirtualNotes.end() ? found->second : std::vector<juce::uint64> {};
}

//==============================================================================
bool LiveMidi::hasPlayableInstrument (te::AudioTrack& track)
{
    // One enabled synth that can sound is enough, and the first one found ends the search.
    for (auto* plugin : track.getAllPlugins())
    {
        if (plugin == nullptr || ! plugin->isEnabled() || ! plugin->isSynth())
            continue;

        // A hosted instrument without an instance would swallow the note silently.
        if (auto* external = dynamic_cast<te::ExternalPlugin*> (plugin))
            if (! external->isInstanceLoaded())
                continue;

        return true;
    }

    return false;
}

void LiveMidi::previewNoteOn (const juce::String& trackId, int note, int velocity)
{
    auto* edit = manager.getEdit();
    if (edit == nullptr)
        return;

    // One preview note sounds at a time.
    releasePreviewNote();

    // Looked up after the release above, so an unknown or non-MIDI track still ends the previous
    // preview.
    auto* track = manager.findTrackById (trackId);

    if (track == nullptr || ! isMidiTrack (*track))
        return;

    note = clampNote (note);
    velocity = clampVelocity (velocity);

    const bool instrument = hasPlayableInstrument (*track);
    // The route is stored with the note, because the track's plugins may change before the release
    // and the note must end where it started.
    heldPreview = { trackId, note, ! instrument };

    if (instrument)
        track->injectLiveMidiMessage (juce::MidiMessage::noteOn (1, note, (juce::uint8) velocity));
    else
        previewSynth->startNote (note, (float) velocity / 127.0f);
}

void LiveMidi::previewNoteOff (const juce::String& trackId, int note)
{
    // A late note-off for an earlier preview is ignored: after on 60, on 64, off 60, note 64 keeps
    // sounding. The note is clamped as in previewNoteOn, so an out-of-range number still matches
    // its own note-on.
    if (heldPreview.note >= 0 && clampNote (note) == heldPreview.note && trackId == heldPreview.trackId)
        releasePreviewNote();
}

void LiveMidi::releasePreviewNote()
{
    if (heldPreview.note < 0)
        return;

    // Emptied before the note is ended, so a second release finds nothing to do.
    const auto held = std::exchange (heldPreview, HeldPreviewNote {});

    // If the synthesiser answers that it did not stop the note, the track is sent the note-off
    // instead.
    if (held.usesSynth && previewSynth->stopNote (held.note))
        return;

    if (manager.getEdit() != nullptr)
        if (auto* track = manager.findTrackById (held.trackId))
            track->injectLiveMidiMessage (juce::MidiMessage::noteOff (1, held.note, (juce::uint8) 0));
}

void LiveMidi::resetForNewEdit()
{
    // Notes held in the old Edit end there; its tracks and ids are about to go.
    virtualAllNotesOff();
    releasePreviewNote();
    // Stops the note the synthesiser itself reports, even if heldPreview no longer described it.
    previewSynth->stopNote (previewSynth->getNote());
    thruTrackId.clear();
}

//==============================================================================
// The manager's live MIDI operations
void EngineManager::attachHardwareMidiListener()                            { liveMidi->attachHardwareListener (engine->getDeviceManager()); }
bool EngineManager::setMidiThruTrack (const juce::String& trackId)          { return liveMidi->setThruTrack (trackId); }
bool EngineManager::isMidiThruTrack (const te::AudioTrack& track) const     { return liveMidi->isThruTrack (track); }
void EngineManager::virtualNoteOn (int note, int velocity)                  { liveMidi->virtualNoteOn (note, velocity); }
void EngineManager::virtualNoteOff (int note)                               { liveMidi->virtualNoteOff (note); }
void EngineManager::virtualAllNotesOff()                                    { liveMidi->virtualAllNotesOff(); }
void EngineManager::previewNoteOn (const juce::String& trackId, int note, int velocity) { liveMidi->previewNoteOn (trackId, note, velocity); }
void EngineManager::previewNoteOff (const juce::String& trackId, int note)  { liveMidi->previewNoteOff (trackId, note); }
void EngineManager::releasePreviewNote()                                    { liveMidi->releasePreviewNote(); }

} // namespace ostrevane::engine
