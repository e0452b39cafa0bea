#include "engine/EngineManager.h"
#include "base/ValueReading.h"

#include "engine/ProgramIdentifiers.h"
#include "te/hosting/ExternalPlugin.h"

namespace ostrevane
{

namespace
{
    int clampNote (int note) noexcept        { return juce::jlimit (0, 127, note); }
    int clampVelocity (int velocity) noexcept { return juce::jlimit (1, 127, velocity); }

    juce::uint8 velocityByte (int velocity) noexcept { return (juce::uint8) clampVelocity (velocity); }

    void queueKeyboardEvent (LiveMidiEventQueue& queue, const juce::MidiMessage& message)
    {
        // A full queue drops the event; the note still sounds.
        if (const auto event = toLiveMidiEvent (message, LiveMidiEvent::virtualKeyboard, liveMidiNowSeconds()))
            queue.push (*event);
    }
} // namespace

//==============================================================================
void EngineManager::HardwareMidiInputListener::handleIncomingMidiMessage (const juce::MidiMessage& message)
{
    // The input's own thread, under its listener lock: classify and queue, nothing more.
    if (const auto event = toLiveMidiEvent (message, LiveMidiEvent::hardwareInput, liveMidiNowSeconds()))
        queue.push (*event);
}

void EngineManager::attachHardwareMidiListener()
{
    auto& devices = engine->getDeviceManager();

    // The device list's lock is held for each look-up only; adding takes the device's
    // listener lock, and adding twice keeps one entry.
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto device = devices.getMidiInDevice (i))
            attachHardwareMidiListenerTo (*device);
}

void EngineManager::attachHardwareMidiListenerTo (te::MidiInputDevice& device)
{
    // The virtual inputs ("all_midi_in" merges every port) would deliver each message twice.
    if (device.getDeviceType() == te::InputDevice::physicalMidiDevice)
        device.addListener (hardwareMidiListener.get());
}

void EngineManager::detachHardwareMidiListener()
{
    auto& devices = engine->getDeviceManager();

    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto device = devices.getMidiInDevice (i))
            device->removeListener (hardwareMidiListener.get());
}

//==============================================================================
bool EngineManager::isMidiTrack (const te::AudioTrack& track)
{
    return json::textOf (track.state[ids::ovTrackType]) == "midi";
}

bool EngineManager::setMidiThruTrack (const juce::String& trackId)
{
    if (trackId.isNotEmpty())
    {
        auto* track = findTrackById (trackId);

        if (track == nullptr || ! isMidiTrack (*track))
            return false;
    }

    midiThruTrackId = trackId;
    ++managerRevision;
    syncInputs (false);
    return true;
}

bool EngineManager::isMidiThruTrack (const te::AudioTrack& track) const
{
    return midiThruTrackId.isNotEmpty() && json::textOf (track.state[ids::ovAppTrackId]) == midiThruTrackId;
}

//==============================================================================
void EngineManager::virtualNoteOn (int note, int velocity)
{
    if (edit == nullptr)
        return;

    note = clampNote (note);

    if (heldVirtualNotes.count (note) > 0)
        virtualNoteOff (note);

    const auto message = juce::MidiMessage::noteOn (1, note, velocityByte (velocity));
    queueKeyboardEvent (*liveMidiQueue, message);

    auto& holders = heldVirtualNotes[note];

    for (auto* track : te::getAudioTracks (*edit))
    {
        if (! isMidiTrack (*track))
            continue;

        const auto key = keyFor (*track);

        if (isTrackArmed (key) || isInputMonitoring (key) || isMidiThruTrack (*track))
        {
            track->injectLiveMidiMessage (message);
            holders.push_back (track->itemID.getRawID());
        }
    }

    if (holders.empty())
        heldVirtualNotes.erase (note);
}

void EngineManager::virtualNoteOff (int note)
{
    if (edit == nullptr)
        return;

    note = clampNote (note);
    const auto message = juce::MidiMessage::noteOff (1, note, (juce::uint8) 0);
    queueKeyboardEvent (*liveMidiQueue, message);

    const auto found = heldVirtualNotes.find (note);

    if (found == heldVirtualNotes.end())
        return;

    const auto holders = std::move (found->second);
    heldVirtualNotes.erase (found);

    // Tracks deleted since the note-on are skipped.
    for (const auto id : holders)
        if (auto* track = findTrackByItemId (std::to_string (id)))
            track->injectLiveMidiMessage (message);
}

void EngineManager::virtualAllNotesOff()
{
    if (edit != nullptr)
    {
        std::vector<juce::uint64> told;
        const auto message = juce::MidiMessage::controllerEvent (1, 123, 0);

        for (const auto& [note, holders] : heldVirtualNotes)
        {
            for (const auto id : holders)
            {
                if (std::find (told.begin(), told.end(), id) != told.end())
                    continue;

                told.push_back (id);

                if (auto* track = findTrackByItemId (std::to_string (id)))
                    track->injectLiveMidiMessage (message);
            }
        }
    }

    heldVirtualNotes.clear();
}

std::vector<juce::uint64> EngineManager::getVirtualNoteHolders (int note) const
{
    const auto found = heldVirtualNotes.find (note);
    return found != heldVirtualNotes.end() ? found->second : std::vector<juce::uint64> {};
}

//==============================================================================
bool EngineManager::hasPlayableInstrument (te::AudioTrack& track)
{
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

void EngineManager::previewNoteOn (const juce::String& trackId, int note, int velocity)
{
    if (edit == nullptr)
        return;

    // One preview note sounds at a time.
    releasePreviewNote();

    auto* track = findTrackById (trackId);

    if (track == nullptr || ! isMidiTrack (*track))
        return;

    note = clampNote (note);
    velocity = clampVelocity (velocity);

    const bool instrument = hasPlayableInstrument (*track);
    heldPreview = { trackId, note, ! instrument };

    if (instrument)
        track->injectLiveMidiMessage (juce::MidiMessage::noteOn (1, note, (juce::uint8) velocity));
    else
        previewSynth->startNote (note, (float) velocity / 127.0f);
}

void EngineManager::previewNoteOff (const juce::String& trackId, int note)
{
    if (heldPreview.note >= 0 && clampNote (note) == heldPreview.note && trackId == heldPreview.trackId)
        releasePreviewNote();
}

void EngineManager::releasePreviewNote()
{
    if (heldPreview.note < 0)
        return;

    const auto held = std::exchange (heldPreview, HeldPreviewNote {});

    if (held.usesSynth && previewSynth->stopNote (held.note))
        return;

    if (edit != nullptr)
        if (auto* track = findTrackById (held.trackId))
            track->injectLiveMidiMessage (juce::MidiMessage::noteOff (1, held.note, (juce::uint8) 0));
}

void EngineManager::resetLiveMidiForNewEdit()
{
    // Notes held in the old Edit end there; its tracks and ids are about to go.
    virtualAllNotesOff();
    releasePreviewNote();
    previewSynth->stopNote (previewSynth->getNote());
    midiThruTrackId.clear();
}

} // namespace ostrevane
