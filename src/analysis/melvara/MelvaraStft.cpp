/*
 * Turns audio into a complex short-time Fourier spectrogram, into mel band powers, and from those
 * into an onset envelope with one value per frame. A frame plan cuts and windows the signal, and
 * both the stored transform and the frame-by-frame mel path read from it. Mel bands come either
 * from a spectrogram already held or straight from audio, through the same filterbank. The
 * spectrogram, power and mel matrices keep time along the row, so the value of row k at frame t
 * sits at k x nFrames + t. Unusable parameters throw InvalidParameter.
 */
#include "analysis/melvara/MelvaraStft.h"

#include "analysis/melvara/MelvaraWorkspace.h"

#include <algorithm>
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

// Computed on the first call and then reused. An empty cache is the only sign that work is due, so
// code that changes values after a call must also clear the cache.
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

// Follows the same fill-once rule as power(), with a cache of its own; neither is derived from the
// other.
const std::vector<float>& Spectrogram::magnitude()
{
    if (magnitudeCache.empty() && ! values.empty())
    {
        magnitudeCache.resize (values.size());

        magnitudes (values.data(), values.size(), magnitudeCache.data());
    }

    return magnitudeCache;
}

namespace
{
    /** Where the frames of a transform come from: the signal, centred by zeros on both
        sides when asked, and the window. The zeros are read, not stored. */
    struct FramePlan
    {
        std::vector<float> window;
        // Borrowed from the audio, not copied, so the audio must outlive the plan.
        const float* signal = nullptr;
        // n is the length with the centring zeros counted in; frame positions are measured on that
        // padded axis, where the first real sample is at pad.
        std::int64_t length = 0, pad = 0, n = 0;
        std::int32_t fftSize = 0, hopLength = 0, winLength = 0, nFrames = 0;

        FramePlan (const Audio& audio, const StftConfig& config)
            : fftSize (config.fftSize), hopLength (config.hopLength),
              winLength (config.winLength > 0 ? config.winLength : config.fftSize)
        {
            // A window longer than the transform is refused because the centring offset below
            // would turn negative.
            if (fftSize <= 0 || hopLength < 1 || winLength > fftSize)
                invalid();

            // A window shorter than the transform is centred between zeros: fftSize 2048 with
            // winLength 1024 puts it at offset 512.
            window.assign ((size_t) fftSize, 0.0f);
            const auto& shape = cachedWindow ((WindowType) config.window, winLength);
            std::copy (shape.begin(), shape.end(), window.begin() + (fftSize - winLength) / 2);
            signal = audio.data();
            length = (std::int64_t) audio.length;
            pad = config.center ? fftSize / 2 : 0;
            n = length + 2 * pad;
            // Only whole frames count. With 10000 samples, fftSize 2048 and hop 512, centring
            // gives n = 12048 and 10000 / 512 + 1 = 20 frames; without centring there are 16, and
            // the last 272 samples are not read. An uncentred signal shorter than one transform
            // still gets a single frame.
            nFrames = n >= fftSize ? (std::int32_t) ((n - fftSize) / hopLength + 1) : 1;
        }

        /** Frame t, windowed, zeros past the signal's end. */
        void frame (std::int32_t t, std::vector<float>& out) const
        {
            // Widened before multiplying, so that a long signal cannot overflow 32 bits.
            const auto start = (std::int64_t) t * hopLength;
            // Falls below fftSize only for the single frame of a too short signal; the fill below
            // leaves zeros in the rest.
            const auto w = std::min<std::int64_t> (n - start, fftSize);
            std::fill (out.begin(), out.end(), 0.0f);

            // Positions in the centring zeros are windowed zeros, as if they were stored.
            const auto first = std::clamp<std::int64_t> (pad - start, 0, std::max<std::int64_t> (w, 0));
            // The real samples occupy [first, last) of the frame. With pad 1024, length 10000,
            // fftSize 2048 and hop 512, frame 0 has [1024, 2048) and starts at signal[0], while
            // frame 19 starts at 9728 and has [0, 1296), ending at signal[9999].
            const auto last = std::clamp<std::int64_t> (pad + length - start, first, std::max<std::int64_t> (w, 0));

            for (std::int64_t j = 0; j < first; ++j)
                out[(size_t) j] = 0.0f * window[(size_t) j];

            for (std::int64_t j = first; j < last; ++j)
                out[(size_t) j] = signal[start - pad + j] * window[(size_t) j];

            for (std::int64_t j = last; j < w; ++j)
                out[(size_t) j] = 0.0f * window[(size_t) j];
        }
    };

