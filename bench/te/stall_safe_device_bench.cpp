// One 256-frame stereo block through the wrapper that watches an ALSA device for a
// stall (a clock read and an atomic store before the device manager's callback), side
// by side with the same block handed to that callback directly.

#include "te/devices/StallSafeDevice.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr int frames = 256;

/** Hands blocks to whatever callback it was started with, as a driver's thread does. */
struct BlockSource final : juce::AudioIODevice
{
    BlockSource() : juce::AudioIODevice ("Card", "ALSA") {}

    juce::StringArray getOutputChannelNames() override      { return { "1", "2" }; }
    juce::StringArray getInputChannelNames() override       { return {}; }
    juce::Array<double> getAvailableSampleRates() override  { return { 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override     { return { frames }; }
    int getDefaultBufferSize() override                     { return frames; }
    juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { opened = true; return {}; }
    void close() override                                   { opened = false; }
    bool isOpen() override                                  { return opened; }
    void start (juce::AudioIODeviceCallback* c) override    { callback = c; }
    void stop() override                                    { callback = nullptr; }
    bool isPlaying() override                               { return callback != nullptr; }
    juce::String getLastError() override                    { return {}; }
    int getCurrentBufferSizeSamples() override              { return frames; }
    double getCurrentSampleRate() override                  { return 48000.0; }
    int getCurrentBitDepth() override                       { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override  { return {}; }
    int getOutputLatencyInSamples() override                { return 0; }
    int getInputLatencyInSamples() override                 { return 0; }

    bool opened = false;
    juce::AudioIODeviceCallback* callback = nullptr;
};

/** The device manager's side: a gain over the block, so the block is really written. */
struct Gain final : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        for (int c = 0; c < numOutputs; ++c)
            juce::FloatVectorOperations::fill (outputs[c], 0.5f, numSamples);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}
};

void runBlocks (benchmark::State& state, juce::AudioIODeviceCallback& callback)
{
    float left[frames] {}, right[frames] {};
    float* outputs[] { left, right };

    for (auto _ : state)
    {
        callback.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, frames, {});
        benchmark::DoNotOptimize (left[0]);
    }
}

void BM_BlockToTheCallbackDirectly (benchmark::State& state)
{
    Gain gain;
    runBlocks (state, gain);
}

void BM_BlockThroughTheStallWatch (benchmark::State& state)
{
    auto* source = new BlockSource();
    te::StallSafeDevice device ((std::unique_ptr<juce::AudioIODevice> (source)));
    Gain gain;
    juce::BigInteger stereo (3);
    device.open ({}, stereo, 48000.0, frames);
    device.start (&gain);
    runBlocks (state, *source->callback);
    device.stop();
}
} // namespace

BENCHMARK (BM_BlockToTheCallbackDirectly);
BENCHMARK (BM_BlockThroughTheStallWatch);
