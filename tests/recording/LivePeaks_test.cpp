/*
 * Checks how LivePeakCollector turns recorded blocks into bins of minimum and maximum samples that
 * a reader can poll during a take. Each collector test resets for a take with a bin size,
 * activates the collector, feeds AudioBlockViews and then reads readableBinCount() and the planes.
 * The bin count and planes carry over from block to block, so each expectation depends on the
 * frames fed before it.
 */
#include "recording/LivePeakCollector.h"

#include <gtest/gtest.h>

namespace
{
using ostrevane::recording::LivePeakCollector;

TEST (LivePeakBins, HoldTheIntervalsSamplesAtTheDevicesRate)
{
    struct Case { double intervalMs, rate; int samples; };

    // Expected sizes are rate times interval: 44100 Hz for 20 ms is 882 samples. The last case
    // works out at 0.048 samples and is raised to 1.
    const Case cases[] {
        { 20.0,  48000.0, 960 },
        { 10.0,  44100.0, 441 },
        { 20.0,  44100.0, 882 },
        { 0.001, 48000.0, 1 },     // shorter than a sample: one sample per bin
    };

    for (const auto& c : cases)
        EXPECT_EQ (LivePeakCollector::samplesPerBinFor (c.intervalMs, c.rate), c.samples) << c.intervalMs << " ms at " << c.rate;
}

TEST (LivePeakBins, AReaderBeforeTheFirstBlockOfANewTakeFindsNoBins)
{
    LivePeakCollector collector;
    collector.resetForTake (4);
    collector.setActive (true);

    std::vector<float> samples (16, 0.5f);
    const float* channels[] { samples.data() };
    te::InputDeviceInstance::AudioBlockView view {};
    view.channels = channels;
    view.numChannels = 1;
    view.numFrames = 16;

    collector.acceptRecordedAudio ({}, view);
    // 16 frames at 4 samples per bin fill exactly 4 bins.
    ASSERT_EQ (collector.readableBinCount(), 4);
    EXPECT_EQ (collector.planes[LivePeakCollector::leftMin][0], 0.0f) << "positive samples: the minimum stays at 0";
    EXPECT_EQ (collector.planes[LivePeakCollector::leftMax][0], 0.5f);
    EXPECT_FALSE (collector.stereoSeen.load());

    // The next take: until its first block, the old bins are not readable.
    collector.resetForTake (8);
    EXPECT_EQ (collector.readableBinCount(), 0);
    collector.acceptRecordedAudio ({}, view);
    // The same 16 frames now fill 2 bins of 8. The collector is still active, because the reset
    // did not switch it off.
    EXPECT_EQ (collector.readableBinCount(), 2);
}

TEST (LivePeakBins, BeginAfterTheLeadFramesOfTheirOwnTrackAndCountSilenceAsZeros)
{
    constexpr std::uint64_t track = 42;
    LivePeakCollector collector (track);
    collector.resetForTake (4, 6);
    collector.setActive (true);

    // Frame i holds i + 1: the first bin after 6 lead frames holds frames 6 to 9.
    std::vector<float> samples (5);
    const float* channels[] { samples.data() };
    te::InputDeviceInstance::AudioBlockView view {};
    view.channels = channels;
    view.numChannels = 1;
    view.numFrames = 5;

    // Ten frames arrive in blocks of 5, so the 6 lead frames end inside the second block and the
    // bin starts partway through it.
    for (int block = 0; block < 2; ++block)
    {
        for (int i = 0; i < 5; ++i)
            samples[(size_t) i] = (float) (block * 5 + i + 1);

        collector.acceptRecordedAudio (te::EditItemID::fromRawID (track), view);
        collector.acceptRecordedAudio (te::EditItemID::fromRawID (track + 1), view);    // another track's take
    }

    ASSERT_EQ (collector.readableBinCount(), 1);
    EXPECT_EQ (collector.planes[LivePeakCollector::leftMax][0], 10.0f);

    // Frames captured as silence have no channels and still fill bins.
    te::InputDeviceInstance::AudioBlockView silence {};
    silence.numFrames = 8;
    collector.acceptRecordedAudio (te::EditItemID::fromRawID (track), silence);
    // The 8 silent frames add two bins of 4 to the one already there.
    ASSERT_EQ (collector.readableBinCount(), 3);
    EXPECT_EQ (collector.planes[LivePeakCollector::leftMax][1], 0.0f);
}

} // namespace
