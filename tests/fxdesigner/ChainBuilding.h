#pragma once

#include "processors/fxdesigner/DspBlock.h"
#include "processors/fxdesigner/EffectChainDescription.h"

#include <gtest/gtest.h>

namespace ostrevane::test
{

/** A parsed chain (the test fails on a refusal). */
inline std::vector<processors::GeneratedBlockSpec> chainOf (const juce::String& json)
{
    auto result = processors::parseGeneratedChain (json);
    EXPECT_TRUE (result.ok) << result.error << "\n" << json;
    return result.blocks;
}

/** One parsed module of a type, its params given as a JSON object text. */
inline processors::GeneratedModuleSpec moduleOf (const juce::String& type, const juce::String& params = "{}")
{
    const auto blocks = chainOf (R"([{"modules": [{"type": ")" + type + R"(", "params": )" + params + "}]}]");
    return blocks.empty() ? processors::GeneratedModuleSpec {} : blocks[0].modules[0];
}

/** A prepared block for the module. */
inline std::unique_ptr<processors::DspBlock> preparedBlock (const processors::GeneratedModuleSpec& module, double rate = 48000.0,
                                                                        int blockSize = 512, int channels = 2)
{
    juce::String error;
    auto block = processors::createDspBlock (module, error);
    EXPECT_NE (block, nullptr) << error;
    if (block != nullptr)
        block->prepare ({ rate, (juce::uint32) blockSize, (juce::uint32) channels });
    return block;
}

/** Processes the buffer in place in calls of at most blockSize samples. */
template <class Processor>
void runInBlocks (Processor&& process, juce::AudioBuffer<float>& buffer, int blockSize = 512)
{
    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
    {
        const int n = juce::jmin (blockSize, buffer.getNumSamples() - start);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, n);
        process (view);
    }
}

inline void runBlock (processors::DspBlock& block, juce::AudioBuffer<float>& buffer, int blockSize = 512)
{
    runInBlocks ([&] (juce::AudioBuffer<float>& view) { block.process (view); }, buffer, blockSize);
}

} // namespace ostrevane::test
