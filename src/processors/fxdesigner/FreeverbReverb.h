#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

namespace ostrevane
{

/** The reverb of the designer's reverb module: FreeVerb's eight parallel combs and four
    series all-passes per channel, with JUCE's tunings, scaling and 10 ms parameter
    ramps, so that it sounds sample for sample like juce::Reverb.

    It differs only in how the delay lines wrap: a comparison instead of an integer
    division for each of the 24 lines at every sample, which made up most of the
    module's cost. Buffers are sized by setSampleRate (not on the audio thread);
    processing allocates nothing and takes no lock. */
class FreeverbReverb
{
public:
    using Parameters = juce::Reverb::Parameters;

    FreeverbReverb();

    void setParameters (const Parameters&);
    void setSampleRate (double sampleRate);
    void reset();

    void processStereo (float* left, float* right, int numSamples) noexcept;
    void processMono (float* samples, int numSamples) noexcept;

private:
    class CombFilter
    {
    public:
        void setSize (int size);
        void clear() noexcept;

        float process (float input, float damp, float feedbackLevel) noexcept
        {
            const float output = buffer[(size_t) index];
            last = (output * (1.0f - damp)) + (last * damp);
            last += 0.1f;       // flushes a denormal, as JUCE_UNDENORMALISE does
            last -= 0.1f;

            float temp = input + (last * feedbackLevel);
            temp += 0.1f;
            temp -= 0.1f;
            buffer[(size_t) index] = temp;

            if (++index >= size)
                index = 0;

            return output;
        }

    private:
        std::vector<float> buffer;
        int size = 0, index = 0;
        float last = 0.0f;
    };

    class AllPassFilter
    {
    public:
        void setSize (int size);
        void clear() noexcept;

        float process (float input) noexcept
        {
            const float buffered = buffer[(size_t) index];
            float temp = input + (buffered * 0.5f);
            temp += 0.1f;
            temp -= 0.1f;
            buffer[(size_t) index] = temp;

            if (++index >= size)
                index = 0;

            return buffered - input;
        }

    private:
        std::vector<float> buffer;
        int size = 0, index = 0;
    };

    static constexpr int numCombs = 8, numAllPasses = 4, numChannels = 2;

    Parameters parameters;
    float gain = 0.0f;
    std::array<std::array<CombFilter, numCombs>, numChannels> comb;
    std::array<std::array<AllPassFilter, numAllPasses>, numChannels> allPass;
    juce::SmoothedValue<float> damping, feedback, dryGain, wetGain1, wetGain2;

    void updateDamping() noexcept;
};

} // namespace ostrevane
