#pragma once

#include <juce_dsp/juce_dsp.h>

#include <map>
#include <memory>
#include <vector>

namespace ostrevane::inserts
{

/** A ring of the most recent samples of one signal (capacity 0 until sized). */
struct TelemetryHistory
{
    std::vector<float> ring;
    int writeIndex = 0;
    int fillCount = 0;

    int getCapacity() const noexcept        { return (int) ring.size(); }

    /** Empties the ring and gives it a new capacity, all zeros. */
    void reset (int capacity);

    /** Appends samples; only the last `capacity` of them are kept. */
    void push (const float* samples, int count);

    /** The newest min(n, capacity) samples in time order, zero-padded in front. */
    void readLatest (int n, std::vector<float>& out) const;
};

/** The FFT size that keeps the bin width near 48000/4096 Hz: 4096 up to 48480 Hz,
    doubling above, at most 32768. */
int telemetryFftSizeForRate (double sampleRate);

/** 96 logarithmic bands from 20 Hz to 20 kHz of a periodic-Hann-windowed real FFT of
    the newest samples, in dB (floor -120). One analyser is kept per FFT size. */
class TelemetrySpectrum
{
public:
    static constexpr int numBands = 96;

    struct Analyser
    {
        explicit Analyser (int size);

        int size;
        juce::dsp::FFT fft;
        std::vector<float> window;
        double windowEnergy = 0.0;
        std::vector<float> work;
    };

    Analyser& getAnalyser (int fftSize);

    /** x[0 .. endIndex) are the samples, the newest last. */
    void compute (const float* x, int endIndex, double sampleRate, float* bandsDb);

    /** The band levels of an n-point real transform of windowed samples, its bins
        interleaved (re, im) from bin 0; windowEnergy is the window's sum of squares. */
    static void bandsFromBins (const float* bins, int n, double windowEnergy, double sampleRate, float* bandsDb);

private:
    std::map<int, std::unique_ptr<Analyser>> analysers;
};

/** The correlation of two channels, in -1..1; false below -60 dBFS RMS or for fewer
    than two samples. */
bool telemetryStereoCorrelation (const float* left, const float* right, int count, float& result);

/** At most 256 evenly spaced (left, right) pairs, the last pair the newest sample. */
void telemetryStereoPoints (const float* left, const float* right, int count, std::vector<float>& out);

/** Hundredths of a dB of a linear peak, floor -12000 (also for 0 and below). */
int telemetryDb100 (float peak);

/** lroundf(scale × value) limited to ±limit, as a JSON array. */
juce::var makeScaledIntArray (const float* values, int count, float scale, int limit);

} // namespace ostrevane::inserts
