#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/effects/EffectDsp.h"

namespace ostrevane::processors
{

// The seven-band equaliser: low cut (or notch), five bell or shelf bands, high cut
// (or notch), polarity. The bands run in series; a disabled band, and a bell or shelf
// at 0 dB at rest, cost nothing and keep their state. Coefficients are recomputed only for bands whose settings changed.

class OstrevaneEQ final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "EQ";

    explicit OstrevaneEQ (te::PluginCreationInfo);
    ~OstrevaneEQ() override;

    juce::String getName() const override                  { return "EQ"; }
    juce::String getPluginType() override                  { return xmlTypeName; }
    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override;

private:
    struct EqBand
    {
        juce::String prefix;
        bool coefficientsValid = false;
        float lastFrequency = 0.0f, lastQ = 0.0f, lastGainDb = 0.0f;
        bool lastShelf = false, lastNotch = false;
        int lastSlope = -1;
        bool secondStageActive = false;
        bool mainIsIdentity = false;     // the main section's design passes the input as it is
        dsp::Biquad main, second;
        std::array<dsp::BiquadState, 2> mainState, secondState;
        // Null where the band has no such parameter; read without a lookup per block.
        te::AutomatableParameter* enabled = nullptr;
        te::AutomatableParameter* frequency = nullptr;
        te::AutomatableParameter* gain = nullptr;
        te::AutomatableParameter* q = nullptr;
        te::AutomatableParameter* type = nullptr;
        te::AutomatableParameter* slope = nullptr;
        te::AutomatableParameter* notchQ = nullptr;
        dsp::SmoothedParameter frequencyGlide, gainGlide, qGlide, notchQGlide;
    };

    std::array<EqBand, 7> bands;
    te::AutomatableParameter* phaseInvert = nullptr;

    void updateCoefficients();
    void updateBand (int index);

    /** The glides take the knobs' values: prepared at a rate above 0, else followed. */
    void followKnobs (bool snap, double rate);
    void runSections (float* left, float* right, int channels, int n) noexcept;
};

} // namespace ostrevane::processors
