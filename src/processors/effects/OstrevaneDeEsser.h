#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/effects/EffectDsp.h"

#include <complex>

namespace ostrevane::processors
{

// The de-esser: a band-pass detector (of the signal or of a side-chain key) drives a
// reduction of either the sibilant band alone (split by a pair of all-pass chains
// whose difference is the band and whose sum is the rest) or the whole signal.
// "listen" outputs the detector signal. It meters its reduction and detector level.

class OstrevaneDeEsser final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "DE_ESSER";

    explicit OstrevaneDeEsser (te::PluginCreationInfo);
    ~OstrevaneDeEsser() override;

    juce::String getName() const override                  { return "De-Esser"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

    /** One second-order all-pass (a2 + a1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2), with
        states for up to eight channels. */
    struct AllpassSection
    {
        double a1 = 0.0, a2 = 0.0;
        std::array<double, 8> s1 {}, s2 {};

        double process (double x, int slot) noexcept
        {
            const double y = a2 * x + s1[(size_t) slot];
            s1[(size_t) slot] = a1 * x - a1 * y + s2[(size_t) slot];
            s2[(size_t) slot] = x - a2 * y;
            return y;
        }
    };

    using SplitSections = std::array<AllpassSection, 9>;

    /** Designs the nine sections for a band around f of width W at fs: sections 0..3
        form chain U, 4..8 chain E; (U - E) / 2 is the band and (U + E) / 2 the rest. */
    static void designBandSplit (SplitSections&, double f, double W, double fs) noexcept;

    /** The band edges the design uses (lower, upper) in Hz. */
    static std::pair<double, double> bandEdges (double f, double W, double fs) noexcept;

    /** The detector band-pass quality for a frequency and a width. */
    static float detectorQ (float f, float W) noexcept     { return juce::jlimit (0.2f, 20.0f, f / W); }

private:
    std::array<dsp::BiquadState, 2> detectorFilter;
    juce::AudioBuffer<float> detectorBuffer;
    float envelope = 0.0f;
    dsp::SmoothedParameter threshold, reduction, frequency, width;
    SplitSections splitSections;
    float designedFrequency = -1.0f, designedWidth = -1.0f;

    /** The detector's band-pass at a frequency and width; the split follows when either
        changed since it was last designed. */
    dsp::Biquad designBands (float f, float W) noexcept;
};

} // namespace ostrevane::processors
