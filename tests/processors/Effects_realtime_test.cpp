/*
 * Checks that the effects keep off the heap and off locks on the audio thread. For each effect a
 * second thread renders the blocks while this one moves the parameters and reads the meter until
 * the renderer raises a flag. The counts are read after the join and must all be zero.
 */
#include "ProcessorFixture.h"
#include "realtime/RealtimeCounting.h"

#include "processors/OstrevanePlugin.h"
#include "te/graph/RealtimeThread.h"

#include <thread>

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::ProcessorFixture;

// Every built-in effect processes 1000 blocks on a real-time thread while the message
// thread sweeps every one of its parameters over its range: the audio thread neither
// allocates nor locks (coefficient updates, crossfades and ramps included).

TEST_F (ProcessorFixture, EveryEffectProcessesWithoutAllocatingOrLockingWhileItsParametersMove)
{
   #if ! OSTREVANE_COUNTS_REALTIME_USE
    // The skip returns from the test, so nothing below runs in such a build.
    GTEST_SKIP() << "sanitizer builds count with their own allocator";
   #endif

    for (const char* type : { "EQ", "COMPRESSOR", "GATE", "EXPANDER", "LIMITER", "DELAY", "REVERB", "DE_ESSER",
                              "CHORUS", "FLANGER", "PHASER", "VIBRATO", "TREMOLO", "AUTO_PAN", "AUTO_FILTER",
                              "OVERDRIVE", "TAPE_SATURATION", "BITCRUSHER", "UTILITY", "channelpan",
                              "STEREO_IMAGER", "STEREO_SPREADER" })
    {
        auto plugin = create (type);
        auto* processor = dynamic_cast<OstrevanePlugin*> (plugin.get());
        ASSERT_NE (processor, nullptr) << type;
        processor->initialise ({ {}, 48000.0, 512 });
        // Turns metering on, so that its code is among what gets counted.
        processor->setTelemetryMask (TelemetryKinds::gainReduction | TelemetryKinds::levels);

        const auto parameters = plugin->getAutomatableParameters();
        juce::AudioBuffer<float> buffer (4, 512);
        std::atomic<bool> done { false };

        // Comes after the plugin and the buffer are built, because their setup allocates.
        test::realtime::Counting counting;

        std::thread audio ([&]
        {
            const te::RealtimeThread::Scope realtime;

            for (int block = 0; block < 1000; ++block)
            {
                // The sample index runs on across blocks, so the sines have no jumps at block
                // edges. Each channel gets its own multiple of the base frequency.
                for (int ch = 0; ch < 4; ++ch)
                    for (int i = 0; i < 512; ++i)
                        buffer.setSample (ch, i, 0.5f * std::sin (0.01f * (float) (block * 512 + i) * (float) (ch + 1)));

                te::PluginRenderContext rc;
                rc.destBuffer = &buffer;
                rc.bufferNumSamples = 512;
                rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (block * 512 / 48000.0),
                                             te::TimePosition::fromSeconds ((block + 1) * 512 / 48000.0));
                // Alternates every 100 blocks: 0 to 99 play, 100 to 199 are stopped, and so on,
                // which covers both transport states.
                rc.isPlaying = (block / 100) % 2 == 0;
                processor->applyToBuffer (rc);
            }

            done = true;
        });

        for (int step = 0; ! done; ++step)
        {
            for (int p = 0; p < parameters.size(); ++p)
            {
                const auto& range = parameters[p]->getValueRange();
                // Gives tenths from 0 to 1, both ends included. Step 1 with parameter 2 gives 13 %
                // 11 = 2, so 0.2. As 7 and 11 share no factor, eleven steps take a parameter
                // through all eleven positions, and p * 3 keeps neighbours apart.
                const float position = (float) ((step * 7 + p * 3) % 11) / 10.0f;
                parameters[p]->setParameter (range.convertFrom0to1 (position), juce::sendNotificationSync);
            }

            // Takes the meter value while the audio thread may be writing it, as a display would.
            processor->takeGainReductionDb();
            std::this_thread::yield();
        }

        // The join has to come before the counts are read and before the processor is
        // deinitialised, as the thread uses it until its last block.
        audio.join();
        const auto counts = counting.stop();

        EXPECT_EQ (counts.allocations, 0) << type;
        EXPECT_EQ (counts.frees, 0) << type;
        EXPECT_EQ (counts.locks, 0) << type;
        processor->deinitialise();
    }
}
