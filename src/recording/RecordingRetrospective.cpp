/*
 * Decides when played MIDI is worth remembering, buffers it with its tick position and clock time,
 * and turns the buffer into a take on request. Entries are pruned by clock time both when one is
 * added and when the take is made. A change of Edit generation empties the buffer at the next of
 * these two calls.
 */
#include "recording/RecordingManager.h"

#include "base/MonotonicClock.h"
#include "regions/RegionManager.h"
#include "te/AudioTrack.h"
#include "te/Identifiers.h"
#include "te/playback/TransportControl.h"

namespace ostrevane
{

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

    // One armed track of type "midi" is enough; armed tracks of another type do not count.
    for (auto* track : te::getAudioTracks (*edit))
        if (track->state[te::IDs::ovTrackType].toString() == "midi" && engine.isTrackArmed (EngineManager::keyFor (*track)))
            return true;

    return false;
}

void RecordingManager::appendRetrospectiveEvent (const LiveMidiEvent& event, double ticks)
{
    // A filtered event returns before the generation check, so it neither adds to the buffer nor
    // clears it.
    if (! engine.midiRecordSettings.inputFilter.keeps (recording::recordEventTypeOf (event)))
        return;

    if (engine.getEditGeneration() != retrospectiveEditGeneration)
    {
        retrospectiveBuffer.clear();
        retrospectiveEditGeneration = engine.getEditGeneration();
    }

    const auto now = retrospectiveNowMs();
    // The ticks place the event on the timeline, while the clock time serves the pruning; one
    // reading is used for both the stamp and the prune.
    retrospectiveBuffer.push_back ({ event, ticks, now });
    pruneRetrospectiveEvents (now);
}

void RecordingManager::pruneRetrospectiveEvents (double nowMs)
{
    recording::pruneRetrospective (retrospectiveBuffer, nowMs);
}

juce::var RecordingManager::applyRetrospective (const juce::String& trackId)
{
    // Needed here as well, because the Edit may have changed with no event added since.
    if (engine.getEditGeneration() != retrospectiveEditGeneration)
        retrospectiveBuffer.clear();

    pruneRetrospectiveEvents (retrospectiveNowMs());
    const auto entries = std::exchange (retrospectiveBuffer, {});

    // The meter is read when the take is made, not when the notes were played; a missing value
    // counts as 4.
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

} // namespace ostrevane
