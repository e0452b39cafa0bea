/*
 * Drives the live peak collector, the input probe and an auxiliary take through 20 blocks of 512
 * frames inside a realtime scope, and checks that neither an allocation nor a lock was counted.
 * What has to allocate is built before counting starts, and the last two checks prove that the
 * blocks reached the collector and overfilled the take.
 */
#include "realtime/RealtimeCounting.h"

#include "inputhealth/InputSignalProbe.h"
#include "recording/AuxiliaryInputCapture.h"
#include "recording/LivePeakCollector.h"
#include "te/graph/RealtimeThread.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;

TEST (RecordingAudioPaths, AllocateNothingAndTakeNoLock)
{
#if ! OSTREVANE_COUNTS_REALTIME_USE
    GTEST_SKIP() << "sanitizer builds count nothing";
#else
    constexpr int frames = 512;
    std::vector<float> left (frames, 0.25f), right (frames, -0.25f);
    const float* inputs[] { left.data(), right.data() };
    std::vector<float> outL (frames), outR (frames);
    float* outputs[] { outL.data(), outR.data() };

    recording::LivePeakCollector collector;
    collector.resetForTake (100);
    collector.setActive (true);
    te::InputDeviceInstance::AudioBlockView view {};
    view.channels = inputs;
    view.numChannels = 2;
    view.numFrames = frames;

    inputhealth::InputSignalProbe probe;

    std::unique_ptr<juce::AudioFormatWriter> noFile;
    recording::AuxiliaryInputCapture::Take take (std::move (noFile), 2, 4096);

    test::realtime::Counting counting;

    {
        const te::RealtimeThread::Scope realtime;

        // At 100 samples per bin, block edges fall inside bins, so partly filled bins are
        // exercised too.
        for (int block = 0; block < 20; ++block)
        {
            collector.acceptRecordedAudio ({}, view);
            probe.audioDeviceIOCallbackWithContext (inputs, 2, outputs, 2, frames, {});
            take.push (inputs, frames);   // fills, then drops whole blocks
        }
    }

    // Counting stops before the checks, so nothing they allocate is counted.
    const auto counts = counting.stop();
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.locks, 0);
    EXPECT_GT (collector.readableBinCount(), 0);
    EXPECT_GT (take.getDroppedBlocks(), 0);
#endif
}

} // namespace
