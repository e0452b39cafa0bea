/*
 * Runs a processor's block path a thousand times on a thread marked as realtime while the main
 * thread feeds it live notes and reads its telemetry, then expects that no allocation, free or
 * lock was counted. The processor, the buffers and the MIDI list are built before counting starts.
 * The two threads share the processor and an atomic flag, which ends the main thread's loop after
 * the last block. The audio thread is joined before counting stops, so the totals cover every
 * block.
 */
#include "ProcessorFixture.h"
#include "realtime/RealtimeCounting.h"

#include "te/Identifiers.h"
#include "te/MidiMessageArray.h"
#include "te/graph/RealtimeThread.h"

#include <thread>

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::ProcessorFixture;

namespace
{
    /** Reads its parameter by C-string id and its MIDI once per block, as processors do. */
    struct BusyProcessor : OstrevanePlugin
    {
        static constexpr const char* xmlTypeName = "testBusy";

        explicit BusyProcessor (te::PluginCreationInfo info) : OstrevanePlugin (info)
        {
            addParameter ("gain", "Gain", 0.0f, 1.0f, 1.0f, 0.0f);
            addExternalKeyParameter();
        }

        juce::String getName() const override      { return "Busy"; }
        juce::String getPluginType() override      { return xmlTypeName; }
        void prepare (double, int) override        {}

        void process (juce::AudioBuffer<float>& buffer, int n) override
        {
            // The id stays a plain literal: a juce::String built from it here would allocate in
            // every call.
            const auto gain = getParameterValue ("gain");
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                buffer.applyGain (ch, 0, n, gain);

            // Fixed peaks, 1.0 in and 0.5 out, are about 6 dB of reduction whatever the audio
            // holds.
            reportGainReductionFromPeaks (1.0f, 0.5f, 0.0f);
        }
    };
}

TEST_F (ProcessorFixture, TheAudioPathNeitherAllocatesNorLocks)
{
   #if ! OSTREVANE_COUNTS_REALTIME_USE
    GTEST_SKIP() << "sanitizer builds count with their own allocator";
   #endif

    engine.getPluginManager().createBuiltInType<BusyProcessor>();
    auto plugin = create (BusyProcessor::xmlTypeName);
    auto* processor = dynamic_cast<BusyProcessor*> (plugin.get());
    ASSERT_NE (processor, nullptr);

    // Prepared for 512 samples but fed blocks of 1300, so each block also exercises the cutting
    // into 512, 512 and 276.
    processor->initialise ({ {}, 48000.0, 512 });
    processor->setTelemetryMask (31);

    // With the external key declared, four channels are two main ones and two for the key.
    juce::AudioBuffer<float> buffer (4, 1300);
    te::MidiMessageArray midi;
    // Stamps wrap at 1300 so that each falls inside the block: i = 1299 gives its last sample, i =
    // 1300 its first again.
    for (int i = 0; i < te::MidiMessageArray::defaultCapacity; ++i)
        midi.addMidiMessage (juce::MidiMessage::noteOn (1, i % 128, 0.5f), (i % 1300) / 48000.0, 0);

    std::atomic<bool> done { false };
    std::vector<float> left (OstrevanePlugin::telemetryStreamSize), right (OstrevanePlugin::telemetryStreamSize);

    test::realtime::Counting counting;

    std::thread audio ([&]
    {
        const te::RealtimeThread::Scope realtime;

        for (int block = 0; block < 1000; ++block)
        {
            te::PluginRenderContext rc;
            rc.destBuffer = &buffer;
            rc.bufferNumSamples = 1300;
            rc.bufferForMidiMessages = &midi;
            // The ranges abut, block 1 covering 0.03 to 0.06 s, so the edit time moves on without
            // gaps.
            rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (block * 0.03), te::TimePosition::fromSeconds ((block + 1) * 0.03));
            rc.isPlaying = true;

            buffer.clear();
            buffer.setSample (0, 0, 0.5f);
            processor->applyToBuffer (rc);
            // This processor's process() calls neither of these two, so they are called here to be
            // counted as well.
            processor->gatherBlockMidi (rc, 1300);
            processor->getTempoSyncPhase (1300, 1.0);
        }

        done = true;
    });

    // The message thread's side meanwhile: live notes and the hub's reads.
    while (! done)
    {
        processor->addLiveMidiMessage (juce::MidiMessage::noteOn (1, 60, 0.5f));
        processor->readTelemetrySamples (left.data(), right.data());
        processor->takeOutputPeak();
        std::this_thread::yield();
    }

    audio.join();
    const auto counts = counting.stop();

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
}
