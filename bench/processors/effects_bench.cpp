/*
 * Times applyToBuffer for one effect plug-in at a time with Google Benchmark. Each OV_EFFECT_BENCH
 * line registers a function that hands runEffect a type name and a list of parameter values.
 * runEffect makes a new plug-in in the Edit that the whole program shares, sets and initialises
 * it, then feeds it successive blocks cut from one second of noise. The timer is paused while a
 * block is prepared, so the figures cover the plug-in's own call.
 */
#include "BuiltInEdit.h"
#include "EffectBenchSignal.h"
#include "processors/BuiltInProcessorTypes.h"
#include "processors/OstrevanePlugin.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/plugins/PluginCache.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>

using namespace ostrevane;

// One 512-frame stereo block at 48 kHz of each built-in effect, at its defaults and at
// a busy setting. Realtime factor = (512 / 48000 s) / time per block.

namespace
{
    bench::BuiltInEdit& shared() { return bench::sharedBuiltInEdit(); }


    void runEffect (benchmark::State& state, const char* type, std::vector<std::pair<const char*, float>> settings)
    {
        auto& b = shared();
        auto plugin = b.edit->getPluginCache().createNewPlugin (type, {});
        // Done before initialise, so the plug-in is prepared with its settings in place. Each ID
        // has to exist on this type, as the result of the lookup is dereferenced directly.
        for (auto& [id, v] : settings)
            plugin->getAutomatableParameterByID (id)->setParameter (v, juce::sendNotificationSync);
        plugin->initialise ({ {}, 48000.0, 512 });

        const auto source = bench::effectBenchNoise (48000);
        juce::AudioBuffer<float> buffer (2, 512);
        te::PluginRenderContext rc;
        rc.destBuffer = &buffer;
        rc.bufferNumSamples = 512;
        rc.isPlaying = true;
        int offset = 0;
        double time = 0.0;

        for (auto _ : state)
        {
            // The effect writes its output over buffer, so without a fresh copy the next block
            // would be the effect's own output.
            state.PauseTiming();
            buffer.copyFrom (0, 0, source, 0, offset, 512);
            buffer.copyFrom (1, 0, source, 1, offset, 512);
            // Wrapping at 47488 keeps offset + 512 within the 48000 samples of source. After 47104
            // comes 47616 % 47488 = 128, so the second pass cuts the noise at other points than
            // the first.
            offset = (offset + 512) % (48000 - 512);
            rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (time), te::TimePosition::fromSeconds (time + 512 / 48000.0));
            time += 512 / 48000.0;
            state.ResumeTiming();

            plugin->applyToBuffer (rc);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }

        // The rate is 512 / 48000 s times the iterations, divided by the measured time: a block
        // that takes 10.67 microseconds gives about 1000.
        state.counters["realtimeFactor"] = benchmark::Counter (512.0 / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
        plugin->deinitialise();
    }
}

// Variadic because the preprocessor splits a braced list at its commas; __VA_ARGS__ joins the
// pieces again. The caller supplies the final semicolon.
#define OV_EFFECT_BENCH(name, type, ...) \
    static void name (benchmark::State& s) { runEffect (s, type, __VA_ARGS__); } \
    BENCHMARK (name)

OV_EFFECT_BENCH (Effect_EQ_defaults, "EQ", {});
OV_EFFECT_BENCH (Effect_EQ_busy, "EQ", { { "band0Enabled", 1 }, { "band0Slope", 3 }, { "band6Enabled", 1 }, { "band6Slope", 3 },
                                         { "band1Gain", 3 }, { "band2Gain", -3 }, { "band3Gain", 4 }, { "band4Gain", -2 }, { "band5Gain", 2 } });
OV_EFFECT_BENCH (Effect_Compressor_defaults, "COMPRESSOR", {});
OV_EFFECT_BENCH (Effect_Compressor_mix50, "COMPRESSOR", { { "mix", 50 } });
OV_EFFECT_BENCH (Effect_Gate_defaults, "GATE", {});
OV_EFFECT_BENCH (Effect_Expander_defaults, "EXPANDER", { { "threshold", -10 } });
OV_EFFECT_BENCH (Effect_Limiter_busy, "LIMITER", { { "inputGain", 24 } });
OV_EFFECT_BENCH (Effect_Delay_defaults, "DELAY", {});
OV_EFFECT_BENCH (Effect_Reverb_defaults, "REVERB", {});
OV_EFFECT_BENCH (Effect_Reverb_busy, "REVERB", { { "size", 100 }, { "decay", 10 }, { "tailLowCut", 200 }, { "tailHighCut", 8000 } });
OV_EFFECT_BENCH (Effect_DeEsser_defaults, "DE_ESSER", {});
OV_EFFECT_BENCH (Effect_Chorus_fourVoices, "CHORUS", { { "voices", 3 } });
OV_EFFECT_BENCH (Effect_Flanger_defaults, "FLANGER", {});
OV_EFFECT_BENCH (Effect_Phaser_twelveStages, "PHASER", { { "stages", 4 } });
OV_EFFECT_BENCH (Effect_Vibrato_defaults, "VIBRATO", {});
OV_EFFECT_BENCH (Effect_Tremolo_defaults, "TREMOLO", {});
OV_EFFECT_BENCH (Effect_AutoPan_defaults, "AUTO_PAN", {});
OV_EFFECT_BENCH (Effect_AutoFilter_defaults, "AUTO_FILTER", {});
OV_EFFECT_BENCH (Effect_Overdrive_defaults, "OVERDRIVE", {});
OV_EFFECT_BENCH (Effect_TapeSaturation_defaults, "TAPE_SATURATION", {});
OV_EFFECT_BENCH (Effect_Bitcrusher_defaults, "BITCRUSHER", { { "sampleRateReduction", 4 } });
OV_EFFECT_BENCH (Effect_Utility_busy, "UTILITY", { { "width", 150 }, { "pan", 30 } });
OV_EFFECT_BENCH (Effect_ChannelPan_depth6, "channelpan", { { "depth", -6 }, { "panL", -0.5f } });
OV_EFFECT_BENCH (Effect_StereoImager_busy, "STEREO_IMAGER", { { "width", 150 } });
OV_EFFECT_BENCH (Effect_StereoSpreader_dispersed, "STEREO_SPREADER", { { "freqSpread", 50 } });