    /** The transform of every frame into values (nBins x nFrames, bin-major, every value written). */
    void transformFrames (const FramePlan& plan, std::vector<Complex>& values, std::int32_t nBins,
                          const std::function<void (float)>& progress)
    {
        const auto fftSize = plan.fftSize, nFrames = plan.nFrames;
        FFT fft (fftSize);
        std::vector<float> frame ((size_t) fftSize);
        // Progress is due about twenty times, but at least every 100 frames: 1000 frames give a
        // step of 50, and fewer than 40 give a step of 1.
        const auto step = std::max (1, std::min (100, nFrames / 20));

        // Frames are transformed a group at a time and written out bin by bin, so that the
        // bin-major matrix is filled in runs along its rows instead of one value per row.
        constexpr std::int32_t group = 16;
        // Frame-major, one row of nBins per frame of the group; the copy below transposes it into
        // the bin-major result.
        std::vector<Complex> bins ((size_t) group * (size_t) nBins);

        for (std::int32_t first = 0; first < nFrames; first += group)
        {
            const auto count = std::min (group, nFrames - first);

            for (std::int32_t g = 0; g < count; ++g)
            {
                plan.frame (first + g, frame);
                fft.forward (frame.data(), bins.data() + (size_t) g * (size_t) nBins);
            }

            for (std::int32_t k = 0; k < nBins; ++k)
                for (std::int32_t g = 0; g < count; ++g)
                    values[(size_t) k * (size_t) nFrames + (size_t) (first + g)] = bins[(size_t) g * (size_t) nBins + (size_t) k];

            // Reported once the group is stored, so several calls can come in a burst. The last
            // frame is reported whatever the step, which makes the final fraction exactly 1.
            if (progress != nullptr)
                for (auto t = first; t < first + count; ++t)
                    if (t % step == 0 || t == nFrames - 1)
                        progress ((float) (t + 1) / (float) nFrames);
        }
    }

    // Shared by both public transforms, which differ only in where the value buffer comes from.
    // Empty audio returns an empty spectrogram before the configuration is checked. The plan is
    // built before a buffer is taken, so bad parameters throw with nothing to hand back.
    Spectrogram transform (const Audio& audio, const StftConfig& config, const std::function<void (float)>& progress, bool inWorkspace)
    {
        if (audio.empty())
            return {};

        const FramePlan plan (audio, config);

        Spectrogram s;
        s.nBins = plan.fftSize / 2 + 1;
        s.nFrames = plan.nFrames;
        s.fftSize = plan.fftSize;
        s.hopLength = config.hopLength;
        s.sampleRate = audio.sampleRate;
        s.winLength = plan.winLength;
        const auto count = (size_t) s.nBins * (size_t) s.nFrames;

        if (inWorkspace)
            s.values = workspace::takeComplex (count);
        else
            s.values.resize (count);

        try
        {
            transformFrames (plan, s.values, s.nBins, progress);
        }
        catch (...)
        {
            // The transform or the progress callback may throw; the borrowed buffer goes back to
            // the workspace before the exception travels on. On success it leaves inside the
            // returned spectrogram instead.
            if (inWorkspace)
                workspace::give (std::move (s.values));

            throw;
        }

        return s;
    }
} // namespace

Spectrogram stft (const Audio& audio, const StftConfig& config, const std::function<void (float)>& progress)
{
    return transform (audio, config, progress, false);
}

