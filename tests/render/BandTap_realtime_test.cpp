/*
 * Feeds ten seconds of audio through a loudness tap that owns a spectrum analyser and counts the
 * allocations, frees and locks made on the way. Everything that needs memory is built first, then
 * counting starts, a thread marked as real-time pushes the blocks, and the counts are read after
 * it has been joined. Finally the analyser is asked whether it really received every sample.
 */
#include "processors/ProcessorFixture.h"
#include "realtime/RealtimeCounting.h"

#include "processors/LoudnessTapPlugin.h"
#include "render/TrackBandAnalyser.h"
#include "te/graph/RealtimeThread.h"

#include <cmath>
#include <thread>

using namespace ostrevane;
using namespace ostrevane::render;
using ostrevane::test::ProcessorFixture;
using ostrevane::processors::LoudnessTapPlugin;

// A tap feeding a spectrum analyser, as a spectrum measurement's render drives it:
// ten seconds in 512-sample blocks, a frame every 4096 samples, on a real-time thread
// that neither allocates nor locks (the analyser was sized before the render).

TEST_F (ProcessorFixture, ASpectrumTapCollectsWithoutAllocatingOrLocking)
{
   #if ! OSTREVANE_COUNTS_REALTIME_USE
    // Without the counting hooks the zeros expected below would hold trivially, so the test is
    // skipped instead of passing.
    GTEST_SKIP() << "sanitizer builds count with their own allocator";
   #endif

    constexpr double seconds = 10.0;
    const auto samples = (juce::int64) std::llround (seconds * 44100.0);
    auto tap = createAs<LoudnessTapPlugin> (LoudnessTapPlugin::xmlTypeName);
    // The analyser gets the full length up front so it can size its storage here, and ownership
    // moves to the tap.
    tap->prepareMeasurement (0.0, 1.0f, 100, 0, std::make_unique<TrackSpectrumAnalyser> (44100.0, samples));
    juce::AudioBuffer<float> buffer (2, 512);

    test::realtime::Counting counting;

    std::thread audio ([&]
    {
        const te::RealtimeThread::Scope realtime;

        for (juce::int64 done = 0; done < samples; done += 512)
        {
            // 441000 is not a multiple of 512: after 861 full blocks the last one carries only 168
            // samples.
            const auto n = (int) std::min<juce::int64> (512, samples - done);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, 0.5f * (float) std::sin (0.05 * (double) (done + i) + c));

            te::PluginRenderContext context;
            context.destBuffer = &buffer;
            context.destBufferChannels = juce::AudioChannelSet::stereo();
            context.bufferNumSamples = n;
            context.editTime = { te::TimePosition::fromSeconds ((double) done / 44100.0),
                                 te::TimePosition::fromSeconds ((double) (done + n) / 44100.0) };
            context.isRendering = true;
            tap->applyToBuffer (context);
        }
    });

    // Joining before stopping takes in the last block and makes the analyser's results visible to
    // this thread.
    audio.join();
    const auto counts = counting.stop();

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);

    const auto* analyser = dynamic_cast<TrackSpectrumAnalyser*> (tap->analyser.get());
    ASSERT_NE (analyser, nullptr);
    EXPECT_EQ (analyser->getSamplesPushed(), samples);
    // With 8192-sample frames and a hop of 4096: (441000 - 8192) / 4096 is 105 whole hops, plus
    // the first frame makes 106.
    EXPECT_EQ (analyser->frameCount, (int) ((samples - 8192) / 4096 + 1));
}
