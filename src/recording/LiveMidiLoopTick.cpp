/*
 * Keeps the MIDI regions of a running loop recording up to date and reports take files that could
 * not be written. Each tick turns the unlooped playhead position into loop pass numbers for each
 * recording track. Passes the playhead has left are committed from the input devices to the region
 * manager; the pass being played is then refreshed at a limited rate. The maps lastCommittedPass
 * and lastLiveUpdateMs carry the progress of each track from tick to tick.
 */
#include "recording/RecordingManager.h"

#include "base/MonotonicClock.h"
#include "regions/RegionManager.h"
#include "te/devices/InputDeviceInstance.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

#include <cmath>
#include <limits>

namespace ostrevane::recording
{

namespace
{
    // Messages reach a take a little after the playhead passed them: a pass is handed
    // over only once the playhead, less this lag, has left it.
    constexpr double inputLagSeconds = 0.03;
    constexpr double livePassIntervalMs = 250.0;
    constexpr double refusedRetryMs = 50.0;

    // Rounds down, so a position before the loop start gives a negative pass: -0.25 becomes -1,
    // where a plain cast would give 0. The negated range test also catches NaN, which fails both
    // comparisons; such values return the smallest int, which is never above a committed pass.
    int passNumber (double value)
    {
        const auto floored = std::floor (value);

        if (! (floored >= (double) std::numeric_limits<int>::min() && floored <= (double) std::numeric_limits<int>::max()))
            return std::numeric_limits<int>::min();

        return static_cast<int> (floored);
    }
} // namespace

bool RecordingManager::checkTakeWriteFailure()
{
    auto* edit = engine.getEdit();

    if (edit == nullptr || ! takeActive || onTakeWriteFailed == nullptr)
        return false;

    auto* context = edit->getTransport().getCurrentPlaybackContext();
    const auto failed = context != nullptr ? context->findFailedTakeFile() : juce::File();

    if (failed == juce::File())
        return false;

    onTakeWriteFailed (failed);
    return true;
}

// Does nothing unless a merging take is recording in a loop and its first note, if awaited, has
// come. Returns true when at least one region update was accepted.
bool RecordingManager::liveMidiTick()
{
    auto* edit = engine.getEdit();

    if (regionManager == nullptr || edit == nullptr || ! takeActive || waitingForFirstNote)
        return false;

    auto& transport = edit->getTransport();
    auto* context = transport.getCurrentPlaybackContext();

    if (context == nullptr || context->getSampleRate() <= 0.0 || ! transportRecords() || ! transport.isLooping())
        return false;

    // The options the take started with decide, not a change made during it.
    if (! engine.getEffectiveMidiRecordSettings().merge)
        return false;

    const auto range = transport.getLoopRange();
    // The range may run backwards, so its ends are put in order before the length is taken.
    const auto ls = std::min (range.getStart().inSeconds(), range.getEnd().inSeconds());
    const auto le = std::max (range.getStart().inSeconds(), range.getEnd().inSeconds());
    const auto length = le - ls;

    if (! (length > 0.0))
        return false;

    const auto unlooped = static_cast<double> (context->getUnloopedPosition()) / context->getSampleRate();
    const auto now = liveTickClockMs != nullptr ? liveTickClockMs() : clock::nowMs();
    const regions::LoopDescription loop { true, engine.timeToTicks (ls), engine.timeToTicks (le), -1.0 };
    const te::TimeRange loopRange { te::TimePosition::fromSeconds (ls), te::TimePosition::fromSeconds (le) };
    auto changed = false;

    for (const auto id : recordingTrackIds)
    {
        auto* track = findTrack (id);

        if (track == nullptr || ! isMidiRecordingTrack (id))
            continue;

        std::vector<te::InputDeviceInstance*> inputs;
        auto lag = inputLagSeconds;

        for (auto* instance : context->getAllInputs())
        {
            if (instance == nullptr || ! instance->isRecordingActive (track->itemID))
                continue;

            inputs.push_back (instance);
            // A negative record adjustment lengthens the wait: -0.05 s gives 0.08 s. A positive
            // one leaves the 0.03 s minimum, and the slowest input decides for the track.
            lag = std::max (lag, inputLagSeconds - instance->getRecordAdjustmentSeconds());
        }

        // With a loop from 4 s to 6 s and a lag of 0.03 s, an unlooped position of 8.01 s gives
        // 1.99, so pass 1; at 8.5 s it gives 2.235, so pass 2.
        const auto passDue = passNumber ((unlooped - lag - ls) / length);
        auto& last = lastCommittedPass.try_emplace (id, 0).first->second;

        if (passDue > last)
        {
            std::vector<juce::MidiMessageSequence> sequences;
            std::vector<int> passNumbers;

            for (auto* instance : inputs)
            {
                for (auto& pass : instance->commitLoopPasses (track->itemID, loopRange, passDue))
                {
                    // Both lists grow together, so equal indices belong to the same pass, even
                    // when several inputs deliver one.
                    passNumbers.push_back (pass.passIndex);
                    sequences.push_back (std::move (pass.sequence));
                }
            }

            if (regionManager->updateLiveMidiLoopRecording (*track, takeStartSeconds, loop, last, passDue, sequences, passNumbers,
                                                            collectRecordedNotes (id, true)))
                changed = true;

            // Moves on even if the update was refused, so these passes are not committed again.
            // The time stamp also holds back the refresh below for a full interval.
            last = passDue;
            lastLiveUpdateMs[id] = now;
        }

        const auto current = passNumber ((unlooped - ls) / length);

        // Just after a wrap the playhead is in a new pass while the lag still holds back the old
        // one. At 8.01 s in the example above, current is 2 and last is 1, so the refresh waits
        // for the commit.
        if (current != last || current < 0)
            continue;

        if (const auto it = lastLiveUpdateMs.find (id); it != lastLiveUpdateMs.end() && now - it->second < livePassIntervalMs)
            continue;

        std::vector<juce::MidiMessageSequence> soFar;
        for (auto* instance : inputs)
            soFar.push_back (instance->getPassSequenceSoFar (track->itemID, current));

        if (regionManager->updateLiveMidiRecording (*track, takeStartSeconds, loop, current, soFar, collectRecordedNotes (id, false)))
        {
            lastLiveUpdateMs[id] = now;
            ++liveUpdateCount;
            changed = true;
        }
        else
        {
            // A refused update is tried again sooner than an accepted one.
            lastLiveUpdateMs[id] = now - (livePassIntervalMs - refusedRetryMs);
        }
    }

    if (changed && onLiveMidiChanged != nullptr)
        onLiveMidiChanged();

    return changed;
}

} // namespace ostrevane::recording
