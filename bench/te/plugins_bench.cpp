#include "te/hosting/ExternalPlugin.h"
#include "te/plugins/LevelMeasurer.h"
#include "te/plugins/VolumeAndPanPlugin.h"
#include "te/Edit.h"
#include "te/Engine.h"

#include <benchmark/benchmark.h>
#include <array>
#include <cmath>

namespace
{
    // One Edit whose master "volume" is processed as the graph would process it.
    struct VolumeModel
    {
        juce::ScopedJuceInitialiser_GUI juce;
        te::Engine engine { nullptr, nullptr, nullptr };
        std::unique_ptr<te::Edit> edit = te::Edit::createEmptyEdit ({ engine, {}, {} });
        te::VolumeAndPanPlugin::Ptr volume = edit->getMasterVolumePlugin();
        juce::AudioBuffer<float> buffer;

        explicit VolumeModel (int blockSize) : buffer (2, blockSize)
        {
            volume->setVolumeDb (-3.0f);
            volume->setPan (0.3f);
            volume->setPanLaw (2);
            volume->baseClassInitialise ({ {}, 48000.0, blockSize });
            fill (buffer);
        }

        ~VolumeModel()    { volume->baseClassDeinitialise(); }

        static void fill (juce::AudioBuffer<float>& b)
        {
            for (int ch = 0; ch < b.getNumChannels(); ++ch)
                for (int i = 0; i < b.getNumSamples(); ++i)
                    b.setSample (ch, i, 0.5f * std::sin (0.05f * (float) i));
        }
    };
} // namespace

// applyToBuffer on a stereo block at a steady fader and pan: two atomic reads, the pan
// law and a gain per channel.
static void BM_VolumeAndPanApplyToBuffer (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    VolumeModel model (blockSize);

    te::PluginRenderContext rc;
    rc.destBuffer = &model.buffer;
    rc.bufferNumSamples = blockSize;

    for (auto _ : state)
    {
        model.volume->applyToBuffer (rc);
        benchmark::DoNotOptimize (model.buffer.getReadPointer (0));
    }

    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (BM_VolumeAndPanApplyToBuffer)->Arg (64)->Arg (512)->Unit (benchmark::kMicrosecond);

// One block measured into 16 clients, peak and RMS.
static void BM_LevelMeasurerProcessBuffer (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    const bool rms = state.range (1) != 0;

    te::LevelMeasurer measurer;
    measurer.setMode (rms ? te::LevelMeasurer::Mode::RMS : te::LevelMeasurer::Mode::peak);
    std::array<te::LevelMeasurer::Client, te::LevelMeasurer::maxClients> clients;

    for (auto& c : clients)
        measurer.addClient (c);

    juce::AudioBuffer<float> buffer (2, blockSize);
    VolumeModel::fill (buffer);

    for (auto _ : state)
    {
        measurer.processBuffer (buffer, 0, blockSize);
        benchmark::ClobberMemory();
    }

    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (BM_LevelMeasurerProcessBuffer)->Args ({ 512, 0 })->Args ({ 512, 1 })->Unit (benchmark::kMicrosecond);

// A meter read by a client: two exchanges.
static void BM_LevelMeasurerClientRead (benchmark::State& state)
{
    te::LevelMeasurer measurer;
    te::LevelMeasurer::Client client;
    measurer.addClient (client);

    for (auto _ : state)
    {
        measurer.addLevels (-6.0f, -7.0f);
        benchmark::DoNotOptimize (client.getAndClearAudioLevel (0) + client.getAndClearAudioLevel (1));
    }
}
BENCHMARK (BM_LevelMeasurerClientRead);

//==============================================================================
// The check every hosted plug-in's output gets (finite, within +/-64), beside the copy
// of the same block into the chain that it follows: the floor it is measured against.
static void BM_HostedOutputCheck (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    const bool checkOnly = state.range (1) != 0;
    juce::AudioBuffer<float> from (2, blockSize), to (2, blockSize);
    VolumeModel::fill (from);

    for (auto _ : state)
    {
        if (checkOnly)
        {
            benchmark::DoNotOptimize (te::ExternalPlugin::isSaneOutput (from, 2, 0, blockSize));
        }
        else
        {
            for (int ch = 0; ch < 2; ++ch)
                to.copyFrom (ch, 0, from, ch, 0, blockSize);

            benchmark::DoNotOptimize (to.getReadPointer (0));
        }

        benchmark::ClobberMemory();
    }
}
BENCHMARK (BM_HostedOutputCheck)->Args ({ 256, 0 })->Args ({ 256, 1 })->Args ({ 2048, 0 })->Args ({ 2048, 1 });
