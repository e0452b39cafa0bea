#include "GraphBenchSupport.h"
#include "te/graph/PcmFrames.h"

#include <benchmark/benchmark.h>

// Reading a mapped 20 s stereo 48 kHz 24-bit WAV in 512-frame blocks into float
// channels, as clips are read during a render: JUCE's mapped reader against the
// engine's own conversion of the same mapped bytes. Items are frames.

namespace
{
    using namespace ostrevane::bench;

    struct MappedSource
    {
        MappedSource()
        {
            file = writeSource (folder.root.getChildFile ("src.wav"), 0, 20.0, 0.3f);
            reader.reset (juce::WavAudioFormat().createMemoryMappedReader (file));
            reader->mapEntireFile();
            frames = te::PcmFrames::of (*reader);

            // Both start from resident pages.
            juce::AudioBuffer<float> all (2, (int) reader->lengthInSamples);
            reader->read (all.getArrayOfWritePointers(), 2, 0, all.getNumSamples());
        }

        Folder folder;
        juce::File file;
        std::unique_ptr<juce::MemoryMappedAudioFormatReader> reader;
        te::PcmFrames frames;
    };

    template <typename Read>
    void readBlocks (benchmark::State& state, const MappedSource& source, Read&& read)
    {
        juce::AudioBuffer<float> block (2, 512);
        const auto length = source.reader->lengthInSamples;
        juce::int64 pos = 0;

        for (auto _ : state)
        {
            read (block.getArrayOfWritePointers(), pos);
            benchmark::DoNotOptimize (block.getReadPointer (1)[511]);
            pos = pos + 512 < length ? pos + 512 : 0;
        }

        state.SetItemsProcessed ((std::int64_t) state.iterations() * 512);
    }
} // namespace

static void BM_ReadStereo24Juce (benchmark::State& state)
{
    MappedSource source;
    readBlocks (state, source, [&] (float* const* dest, juce::int64 pos) { source.reader->read (dest, 2, pos, 512); });
}
BENCHMARK (BM_ReadStereo24Juce);

static void BM_ReadStereo24PcmFrames (benchmark::State& state)
{
    MappedSource source;
    readBlocks (state, source, [&] (float* const* dest, juce::int64 pos) { source.frames.read (dest, 2, pos, 512); });
}
BENCHMARK (BM_ReadStereo24PcmFrames);
