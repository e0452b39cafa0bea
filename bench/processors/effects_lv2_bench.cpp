/*
 * Registers one benchmark for each row of a table of LV2 URIs and times how long the hosted
 * plug-in takes per block. Registration happens during static initialisation and stores only the
 * URI; the engine and Edit are built when the first benchmark body asks for them. That body looks
 * the URI up among the installed plug-ins, wraps what it finds as an external plug-in, and runs it
 * over noise with the timer paused for the copying. A failed lookup comes back as a null pointer
 * and ends that one benchmark with an error message, while the others go on.
 */
#include "EffectBenchSignal.h"
#include "processors/BuiltInProcessorTypes.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/plugins/PluginCache.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>

// LV2 plug-ins from Debian that do the jobs of the built-in effects, hosted through the
// engine's LV2 format exactly as an insert is, on the same signal as effects_bench.cpp:
// 48 kHz stereo pink-ish noise in 512-frame blocks, each plug-in at its defaults. The
// counter realtimeFactor compares directly with the built-in effects' figures. A plug-in
// that is not installed is skipped (scripts/install-bench-plugins installs them all).

namespace
{
    struct Lv2Bench
    {
        Lv2Bench()
        {
            // createTempFile only picks an unused name, so the directory has to be made here. The
            // variable is set before the engine exists, so that whatever the engine looks up
            // through XDG_CONFIG_HOME lands in this directory and not in the user's own
            // configuration.
            const auto home = juce::File::createTempFile ("ov-bench-home");
            home.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

            engine = std::make_unique<te::Engine> (nullptr, nullptr, nullptr);
            ostrevane::processors::registerBuiltInPluginTypes (engine->getPluginManager());
            edit = te::Edit::createEmptyEdit ({ *engine, {}, {} });
        }

        // Returns null when no LV2 format lists the URI, which runLv2 reports as a skip. Otherwise
        // the plug-in is made from state built by ExternalPlugin::create, not from a bare type
        // name as the built-in effects are.
        te::Plugin::Ptr create (const juce::String& uri)
        {
            auto& manager = engine->getPluginManager();
            juce::OwnedArray<juce::PluginDescription> found;

            // The URI takes the place of a file name for LV2. Checking it against the search
            // result first means that findAllTypesForFile is not called for a plug-in that is
            // absent.
            for (auto* f : manager.pluginFormatManager.getFormats())
                if (f->getName() == "LV2" && f->searchPathsForPlugins ({}, false).contains (uri))
                    f->findAllTypesForFile (found, uri);

            if (found.isEmpty())
                return {};

            // If the URI yields several descriptions, the first is used. The array owns them and
            // deletes them on return, so no pointer into it may be kept.
            manager.knownPluginList.addType (*found.getFirst());
            return edit->getPluginCache().createNewPlugin (te::ExternalPlugin::create (*engine, *found.getFirst()));
        }

        // Members are destroyed in reverse order: the Edit goes first, then the engine it refers
        // to, and JUCE shuts down last. Reordering them would break that.
        juce::ScopedJuceInitialiser_GUI juceInit;
        std::unique_ptr<te::Engine> engine;
        std::unique_ptr<te::Edit> edit;
    };

    Lv2Bench& shared()
    {
        // Built on the first call, so a run whose filter selects no LV2 benchmark never starts the
        // engine.
        static Lv2Bench bench;
        return bench;
    }


