#include "../BenchTiming.h"
#include "BuiltInEdit.h"
#include "EffectBenchSignal.h"
#include "processors/BuiltInProcessorTypes.h"
#include "processors/OstrevanePlugin.h"
#include "processors/fxdesigner/OstrevaneFxDesigner.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/MidiMessageArray.h"
#include "te/plugins/PluginCache.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdlib>

#if defined (__SSE__) || defined (__x86_64__)
 #include <xmmintrin.h>
#endif

using namespace ostrevane;
using namespace ostrevane::processors;

// Each built-in processor renders 60 s at 48 kHz in 512-frame blocks twice: once all
// silence, once a loud second (noise, or notes for an instrument) then 59 s of silence.
// A tail that decays through subnormal numbers makes the second cost many times the
// first; "ratio" is noiseThenSilenceMs / silenceMs (CPU time of this thread, the fastest
// of five turns each), at most 1.2 where tails stay normal. The thread sets no
// flush-to-zero, as a host that does not care would.
//
// Two ways in, side by side: "engine" is the path the engine takes (applyToBuffer, which
// runs the processor under its own flush-to-zero scope); "unguarded" calls the
// processor's process() straight, the way every block reached it before that scope
// existed. Instruments render in applyToBuffer only, so they have the first.

namespace
{
    bench::BuiltInEdit& shared() { return bench::sharedBuiltInEdit(); }

    struct HostWithoutFlushToZero
    {
       #if defined (__SSE__) || defined (__x86_64__)
        const unsigned int saved = _mm_getcsr();
        HostWithoutFlushToZero()    { _mm_setcsr (saved & ~0x8040u); }
        ~HostWithoutFlushToZero()   { _mm_setcsr (saved); }
       #endif
    };

    constexpr double rate = 48000.0;
    constexpr int blockSize = 512, seconds = 60, rounds = 5;

    /** CPU milliseconds of one 60 s render; `loud` the first second is noise or notes. */
    double render (OstrevanePlugin& p, bool instrument, bool loud, bool unguarded, const juce::AudioBuffer<float>& noise)
    {
        p.initialise ({ {}, rate, blockSize });

        juce::AudioBuffer<float> buffer (2, blockSize);
        te::MidiMessageArray midi;
        te::PluginRenderContext rc;
        rc.destBuffer = &buffer;
        rc.bufferNumSamples = blockSize;
        rc.bufferForMidiMessages = &midi;
        rc.isPlaying = true;

        const int blocks = (int) (seconds * rate) / blockSize;
        const int loudBlocks = (int) rate / blockSize;
        const auto start = bench::threadCpuMs();

        for (int b = 0; b < blocks; ++b)
        {
            midi.clear();

            if (loud && instrument && (b == 0 || b == loudBlocks / 2))
                for (int note : { 36, 38, 42, 46, 48, 60, 64, 67 })
                    midi.addMidiMessage (b == 0 ? juce::MidiMessage::noteOn (1, note, (juce::uint8) 120)
                                                : juce::MidiMessage::noteOff (1, note), 0.0, {});

            if (loud && ! instrument && b < loudBlocks)
            {
                buffer.copyFrom (0, 0, noise, 0, b * blockSize, blockSize);
                buffer.copyFrom (1, 0, noise, 1, b * blockSize, blockSize);
            }
            else
            {
                buffer.clear();
            }

            rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (b * blockSize / rate),
                                         te::TimePosition::fromSeconds ((b + 1) * blockSize / rate));

            if (unguarded)
                p.process (buffer, blockSize);
            else
                p.applyToBuffer (rc);

            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }

