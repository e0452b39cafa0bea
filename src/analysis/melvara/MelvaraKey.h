#pragma once

#include "analysis/melvara/MelvaraBeats.h"

#include <functional>

/** Key analysis: the constant-Q transform with its process-wide kernel cache, the
    harmonic-percussive separation, chroma, chord segments and the key itself. */
namespace melvara
{

//==============================================================================
// Constant-Q transform
struct CqtParams
{
    std::int32_t hopLength = 2048;
    float fmin = 32.7f;
    std::int32_t nBins = 84;
    std::int32_t binsPerOctave = 12;
    float filterScale = 1.0f;
    std::int32_t window = 0;
};

struct CqtKernel
{
    std::int32_t fftLength = 1;
    std::int32_t nBins = 0;
    std::vector<float> frequencies;
    std::vector<Complex> spectra;       ///< nBins x fftLength, each row the conjugated spectrum of its filter
    std::vector<std::int32_t> lengths;

    /** Each row's filter in time, conjugated, as the product with a frame's samples reads
        it: row i at filterOffsets[i], its real plane then its imaginary plane, each of
        paddedLength (lengths[i]) floats (zeros past the filter's end). */
    std::vector<float> filters;
    std::vector<std::size_t> filterOffsets;

    /** A filter length rounded up to whole groups of eight lanes. */
    static std::size_t paddedLength (int length) noexcept     { return ((std::size_t) std::max (0, length) + 7) / 8 * 8; }

    static std::unique_ptr<CqtKernel> build (int sampleRate, const CqtParams&);
};

struct CqtResult
{
    std::vector<Complex> values;        ///< bin-major: bin k of frame f at k x nFrames + f
    std::int32_t nBins = 0, nFrames = 0, hopLength = 0, sampleRate = 0;
    std::vector<float> frequencies;
    std::vector<float> magnitudeCache;
};

/** The cached kernel of (rate, hop, fmin within 0.01, bins, bins per octave); at most 8
    are kept, least recently used first out. Shared: eviction never frees one in use. */
std::shared_ptr<const CqtKernel> getCqtKernel (int sampleRate, const CqtParams&);

/** How many kernels the cache holds now. */
std::size_t cachedCqtKernelCount();

CqtResult cqt (const Audio&, const CqtParams&, const std::function<void (float)>& progress = {});

//==============================================================================
// Harmonic-percussive separation
struct HpssConfig
{
    std::int32_t harmonicKernel = 31, percussiveKernel = 31;
    float power = 2.0f, harmonicMargin = 3.0f, percussiveMargin = 3.0f;
    bool softMask = true;
};

struct HarmonicPercussive
{
    Audio harmonic, percussive;
};

/** The median of the values (reordered); 0 for none; an even count averages the middle two. */
float median (float* values, std::size_t count);

/** Runs body over [0, n) in one contiguous chunk per hardware thread and joins them. */
void parallelFor (int n, const std::function<void (int, int)>& body);

/** The same over a given number of workers; below 2 runs on the calling thread. */
void parallelFor (int n, int workers, const std::function<void (int, int)>& body);

/** Median filters along time (each bin's row) and along frequency (each frame's column),
    over one worker per hardware thread or the given number of workers. */
std::vector<float> medianFilterTime (const float* magnitudes, int nBins, int nFrames, int kernel);
std::vector<float> medianFilterFrequency (const float* magnitudes, int nBins, int nFrames, int kernel);
std::vector<float> medianFilterTime (const float* magnitudes, int nBins, int nFrames, int kernel, int workers);
std::vector<float> medianFilterFrequency (const float* magnitudes, int nBins, int nFrames, int kernel, int workers);

/** The same into out (nBins x nFrames floats, every value written), as the key analysis
    runs them over buffers it keeps from call to call. */
void medianFilterTime (const float* magnitudes, int nBins, int nFrames, int kernel, int workers, float* out);
void medianFilterFrequency (const float* magnitudes, int nBins, int nFrames, int kernel, int workers, float* out);

std::pair<Spectrogram, Spectrogram> hpssSpectrogram (Spectrogram&, const HpssConfig&);

/** The harmonic half of hpssSpectrogram alone, for callers that never read the percussive one. */
Spectrogram harmonicSpectrogram (Spectrogram&, const HpssConfig&);
HarmonicPercussive separateHarmonicPercussive (const Audio&, const HpssConfig&, const StftConfig&);

/** The inverse STFT by overlap-add; a positive target trims to that many samples. */
Audio spectrogramToAudio (const Spectrogram&, int targetLength, WindowType);

//==============================================================================
// Chroma and its filters
struct Chroma
{
    std::vector<float> values;          ///< nChroma x nFrames, row-major
    std::int32_t nChroma = 12, nFrames = 0, sampleRate = 0, hopLength = 0;

