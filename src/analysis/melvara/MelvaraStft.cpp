#include "analysis/melvara/MelvaraStft.h"

#include <cmath>

namespace melvara
{

namespace
{
    [[noreturn]] void invalid()
    {
        throw MelvaraException (ErrorCode::InvalidParameter);
    }
} // namespace

const std::vector<float>& Spectrogram::power()
{
    if (powerCache.empty() && ! values.empty())
    {
        powerCache.resize (values.size());

        for (size_t i = 0; i < values.size(); ++i)
            powerCache[i] = values[i].real() * values[i].real() + values[i].imag() * values[i].imag();
    }

    return powerCache;
}

const std::vector<float>& Spectrogram::magnitude()
{
    if (magnitudeCache.empty() && ! values.empty())
    {
        magnitudeCache.resize (values.size());

        for (size_t i = 0; i < values.size(); ++i)
            magnitudeCache[i] = std::hypot (values[i].real(), values[i].imag());
    }

    return magnitudeCache;
}

Spectrogram stft (const Audio& audio, const StftConfig& config, const std::function<void (float)>& progress)
{
    if (audio.empty())
        return {};

    const auto fftSize = config.fftSize;
    const auto winLength = config.winLength > 0 ? config.winLength : fftSize;

    if (fftSize <= 0 || config.hopLength < 1 || winLength > fftSize)
        invalid();

    std::vector<float> window ((size_t) fftSize, 0.0f);
    const auto& shape = cachedWindow ((WindowType) config.window, winLength);
    std::copy (shape.begin(), shape.end(), window.begin() + (fftSize - winLength) / 2);

    std::vector<float> padded;
    const float* signal = audio.data();
    auto n = (std::int64_t) audio.length;

    if (config.center)
    {
        const auto pad = (size_t) (fftSize / 2);
        padded.assign (audio.length + 2 * pad, 0.0f);
        std::copy (audio.data(), audio.data() + audio.length, padded.begin() + (std::ptrdiff_t) pad);
        signal = padded.data();
        n = (std::int64_t) padded.size();
    }

    Spectrogram s;
    s.nBins = fftSize / 2 + 1;
    s.nFrames = n >= fftSize ? (std::int32_t) ((n - fftSize) / config.hopLength + 1) : 1;
    s.fftSize = fftSize;
    s.hopLength = config.hopLength;
    s.sampleRate = audio.sampleRate;
    s.winLength = winLength;
    s.values.resize ((size_t) s.nBins * (size_t) s.nFrames);

    FFT fft (fftSize);
    std::vector<float> frame ((size_t) fftSize);
    const auto step = std::max (1, std::min (100, s.nFrames / 20));

    // Frames are transformed a group at a time and written out bin by bin, so that the
    // bin-major matrix is filled in runs along its rows instead of one value per row.
    constexpr std::int32_t group = 16;
    std::vector<Complex> bins ((size_t) group * (size_t) s.nBins);

    for (std::int32_t first = 0; first < s.nFrames; first += group)
    {
        const auto count = std::min (group, s.nFrames - first);

        for (std::int32_t g = 0; g < count; ++g)
        {
            const auto t = first + g;
            const auto start = (std::int64_t) t * config.hopLength;
            const auto w = std::min<std::int64_t> (n - start, fftSize);
            std::fill (frame.begin(), frame.end(), 0.0f);

            for (std::int64_t j = 0; j < w; ++j)
                frame[(size_t) j] = signal[start + j] * window[(size_t) j];

            fft.forward (frame.data(), bins.data() + (size_t) g * (size_t) s.nBins);
        }

        for (std::int32_t k = 0; k < s.nBins; ++k)
            for (std::int32_t g = 0; g < count; ++g)
                s.values[(size_t) k * (size_t) s.nFrames + (size_t) (first + g)] = bins[(size_t) g * (size_t) s.nBins + (size_t) k];

        if (progress != nullptr)
            for (auto t = first; t < first + count; ++t)
                if (t % step == 0 || t == s.nFrames - 1)
                    progress ((float) (t + 1) / (float) s.nFrames);
    }

    return s;
}

std::vector<float> melFrequencies (int n, float fmin, float fmax, bool htk)
{
    if (n <= 0 || ! (fmin < fmax))
        invalid();

    const auto lo = htk ? hzToMelHtk (fmin) : hzToMel (fmin);
    const auto hi = htk ? hzToMelHtk (fmax) : hzToMel (fmax);
    std::vector<float> hz ((size_t) n + 2);

    for (int i = 0; i < n + 2; ++i)
    {
        const auto mel = lo + (float) i * (hi - lo) / (float) (n + 1);
        hz[(size_t) i] = htk ? melToHzHtk (mel) : melToHz (mel);
    }

    return hz;
}

std::vector<float> melFilterbank (int sampleRate, int fftSize, const MelConfig& config)
{
    if (sampleRate <= 0 || fftSize <= 0 || config.nMels <= 0)
        invalid();

    const auto nyquist = (float) sampleRate * 0.5f;
    const auto fmax = config.fmax > 0.0f ? config.fmax : nyquist;

    if (! (config.fmin < fmax && fmax <= nyquist))
        invalid();

    const auto hz = melFrequencies (config.nMels, config.fmin, fmax, config.htk);
    const auto binHz = (float) sampleRate / (float) fftSize;
    const auto nBins = fftSize / 2 + 1;
    std::vector<float> weights ((size_t) config.nMels * (size_t) nBins, 0.0f);

    for (int m = 0; m < config.nMels; ++m)
    {
        const auto l = hz[(size_t) m] / binHz, c = hz[(size_t) m + 1] / binHz, u = hz[(size_t) m + 2] / binHz;
        const auto scale = config.norm == 1 ? 2.0f / (hz[(size_t) m + 2] - hz[(size_t) m]) : 1.0f;

        for (int k = 0; k < nBins; ++k)
        {
            const auto x = (float) k;
            float w = 0.0f;

            if (l <= x && x <= c)
                w = l < c ? (x - l) / (c - l) : 0.0f;
            else if (c < x && x <= u)
                w = c < u ? (u - x) / (u - c) : 0.0f;

            weights[(size_t) m * (size_t) nBins + (size_t) k] = w * scale;
        }
    }

    return weights;
}

std::vector<float> applyFilterbank (const float* power, int nBins, int nFrames, const float* weights, int nMels)
{
    if (power == nullptr || weights == nullptr)
        invalid();

    std::vector<float> out ((size_t) nMels * (size_t) nFrames, 0.0f);

    for (int m = 0; m < nMels; ++m)
    {
        auto* row = out.data() + (size_t) m * (size_t) nFrames;

        for (int k = 0; k < nBins; ++k)
        {
            const auto w = weights[(size_t) m * (size_t) nBins + (size_t) k];

            if (w == 0.0f)
                continue;

            const auto* bin = power + (size_t) k * (size_t) nFrames;

            for (int t = 0; t < nFrames; ++t)
                row[t] += w * bin[t];
        }
    }

    return out;
}

MelSpectrogram melSpectrogram (Spectrogram& s, int sampleRate, const MelConfig& config)
{
    if (s.nFrames == 0 || s.nBins == 0 || sampleRate <= 0)
        invalid();

    const auto weights = melFilterbank (sampleRate, s.fftSize, config);
    MelSpectrogram mel;
    mel.values = applyFilterbank (s.power().data(), s.nBins, s.nFrames, weights.data(), config.nMels);
    mel.nMels = config.nMels;
    mel.nFrames = s.nFrames;
    mel.sampleRate = sampleRate;
    mel.hopLength = s.hopLength;
    return mel;
}

MelSpectrogram melSpectrogram (const Audio& audio, const MelSpectrogramConfig& config)
{
    if (audio.empty())
        invalid();

    auto s = stft (audio, config.stft);
    return melSpectrogram (s, audio.sampleRate, config.mel);
}

std::vector<float> onsetStrength (const MelSpectrogram& mel, const OnsetConfig& config)
{
    const auto frames = mel.nFrames, bands = mel.nMels;

    if (frames == 0 || bands == 0 || config.lag <= 0)
        invalid();

    std::vector<float> logs (mel.values.size());

    for (size_t i = 0; i < logs.size(); ++i)
        logs[i] = std::log (std::max (1.0e-10f, mel.values[i]));

    std::vector<float> env ((size_t) frames, 0.0f);

    if (config.lag < frames)
    {
        for (int m = 0; m < bands; ++m)
        {
            const auto* row = logs.data() + (size_t) m * (size_t) frames;

            for (int t = config.lag; t < frames; ++t)
                env[(size_t) t] += std::max (0.0f, row[t] - row[t - config.lag]);
        }
    }

    const auto meanOf = [&]
    {
        float sum = 0.0f;

        for (auto v : env)
            sum += v;

        return sum / (float) frames;
    };

    if (config.subtractMean)
        for (auto mean = meanOf(); auto& v : env)
            v -= mean;

    if (config.standardize && frames > 1)
    {
        const auto mean = meanOf();
        float squares = 0.0f;

        for (auto v : env)
            squares += (v - mean) * (v - mean);

        if (const auto sd = std::sqrt (squares / (float) (frames - 1)); sd > 1.0e-10f)
            for (auto& v : env)
                v = (v - mean) / sd;
    }

    return env;
}

std::vector<float> onsetStrength (const Audio& audio, const MelSpectrogramConfig& melConfig, const OnsetConfig& config)
{
    return onsetStrength (melSpectrogram (audio, melConfig), config);
}

} // namespace melvara