        const auto elapsed = bench::threadCpuMs() - start;
        p.deinitialise();
        return elapsed;
    }

    void runDenormals (benchmark::State& state, const char* type, bool instrument, bool unguarded)
    {
        auto& b = shared();
        auto plugin = b.edit->getPluginCache().createNewPlugin (type, {});
        auto* processor = dynamic_cast<OstrevanePlugin*> (plugin.get());

        if (auto* designer = dynamic_cast<OstrevaneFxDesigner*> (processor))
        {
            juce::String error;
            designer->setChainJson (R"([{"id": "first", "modules": [{"type": "filter", "params": {}}, {"type": "eq", "params": {}}, {"type": "compressor", "params": {}},
                {"type": "limiter", "params": {}}, {"type": "saturator", "params": {}}, {"type": "delay", "params": {}}]}, {"id": "second", "modules": [{"type": "reverb", "params": {}},
                {"type": "gate", "params": {}}, {"type": "chorus", "params": {}}, {"type": "flanger", "params": {}}, {"type": "phaser", "params": {}}, {"type": "transientShaper", "params": {}}]}])", error, false);

            if (error.isNotEmpty())
                state.SkipWithError (error.toRawUTF8());
        }

        const auto noise = bench::effectBenchNoise ((int) rate);
        const HostWithoutFlushToZero host;
        double silence = 0.0, loud = 0.0;

        for (auto _ : state)
        {
            // The two renders take turns, and each keeps its fastest: on a machine busy
            // with other work, one render of either can lose a fifth of its time to
            // another process, which a single pair reports as a slower tail.
            double fastestSilence = 1.0e300, fastestLoud = 1.0e300;

            for (int round = 0; round < rounds; ++round)
            {
                fastestSilence = std::min (fastestSilence, render (*processor, instrument, false, unguarded, noise));
                fastestLoud = std::min (fastestLoud, render (*processor, instrument, true, unguarded, noise));
            }

            silence += fastestSilence;
            loud += fastestLoud;
        }

        const auto n = (double) state.iterations();
        state.counters["silenceMs"] = silence / n;
        state.counters["noiseThenSilenceMs"] = loud / n;
        state.counters["ratio"] = silence > 0.0 ? loud / silence : 0.0;
    }
}

#define OV_DENORMAL_BENCH(name, type, instrument)                                                              \
    static void Denormals_##name##_engine (benchmark::State& s)   { runDenormals (s, type, instrument, false); } \
    BENCHMARK (Denormals_##name##_engine)->Unit (benchmark::kMillisecond)->Iterations (1);

#define OV_DENORMAL_BENCH_BOTH(name, type)                                                                     \
    OV_DENORMAL_BENCH (name, type, false)                                                                      \
    static void Denormals_##name##_unguarded (benchmark::State& s)  { runDenormals (s, type, false, true); }   \
    BENCHMARK (Denormals_##name##_unguarded)->Unit (benchmark::kMillisecond)->Iterations (1);

OV_DENORMAL_BENCH_BOTH (EQ, "EQ")
OV_DENORMAL_BENCH_BOTH (Compressor, "COMPRESSOR")
OV_DENORMAL_BENCH_BOTH (Limiter, "LIMITER")
OV_DENORMAL_BENCH_BOTH (Reverb, "REVERB")
OV_DENORMAL_BENCH_BOTH (Delay, "DELAY")
OV_DENORMAL_BENCH_BOTH (Gate, "GATE")
OV_DENORMAL_BENCH_BOTH (Chorus, "CHORUS")
OV_DENORMAL_BENCH_BOTH (Phaser, "PHASER")
OV_DENORMAL_BENCH_BOTH (Flanger, "FLANGER")
OV_DENORMAL_BENCH_BOTH (Overdrive, "OVERDRIVE")
OV_DENORMAL_BENCH_BOTH (Tremolo, "TREMOLO")
OV_DENORMAL_BENCH_BOTH (Vibrato, "VIBRATO")
OV_DENORMAL_BENCH_BOTH (AutoPan, "AUTO_PAN")
OV_DENORMAL_BENCH_BOTH (Bitcrusher, "BITCRUSHER")
OV_DENORMAL_BENCH_BOTH (Utility, "UTILITY")
OV_DENORMAL_BENCH_BOTH (ChannelPan, "channelpan")
OV_DENORMAL_BENCH_BOTH (TapeSaturation, "TAPE_SATURATION")
OV_DENORMAL_BENCH_BOTH (AutoFilter, "AUTO_FILTER")
OV_DENORMAL_BENCH_BOTH (DeEsser, "DE_ESSER")
OV_DENORMAL_BENCH_BOTH (StereoImager, "STEREO_IMAGER")
OV_DENORMAL_BENCH_BOTH (StereoSpreader, "STEREO_SPREADER")
OV_DENORMAL_BENCH_BOTH (Expander, "EXPANDER")
OV_DENORMAL_BENCH_BOTH (FxDesigner, "OSTREVANE_FX_DESIGNER")
OV_DENORMAL_BENCH_BOTH (GuitarAmp, "GUITAR_AMP")
OV_DENORMAL_BENCH_BOTH (BassAmp, "BASS_AMP")
OV_DENORMAL_BENCH (Synth, "SYNTH", true)
OV_DENORMAL_BENCH (DrumMachine, "DRUM_MACHINE", true)
