/*
 * Measures how far above real time the synth, drum machine, amps and sampler render, next to two
 * bare DSP loops for comparison, and how fast sample zones decode and load. The plug-in benchmarks
 * take a fresh plug-in from one shared edit, set its parameters and pass it to a common render
 * loop that sends the notes with the first block. The sampler engine and the bare loops run
 * without that edit. The load benchmark installs an instrument into a temporary folder, then has
 * new stores load it while this thread pumps messages.
 */
#include "BuiltInEdit.h"

#include "instruments/SampleInstrumentData.h"
#include "instruments/SampleInstrumentStore.h"
#include "processors/BuiltInProcessorTypes.h"
#include "processors/instruments/BuiltInInstruments.h"
#include "processors/instruments/OstrevaneAmpPlugin.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/MidiMessageArray.h"
#include "te/plugins/PluginCache.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <ctime>

using namespace ostrevane;
using namespace ostrevane::processors;

/** Real-time factors of the built-in instruments and amps: seconds of audio rendered per
    second of CPU on one core, 48 kHz, 512-frame blocks ("rtf" counter). */
namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;

    struct InstrumentBench : ostrevane::bench::BuiltInEdit
    {
        te::Plugin::Ptr create (const char* type)
        {
            // Each call makes a new instance, so settings and held notes do not carry over between
            // benchmarks. It is initialised with the same rate and block size that run() uses for
            // its contexts.
            auto plugin = edit->getPluginCache().createNewPlugin (type, {});
            plugin->initialise ({ {}, rate, blockSize });
            return plugin;
        }
    };

    /** Writes a 10 s stereo 48 kHz FLAC zone (a sine per channel with a little noise). */
    void writeFlacZone (const juce::File& file)
    {
        juce::FlacAudioFormat flac;
        // release() hands the raw stream to the writer, which deletes it. The writer is a local,
        // so the file is complete and closed once this function returns.
        std::unique_ptr<juce::AudioFormatWriter> writer (flac.createWriterFor (file.createOutputStream().release(), rate, 2, 16, {}, 5));
        juce::AudioBuffer<float> audio (2, 480000);
        // The fixed seed gives the same file content each time. The noise adds at most 0.025 to a
        // sine of 0.5, so nothing clips, and it keeps FLAC's predictor from having a trivial job.
        juce::Random random (5);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (ch, i, 0.5f * std::sin ((float) i * 0.01f * (float) (ch + 1)) + 0.05f * (random.nextFloat() - 0.5f));
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    InstrumentBench& shared()
    {
        static InstrumentBench bench;
        return bench;
    }

    void set (te::Plugin& p, const char* id, float v)
    {
        // Values are in the parameter's own range, such as 6000 for a decay, not 0 to 1. The id
        // must exist on the plug-in, since the result is dereferenced at once.
        p.getAutomatableParameterByID (id)->setParameter (v, juce::dontSendNotification);
    }

    /** Renders blocks of the plug-in, the first carrying `notes` note-ons. */
    void run (benchmark::State& state, te::Plugin& plugin, const std::vector<int>& notes, bool audioIn)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        te::MidiMessageArray midi, none;

        for (size_t i = 0; i < notes.size(); ++i)
            midi.addMidiMessage (juce::MidiMessage::noteOn (1, notes[i], (juce::uint8) 100), 0.0, 0);

        juce::Random random (1);
        juce::AudioBuffer<float> input (2, blockSize);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                input.setSample (ch, i, (random.nextFloat() * 2.0f - 1.0f) * 0.3f);

        // The library may call a benchmark several times to find its iteration count. These locals
        // start over each time, so the notes are struck again on the new plug-in.
        bool first = true;
        double t = 0.0;

        for (auto _ : state)
        {
            // The plug-in renders in place, so the buffer still holds the previous output here.
            // Without the refresh an amp would process its own output again. The copy or clear
            // counts towards the measured time.
            if (audioIn)
                buffer.makeCopyOf (input, true);
            else
                buffer.clear();

            te::PluginRenderContext rc;
            rc.destBuffer = &buffer;
            rc.bufferNumSamples = blockSize;
            // The note-ons go out once and no note-offs follow, so the notes stay held; sending
            // them with each block would keep retriggering voices.
            rc.bufferForMidiMessages = first ? &midi : &none;
            rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (t), te::TimePosition::fromSeconds (t + blockSize / rate));
            plugin.applyToBuffer (rc);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
            first = false;
            t += blockSize / rate;
        }

        // kIsRate divides the seconds of audio by the measured CPU seconds. A block is 512 / 48000
        // = 10.67 ms of audio, so rendering it in 0.1 ms gives about 107.
        state.counters["rtf"] = benchmark::Counter (blockSize / rate * (double) state.iterations(), benchmark::Counter::kIsRate);
    }

    void runSynth24Voices (benchmark::State& state, float osc2Shape)
    {
        auto synth = shared().create ("SYNTH");
        set (*synth, "drift", 100.0f);
        set (*synth, "hpfSlope", 24.0f);
        set (*synth, "lpfSlope", 24.0f);
        set (*synth, "osc2Level", 50.0f);
        set (*synth, "osc2Shape", osc2Shape);
        set (*synth, "env2Sustain", 100.0f);
        std::vector<int> notes;
        for (int i = 0; i < 24; ++i)
            notes.push_back (36 + i * 2);
        run (state, *synth, notes, false);
    }

    void BM_Synth24Voices (benchmark::State& state)         { runSynth24Voices (state, 0.0f); }

    /** The same 24 voices with the second oscillator on noise, which draws from one
        generator in voice order each sample: the voices then render a sample at a time. */
    void BM_Synth24VoicesNoise (benchmark::State& state)    { runSynth24Voices (state, 3.0f); }

    void BM_DrumMachine32MetalVoices (benchmark::State& state)
    {
        auto drums = shared().create ("DRUM_MACHINE");
        // These decays depend on the fixed iteration count at the registration: its 2.67 s must
        // stay below both the 3000 ms and the 6000 ms here. Shorter decays or more blocks would
        // let voices end inside the measurement.
        set (*drums, "cymbalDecay", 6000.0f);
        set (*drums, "hihatDecayOpen", 3000.0f);
        std::vector<int> notes;
        const int metal[] { 46, 49, 51, 52, 53, 55, 57, 59 };
        // The eight notes cycle four times, so 46 comes at i = 0, 8, 16 and 24. Repeated notes
        // have to stack for the count of 32 voices to hold.
        for (int i = 0; i < 32; ++i)
            notes.push_back (metal[i % 8]);
        run (state, *drums, notes, false);
    }

    void BM_Amp (benchmark::State& state, const char* type)
    {
        auto amp = shared().create (type);
        set (*amp, "gateEnabled", 0.0f);
        run (state, *amp, {}, true);
    }

    void BM_GuitarAmp (benchmark::State& state)     { BM_Amp (state, "GUITAR_AMP"); }
    void BM_BassAmp (benchmark::State& state)       { BM_Amp (state, "BASS_AMP"); }

    /** The floor of an amp's cost: 4x polyphase IIR up and down in 32-sample chunks. */
    void BM_OversamplingAlone (benchmark::State& state)
    {
        // The second argument is an exponent: two stages of 2x make 4x. initProcessing sizes the
        // internal buffers, so it needs the largest chunk passed later, 32 frames.
        juce::dsp::Oversampling<float> os (2, 2, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true);
        os.initProcessing (32);
        juce::AudioBuffer<float> buffer (2, blockSize);
        buffer.clear();

        for (auto _ : state)
        {
            for (int p = 0; p < blockSize; p += 32)
            {
                float* channels[2] { buffer.getWritePointer (0, p), buffer.getWritePointer (1, p) };
                juce::dsp::AudioBlock<float> block (channels, 2, 32);
                // Up must precede down for each chunk. The upsampled audio stays in the
                // oversampler's own buffers, from which processSamplesDown reads before it writes
                // back over the same 32 frames.
                auto up = os.processSamplesUp (block);
                benchmark::DoNotOptimize (up.getChannelPointer (0));
                os.processSamplesDown (block);
            }
        }

        state.counters["rtf"] = benchmark::Counter (blockSize / rate * (double) state.iterations(), benchmark::Counter::kIsRate);
    }

    /** The samplers' floor: 64 linearly interpolated stereo voices summed. */
    void BM_PlainInterpolatedVoices (benchmark::State& state)
    {
        juce::AudioBuffer<float> sample (2, 480000);
        juce::Random random (3);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < sample.getNumSamples(); ++i)
                sample.setSample (ch, i, random.nextFloat() - 0.5f);

        std::vector<double> positions (64, 0.0);
        juce::AudioBuffer<float> out (2, blockSize);

        for (auto _ : state)
        {
            out.clear();
            for (size_t v = 0; v < positions.size(); ++v)
            {
                auto& pos = positions[v];
                // Speeds run from 1.0 to 1.63, so the voices drift apart and read different parts
                // of the sample instead of sharing the same cached frames.
                const double inc = 1.0 + (double) v * 0.01;
                for (int i = 0; i < blockSize; ++i)
                {
                    const int x = (int) pos;
                    const float f = (float) (pos - x);
                    for (int ch = 0; ch < 2; ++ch)
                        out.addSample (ch, i, sample.getSample (ch, x) + (sample.getSample (ch, x + 1) - sample.getSample (ch, x)) * f);
                    pos += inc;
                    // Wrapping here keeps the read of x + 1 inside the 480000 frames, as x is at
                    // most 469999. The check follows each step, so it covers the next read too.
                    if (pos >= 470000.0) pos = 0.0;
                }
            }
            benchmark::DoNotOptimize (out.getReadPointer (0));
        }

        state.counters["rtf"] = benchmark::Counter (blockSize / rate * (double) state.iterations(), benchmark::Counter::kIsRate);
    }

    /** 64 sounding stereo voices of the instrument sampler's engine. */
    void BM_Sampler64Voices (benchmark::State& state)
    {
        SampleInstrumentData data;
        // Notes 36, 40 and so on up to 96 give 16 zones. Each holds 480000 stereo float frames, or
        // 3.84 MB, which makes about 61 MB in total.
        for (int note = 36; note < 100; note += 4)
        {
            SampleZone zone;
            zone.note = note;
            zone.sampleRate = rate;
            zone.audio.setSize (2, 480000);
            juce::Random random (note);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < zone.audio.getNumSamples(); ++i)
                    zone.audio.setSample (ch, i, random.nextFloat() - 0.5f);
            zone.peak = 0.5f;
            data.zones.push_back (std::move (zone));
        }

        SamplerEngine engine;
        engine.prepare (rate);
        // The engine gets the address of a local and does not own it. data is declared before the
        // engine and so outlives it.
        engine.currentData[0] = &data;
        engine.block.layers[0].assigned = true;
        engine.block.layers[0].sustain = 1.0f;

        for (int i = 0; i < 64; ++i)
            engine.noteOn (30 + i, 100);

        juce::AudioBuffer<float> out (2, blockSize);
        const std::vector<OstrevanePlugin::BlockMidiEvent> none;

        // Rewinding past 400000 leaves up to 80000 frames before a zone ends. A voice would need
        // to advance about 156 frames per output frame to cross that within one block of 512.
        for (auto _ : state)
        {
            // Voices start over before their samples end: 64 keep sounding.
            for (auto& v : engine.voices)
                if (v.position > 400000.0)
                    v.position = 0.0;

            out.clear();
            engine.render (out, 0, blockSize, none);
            benchmark::DoNotOptimize (out.getReadPointer (0));
        }

        state.counters["voices"] = (double) engine.voices.size();
        state.counters["rtf"] = benchmark::Counter (blockSize / rate * (double) state.iterations(), benchmark::Counter::kIsRate);
    }

    /** Loading: one 10 s stereo 48 kHz FLAC zone decoded as a load worker does it. */
    void BM_DecodeFlacZone (benchmark::State& state)
    {
        const auto file = juce::File::createTempFile (".flac");
        writeFlacZone (file);

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();

        for (auto _ : state)
        {
            auto decoded = instruments::decodeSampleFile (formats, file, 60);
            benchmark::DoNotOptimize (decoded.peak);
        }

        file.deleteFile();
        state.counters["rtf"] = benchmark::Counter (10.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
    }
}

