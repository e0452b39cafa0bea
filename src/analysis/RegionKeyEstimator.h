#pragma once

#include <juce_dsp/juce_dsp.h>

#include <array>

namespace ostrevane::analysis
{

/** The program's own key estimator for regions: a 12-bin pitch-class profile summed
    from 16384-point spectra (no overlap, 20 Hz to 2 kHz) of a mono signal at its own
    rate, correlated with the Krumhansl-Kessler major and minor profiles at each tonic. */
class RegionKeyEstimator
{
public:
    explicit RegionKeyEstimator (double sampleRate);

    /** Fills frames; each complete frame goes into the profile at once. */
    void feed (const float* samples, int count);

    /** The Pearson correlation of a profile rotated to a tonic with the pitch classes. */
    float correlate (const std::array<float, 12>& profile, int tonic) const;

    /** {"root", "quality"}: the best of the 24 keys; ties go to the lower tonic, then to
        major. */
    juce::var keySignature() const;

    const std::array<float, 12>& getChroma() const noexcept   { return chroma; }

    static constexpr int frameSize = 16384;
    static const std::array<float, 12> majorProfile, minorProfile;

private:
    void processFrame();

    juce::dsp::FFT fft { 14 };
    std::vector<float> window, buffer;
    float binWidth;
    std::array<float, 12> chroma {};
    int filled = 0;
};

} // namespace ostrevane::analysis
