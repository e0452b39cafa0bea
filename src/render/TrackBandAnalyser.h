#pragma once

#include "processors/LoudnessTapPlugin.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace ostrevane::render
{

/** One of the eleven named bands of a spectrum report; highHz -1 reaches Nyquist. */
struct SpectrumBand
{
    const char* name;
    double lowHz, highHz;
};

namespace spectrum
{
    constexpr int frameSize = 8192;
    constexpr int hopSize = 4096;
    constexpr int binCount = frameSize / 2 + 1;
    constexpr int bandCount = 11;
    constexpr int thirdOctaveCount = 30;
    constexpr int semitoneCount = 120;

    extern const SpectrumBand bands[bandCount];

    /** Centre of third-octave band i: 1000 x 2^((i - 16) / 3) Hz (24.8 Hz to 20159 Hz). */
    double thirdOctaveCentreHz (int band) noexcept;

    /** The power of bins b[0..count-1] (each binHz wide) between lowHz and highHz. A
        lowHz of 0 or below starts at DC, a negative highHz reaches the last bin; bands
        sharing an edge never share a bin, and a band narrower than a bin reads the
        spectrum interpolated at its geometric centre. */
    double sumSpectrumRange (const double* bins, int count, double binHz, double lowHz, double highHz) noexcept;

    /** Forward, unscaled radix-2 complex transform in place; the length is a power of two. */
    void fftInPlace (double* real, double* imaginary, int length) noexcept;

    /** The median (the mean of the middle two for an even count); 0 for none. */
    double medianOf (std::vector<double> values);

    /** The value at (n - 1) x fraction rounded half away from zero, within the list. */
    double sortedQuantile (const std::vector<double>& sorted, double fraction) noexcept;

    /** 10 log10 of a power, never below -120 (-120 for none). */
    double powerDb (double power) noexcept;
}

/** Collects what a spectrum report of one track needs from its 44.1 kHz stereo stream,
    sample by sample while an offline render runs: level, clipping, flat-topped runs and
    DC sums, a 10 ms energy envelope, 8192-point Hann spectra every 4096 samples (left
    and right from one complex transform) with their band, third-octave and semitone
    powers, and the stereo sums over the whole spectrum and the low end.

    Every buffer is sized by the constructor, so push never allocates. One render thread
    pushes; the report is read after that thread has ended. */
class TrackSpectrumAnalyser final : public processors::SpectrumFeed
{
public:
    TrackSpectrumAnalyser (double sampleRate, juce::int64 capacity);

    void push (double left, double right) noexcept override;
    juce::int64 getSamplesPushed() const noexcept override { return samplesPushed; }
    juce::int64 getCapacity() const noexcept override      { return capacity; }

    /** One frame over the latest validSamples of the ring (its start silent when fewer
        than a frame are valid). */
    void analyseFrame (int validSamples) noexcept;

    /** The track's report {"trackId", "durationSeconds", ... "tail"}. Completes the stream
        with silence and analyses its last frame first, so it is called once. */
    juce::var buildResult (const juce::String& trackId);

    //==============================================================================
    // Read by the report and the masking analysis once the stream has ended.
    const double sampleRate;
    const juce::int64 capacity;
    const double binHz;

    int frameCount = 0;
    std::vector<double> spectrumSum;                // per bin, summed over frames
    std::vector<double> frameTotals;                // per frame
    std::vector<double> frameBands;                 // frame x 11 + band
    std::vector<double> frameThirdOctaves;          // frame x 30 + band
    std::vector<double> frameSemitones;             // frame x 120 + band

    double crossSum = 0, leftPowerSum = 0, rightPowerSum = 0;
    double lowCrossSum = 0, lowLeftPowerSum = 0, lowRightPowerSum = 0;
    double lowMidPowerSum = 0, lowSidePowerSum = 0;
    double energySum = 0, samplePeak = 0, dcSumLeft = 0, dcSumRight = 0;
    juce::int64 clippedSamples = 0, flatTopRuns = 0;

    const int envelopeBlock;
    std::vector<double> envelope;                   // per 10 ms block: left² + right²

private:
    juce::var bandBurstDb (const std::vector<int>& activeFrames, int band) const;
    juce::var buildTail() const;
    juce::var findSpectralPeaks (const std::vector<double>& average, const std::vector<int>& activeFrames) const;
    double peakPersistencePct (double frequencyHz, const std::vector<int>& activeFrames) const;

    std::vector<double> window, ringLeft, ringRight, fftReal, fftImag, frameSpectrum;
    double windowEnergy = 0;
    int writeIndex = 0;
    juce::int64 samplesPushed = 0, lastFrameAt = 0;
    int runLengthLeft = 1, runLengthRight = 1;
    double previousLeft, previousRight;
    int lowBin = 0, highBin = 0;

    JUCE_DECLARE_NON_COPYABLE (TrackSpectrumAnalyser)
};

/** How much two measured tracks share the same third-octave bands at the same moments:
    {"trackIdA", "trackIdB", "overlapScore", "quieterCoveredPct", "bands"}. */
juce::var buildMaskingPair (const TrackSpectrumAnalyser& a, const juce::String& trackIdA,
                            const TrackSpectrumAnalyser& b, const juce::String& trackIdB);

} // namespace ostrevane::render
