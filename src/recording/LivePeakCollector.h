#pragma once

#include "regions/RegionListPush.h"
#include "te/devices/InputDeviceInstance.h"

namespace ostrevane::recording
{

/** Reduces the audio a take of a recording track captures to live waveform bins: the
    minimum and maximum of channels 0 and 1 over each bin of samplesPerBin frames.

    It sees the frames the take writes to its file, from the take's first frame, so the
    bins line up with the clip the take becomes: the frames before the clip's start
    (what the device's round trip delays) are passed over, to the sample, before the
    first bin begins. The running values restart at 0 for every bin, so a bin's minimum
    is never above 0 and its maximum never below 0. Bins past LivePeakBuffer::maxBins
    are dropped. The audio callback allocates nothing and takes no lock. */
class LivePeakCollector final : public regions::LivePeakBuffer,
                                public te::InputDeviceInstance::Consumer
{
public:
    static constexpr int defaultSamplesPerBin = 960;

    /** Collects what is recorded into `track` (a raw engine item id). */
    explicit LivePeakCollector (std::uint64_t track = 0) noexcept : trackId (track) {}

    /** The bin length in samples for a peak interval at a rate: at least one. */
    static int samplesPerBinFor (double intervalMs, double sampleRate) noexcept
    {
        return std::max (1, static_cast<int> (intervalMs / 1000.0 * sampleRate));
    }

    /** Message thread: the next take's bin length, and how many of its first frames
        come before the clip's start. The audio thread adopts them, and forgets the
        bins of the previous take, with its next block. */
    void resetForTake (int samplesPerBin, juce::int64 leadFrames = 0) noexcept;

    /** Message thread: blocks are taken only while active. */
    void setActive (bool) noexcept;
    bool isActive() const noexcept              { return active.load (std::memory_order_acquire); }

    /** Audio thread. */
    void acceptRecordedAudio (te::EditItemID track, const te::InputDeviceInstance::AudioBlockView&) override;

private:
    const std::uint64_t trackId;
    std::atomic<bool> active { false };
    std::atomic<int> requestedSamplesPerBin { defaultSamplesPerBin };
    std::atomic<juce::int64> requestedLeadFrames { 0 };

    // Audio thread only.
    int samplesPerBin = defaultSamplesPerBin, samplesInBin = 0;
    juce::int64 leadFramesLeft = 0;
    float runningMin[2] {}, runningMax[2] {};
};

} // namespace ostrevane::recording
