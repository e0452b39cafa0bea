#include "processors/ProcessorFixture.h"
#include "support/Waiting.h"

#include "processors/fxdesigner/OstrevaneFxDesigner.h"

#include <thread>

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::ProcessorFixture;

// 10,000 chain changes, alternating in-place updates and new racks, while an audio thread
// keeps processing: the sanitizer sees no race (so no rack is freed under the audio
// thread), every output is finite and within what the chains can give, and once the audio thread
// has moved on the retired racks are freed by the designer's timer.

TEST_F (ProcessorFixture, RacksChangeHandsWithoutRacesWhileAudioRuns)
{
    auto designer = createAs<OstrevaneFxDesigner> ("OSTREVANE_FX_DESIGNER");
    ASSERT_NE (designer, nullptr);
    designer->initialise ({ {}, 48000.0, 256 });

    // Gains of 0 and -6.0206 dB (x1, x0.5), with one or two modules: a new shape every second call.
    const auto chain = [] (int step)
    {
        const juce::String gain = step % 4 < 2 ? "0" : "-6.0206";
        const juce::String second = step % 2 == 0 ? "" : R"(, {"type": "filter", "params": {"mode": 0, "frequencyHz": 20000}})";
        return R"([{"id": "a", "modules": [{"type": "gain", "params": {"gainDb": )" + gain + "}}" + second + "]}]";
    };

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, badBlocks { 0 };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        double time = 0.0;

        while (! stop)
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.25f, 256);

            te::PluginRenderContext rc;
            rc.destBuffer = &buffer;
            rc.bufferNumSamples = 256;
            rc.isPlaying = true;
            rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (time), te::TimePosition::fromSeconds (time + 256 / 48000.0));
            time += 256 / 48000.0;
            designer->applyToBuffer (rc);

            const float v = buffer.getSample (0, 0);
            if (! std::isfinite (v) || v > 0.3f || v < 0.0f)
                ++badBlocks;
            ++blocks;
        }
    });

    juce::String error;
    for (int step = 0; step < 10000; ++step)
    {
        ASSERT_TRUE (designer->setChainJson (chain (step), error, false)) << error;

        // Let the timer run now and then, as the message loop would.
        if (step % 500 == 0)
            test::pumpMessagesPostedSoFar();
    }

    const int seen = blocks;
    ASSERT_TRUE (test::waitUntil ([&] { return blocks > seen + 2; }));
    stop = true;
    audio.join();

    EXPECT_EQ (badBlocks.load(), 0);
    EXPECT_TRUE (test::pumpUntil ([&] { return designer->getNumRetiredRacks() == 0; }));
    designer->deinitialise();
}
