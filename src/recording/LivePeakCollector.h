#pragma once

#include "regions/RegionListPush.h"
#include "te/devices/InputDeviceInstance.h"

namespace ostrevane::recording
{

/** Reduces the audio an input delivers for a recording track to live waveform bins:
    the minimum and maximum of channels 0 and 1 over each bin of samplesPerBin frames.

    The running values restart at 0 for every bin, so a bin's minimum is never above 0
    and its maximum never below 0. Bins past LivePeakBuffer::maxBins are dropped. The
    audio callback allocates nothing and takes no lock. */
class LivePeakCollector final : public regions::LivePeakBuffer,
                                public te::InputDeviceInstance::Consumer
{
public:
    static constexpr int defaultSamplesPerBin = 960;

    /** The bin length in samples for a peak interval at a rate: at least one. */
    static int samplesPerBinFor (double intervalMs, double sampleRate) noexcept
    {
        return std::max (1, static_cast<int> (intervalMs / 1000.0 * sampleRate));
    }

    /** Message thread: the next take's bin length. The audio thread adopts it, and
        forgets the bins of the previous take, with its next block. */
    void resetForTake (int samplesPerBin) noexcept;

    /** Message thread: blocks are taken only while active. */
    void setActive (bool) noexcept;
    bool isActive() const noexcept              { return active.load (std::memory_order_acquire); }

    /** Audio thread. */
    void acceptInputBuffer (const te::InputDeviceInstance::AudioBlockView&) override;

private:
    std::atomic<bool> active { false };
    std::atomic<int> requestedSamplesPerBin { defaultSamplesPerBin };

    // Audio thread only.
    int samplesPerBin = defaultSamplesPerBin, samplesInBin = 0;
    float runningMin[2] {}, runningMax[2] {};
};

} // namespace ostrevane::recording