namespace
{
    double processCpuSeconds()
    {
        // This clock adds up the CPU time of all the process's threads, so the load worker's
        // decoding is included although the message thread makes the call.
        timespec t {};
        ::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
        return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
    }

    bool pumpUntilSettled (instruments::SampleInstrumentStore& store, const juce::String& id)
    {
        // The state is read before the first wait, so a settled store returns at once. Rounds of
        // about 1 ms bound the wait at roughly ten minutes, after which the result is false, as
        // for a failure.
        for (int i = 0; i < 600000; ++i)
        {
            const auto state = store.getStatus (id).state;
            if (state == instruments::ContentState::ready || state == instruments::ContentState::failed
                || state == instruments::ContentState::missing)
                return state == instruments::ContentState::ready;
            // Pumping instead of sleeping lets messages posted to this thread be delivered during
            // the wait, so the caller must be on the message thread.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }
        return false;
    }

    /** Loading an installed instrument of 128 zones (10 s stereo 48 kHz FLAC each) on one
        load worker, from the check on the message thread until the store says "ready".
        Counters: rtf (seconds of audio decoded per second of wall time), cpu_rtf (per second
        of the process's CPU time), and how long the message thread's call took (call_us):
        it only queues the job. */
    void BM_Load128ZoneInstrument (benchmark::State& state)
    {
        shared();
        const auto root = juce::File::createTempFile ("ov-bench-content");
        // The source file lies beside the content folder, not inside it, so the store's folder
        // holds no stray file. It therefore needs its own delete at each exit.
        const auto zone = root.getSiblingFile (root.getFileName() + "-zone.flac");
        root.createDirectory();
        writeFlacZone (zone);

        const juce::String id ("bench-piano");
        juce::Array<juce::var> zones;
        for (int note = 0; note < 128; ++note)
        {
            auto* z = new juce::DynamicObject();
            z->setProperty ("url", "https://example.com/bench/" + juce::String (note) + ".flac");
            z->setProperty ("note", note);
            zones.add (juce::var (z));
        }
        auto* definition = new juce::DynamicObject();
        definition->setProperty ("zones", zones);

        {
            auto installer = instruments::SampleInstrumentStore::createForTesting();
            installer->setContentRoot (root);
            // Nothing is fetched: each of the 128 URLs is answered with a copy of the same local
            // file. The file is captured by value, so the callback does not depend on this scope.
            installer->setDownloader ([zone] (const juce::String&, const juce::File& target, instruments::SampleInstrumentStore::ProgressCallback)
            {
                auto* result = new juce::DynamicObject();
                result->setProperty ("success", zone.copyFileTo (target));
                return juce::var (result);
            });

            if (const auto refusal = installer->install (id, juce::var (definition)); refusal.isNotEmpty() || ! pumpUntilSettled (*installer, id))
            {
                state.SkipWithError ("the instrument could not be installed");
                root.deleteRecursively();
                zone.deleteFile();
                return;
            }
            installer->shutdown();
        }

        double callUs = 0.0, cpuSeconds = 0.0;

        for (auto _ : state)
        {
            // A new store starts without loaded content and has to read the files again. A store
            // kept across iterations could already have the instrument in memory.
            auto store = instruments::SampleInstrumentStore::createForTesting();
            store->setContentRoot (root);

            const auto cpuStart = processCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            store->checkContent (id);
            callUs += std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();

            if (! pumpUntilSettled (*store, id))
                state.SkipWithError ("the instrument did not load");

            // The reported time is the wall-clock span from just before checkContent to the
            // settled state, because the decoding happens on another thread.
            state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
            cpuSeconds += processCpuSeconds() - cpuStart;
            state.PauseTiming();
            store->shutdown();
            // A job may still be running after shutdown(). Waiting for it keeps its CPU time out
            // of the next iteration's figures and lets the store be destroyed idle.
            while (store->isBusy())
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            state.ResumeTiming();
        }

        // 128 zones of 10 s make 1280 s of audio per load. A load that takes 4 s of wall time
        // gives 320.
        state.counters["rtf"] = benchmark::Counter (1280.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
        state.counters["call_us"] = callUs / (double) state.iterations();
        // On a shared machine the worker waits for a core: seconds of audio per second of
        // the whole process's CPU (the worker's decoding and the message thread's polling).
        state.counters["cpu_rtf"] = cpuSeconds > 0.0 ? 1280.0 * (double) state.iterations() / cpuSeconds : 0.0;
        root.deleteRecursively();
        zone.deleteFile();
    }
}

// The fixed count keeps the library from repeating whole loads to find its own. UseManualTime
// makes it take the values given to SetIterationTime.
BENCHMARK (BM_Load128ZoneInstrument)->UseManualTime()->Iterations (3)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Synth24Voices);
BENCHMARK (BM_Synth24VoicesNoise);
// The open hats end after 3 s at these settings: 250 blocks of 512 frames (2.67 s) keep
// all 32 voices sounding for the whole measurement, where an open count would let the
// run outlast them and time a thinning kit.
BENCHMARK (BM_DrumMachine32MetalVoices)->Iterations (250);
BENCHMARK (BM_GuitarAmp);
BENCHMARK (BM_BassAmp);
BENCHMARK (BM_OversamplingAlone);
BENCHMARK (BM_Sampler64Voices);
BENCHMARK (BM_PlainInterpolatedVoices);
BENCHMARK (BM_DecodeFlacZone);
