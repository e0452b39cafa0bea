/*
 * Reduces recorded audio of one track to minimum and maximum values per bin for up to two
 * channels. resetForTake() only posts a request; acceptRecordedAudio() adopts it at the next block
 * it takes, so the running bin state is changed by the accepting side alone. Finished bins go into
 * the planes and are published through binsWritten.
 */
#include "recording/LivePeakCollector.h"

namespace ostrevane::recording
{

void LivePeakCollector::resetForTake (int binLength, juce::int64 leadFrames) noexcept
{
    requestedSamplesPerBin.store (std::max (1, binLength), std::memory_order_relaxed);
    requestedLeadFrames.store (std::max<juce::int64> (0, leadFrames), std::memory_order_relaxed);
    // Raised after both settings are stored, so whoever acquires the new generation also sees
    // them.
    resetGeneration.fetch_add (1, std::memory_order_acq_rel);
}

void LivePeakCollector::setActive (bool shouldBeActive) noexcept
{
    active.store (shouldBeActive, std::memory_order_release);
}

void LivePeakCollector::acceptRecordedAudio (te::EditItemID track, const te::InputDeviceInstance::AudioBlockView& block)
{
    if (track.getRawID() != trackId || ! active.load (std::memory_order_acquire) || block.numFrames <= 0)
        return;

    const auto reset = resetGeneration.load (std::memory_order_acquire);

    if (adoptedGeneration.load (std::memory_order_relaxed) != reset)
    {
        samplesPerBin = std::max (1, requestedSamplesPerBin.load (std::memory_order_relaxed));
        leadFramesLeft = requestedLeadFrames.load (std::memory_order_relaxed);
        samplesInBin = 0;
        runningMin[0] = runningMin[1] = runningMax[0] = runningMax[1] = 0.0f;
        stereoSeen.store (false, std::memory_order_relaxed);
        binsWritten.store (0, std::memory_order_relaxed);
        // Stored last, so a reader that acquires this generation also sees the cleared bin count.
        adoptedGeneration.store (reset, std::memory_order_release);
    }

    // Frames captured as silence have no channels: they count, as zeros.
    const bool hasChannels = block.channels != nullptr && block.numChannels > 0;
    const float* left = hasChannels ? block.channels[0] : nullptr;
    const float* right = hasChannels && block.numChannels >= 2 ? block.channels[1] : nullptr;

    if (right != nullptr)
        stereoSeen.store (true, std::memory_order_release);

    auto written = binsWritten.load (std::memory_order_relaxed);
    int first = 0;

    if (leadFramesLeft > 0)
    {
        // Lead frames enter no bin and may span blocks: with 700 to skip and blocks of 512, the
        // first is skipped whole and the second starts at 188.
        first = (int) std::min<juce::int64> (leadFramesLeft, block.numFrames);
        leadFramesLeft -= first;
    }

    for (int i = first; i < block.numFrames; ++i)
    {
        const auto frame = block.startOffset + i;

        if (left != nullptr)
        {
            runningMin[0] = std::min (runningMin[0], left[frame]);
            runningMax[0] = std::max (runningMax[0], left[frame]);
        }

        if (right != nullptr)
        {
            runningMin[1] = std::min (runningMin[1], right[frame]);
            runningMax[1] = std::max (runningMax[1], right[frame]);
        }

        // A partial bin carries over: at 256 samples per bin, 600 frames complete two bins and
        // leave 88.
        if (++samplesInBin < samplesPerBin)
            continue;

        // Once the planes are full, further bins are dropped and the stored ones stay.
        if (written < maxBins)
        {
            const auto at = static_cast<size_t> (written);
            planes[leftMin][at] = runningMin[0];
            planes[leftMax][at] = runningMax[0];
            planes[rightMin][at] = runningMin[1];
            planes[rightMax][at] = runningMax[1];
            // The count rises after the four values are written, so it never covers an unfilled
            // bin.
            binsWritten.store (++written, std::memory_order_release);
        }

        // Starting from zero keeps each minimum at or below 0 and each maximum at or above it.
        runningMin[0] = runningMin[1] = runningMax[0] = runningMax[1] = 0.0f;
        samplesInBin = 0;
    }
}

} // namespace ostrevane::recording
