/*
 * Measures how long one audio callback of the sampler takes while another thread swaps its sample
 * data. The benchmark builds an engine, an empty edit and a sampler plug-in, then hands a callback
 * object to a headless device that runs at real-time pace. That callback renders the sampler block
 * by block and sorts each timing by whether the sampler's data pointer moved. The message thread
 * meanwhile publishes instruments and collects the retired ones. Results travel back through the
 * callback's atomics and are read after the device has stopped.
 */
#include "instruments/SampleInstrumentData.h"
#include "processors/BuiltInProcessorTypes.h"
#include "processors/instruments/BuiltInInstruments.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/MidiMessageArray.h"
#include "te/devices/HeadlessAudioIODeviceType.h"
#include "te/graph/RealtimeThread.h"
#include "te/plugins/PluginCache.h"

#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <cstdlib>

using namespace ostrevane;
using namespace ostrevane::processors;

/** A hand-over of the instrument sampler's data under full load, on the headless sound
    card's own clock thread: 64 stereo voices sound, and every 100 ms the message thread
    publishes a fresh instrument (which fades the old voices over 5 ms, starts 64 new ones
    and frees the replaced data on the message thread). Counters, in milliseconds:
    period_ms (one block at 48 kHz, 512 frames), worst_ms (the slowest callback of all),
    handover_worst_ms (the slowest callback that took a hand-over or the new notes after
    it), quiet_worst_ms (the slowest one of the rest); and xruns, the blocks the device
    clock found late, handovers, the hand-overs the audio thread took. */
namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;

    // Builds 16 zones, for notes 36, 40 and so on up to 96. Each holds two channels of 96000
    // floats, two seconds at 48 kHz, so one instrument takes about 12 MB and its release is a
    // large one.
    std::shared_ptr<const SampleInstrumentData> makeInstrument (int seed)
    {
        auto data = std::make_shared<SampleInstrumentData>();

        for (int note = 36; note < 100; note += 4)
        {
            SampleZone zone;
            zone.note = note;
            zone.sampleRate = rate;
            zone.audio.setSize (2, 96000);
            // The notes span less than 131, so no two pairs of seed and note share a random seed:
            // seed 0 with note 36 gives 36, seed 1 with note 36 gives 167.
            juce::Random random (seed * 131 + note);

            for (int ch = 0; ch < 2; ++ch)
            {
                auto* x = zone.audio.getWritePointer (ch);
                for (int i = 0; i < zone.audio.getNumSamples(); ++i)
                    x[i] = random.nextFloat() - 0.5f;
            }

            // The samples lie from -0.5 up to but not including 0.5, so this bound holds without a
            // scan of the audio.
            zone.peak = 0.5f;
            data->zones.push_back (std::move (zone));
        }

        return data;
    }

    /** Plays the sampler as the sound card's callback and times every block. */
    struct TimedSamplerCallback final : juce::AudioIODeviceCallback
    {
        explicit TimedSamplerCallback (OstrevaneSampler& s) : sampler (s)
        {
            // These are 64 different notes, 30 to 93, all stamped at time 0, so a single block has
            // to start them together.
            for (int i = 0; i < 64; ++i)
                notes.addMidiMessage (juce::MidiMessage::noteOn (1, 30 + i, (juce::uint8) 100), 0.0, 0);
        }

        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}

        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                               int numSamples, const juce::AudioIODeviceCallbackContext&) override
        {
            // Opened before the clock is read, so setting up the scope stays out of the measured
            // time.
            const te::RealtimeThread::Scope realtime;
            const auto start = std::chrono::steady_clock::now();

            // The buffer refers to the device's own output channels, so the render lands there
            // without a copy.
            juce::AudioBuffer<float> buffer (outputs, numOutputs, numSamples);
            buffer.clear();

            // Only the address is kept, for a comparison after the render. It is not dereferenced,
            // so it may point to data that has been replaced by then. Index 0 is the layer the
            // benchmark publishes to.
            const auto* before = sampler.getEngine().currentData[0];
            te::PluginRenderContext rc;
            rc.destBuffer = &buffer;
            rc.bufferNumSamples = numSamples;
            rc.bufferForMidiMessages = retrigger ? &notes : &none;
            // Each window starts where the last one ended, 512 / 48000 = 0.01067 s later.
            rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (t), te::TimePosition::fromSeconds (t + numSamples / rate));
            sampler.applyToBuffer (rc);
            t += numSamples / rate;

            const bool handedOver = sampler.getEngine().currentData[0] != before;
            // Uses the old value of retrigger, so it must come before the next line. If block 10
            // takes the hand-over, block 10 is busy through handedOver and block 11 through
            // retrigger, when it plays the notes; block 12 is quiet again unless new data arrives.
            const bool busy = handedOver || retrigger;
            retrigger = handedOver;

            if (handedOver)
                handovers.fetch_add (1);

            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count();
            auto& worst = busy ? handoverWorstNs : quietWorstNs;

            // A separate load and store is enough because only the device's callback thread writes
            // these values.
            if (ns > worst.load())
                worst.store (ns);

            blocks.fetch_add (1);
        }

        OstrevaneSampler& sampler;
        te::MidiMessageArray notes, none;
        // True from the start, so the first block already plays the notes and counts as busy.
        bool retrigger = true;
        double t = 0.0;
        std::atomic<juce::int64> handoverWorstNs { 0 }, quietWorstNs { 0 }, blocks { 0 };
        std::atomic<int> handovers { 0 };
    };

    void BM_SamplerHandOverUnderFullLoad (benchmark::State& state)
    {
        const juce::ScopedJuceInitialiser_GUI juceInit;
        // The variable is set before the engine exists, so a lookup of the configuration folder
        // during set-up finds this temporary one.
        const auto home = juce::File::createTempFile ("ov-bench-home");
        home.createDirectory();
        ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

        auto engine = std::make_unique<te::Engine> (nullptr, nullptr, nullptr);
        registerBuiltInPluginTypes (engine->getPluginManager());
        auto edit = te::Edit::createEmptyEdit ({ *engine, {}, {} });
        // The cast gives null both when no plug-in was made and when it has another type; the
        // check below covers both.
        juce::ReferenceCountedObjectPtr<OstrevaneSampler> sampler (dynamic_cast<OstrevaneSampler*> (edit->getPluginCache().createNewPlugin (OstrevaneSampler::xmlTypeName, {}).get()));

        if (sampler == nullptr)
        {
            state.SkipWithError ("no sampler");
            return;
        }

        sampler->initialise ({ {}, rate, blockSize });
        // The first instrument is in place before the device starts, so playing does not have to
        // wait for the loop's first publication.
        sampler->setLayerDataForTesting (0, makeInstrument (0));

        te::HeadlessAudioIODeviceType::DeviceSpec spec;
        spec.name = "Bench";
        te::HeadlessAudioIODevice device (spec, te::HeadlessAudioIODeviceType::Clock::realTime);
        juce::BigInteger outs;
        outs.setRange (0, 2, true);

        if (device.open ({}, outs, rate, blockSize).isNotEmpty())
        {
            state.SkipWithError ("the headless device did not open");
            return;
        }

        TimedSamplerCallback callback (*sampler);
        int published = 0;

        for (auto _ : state)
        {
            device.start (&callback);

            // Four seconds of playing, a new instrument every 100 ms.
            for (int i = 0; i < 40; ++i)
            {
                // Serves the message queue for 100 ms. Building the next instrument comes on top,
                // so the real distance between two hand-overs is somewhat longer.
                juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
                // The seed counts on from 1, as seed 0 went into the first instrument, so each
                // publication carries different audio.
                sampler->setLayerDataForTesting (0, makeInstrument (++published));
                sampler->collectRetiredData();
            }

            // Leaves about 28 more blocks of 10.67 ms for the last publication to be taken and its
            // notes to start before the device stops.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
            device.stop();
        }

        device.close();
        const double period = blockSize / rate * 1000.0;
        const double handover = (double) callback.handoverWorstNs.load() * 1.0e-6;
        const double quiet = (double) callback.quietWorstNs.load() * 1.0e-6;
        state.counters["period_ms"] = period;
        state.counters["worst_ms"] = juce::jmax (handover, quiet);
        state.counters["handover_worst_ms"] = handover;
        state.counters["quiet_worst_ms"] = quiet;
        state.counters["xruns"] = device.getXRunCount();
        state.counters["handovers"] = callback.handovers.load();
        state.counters["blocks"] = (double) callback.blocks.load();

        // The device is closed by now, so no callback can touch the sampler. The plug-in reference
        // goes before the edit, and the edit before the engine it was created with.
        sampler->setLayerDataForTesting (0, nullptr);
        sampler->collectRetiredData();
        sampler = nullptr;
        edit.reset();
        engine.reset();
        home.deleteRecursively();
    }
}

// One iteration already plays for over four seconds, and the worst times are not reset between
// iterations.
BENCHMARK (BM_SamplerHandOverUnderFullLoad)->Iterations (1)->Unit (benchmark::kMillisecond);