Spectrogram stftInWorkspace (const Audio& audio, const StftConfig& config)
{
    return transform (audio, config, {}, true);
}

// Gives n + 2 points evenly spaced in mel, both ends included, because each of n triangles needs a
// lower edge, a centre and an upper edge, and neighbours share them. For n = 3 that is 5 points, 4
// equal steps apart.
std::vector<float> melFrequencies (int n, float fmin, float fmax, bool htk)
{
    // Written as a negated comparison so that a NaN limit is refused as well.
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
    // A limit of zero or below means up to the Nyquist frequency; one above it is refused.
    const auto fmax = config.fmax > 0.0f ? config.fmax : nyquist;

    if (! (config.fmin < fmax && fmax <= nyquist))
        invalid();

    const auto hz = melFrequencies (config.nMels, config.fmin, fmax, config.htk);
    const auto binHz = (float) sampleRate / (float) fftSize;
    const auto nBins = fftSize / 2 + 1;
    std::vector<float> weights ((size_t) config.nMels * (size_t) nBins, 0.0f);

    for (int m = 0; m < config.nMels; ++m)
    {
        // Edges are in fractional bins, not rounded. A triangle narrow enough to fall between two
        // bins therefore gets no weight, and its band stays at zero.
        const auto l = hz[(size_t) m] / binHz, c = hz[(size_t) m + 1] / binHz, u = hz[(size_t) m + 2] / binHz;
        // With norm 1 the peak is 2 / width in Hz, giving each triangle unit area, so wide high
        // bands do not outweigh narrow low ones.
        const auto scale = config.norm == 1 ? 2.0f / (hz[(size_t) m + 2] - hz[(size_t) m]) : 1.0f;

        for (int k = 0; k < nBins; ++k)
        {
            const auto x = (float) k;
            float w = 0.0f;

            // Rises from l to c, then falls to u: for l = 2, c = 4, u = 8, bin 3 weighs 0.5, bin 4
            // weighs 1, bin 6 weighs 0.5 and bin 8 weighs 0. The inner comparisons avoid dividing
            // by zero when two edges coincide.
            if (l <= x && x <= c)
                w = l < c ? (x - l) / (c - l) : 0.0f;
            else if (c < x && x <= u)
                w = c < u ? (u - x) / (u - c) : 0.0f;

            weights[(size_t) m * (size_t) nBins + (size_t) k] = w * scale;
        }
    }

    return weights;
}

// Multiplies the nMels x nBins weights by the nBins x nFrames powers. The time loop is innermost
// so that it runs along contiguous rows, and zero weights, the bulk of a triangular bank, skip a
// whole row.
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

    // Weights are laid out with fftSize / 2 + 1 bins per row and read back with a stride of
    // s.nBins, so the two must agree.
    const auto weights = melFilterbank (sampleRate, s.fftSize, config);
    const auto nMels = config.nMels, nBins = s.nBins, nFrames = s.nFrames;
    MelSpectrogram mel;
    mel.values.assign ((size_t) nMels * (size_t) nFrames, 0.0f);
    mel.nMels = nMels;
    mel.nFrames = nFrames;
    mel.sampleRate = sampleRate;
    mel.hopLength = s.hopLength;

    // One bin's powers at a time, each added to the bands that weigh it: every band still
    // sums its bins in ascending order, as applyFilterbank does over the power matrix, but
    // the matrix is never held.
    std::vector<float> power ((size_t) nFrames);

    for (int k = 0; k < nBins; ++k)
    {
        const auto* bin = s.values.data() + (size_t) k * (size_t) nFrames;
        bool computed = false;

        for (int m = 0; m < nMels; ++m)
        {
            const auto w = weights[(size_t) m * (size_t) nBins + (size_t) k];

            if (w == 0.0f)
                continue;

            // Powers are computed when the first band needs this bin and shared with the
            // overlapping ones; a bin outside all bands costs nothing.
            if (! computed)
            {
                for (int t = 0; t < nFrames; ++t)
                    power[(size_t) t] = bin[t].real() * bin[t].real() + bin[t].imag() * bin[t].imag();

                computed = true;
            }

            auto* row = mel.values.data() + (size_t) m * (size_t) nFrames;

            for (int t = 0; t < nFrames; ++t)
                row[t] += w * power[(size_t) t];
        }
    }

    return mel;
}

