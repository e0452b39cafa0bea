#pragma once

#include "analysis/melvara/MelvaraFft.h"

#include <functional>

/** The spectral front end of the analyses: short-time spectra, the mel spectrogram and
    the onset-strength envelope (the summed rise of the log mel spectrogram). */
namespace melvara
{

struct StftConfig
{
    std::int32_t fftSize = 2048;
    std::int32_t hopLength = 512;
    std::int32_t winLength = 0;     ///< 0 or below: fftSize
    std::int32_t window = 0;        ///< a WindowType
    bool center = true;
};

/** nBins x nFrames complex values, row-major by bin. */
struct Spectrogram
{
    std::vector<Complex> values;
    std::int32_t nBins = 0, nFrames = 0, fftSize = 0, hopLength = 0, sampleRate = 0, winLength = 0;

    /** re² + im² of every value, computed once. */
    const std::vector<float>& power();

    /** |value| of every value, computed once. */
    const std::vector<float>& magnitude();

private:
    std::vector<float> magnitudeCache, powerCache;
};

Spectrogram stft (const Audio&, const StftConfig&, const std::function<void (float)>& progress = {});

/** The same transform with its values in a buffer of the analysis workspace
    (MelvaraWorkspace.h), for an analysis that gives the buffer back when it is done. */
Spectrogram stftInWorkspace (const Audio&, const StftConfig&);

struct MelConfig
{
    std::int32_t nMels = 128;
    float fmin = 0.0f;
    float fmax = 0.0f;      ///< 0 or below: half the sample rate
    bool htk = false;
    std::int32_t norm = 1;  ///< 1: each band's area is normalised
};

struct MelSpectrogramConfig
{
    MelConfig mel;
    StftConfig stft;
};

/** nMels x nFrames values, row-major by band. */
struct MelSpectrogram
{
    std::vector<float> values;
    std::int32_t nMels = 0, nFrames = 0, sampleRate = 0, hopLength = 0;
};

std::vector<float> melFrequencies (int n, float fmin, float fmax, bool htk);
std::vector<float> melFilterbank (int sampleRate, int fftSize, const MelConfig&);
std::vector<float> applyFilterbank (const float* power, int nBins, int nFrames, const float* weights, int nMels);
MelSpectrogram melSpectrogram (Spectrogram&, int sampleRate, const MelConfig&);
MelSpectrogram melSpectrogram (const Audio&, const MelSpectrogramConfig&);

struct OnsetConfig
{
    std::int32_t lag = 1;
    bool subtractMean = true;
    bool standardize = false;
};

std::vector<float> onsetStrength (const MelSpectrogram&, const OnsetConfig&);
std::vector<float> onsetStrength (const Audio&, const MelSpectrogramConfig&, const OnsetConfig&);

} // namespace melvara
