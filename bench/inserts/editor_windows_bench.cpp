#include "base/JsonWriter.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "inserts/InsertManager.h"
#include "inserts/PluginEditorChangeWatch.h"
#include "te/Engine.h"

#include "../../tests/support/InstanceDouble.h"

#include <benchmark/benchmark.h>

#if __has_include(<xxhash.h>)
 #define XXH_INLINE_ALL
 #include <xxhash.h>
#endif

using namespace ostrevane;

namespace
{
    /** An Edit with one track whose insert "d" is a hosted double with n parameters. */
    struct HostedDouble
    {
        explicit HostedDouble (int numParameters)
        {
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            engine->createTrack ("audio", "A", 0, "1", {}, {}, 2);
            inserts = std::make_unique<InsertManager> (*engine);

            auto& plugins = engine->getEngine().getPluginManager();
            const auto description = test::describeDouble ("Bench", "VST3", "/d/Bench.vst3", 31);
            plugins.knownPluginList.addType (description);
            plugins.createPluginInstance = [numParameters] (const juce::PluginDescription& d, double, int, juce::String&)
                -> std::unique_ptr<juce::AudioPluginInstance>
            {
                return std::make_unique<test::InstanceDouble> (d, numParameters);
            };
            inserts->createInsert ("1", description.createIdentifierString(), -1, "d", {}, {}, nullptr, {});
        }

        ~HostedDouble()
        {
            inserts.reset();
            engine->getEngine().getPluginManager().knownPluginList.clear();
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<InsertManager> inserts;
    };

    /** One schema page as the bridge makes it: the full walk, the signature and its
        digest, the page's JSON text. */
    void BM_ParameterSchemaPage (benchmark::State& state)
    {
        HostedDouble hosted ((int) state.range (0));

        for (auto _ : state)
        {
            const auto page = hosted.inserts->getParameterSchema ("d", {}, {}, 0, 500, false);
            auto text = json::toStdString (page);
            benchmark::DoNotOptimize (text);
        }
    }

    /** The change watch's digest over a 10 MB state. */
    void BM_Fnv1aDigest10MB (benchmark::State& state)
    {
        std::vector<juce::uint8> bytes (10 * 1024 * 1024);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (juce::uint8) (i * 2654435761u >> 24);

        for (auto _ : state)
            benchmark::DoNotOptimize (fnv1a (bytes.data(), bytes.size()));

        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) bytes.size());
    }

#if __has_include(<xxhash.h>)
    /** XXH64 (Debian's libxxhash-dev) over the same 10 MB, beside the FNV-1a digest. */
    void BM_Xxh64Digest10MB (benchmark::State& state)
    {
        std::vector<juce::uint8> bytes (10 * 1024 * 1024);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (juce::uint8) (i * 2654435761u >> 24);

        for (auto _ : state)
            benchmark::DoNotOptimize (XXH64 (bytes.data(), bytes.size(), 0));

        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) bytes.size());
    }
    BENCHMARK (BM_Xxh64Digest10MB)->Unit (benchmark::kMillisecond);
#endif

    /** A watched editor's reading: the state captured, digested with every parameter. */
    void BM_ReadPluginState (benchmark::State& state)
    {
        HostedDouble hosted (2000);

        for (auto _ : state)
            benchmark::DoNotOptimize (hosted.inserts->readPluginState ("d"));
    }
} // namespace

BENCHMARK (BM_ParameterSchemaPage)->Arg (200)->Arg (2000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Fnv1aDigest10MB)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ReadPluginState)->Unit (benchmark::kMicrosecond);
