/*
 * Measures the overhead around audio processing instead of DSP: what the plug-in base adds to a
 * block, how it gathers MIDI, what a telemetry tick costs, and how long insert queries take. The
 * block, MIDI and hub benchmarks use an empty plug-in type in one shared engine and edit. The
 * insert benchmarks fill an engine manager of their own with tracks and inserts, then time a
 * single query. Set-up comes before the timed loops, and work needed between iterations runs with
 * the timer paused.
 */
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "inserts/InsertManager.h"
#include "inserts/InsertTelemetryHub.h"
#include "processors/BuiltInProcessorTypes.h"
#include "processors/OstrevanePlugin.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/MidiMessageArray.h"
#include "te/plugins/PluginCache.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::inserts::InsertManager;
using ostrevane::inserts::InsertTelemetryHub;
using ostrevane::engine::EngineManager;

namespace
{
    /** Passes audio through: what the base adds around process() is what is measured. */
    struct PassThrough : OstrevanePlugin
    {
        static constexpr const char* xmlTypeName = "benchPassThrough";
        using OstrevanePlugin::OstrevanePlugin;

        juce::String getName() const override                   { return "Pass"; }
        juce::String getPluginType() override                   { return xmlTypeName; }
        void prepare (double, int) override                     {}
        void process (juce::AudioBuffer<float>&, int) override  {}
    };

    struct ProcessorBench
    {
        ProcessorBench()
        {
            // An empty temporary folder becomes the configuration home before the engine is built,
            // so code that reads the variable from then on does not pick up the user's own
            // settings.
            const auto home = juce::File::createTempFile ("ov-bench-home");
            home.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

            engine = std::make_unique<te::Engine> (nullptr, nullptr, nullptr);
            registerBuiltInPluginTypes (engine->getPluginManager());
            engine->getPluginManager().createBuiltInType<PassThrough>();
            edit = te::Edit::createEmptyEdit ({ *engine, {}, {} });
            plugin = edit->getPluginCache().createNewPlugin (PassThrough::xmlTypeName, {});
            processor = dynamic_cast<PassThrough*> (plugin.get());
            processor->initialise ({ {}, 48000.0, 512 });
        }

        // Members are destroyed from the bottom up: first the plug-in reference, then the edit,
        // the engine and finally JUCE. Another order could take the engine away from a live edit.
        // processor is a bare pointer that plugin keeps valid.
        juce::ScopedJuceInitialiser_GUI juceInit;
        std::unique_ptr<te::Engine> engine;
        std::unique_ptr<te::Edit> edit;
        te::Plugin::Ptr plugin;
        PassThrough* processor = nullptr;
    };

    ProcessorBench& shared()
    {
        static ProcessorBench bench;
        return bench;
    }

    void applyToBuffer (benchmark::State& state, int mask)
    {
        auto& b = shared();
        b.processor->setTelemetryMask (mask);

        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        te::PluginRenderContext rc;
        rc.destBuffer = &buffer;
        rc.bufferNumSamples = 512;
        rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (1.0), te::TimePosition::fromSeconds (1.0 + 512 / 48000.0));
        rc.isPlaying = true;

        std::vector<float> left (OstrevanePlugin::telemetryStreamSize), right (OstrevanePlugin::telemetryStreamSize);
        int blocks = 0;

        for (auto _ : state)
        {
            b.processor->applyToBuffer (rc);

            // The hub drains the streams every 33 ms; here every 60 blocks.
            if (++blocks % 60 == 0)
            {
                // Draining runs off the clock, so the result holds the cost of writing telemetry
                // but not of reading it. The first drain follows block 60, after 640 ms of audio,
                // and the samples are discarded.
                state.PauseTiming();
                b.processor->readTelemetrySamples (left.data(), right.data());
                b.processor->readPreTelemetrySamples (left.data());
                state.ResumeTiming();
            }
        }