MelSpectrogram melSpectrogram (const Audio& audio, const MelSpectrogramConfig& config)
{
    // Unlike stft, which returns an empty result, this throws on empty audio.
    if (audio.empty())
        invalid();

    // Frame by frame, without the whole complex spectrogram and its power in memory: each
    // band sums its weighted powers in ascending bin order, as over the stored matrix.
    const FramePlan plan (audio, config.stft);
    const auto nBins = plan.fftSize / 2 + 1;
    const auto weights = melFilterbank (audio.sampleRate, plan.fftSize, config.mel);
    const auto nMels = config.mel.nMels;

    MelSpectrogram mel;
    mel.values.assign ((size_t) nMels * (size_t) plan.nFrames, 0.0f);
    mel.nMels = nMels;
    mel.nFrames = plan.nFrames;
    mel.sampleRate = audio.sampleRate;
    mel.hopLength = plan.hopLength;

    // Each band's bins of nonzero weight, in ascending order.
    std::vector<std::vector<std::pair<int, float>>> bands ((size_t) nMels);

    for (int m = 0; m < nMels; ++m)
        for (int k = 0; k < nBins; ++k)
            if (const auto w = weights[(size_t) m * (size_t) nBins + (size_t) k]; w != 0.0f)
                bands[(size_t) m].emplace_back (k, w);

    FFT fft (plan.fftSize);
    std::vector<float> frame ((size_t) plan.fftSize), power ((size_t) nBins);
    std::vector<Complex> bins ((size_t) nBins);

    for (std::int32_t t = 0; t < plan.nFrames; ++t)
    {
        plan.frame (t, frame);
        fft.forward (frame.data(), bins.data());

        for (int k = 0; k < nBins; ++k)
            power[(size_t) k] = bins[(size_t) k].real() * bins[(size_t) k].real() + bins[(size_t) k].imag() * bins[(size_t) k].imag();

        for (int m = 0; m < nMels; ++m)
        {
            float sum = 0.0f;

            // Only the listed bins are visited; a band with none gets 0.
            for (const auto& [k, w] : bands[(size_t) m])
                sum += w * power[(size_t) k];

            mel.values[(size_t) m * (size_t) plan.nFrames + (size_t) t] = sum;
        }
    }

    return mel;
}

// Sums over the bands how much each log power rose since lag frames earlier; falls count as zero.
// Band powers 1, 100, 10 at lag 1 contribute 0, about 4.6, then 0.
std::vector<float> onsetStrength (const MelSpectrogram& mel, const OnsetConfig& config)
{
    const auto frames = mel.nFrames, bands = mel.nMels;

    if (frames == 0 || bands == 0 || config.lag <= 0)
        invalid();

    std::vector<float> logs (mel.values.size());

    // The floor keeps the logarithm finite for silent bands, at about -23.
    for (size_t i = 0; i < logs.size(); ++i)
        logs[i] = std::log (std::max (1.0e-10f, mel.values[i]));

    std::vector<float> env ((size_t) frames, 0.0f);

    // The first lag frames have nothing to compare with and stay 0; with no more frames than the
    // lag, the whole envelope does.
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

    // The mean is taken once, before the loop starts changing the values it is computed from.
    if (config.subtractMean)
        for (auto mean = meanOf(); auto& v : env)
            v -= mean;

    if (config.standardize && frames > 1)
    {
        const auto mean = meanOf();
        float squares = 0.0f;

        for (auto v : env)
            squares += (v - mean) * (v - mean);

        // Uses the sample deviation, hence the need for two frames: 0, 1, 2 has mean 1 and
        // deviation 1 and becomes -1, 0, 1. A practically flat envelope is left as it is rather
        // than divided by nearly zero.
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
