#include "processors/BuiltInProcessorTypes.h"
#include "processors/fxdesigner/EffectChainDescription.h"
#include "processors/fxdesigner/OstrevaneFxDesigner.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/plugins/PluginCache.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace ostrevane;

// The designer's message-thread work on the largest chain: 16 blocks of 8 mixed modules.

namespace
{
    juce::String largestChain()
    {
        const char* modules[] = {
            R"({"type": "filter", "params": {"mode": 1, "frequencyHz": 120}})",
            R"({"type": "eq", "params": {"lowGainDb": 2, "midGainDb": -3, "highShelfDb": 1}})",
            R"({"type": "compressor", "params": {"thresholdDb": -20, "ratio": 4}})",
            R"({"type": "delay", "params": {"timeMs": 375, "feedback": 0.3, "tempoSync": true}})",
            R"({"type": "reverb", "params": {"roomSize": 0.6, "wet": 0.3}})",
            R"({"type": "chorus", "params": {"rateHz": 0.5}})",
            R"({"type": "saturator", "params": {"driveDb": 12}})",
            R"({"type": "limiter", "params": {}})",
        };

        juce::StringArray blocks;
        for (int b = 0; b < 16; ++b)
        {
            juce::StringArray m;
            for (int k = 0; k < 8; ++k)
                m.add (modules[(b + k) % 8]);
            blocks.add (R"({"name": "Block )" + juce::String (b) + R"(", "modules": [)" + m.joinIntoString (",") + "]}");
        }
        return "[" + blocks.joinIntoString (",") + "]";
    }

    void ParseAndDescribeLargestChain (benchmark::State& state)
    {
        const auto json = largestChain();

        for (auto _ : state)
        {
            auto result = parseGeneratedChain (json);
            benchmark::DoNotOptimize (describeChain (result.blocks));
        }
    }

    void DesignerSetChainLargest (benchmark::State& state)
    {
        const auto home = juce::File::createTempFile ("ov-bench-home");
        home.createDirectory();
        ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

        juce::ScopedJuceInitialiser_GUI juceInit;
        te::Engine engine (nullptr, nullptr, nullptr);
        registerBuiltInPluginTypes (engine.getPluginManager());
        auto edit = te::Edit::createEmptyEdit ({ engine, {}, {} });
        auto plugin = edit->getPluginCache().createNewPlugin (OstrevaneFxDesigner::xmlTypeName, {});
        auto* designer = dynamic_cast<OstrevaneFxDesigner*> (plugin.get());
        const auto json = largestChain();
        juce::String error;

        for (auto _ : state)
            benchmark::DoNotOptimize (designer->setChainJson (json, error, false));
    }
}

BENCHMARK (ParseAndDescribeLargestChain)->Unit (benchmark::kMicrosecond);
BENCHMARK (DesignerSetChainLargest)->Unit (benchmark::kMicrosecond);

static void ParseLargestChainOnly (benchmark::State& state)
{
    const auto json = largestChain();
    for (auto _ : state)
        benchmark::DoNotOptimize (parseGeneratedChain (json));
}

static void JuceJsonParseOfLargestChain (benchmark::State& state)
{
    const auto json = largestChain();
    for (auto _ : state)
        benchmark::DoNotOptimize (juce::JSON::parse (json));
}

BENCHMARK (ParseLargestChainOnly)->Unit (benchmark::kMicrosecond);
BENCHMARK (JuceJsonParseOfLargestChain)->Unit (benchmark::kMicrosecond);
