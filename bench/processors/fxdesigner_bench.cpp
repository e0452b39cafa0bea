/*
 * Measures the effect designer from two sides: turning chain JSON into blocks, a description or a
 * loaded plug-in, and running the resulting DSP on audio. Nearly all of it starts from the text
 * that largestChain builds, which is either used as it is or parsed once into block specs before
 * the loop. The parsing and describing steps are timed together and apart, so that a change can be
 * traced to one of them. On the audio side, a whole rack, the same modules without a rack, and
 * single modules are timed on identical noise, which shows how much of the cost is the rack's own.
 */
#include "BuiltInEdit.h"

#include "processors/BuiltInProcessorTypes.h"
#include "processors/fxdesigner/EffectChainDescription.h"
#include "processors/fxdesigner/GeneratedRack.h"
#include "processors/fxdesigner/OstrevaneFxDesigner.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/plugins/PluginCache.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace ostrevane;
using namespace ostrevane::processors;

// The designer's message-thread work on the largest chain: 16 blocks of 8 mixed modules.

namespace
{
    // Returns a JSON array without ids. PlainLoopOfTheSameBlocks relies on its shape of 16 blocks
    // with 8 modules each, so the numbers there must change with the ones here.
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
            // Each block starts one module further along: block 0 begins with the filter, block 1
            // with the eq, and block 8 has block 0's order again. Every block thus holds all eight
            // modules once, in a rotated order.
            for (int k = 0; k < 8; ++k)
                m.add (modules[(b + k) % 8]);
            // The raw strings leave a quote open on each side of the number, so b = 0 gives
            // {"name": "Block 0", "modules": [...]}.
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

    /** A designer in an empty Edit of its own, in a private home. */
    struct DesignerInEdit : ostrevane::bench::BuiltInEdit
    {
        // The base constructor has already run, so edit is ready to use here.
        DesignerInEdit()
        {
            plugin = edit->getPluginCache().createNewPlugin (OstrevaneFxDesigner::xmlTypeName, {});
            designer = dynamic_cast<OstrevaneFxDesigner*> (plugin.get());
        }

        // Keeps the plug-in alive for as long as designer, a plain pointer to the same object, is
        // in use. As a member of the derived struct it is released before the base destroys the
        // Edit and the engine.
        te::Plugin::Ptr plugin;
        OstrevaneFxDesigner* designer = nullptr;
    };

