/*
 * Generates test signals, measures buffers and plays them through a single plugin in blocks, as a
 * host would. A test calls make first, since set and prepare act on the plugin it creates, and
 * then prepare before run, which uses the rate and block size stored there. The position on the
 * timeline lasts from one run to the next and returns to zero with prepare.
 */
#pragma once

#include "ProcessorFixture.h"

#include "processors/OstrevanePlugin.h"
#include "te/plugins/Plugin.h"

#include <cmath>
#include <random>
#include <vector>

namespace ostrevane::test
{

/** Signals and measurements for checking effects by ear's proxy: levels, not code. */
namespace signals
{
    inline juce::AudioBuffer<float> sine (int channels, int length, double fs, double hz, float amplitude)
    {
        juce::AudioBuffer<float> b (channels, length);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < length; ++i)
                b.setSample (ch, i, amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * hz * i / fs));
        return b;
    }

    // One generator runs through the channels in turn, so they carry different noise. The same
    // arguments give the same samples again, which lets separate renders be compared.
    inline juce::AudioBuffer<float> noise (int channels, int length, float amplitude, unsigned seed = 1)
    {
        std::mt19937 random (seed);
        std::uniform_real_distribution<float> uniform (-amplitude, amplitude);
        juce::AudioBuffer<float> b (channels, length);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < length; ++i)
                b.setSample (ch, i, uniform (random));
        return b;
    }

    inline juce::AudioBuffer<float> constant (int channels, int length, float value)
    {
        juce::AudioBuffer<float> b (channels, length);
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), value, length);
        return b;
    }

    // Measures from the first index up to but not including the last, and both must lie within the
    // buffer. An empty range gives 0, because the divisor is kept at 1 or more.
    inline double rootMeanSquare (const juce::AudioBuffer<float>& b, int channel, int from, int to)
    {
        double sum = 0.0;
        for (int i = from; i < to; ++i)
            sum += (double) b.getSample (channel, i) * b.getSample (channel, i);
        return std::sqrt (sum / juce::jmax (1, to - from));
    }

    // Takes a ratio of amplitudes, not of powers; a ratio of 0 gives minus infinity.
    inline double db (double ratio)     { return 20.0 * std::log10 (ratio); }

    inline float peak (const juce::AudioBuffer<float>& b)
    {
        float p = 0.0f;
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            p = juce::jmax (p, b.getMagnitude (ch, 0, b.getNumSamples()));
        return p;
    }

    inline bool allFinite (const juce::AudioBuffer<float>& b)
    {
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
                if (! std::isfinite (b.getSample (ch, i)))
                    return false;
        return true;
    }
}

/** A built-in effect driven the way the engine drives it: initialise, then blocks
    through applyToBuffer at a chosen rate and block size. */
struct EffectHarness : ProcessorFixture
{
    te::Plugin::Ptr plugin;
    // The same object as plugin, seen through its own type. It owns nothing and is valid only
    // until make replaces the plugin.
    processors::OstrevanePlugin* processor = nullptr;
    double rate = 48000.0;
    int block = 512;
    double time = 0.0;

    processors::OstrevanePlugin& make (const juce::String& type)
    {
        plugin = create (type);
        processor = dynamic_cast<processors::OstrevanePlugin*> (plugin.get());
        EXPECT_NE (processor, nullptr) << type;
        return *processor;
    }

    // A failed assertion here leaves only this function, so the calling test is marked as failed
    // but goes on.
    void set (const char* id, float value)
    {
        auto p = plugin->getAutomatableParameterByID (id);
        ASSERT_NE (p, nullptr) << id;
        p->setParameter (value, juce::sendNotificationSync);
    }

    // Parameters set earlier are kept, so a test can prepare a second time to restart with its
    // current settings.
    void prepare (double fs = 48000.0, int blockSize = 512)
    {
        rate = fs;
        block = blockSize;
        time = 0.0;
        plugin->initialise ({ {}, fs, blockSize });
    }

    /** Processes the buffer in place in blocks of the prepared size. */
    void run (juce::AudioBuffer<float>& buffer, bool playing = true)
    {
        for (int start = 0; start < buffer.getNumSamples(); start += block)
        {
            // The last block may be shorter: 1300 samples in blocks of 512 run as 512, 512 and
            // 276.
            const int n = juce::jmin (block, buffer.getNumSamples() - start);
            te::PluginRenderContext rc;
            rc.destBuffer = &buffer;
            rc.bufferStartSample = start;
            rc.bufferNumSamples = n;
            rc.isPlaying = playing;
            rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (time), te::TimePosition::fromSeconds (time + n / rate));
            // Time stands still while stopped, although the plugin is still given blocks to
            // process.
            if (playing)
                time += n / rate;
            plugin->applyToBuffer (rc);
        }
    }

    // Works on a copy, so the caller can still compare the result with the untouched input.
    juce::AudioBuffer<float> process (const juce::AudioBuffer<float>& input)
    {
        juce::AudioBuffer<float> b (input);
        run (b);
        return b;
    }
};

} // namespace ostrevane::test