    void runLv2 (benchmark::State& state, const juce::String& uri)
    {
        auto plugin = shared().create (uri);

        if (plugin == nullptr)
            return state.SkipWithError ("not installed");

        // Paired with baseClassDeinitialise after the loop. The rate and block size must match the
        // noise and the buffer below.
        plugin->baseClassInitialise ({ te::TimePosition(), 48000.0, 512 });

        const auto source = ostrevane::bench::effectBenchNoise (48000);
        juce::AudioBuffer<float> buffer (2, 512);
        te::PluginRenderContext rc;
        rc.destBuffer = &buffer;
        rc.destBufferChannels = juce::AudioChannelSet::stereo();
        rc.bufferNumSamples = 512;
        rc.isPlaying = true;
        int offset = 0;

        for (auto _ : state)
        {
            state.PauseTiming();
            buffer.copyFrom (0, 0, source, 0, offset, 512);
            buffer.copyFrom (1, 0, source, 1, offset, 512);
            // Stays below 47488, so that a copy of 512 samples cannot run past the end of source.
            offset = (offset + 512) % (48000 - 512);
            state.ResumeTiming();

            plugin->applyToBuffer (rc);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }

        // Seconds of audio per second of processing: a block done in 50 microseconds gives 10667 /
        // 50, about 213.
        state.counters["realtimeFactor"] = benchmark::Counter (512.0 / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
        plugin->baseClassDeinitialise();
    }

    // The name is what the report shows and what a benchmark filter matches. The uri must equal
    // the installed plug-in's URI character for character, including a suffix such as "#stereo".
    struct Entry { const char* name; const char* uri; };

    const Entry entries[] {
        { "Lv2_Eq_LspParaEqX16Stereo", "http://lsp-plug.in/plugins/lv2/para_equalizer_x16_stereo" },
        { "Lv2_Eq_X42Fil4",            "http://gareus.org/oss/lv2/fil4#stereo" },
        { "Lv2_Comp_LspCompStereo",    "http://lsp-plug.in/plugins/lv2/compressor_stereo" },
        { "Lv2_Comp_X42Darc",          "http://gareus.org/oss/lv2/darc#stereo" },
        { "Lv2_Gate_LspGateStereo",    "http://lsp-plug.in/plugins/lv2/gate_stereo" },
        { "Lv2_Exp_LspExpanderStereo", "http://lsp-plug.in/plugins/lv2/expander_stereo" },
        { "Lv2_Lim_X42Dpl",            "http://gareus.org/oss/lv2/dpl#stereo" },
        { "Lv2_Lim_LspLimiterStereo",  "http://lsp-plug.in/plugins/lv2/limiter_stereo" },
        { "Lv2_Delay_MdaDelay",        "http://drobilla.net/plugins/mda/Delay" },
        { "Lv2_Delay_CalfVintage",     "http://calf.sourceforge.net/plugins/VintageDelay" },
        { "Lv2_Reverb_DragonflyRoom",  "urn:dragonfly:room" },
        { "Lv2_Reverb_Calf",           "http://calf.sourceforge.net/plugins/Reverb" },
        { "Lv2_DeEss_Calf",            "http://calf.sourceforge.net/plugins/Deesser" },
        { "Lv2_DeEss_Mda",             "http://drobilla.net/plugins/mda/DeEss" },
        { "Lv2_Chorus_CalfMulti",      "http://calf.sourceforge.net/plugins/MultiChorus" },
        { "Lv2_Flanger_Calf",          "http://calf.sourceforge.net/plugins/Flanger" },
        { "Lv2_Phaser_Calf",           "http://calf.sourceforge.net/plugins/Phaser" },
        { "Lv2_Flanger_MdaThruZero",   "http://drobilla.net/plugins/mda/ThruZero" },
        { "Lv2_Tremolo_CalfPulsator",  "http://calf.sourceforge.net/plugins/Pulsator" },
        { "Lv2_AutoPan_MdaRoundPan",   "http://drobilla.net/plugins/mda/RoundPan" },
        { "Lv2_AutoFilter_CalfEnvelope", "http://calf.sourceforge.net/plugins/EnvelopeFilter" },
        { "Lv2_Sat_CalfSaturator",     "http://calf.sourceforge.net/plugins/Saturator" },
        { "Lv2_Tape_CalfTapeSim",      "http://calf.sourceforge.net/plugins/TapeSimulator" },
        { "Lv2_Sat_MdaOverdrive",      "http://drobilla.net/plugins/mda/Overdrive" },
        { "Lv2_Crush_CalfCrusher",     "http://calf.sourceforge.net/plugins/Crusher" },
        { "Lv2_Crush_MdaDegrade",      "http://drobilla.net/plugins/mda/Degrade" },
        { "Lv2_Stereo_CalfStereoTools", "http://calf.sourceforge.net/plugins/StereoTools" },
        { "Lv2_Stereo_CalfHaas",       "http://calf.sourceforge.net/plugins/HaasEnhancer" },
        { "Lv2_Stereo_MdaImage",       "http://drobilla.net/plugins/mda/Image" },
    };

    // The variable exists for its initialiser, which runs before main and so before the benchmark
    // library starts the registered set. It must stay below entries, and each lambda holds its own
    // copy of the URI.
    const bool registered = []
    {
        for (const auto& e : entries)
            benchmark::RegisterBenchmark (e.name, [uri = juce::String (e.uri)] (benchmark::State& s) { runLv2 (s, uri); });
        return true;
    }();
}