    // Sends the same id-less text on each call, in contrast to DesignerSetChainInPlace, which
    // fixes the ids. Engine and Edit are built before the loop and are not timed.
    void DesignerSetChainLargest (benchmark::State& state)
    {
        DesignerInEdit bench;
        auto* designer = bench.designer;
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

// Parsing happens once, ahead of the loop, so this is the describing half of
// ParseAndDescribeLargestChain.
static void DescribeLargestChainOnly (benchmark::State& state)
{
    const auto blocks = parseGeneratedChain (largestChain()).blocks;
    for (auto _ : state)
        benchmark::DoNotOptimize (describeChain (blocks));
}

// The cost of JUCE's JSON parser alone on the same text, to set beside ParseLargestChainOnly.
static void JuceJsonParseOfLargestChain (benchmark::State& state)
{
    const auto json = largestChain();
    for (auto _ : state)
        benchmark::DoNotOptimize (juce::JSON::parse (json));
}

BENCHMARK (ParseLargestChainOnly)->Unit (benchmark::kMicrosecond);
BENCHMARK (DescribeLargestChainOnly)->Unit (benchmark::kMicrosecond);
BENCHMARK (JuceJsonParseOfLargestChain)->Unit (benchmark::kMicrosecond);

//==============================================================================
// The rack on the audio path: the largest chain (16 blocks × 8 modules, delays and
// reverbs included) at 48 kHz stereo in 512-frame blocks, against the same DspBlocks
// called in a plain loop on separate buffers (the floor the rack's copies and sums add
// to). Realtime factor = (512 / 48000 s) / time per block.


namespace
{
    std::vector<GeneratedBlockSpec> largestBlocks()
    {
        return parseGeneratedChain (largestChain()).blocks;
    }

    // The fixed seed gives the same samples on every run. nextFloat is in [0, 1), so values lie
    // from -0.25 up to but not including 0.25; the second channel continues the random sequence
    // and so differs from the first.
    juce::AudioBuffer<float> benchNoise()
    {
        juce::AudioBuffer<float> b (2, 48000);
        juce::Random random (5);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
                b.setSample (ch, i, 0.25f * (random.nextFloat() * 2.0f - 1.0f));
        return b;
    }

    void RackLargestChain (benchmark::State& state)
    {
        juce::String error;
        // The rate, block size and channel count here must agree with the buffer passed to
        // process.
        auto rack = buildGeneratedRack (largestBlocks(), 48000.0, 512, 2, error);
        const auto source = benchNoise();
        juce::AudioBuffer<float> buffer (2, 512);
        int offset = 0;

        for (auto _ : state)
        {
            state.PauseTiming();
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom (ch, 0, source, ch, offset, 512);
            offset = (offset + 512) % (48000 - 512);
            state.ResumeTiming();

            rack->setTempo (120.0);
            // The last value is beats per sample: 120 / 2880000 is about 0.0000417, or about
            // 0.0213 beats over a block of 512.
            rack->setTransport ({ true, 0.0, 120.0 / (48000.0 * 60.0) });
            rack->process (buffer, false, false);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }

        state.counters["realtimeFactor"] = benchmark::Counter (512.0 / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
    }

    void PlainLoopOfTheSameBlocks (benchmark::State& state)
    {
        juce::String error;
        std::vector<std::unique_ptr<DspBlock>> modules;
        // Flattens the chain in order, so module k of block b ends up at index 8 * b + k. The
        // processing loop below depends on this.
        for (const auto& block : largestBlocks())
            for (const auto& module : block.modules)
            {
                modules.push_back (createDspBlock (module, error));
                modules.back()->prepare ({ 48000.0, 512, 2 });
            }

        const auto source = benchNoise();
        // One buffer per block, so that each block works on its own copy of the input and nothing
        // is summed.
        std::vector<juce::AudioBuffer<float>> buffers (16, juce::AudioBuffer<float> (2, 512));
        int offset = 0;

        for (auto _ : state)
        {
            state.PauseTiming();
            for (auto& b : buffers)
                for (int ch = 0; ch < 2; ++ch)
                    b.copyFrom (ch, 0, source, ch, offset, 512);
            offset = (offset + 512) % (48000 - 512);
            state.ResumeTiming();

            // m / 8 recovers the block from the flat index: modules 0 to 7 run one after another
            // on buffer 0, and module 127 runs on buffer 15.
            for (size_t m = 0; m < modules.size(); ++m)
            {
                modules[m]->setTempo (120.0);
                modules[m]->process (buffers[m / 8]);
            }
            benchmark::DoNotOptimize (buffers[0].getReadPointer (0));
        }

        state.counters["realtimeFactor"] = benchmark::Counter (512.0 / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
    }

    // Times building a rack of sixteen modules from specs that are already parsed. The result is
    // not kept, so letting go of it falls inside the timed loop as well.
    void RebuildFourByFour (benchmark::State& state)
    {
        const auto blocks = parseGeneratedChain (R"([
            {"modules": [{"type": "filter", "params": {}}, {"type": "eq", "params": {}}, {"type": "compressor", "params": {}}, {"type": "delay", "params": {}}]},
            {"modules": [{"type": "gain", "params": {}}, {"type": "saturator", "params": {}}, {"type": "reverb", "params": {}}, {"type": "limiter", "params": {}}]},
            {"modules": [{"type": "chorus", "params": {}}, {"type": "gate", "params": {}}, {"type": "pan", "params": {}}, {"type": "transientShaper", "params": {}}]},
            {"modules": [{"type": "phaser", "params": {}}, {"type": "flanger", "params": {}}, {"type": "eq", "params": {}}, {"type": "gain", "params": {}}]}])").blocks;
        juce::String error;

        for (auto _ : state)
            benchmark::DoNotOptimize (buildGeneratedRack (blocks, 48000.0, 512, 2, error));
    }

    void DesignerSetChainInPlace (benchmark::State& state)
    {
        DesignerInEdit bench;
        auto* designer = bench.designer;
        juce::String error;

        // Ids fixed, so that only values change from one call to the next.
        auto normal = parseGeneratedChain (largestChain()).blocks;
        // The description carries the ids that the parsed blocks were given, so both variants
        // below name the same blocks and modules.
        const auto withIds = describeChain (normal);
        // Loads the chain once, untimed, so that even the first timed call meets a designer that
        // already holds these ids.
        designer->setChainJson (withIds, error, true);
        // The match is on exact text, so it depends on how describeChain spaces and prints a
        // volume of 0. If nothing matched, both strings would be equal and the calls would change
        // no value.
        const auto louder = withIds.replace ("\"volumeDb\": 0", "\"volumeDb\": -3");
        int i = 0;

        // i is 1 on the first pass, which picks louder, and 2 on the second, which picks withIds;
        // each call therefore differs from the one before it, starting with the untimed load.
        for (auto _ : state)
            benchmark::DoNotOptimize (designer->setChainJson (++i % 2 == 0 ? withIds : louder, error, false));
    }
}

BENCHMARK (RackLargestChain);
BENCHMARK (PlainLoopOfTheSameBlocks);
BENCHMARK (RebuildFourByFour)->Unit (benchmark::kMillisecond);
BENCHMARK (DesignerSetChainInPlace)->Unit (benchmark::kMillisecond);

// One block of each module type alone, at its defaults (what a rack's cost is made of).
static void DspBlockAlone (benchmark::State& state)
{
    // The benchmark argument is an index into the list of module types. The name is copied,
    // because the list itself is a temporary.
    const auto type = generatedModuleTypes()[(int) state.range (0)];
    const auto blocks = parseGeneratedChain (R"([{"modules": [{"type": ")" + type + R"(", "params": {}}]}])").blocks;
    juce::String error;
    auto block = createDspBlock (blocks[0].modules[0], error);
    block->prepare ({ 48000.0, 512, 2 });
    const auto source = benchNoise();
    juce::AudioBuffer<float> buffer (2, 512);

    for (auto _ : state)
    {
        state.PauseTiming();
        // Always the first 512 samples, so each iteration gets the same input while the module
        // keeps its state from one to the next.
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, source, ch, 0, 512);
        state.ResumeTiming();
        block->process (buffer);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    state.SetLabel (type.toStdString());
    state.counters["realtimeFactor"] = benchmark::Counter (512.0 / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
}
// Both ends are included, which makes fourteen runs, and each index must exist in
// generatedModuleTypes(). A type added to that list is measured only if the range grows with it.
BENCHMARK (DspBlockAlone)->DenseRange (0, 13);

// One block of five serial modules, for the ratio to the same sox chain on a 60 s file
// (sox in.wav -t null - highpass 120 equalizer 1200 1q 3 compand ... echo ... reverb ...).
static void RackSerialChainOfOneBlock (benchmark::State& state)
{
    juce::String error;
    // The delay is given as a plain 250 ms without asking for tempoSync, and the loop sets no
    // tempo or transport.
    auto rack = buildGeneratedRack (parseGeneratedChain (R"([{"modules": [
        {"type": "filter", "params": {"mode": 1, "frequencyHz": 120}},
        {"type": "eq", "params": {"midFreqHz": 1200, "midGainDb": 3}},
        {"type": "compressor", "params": {"thresholdDb": -20, "ratio": 4}},
        {"type": "delay", "params": {"timeMs": 250, "feedback": 0.3, "mix": 0.3}},
        {"type": "reverb", "params": {"roomSize": 0.5, "wet": 0.3}}]}])").blocks, 48000.0, 512, 2, error);
    const auto source = benchNoise();
    juce::AudioBuffer<float> buffer (2, 512);

    for (auto _ : state)
    {
        state.PauseTiming();
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, source, ch, 0, 512);
        state.ResumeTiming();
        rack->process (buffer, false, false);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    // Includes the rack's own work around the five modules, unlike the figures from DspBlockAlone.
    state.counters["realtimeFactor"] = benchmark::Counter (512.0 / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK (RackSerialChainOfOneBlock);
