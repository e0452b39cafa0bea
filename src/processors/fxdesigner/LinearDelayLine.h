#pragma once

#include <juce_dsp/juce_dsp.h>

#include <vector>

namespace ostrevane::processors
{

/** A multi-channel delay line with linear interpolation that reads and writes exactly as
    juce::dsp::DelayLine<float, Linear> does (the same positions, the same interpolation,
    value for value), inline and with its positions wrapped by comparison: juce's class
    makes two calls and up to four integer divisions a sample, which made up much of the
    designer's delay and modulation modules. Sized off the audio thread. */
class LinearDelayLine
{
public:
    void setMaximumDelayInSamples (int maximumDelay)
    {
        totalSize = juce::jmax (4, maximumDelay + 1);
        resize();
    }

    void prepare (const juce::dsp::ProcessSpec& spec)
    {
        numChannels = (int) juce::jmax (1u, spec.numChannels);
        resize();
    }

    void reset() noexcept
    {
        std::fill (data.begin(), data.end(), 0.0f);
        std::fill (writePos.begin(), writePos.end(), 0);
        std::fill (readPos.begin(), readPos.end(), 0);
    }

    int getMaximumDelayInSamples() const noexcept      { return totalSize - 1; }

    void setDelay (float newDelay) noexcept
    {
        delay = juce::jlimit (0.0f, (float) getMaximumDelayInSamples(), newDelay);
        delayInt = (int) std::floor (delay);
        delayFrac = delay - (float) delayInt;
    }

    float getDelay() const noexcept                     { return delay; }

    void pushSample (int channel, float sample) noexcept
    {
        auto& w = writePos[(size_t) channel];
        data[(size_t) (channel * totalSize + w)] = sample;
        w = w == 0 ? totalSize - 1 : w - 1;
    }

    /** With a delay of 0 or more, sets it first. */
    float popSample (int channel, float delayInSamples = -1.0f) noexcept
    {
        if (delayInSamples >= 0.0f)
            setDelay (delayInSamples);

        auto& r = readPos[(size_t) channel];
        int index1 = r + delayInt;
        int index2 = index1 + 1;

        if (index2 >= totalSize)
        {
            if (index1 >= totalSize) index1 -= totalSize;
            if (index2 >= totalSize) index2 -= totalSize;
        }

        const float* line = data.data() + (size_t) channel * (size_t) totalSize;
        const float value1 = line[index1], value2 = line[index2];
        r = r == 0 ? totalSize - 1 : r - 1;

        return value1 + delayFrac * (value2 - value1);
    }

private:
    void resize()
    {
        data.assign ((size_t) numChannels * (size_t) totalSize, 0.0f);
        writePos.assign ((size_t) numChannels, 0);
        readPos.assign ((size_t) numChannels, 0);
    }

    std::vector<float> data;
    std::vector<int> writePos, readPos;
    int numChannels = 1, totalSize = 4, delayInt = 0;
    float delay = 0.0f, delayFrac = 0.0f;
};

} // namespace ostrevane::processors
