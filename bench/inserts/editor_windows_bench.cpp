#include "base/JsonWriter.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "inserts/InsertManager.h"
#include "inserts/PluginEditorChangeWatch.h"
#include "te/Engine.h"

#include "../../tests/support/InstanceDouble.h"
#include "../RelayMeasures.h"

#include "inserts/GestureRelay.h"
#include "te/hosting/ExternalPlugin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#if __has_include(<xxhash.h>)
 #define XXH_INLINE_ALL
 #include <xxhash.h>
#endif

using namespace ostrevane;
using namespace ostrevane::inserts;
using ostrevane::engine::EngineManager;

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

    /** The whole relay path of a hosted plug-in's editor: the instance's own thread changes
        a parameter 10,000 times in one second, evenly spaced, the engine carries each
        change to the message thread and the gesture relay turns it into a record for the
        page. Counters: the delay from the change to its record (mean, 99th percentile,
        max, in ms), records missing, and the instance thread's allocations. */
    void BM_GestureRelay10000ChangesPerSecond (benchmark::State& state)
    {
        HostedDouble hosted (1);
        constexpr int numChanges = 10000;
        auto* plugin = dynamic_cast<te::ExternalPlugin*> (hosted.inserts->findInsert ("d"));
        auto* parameter = plugin->getAudioPluginInstance()->getParameters()[0];
        const auto valueOf = [] (int i) { return (float) (i + 1) / (float) (numChanges + 1); };

        const auto nowMs = []
        {
            return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now().time_since_epoch()).count();
        };

        for (auto _ : state)
        {
            std::vector<double> sentAt ((size_t) numChanges, 0.0);
            std::vector<bool> seen ((size_t) numChanges, false);
            std::vector<double> delays;
            delays.reserve ((size_t) numChanges);
            parameter->setValueNotifyingHost (0.0f);

            const int hostSetDepth = 0;
            ExternalParameterGestureRelay relay (*plugin, "d", [&] (const juce::var& record)
            {
                // The first change of a synthesised gesture arrives as its begin.
                const auto index = juce::roundToInt ((double) record["value"] * (numChanges + 1)) - 1;
                const auto kind = record["kind"].toString();
                if ((kind == "gestureChange" || kind == "gestureBegin") && juce::isPositiveAndBelow (index, numChanges)
                    && ! seen[(size_t) index])
                {
                    seen[(size_t) index] = true;
                    delays.push_back (nowMs() - sentAt[(size_t) index]);
                }
            }, &hostSetDepth);

            std::atomic<bool> done { false };
            std::uint64_t allocations = 0;

            std::thread instanceThread ([&]
            {
                const auto start = std::chrono::steady_clock::now();
                const auto before = bench::allocationsOnThisThread();

                for (int i = 0; i < numChanges; ++i)
                {
                    while (std::chrono::steady_clock::now() < start + std::chrono::microseconds (100 * i))
                        ;

                    sentAt[(size_t) i] = nowMs();
                    parameter->setValueNotifyingHost (valueOf (i));
                }

                allocations = bench::allocationsOnThisThread() - before;
                done = true;
            });

            const auto deadline = nowMs() + 5000.0;
            while (! (done && delays.size() >= (size_t) numChanges) && nowMs() < deadline)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

            instanceThread.join();
            bench::setDelayCounters (state, delays);
            state.counters["missing"] = (double) numChanges - (double) delays.size();
            state.counters["instance_allocs"] = (double) allocations;
        }
    }
} // namespace

BENCHMARK (BM_GestureRelay10000ChangesPerSecond)->Iterations (3)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_ParameterSchemaPage)->Arg (200)->Arg (2000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Fnv1aDigest10MB)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ReadPluginState)->Unit (benchmark::kMicrosecond);