        // The processor is shared, so the mask must return to 0 or later benchmarks could pay for
        // telemetry as well.
        b.processor->setTelemetryMask (0);
    }

    void BM_BaseApplyToBufferNoTelemetry (benchmark::State& state)    { applyToBuffer (state, 0); }
    void BM_BaseApplyToBufferAllTelemetry (benchmark::State& state)   { applyToBuffer (state, 31); }

    void BM_GatherBlockMidi2048 (benchmark::State& state)
    {
        auto& b = shared();
        te::MidiMessageArray midi;
        // Integer division puts four messages on each frame: i = 0 to 3 at frame 0, 4 to 7 at
        // frame 1. With a capacity of 2048 the last four land on frame 511, the end of the block.
        // i % 128 keeps the note numbers valid.
        for (int i = 0; i < te::MidiMessageArray::defaultCapacity; ++i)
            midi.addMidiMessage (juce::MidiMessage::noteOn (1, i % 128, 0.5f), (i / 4) / 48000.0, 0);

        juce::AudioBuffer<float> buffer (2, 512);
        te::PluginRenderContext rc;
        rc.destBuffer = &buffer;
        rc.bufferNumSamples = 512;
        rc.bufferForMidiMessages = &midi;

        for (auto _ : state)
            benchmark::DoNotOptimize (b.processor->gatherBlockMidi (rc, 512).size());
    }

    void BM_HubTickFiveKinds (benchmark::State& state)
    {
        auto& b = shared();
        const int inserts = (int) state.range (0);
        std::vector<te::Plugin::Ptr> plugins;
        // The map holds bare pointers while the vector above holds the references, so the plug-ins
        // must stay in the vector for as long as the hub may look them up.
        std::map<juce::String, OstrevanePlugin*> byId;

        for (int i = 0; i < inserts; ++i)
        {
            plugins.push_back (b.edit->getPluginCache().createNewPlugin (PassThrough::xmlTypeName, {}));
            auto* p = dynamic_cast<OstrevanePlugin*> (plugins.back().get());
            p->initialise ({ {}, 48000.0, 512 });
            byId["i" + juce::String (i)] = p;
        }

        // The first callback resolves an id to its processor and captures byId by reference. The
        // [] lookup would add a null entry for an unknown id, so the ids subscribed below must
        // match the map's keys.
        InsertTelemetryHub hub ([&] (const juce::String& id) { return byId[id]; },
                                [] (const juce::String&, const juce::var& frame) { benchmark::DoNotOptimize (frame); },
                                [] (const juce::String&) { return true; });

        for (int i = 0; i < inserts; ++i)
            hub.subscribe ("i" + juce::String (i), 31, {});

        juce::AudioBuffer<float> buffer (2, 512);
        juce::Random random (1);
        for (int i = 0; i < 512; ++i)
            buffer.setSample (0, i, random.nextFloat() - 0.5f), buffer.setSample (1, i, random.nextFloat() - 0.5f);

        te::PluginRenderContext rc;
        rc.destBuffer = &buffer;
        rc.bufferNumSamples = 512;
        rc.isPlaying = true;
        rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (0.0), te::TimePosition::fromSeconds (512 / 48000.0));

        for (auto _ : state)
        {
            // Only buildFrames is timed, but it needs fresh audio in the streams first. Three
            // blocks are 1536 frames, or 32 ms, close to what gathers between two ticks of the
            // hub.
            state.PauseTiming();
            for (auto& [id, p] : byId)
                for (int block = 0; block < 3; ++block)   // about 33 ms of audio
                    p->applyToBuffer (rc);
            state.ResumeTiming();

            hub.buildFrames (0.0);
        }

        hub.clearAll();
    }

    void BM_GetAllInserts64x10Eq (benchmark::State& state)
    {
        const auto home = juce::File::createTempFile ("ov-bench-home");
        home.createDirectory();
        ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

        shared();
        // The insert manager is built on this engine, so the engine is declared first and
        // destroyed after it. The empty edit is in place before tracks are added.
        EngineManager engine (std::make_unique<settings::OstrevanePropertyStorage> (false));
        engine.replaceWithEmptyEdit();
        InsertManager inserts (engine);

        // 64 tracks with 10 inserts each make 640, with ids from 1-0 to 64-9.
        for (int t = 0; t < 64; ++t)
        {
            const auto id = juce::String (t + 1);
            engine.createTrack ("audio", "T" + id, t, id, {}, {}, 2);
            for (int i = 0; i < 10; ++i)
                inserts.createInsert (id, "EQ", -1, id + "-" + juce::String (i), {}, {}, nullptr, {});
        }

        for (auto _ : state)
            benchmark::DoNotOptimize (inserts.getAllInserts());
    }
}

namespace
{
    void BM_FindInsertAmong1000 (benchmark::State& state)
    {
        shared();
        EngineManager engine (std::make_unique<settings::OstrevanePropertyStorage> (false));
        engine.replaceWithEmptyEdit();
        InsertManager inserts (engine);

        for (int t = 0; t < 100; ++t)
        {
            const auto id = juce::String (t + 1);
            engine.createTrack ("audio", "T" + id, t, id, {}, {}, 2);
            for (int i = 0; i < 10; ++i)
                inserts.createInsert (id, "UTILITY", -1, id + "-" + juce::String (i), {}, {}, nullptr, {});
        }

        // This is the last of the 1000 inserts created, from t = 99 and i = 9. A search in
        // creation order would have to pass the other 999 first, which is its worst case.
        const juce::String last ("100-9");
        for (auto _ : state)
            benchmark::DoNotOptimize (inserts.findInsert (last));
    }
}

BENCHMARK (BM_FindInsertAmong1000)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_BaseApplyToBufferNoTelemetry);
BENCHMARK (BM_BaseApplyToBufferAllTelemetry);
BENCHMARK (BM_GatherBlockMidi2048);
// Running with one insert and with 16 helps to tell the fixed cost of a tick from the cost per
// insert.
BENCHMARK (BM_HubTickFiveKinds)->Arg (1)->Arg (16)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_GetAllInserts64x10Eq)->Unit (benchmark::kMillisecond);
