/*
 * Remembers MIDI played while the transport plays without recording, so that it can become a take
 * afterwards. On-screen and hardware notes get a tick position from the smoothed playhead, then
 * appendRetrospectiveEvent filters them, stamps them with the clock and prunes old ones.
 * applyRetrospective empties the buffer into a take and hands it to the region manager. The buffer
 * belongs to one Edit generation, and both adding and applying drop what another generation left.
 */
#include "recording/RecordingManager.h"
#include "engine/LiveMidi.h"

#include "base/MonotonicClock.h"
#include "regions/RegionManager.h"
#include "te/AudioTrack.h"
#include "te/Identifiers.h"
#include "te/playback/TransportControl.h"

namespace ostrevane::recording
{
using engine::EngineManager, engine::LiveMidi, engine::LiveMidiEvent, engine::liveMidiNowSeconds;

double RecordingManager::retrospectiveNowMs() const
{
    return retrospectiveClockMs ? retrospectiveClockMs() : clock::nowMs();
}

bool RecordingManager::shouldCaptureRetrospectiveMidi() const
{
    auto* edit = engine.getEdit();
    if (edit == nullptr || takeActive)
        return false;

    auto& transport = edit->getTransport();
    if (! transport.isPlaying() || transport.isRecording())
        return false;

    // A thru track is enough by itself; without one, at least one armed MIDI track is needed.
    if (engine.getLiveMidi().getThruTrackId().isNotEmpty())
        return true;

    for (auto* track : te::getAudioTracks (*edit))
        if (LiveMidi::isMidiTrack (*track) && engine.isTrackArmed (EngineManager::keyFor (*track)))
            return true;

    return false;
}

void RecordingManager::captureKeyboardNote (int pitch, int velocity)
{
    if (! shouldCaptureRetrospectiveMidi())
        return;

    LiveMidiEvent event;
    event.kind = velocity > 0 ? LiveMidiEvent::noteOn : LiveMidiEvent::noteOff;
    event.number = (std::uint8_t) pitch;
    event.value = (std::uint8_t) velocity;
    event.source = LiveMidiEvent::virtualKeyboard;
    event.time = liveMidiNowSeconds();
    // The note is placed at the current playhead, without the age correction that hardware events
    // get.
    appendRetrospectiveEvent (event, engine.timeToTicks (smoothedTransportPosition()));
}

void RecordingManager::captureHardwareEvent (const LiveMidiEvent& event)
{
    // The event reached the queue a little before this drain: it lies that much earlier.
    const auto age = std::max (0.0, liveMidiNowSeconds() - event.time);
    // With the playhead at 12.00 s, an event 0.03 s old lands at 11.97 s. The outer limit keeps an
    // event from just before the start at 0.
    appendRetrospectiveEvent (event, engine.timeToTicks (std::max (0.0, smoothedTransportPosition() - age)));
}

void RecordingManager::appendRetrospectiveEvent (const LiveMidiEvent& event, double ticks)
{
    if (! engine.getLiveMidi().getRecordSettings().inputFilter.keeps (recording::recordEventTypeOf (event)))
        return;

    // Ticks kept under another Edit mean nothing on this one's timeline.
    if (engine.getEditGeneration() != retrospectiveEditGeneration)
    {
        retrospectiveBuffer.clear();
        retrospectiveEditGeneration = engine.getEditGeneration();
    }

    const auto now = retrospectiveNowMs();
    retrospectiveBuffer.push_back ({ event, ticks, now });
    pruneRetrospectiveEvents (now);
}

void RecordingManager::pruneRetrospectiveEvents (double nowMs)
{
    recording::pruneRetrospective (retrospectiveBuffer, nowMs);
}

juce::var RecordingManager::applyRetrospective (const juce::String& trackId)
{
    if (engine.getEditGeneration() != retrospectiveEditGeneration)
        retrospectiveBuffer.clear();

    // Time has passed since the last event was added, so entries may have grown too old meanwhile.
    pruneRetrospectiveEvents (retrospectiveNowMs());
    // Emptied before the checks below, so a failed apply forgets the notes too.
    const auto entries = std::exchange (retrospectiveBuffer, {});

    const auto signature = engine.getTransportState()["timeSignature"];
    const auto take = recording::takeFromRetrospectiveEntries (entries, (int) signature.getProperty ("numerator", 4),
                                                               (int) signature.getProperty ("denominator", 4));

    if (take.isEmpty() || regionManager == nullptr)
    {
        auto* empty = new juce::DynamicObject();
        empty->setProperty ("empty", true);
        return juce::var (empty);
    }

    return regionManager->applyRetrospectiveMidi (trackId, take, recording::retrospectiveSettings());
}

} // namespace ostrevane::recording