    float at (int row, int column) const;
    std::array<float, 12> meanVector() const;
};

struct Biquad
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
};

std::vector<float> chromaFromCqt (CqtResult&, int nChroma);
std::vector<Biquad> butterworthHighpass (float cutoffHz, int sampleRate);
std::vector<float> applyBiquad (const float* samples, std::size_t count, const Biquad&);
std::vector<float> filtfilt (const float* samples, std::size_t count, const std::vector<Biquad>&);
std::vector<float> preEmphasis (const float* samples, std::size_t count, float coefficient);

//==============================================================================
// Chords
enum class ChordQuality : std::int32_t { Major, Minor, Diminished, Augmented, Dominant7, Major7, Minor7, Sus2, Sus4 };

struct ChordTemplate
{
    std::int32_t root = 0, quality = 0;
    std::array<float, 12> weights {};
};

struct ChordSegment
{
    std::int32_t root = 0, quality = 0;
    float start = 0.0f, end = 0.0f, confidence = 0.0f;
};

struct ChordConfig
{
    float minSegmentSec = 0.3f, smoothingSec = 2.0f, unused = 0.5f;
    bool triadsOnly = true;
    std::int32_t fftSize = 2048, hopLength = 512;
    bool beatSync = true;
};

const std::vector<ChordTemplate>& chordTemplates();
const std::vector<ChordTemplate>& triadTemplates();
float scoreTemplate (const ChordTemplate&, const std::array<float, 12>& chroma);

class ChordRecognizer
{
public:
    ChordRecognizer (const Chroma&, const std::vector<float>& beatTimes, const ChordConfig&);

    const std::vector<ChordSegment>& getSegments() const noexcept    { return segments; }
    std::pair<int, float> matchTemplates (const std::array<float, 12>&) const;

private:
    void recognizeFrames();
    void recognizeBeats (const std::vector<float>& beatTimes);
    void mergeSegments();
    std::array<float, 12> meanOfFrames (int from, int to) const;

    std::vector<ChordSegment> segments;
    std::vector<int> indices;
    const std::vector<ChordTemplate>* templates;
    Chroma chroma;
    ChordConfig config;
};

//==============================================================================
// Key
struct KeyEstimate
{
    std::int32_t root = 0;
    std::int32_t mode = 0;      ///< 0 major, 1 minor
    float confidence = 0.0f;
};

struct KeyCandidate
{
    std::int32_t root = 0, mode = 0;
    float confidence = 0.0f, score = 0.0f;
};

/** The mean chroma correlated with 24 rotated, weighted key profiles. Candidates of equal
    score keep their order of generation (tonic by tonic, major before minor), so the
    same audio always gives the same key. */
class KeyProfileDetector
{
public:
    explicit KeyProfileDetector (const Chroma&, int profile = 0);

    const KeyEstimate& getEstimate() const noexcept              { return estimate; }
    const std::vector<KeyCandidate>& getCandidates() const noexcept { return candidates; }

private:
    KeyEstimate estimate;
    std::vector<KeyCandidate> candidates;
};

KeyEstimate keyFromSegments (const std::vector<ChordSegment>&);
KeyEstimate reconcileKey (const KeyEstimate& profileKey, const std::vector<ChordSegment>&);

struct KeyAnalyzerConfig
{
    std::int32_t fftSize = 2048, hopLength = 512;
    float minBpm = 60.0f, maxBpm = 200.0f, startBpm = 120.0f;
    bool triadsOnly = true, harmonicSeparation = true;
    float highpassHz = 80.0f;
    bool preEmphasisPass = true;
    std::int32_t chromaHopFactor = 4;
};

/** The key of one analysis signal, from its chroma profile and from the chords along
    its beats. Stages are computed once, on first use. */
class KeyAnalyzer
{
public:
    KeyAnalyzer (const Audio&, const KeyAnalyzerConfig&);

    std::vector<ChordSegment> segments();
    KeyEstimate key();
    const Chroma& chroma();

private:
    const BeatTracker& beats();

    Audio input, analysis;
    int analysisRate = 0;
    KeyAnalyzerConfig config;
    std::unique_ptr<BeatTracker> beatStage;
    std::unique_ptr<MelSpectrogram> sharedMel;          ///< the mel bands of the separation's STFT, kept for the beats
    std::unique_ptr<Chroma> chromaStage;
    std::unique_ptr<ChordRecognizer> chordStage;
    std::unique_ptr<KeyProfileDetector> keyStage;
};

} // namespace melvara
