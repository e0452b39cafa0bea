#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

/** The program's own tempo estimator for regions: mono samples at any rate in, one tempo
    in beats per minute (or none) out. The samples are resampled to 22050 Hz, turned into
    onset envelopes (a 2048-point spectrum every 256 samples, the rise of log energy in 40
    bands), and the beat period is found by autocorrelation, refined from its multiples
    and moved by octaves on accent, balance and offbeat features. */
namespace ostrevane::analysis
{

/** Modified Bessel function of the first kind, order 0, by its series. */
double besselI0 (double x);

/** Windowed-sinc resampling to 22050 Hz (32 taps, 512 phases, Kaiser window). */
class AnalysisResampler
{
public:
    explicit AnalysisResampler (double inputRate);

    void add (const float* samples, int count);

    /** Appends output samples until `target` have been produced or (unless flushing)
        more input is needed. */
    void process (std::vector<float>& out, std::int64_t target, bool flush);

    std::int64_t getInputCount() const noexcept     { return inputCount; }

private:
    double step;
    std::vector<float> table;            // 513 phases x 32 taps
    std::vector<float> input;
    std::int64_t firstIndex = 0, inputCount = 0, outputCount = 0;
};

/** The four onset envelopes: all bands, low, mid and high. One value per frame. */
struct OnsetEnvelopes
{
    std::vector<double> total, low, mid, high;
};

/** A 2048-point Hann spectrum every 256 samples at 22050 Hz, summed per band as the
    positive change of log energy. */
class OnsetBandAnalyzer
{
public:
    OnsetBandAnalyzer();

    void push (const float* samples, std::size_t count);
    const OnsetEnvelopes& getEnvelopes() const noexcept   { return envelopes; }
    OnsetEnvelopes& getEnvelopes() noexcept               { return envelopes; }

    static std::array<int, 41> bandEdges();

private:
    void processFrame();

    std::vector<float> samples;
    int filled = 0, hopCount = 0;
    std::vector<double> window, re, im, cosTable, sinTable;
    std::vector<int> bitReverse;
    std::array<int, 41> edges;
    std::array<double, 40> previousLog {};
    bool hasPrevious = false;
    OnsetEnvelopes envelopes;
};

std::vector<double> subtractLocalMean (const std::vector<double>&, double frameRate);
std::vector<double> smoothEnvelope (const std::vector<double>&);
std::vector<double> normalizeEnvelope (const std::vector<double>&);

struct TempoEstimate
{
    double bpm = 0.0;
    bool found = false;
};

TempoEstimate estimateRegionTempo (const OnsetEnvelopes&, double frameRate);

class RegionTempoEstimator
{
public:
    explicit RegionTempoEstimator (double inputRate);

    void feed (const float* samples, int count);
    void finish();
    TempoEstimate estimate();

    static constexpr double outRate = 22050.0;
    static constexpr double frameRate = 22050.0 / 256.0;

    const OnsetEnvelopes& getEnvelopes() const noexcept    { return analyzer.getEnvelopes(); }

private:
    double inRate;
    bool passthrough;
    AnalysisResampler resampler;
    OnsetBandAnalyzer analyzer;
    std::vector<float> block;
};

} // namespace ostrevane::analysis
