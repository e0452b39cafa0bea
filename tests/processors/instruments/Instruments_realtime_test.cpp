/*
 * Runs an instrument or amp on an audio thread while the test's own thread keeps changing its
 * parameters and sample data, and requires that the audio thread allocates, frees and locks
 * nothing. The sweep table gives each processor its own test and the parameters to move. The
 * buffer and MIDI are built before the audio thread starts, so that preparing them is not counted.
 * The audio thread renders a fixed number of blocks, then sets a flag that ends the other loop.
 */
#include "processors/ProcessorFixture.h"
#include "processors/instruments/BuiltInInstruments.h"
#include "processors/instruments/OstrevaneAmpPlugin.h"
#include "realtime/RealtimeCounting.h"

#include "te/MidiMessageArray.h"
#include "te/graph/RealtimeThread.h"

#include <thread>

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::ProcessorFixture;

namespace
{
    /** Parameters swept while the audio thread renders. */
    struct Sweep { const char* type; std::vector<const char*> params; };

    void PrintTo (const Sweep& sweep, std::ostream* out)   { *out << sweep.type; }

    const Sweep sweeps[] {
        { "SYNTH", { "lpfCutoff", "hpfSlope", "lpfSlope", "drift", "modDepth", "arpEnabled" } },
        { "DRUM_MACHINE", { "volume", "hihatCutoff", "cymbalDecay" } },
        { "GUITAR_AMP", { "ampModel", "cabType", "treble", "gain", "master" } },
        { "BASS_AMP", { "ampModel", "cabType", "bass", "gain", "mix" } },
        { "INSTRUMENT_SAMPLER", { "filterCutoff", "volume1", "pan1" } },
        { "DRUM_SAMPLER", { "masterVolume", "hihatPan" } },
    };

    /** Instrument data to hand over while rendering (the samplers' hand-over path). */
    std::shared_ptr<const instruments::SampleInstrumentData> makeData (int note)
    {
        auto data = std::make_shared<instruments::SampleInstrumentData>();
        instruments::SampleZone zone;
        zone.note = note;
        zone.sampleRate = 48000.0;
        zone.audio.setSize (2, 4800);
        zone.audio.clear();
        // The only non-zero sample; peak below is set by hand to match it.
        zone.audio.setSample (0, 0, 0.5f);
        zone.peak = 0.5f;
        data->zones.push_back (std::move (zone));
        return data;
    }
}

/** One test an instrument or amp: each renders 10,000 blocks, so that the six run side
    by side rather than one after another. */
struct InstrumentsAndAmps : ProcessorFixture, ::testing::WithParamInterface<Sweep> {};

// The type becomes the end of the test's name, such as RenderWithoutAllocatingOrLocking/SYNTH, so
// a filter can pick one processor.
INSTANTIATE_TEST_SUITE_P (Each, InstrumentsAndAmps, ::testing::ValuesIn (sweeps),
                          [] (const ::testing::TestParamInfo<Sweep>& row) { return std::string (row.param.type); });

TEST_P (InstrumentsAndAmps, RenderWithoutAllocatingOrLocking)
{
   #if ! OSTREVANE_COUNTS_REALTIME_USE
    GTEST_SKIP() << "sanitizer builds count with their own allocator";
   #endif

    const auto& sweep = GetParam();
    auto plugin = create (sweep.type);
    ASSERT_NE (plugin, nullptr) << sweep.type;
    plugin->initialise ({ {}, 48000.0, 256 });

    juce::AudioBuffer<float> buffer (2, 256);
    // Notes run from 35 to 64 and velocities from 1 to 118. The last note falls at sample 39 * 6 =
    // 234, so the whole list fits into one block of 256.
    te::MidiMessageArray midi;

    // Far more notes than any voice limit, every block: the overflow paths run.
    for (int i = 0; i < 40; ++i)
        midi.addMidiMessage (juce::MidiMessage::noteOn (1, 35 + (i % 30), (juce::uint8) (1 + i * 3)), (i * 6) / 48000.0, 0);
    midi.addMidiMessage (juce::MidiMessage::noteOff (1, 40), 100 / 48000.0, 0);
    midi.addMidiMessage (juce::MidiMessage::controllerEvent (1, 7, 100), 120 / 48000.0, 0);

    std::atomic<bool> done { false };
    test::realtime::Counting counting;

    std::thread audio ([&]
    {
        // Marks this thread as real-time for as long as it renders. makeData allocates on the
        // other thread meanwhile, yet the totals must be zero, so only work done under this scope
        // may count.
        const te::RealtimeThread::Scope realtime;

        for (int block = 0; block < 10000; ++block)
        {
            te::PluginRenderContext rc;
            rc.destBuffer = &buffer;
            rc.bufferNumSamples = 256;
            // Three blocks in four pass no MIDI list at all, so the plugin has to accept null
            // here.
            rc.bufferForMidiMessages = block % 4 == 0 ? &midi : nullptr;
            rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (block * 256 / 48000.0),
                                         te::TimePosition::fromSeconds ((block + 1) * 256 / 48000.0));
            rc.isPlaying = block % 2 == 0;

            // The plugin renders in place, so the last block's output is cleared; the single
            // non-zero sample gives the amps an input.
            buffer.clear();
            buffer.setSample (0, 0, 0.5f);
            plugin->applyToBuffer (rc);
        }

        done = true;
    });

    // The message thread sweeps parameters and, for the samplers, hands data over.
    auto* sampler = dynamic_cast<OstrevaneSampler*> (plugin.get());
    auto* drumSampler = dynamic_cast<OstrevaneDrumSampler*> (plugin.get());
    int step = 0;

    while (! done)
    {
        for (auto* id : sweep.params)
        {
            auto param = plugin->getAutomatableParameterByID (id);
            const auto& range = param->getValueRange();
            // Jumps from one end of the range to the other each round, the largest step the
            // parameter can take.
            param->setParameter (step % 2 == 0 ? range.start : range.end, juce::dontSendNotification);
        }

        // A hand-over every round: replaced data is freed here, never on the audio thread.
        if (sampler != nullptr)
        {
            sampler->setLayerDataForTesting (0, makeData (60));
            sampler->collectRetiredData();
        }

        if (drumSampler != nullptr)
        {
            // Moves the zone through slots 0 to 8 from round to round.
            drumSampler->setKitForTesting (makeData (step % 9));
            drumSampler->collectRetiredData();
        }

        ++step;
        std::this_thread::yield();
    }

    // Joining before stop gets the thread's last block into the counts. It also ends the thread
    // before the buffer, MIDI and plugin it refers to are destroyed.
    audio.join();
    const auto counts = counting.stop();

    EXPECT_EQ (counts.allocations, 0) << sweep.type;
    EXPECT_EQ (counts.frees, 0) << sweep.type;
    EXPECT_EQ (counts.locks, 0) << sweep.type;
}
