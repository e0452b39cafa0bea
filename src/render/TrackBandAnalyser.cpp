/*
 * Measures level, spectrum, stereo image and decay of a two-channel signal fed one sample pair at
 * a time. push keeps running sums and a ring of recent samples, and at regular hops analyseFrame
 * transforms that ring, adds to the summed spectrum and appends one row per frame to the band
 * tables. buildResult then pads the signal to its capacity, adds a closing frame where needed and
 * turns the sums and rows into a property tree. It changes the analyser, so it belongs once, after
 * the last push. buildMaskingPair reads the third-octave rows of two analysers by frame index, and
 * sees their closing frames only after buildResult has run on both.
 */
#include "render/TrackBandAnalyser.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrevane::render
{

namespace spectrum
{
    // Each band starts where the one before ends, and the upper limit is exclusive when summed, so
    // a bin on a border counts once. A highHz of -1 means up to the last bin.
    const SpectrumBand bands[bandCount] {
        { "subsonic",   0,     20 },
        { "sub",        20,    60 },
        { "bass",       60,    120 },
        { "upperBass",  120,   250 },
        { "lowMid",     250,   500 },
        { "mid",        500,   1000 },
        { "upperMid",   1000,  2000 },
        { "presence",   2000,  4000 },
        { "brilliance", 4000,  8000 },
        { "air",        8000,  16000 },
        { "ultra",      16000, -1 },
    };

    double thirdOctaveCentreHz (int band) noexcept
    {
        // Band 16 is 1000 Hz and three steps make an octave: band 13 is 500 Hz, band 19 is 2000
        // Hz.
        return 1000.0 * std::pow (2.0, (band - 16) / 3.0);
    }

    static double semitoneLowHz (int band) noexcept
    {
        // Twelve steps make an octave, so band 12 starts at 40 Hz. A band's upper edge is the
        // lower edge of the next.
        return 20.0 * std::pow (2.0, band / 12.0);
    }

    static int binAtOrAbove (double hz, double binHz) noexcept
    {
        // The small allowance keeps a frequency that lies on a bin at that bin when the division
        // comes out a hair too high, such as 2.0000000001, which would otherwise round up to 3.
        return (int) std::ceil (hz / binHz - 1e-9);
    }

    // Adds the bins from lowHz up to but not including highHz; with bins 10 Hz apart, 20 to 60 Hz
    // takes bins 2 to 5. A negative highHz leaves the top open.
    double sumSpectrumRange (const double* bins, int count, double binHz, double lowHz, double highHz) noexcept
    {
        if (count <= 0)
            return 0.0;

        // Bin 0 holds the constant offset and is included only when the range starts at 0 or
        // below.
        const auto first = lowHz <= 0 ? 0 : std::max (1, binAtOrAbove (lowHz, binHz));
        const auto last = highHz >= 0 ? std::min (count - 1, binAtOrAbove (highHz, binHz) - 1) : count - 1;

        if (first <= last)
        {
            double sum = 0;

            for (int k = first; k <= last; ++k)
                sum += bins[k];

            return sum;
        }

        // The interpolation below clamps its index between 1 and count - 2, which needs at least
        // three bins.
        if (count < 3)
            return bins[0];

        // Narrower than a bin: the spectrum at the band's geometric centre.
        const auto x = std::sqrt (std::max (lowHz, 1e-9) * highHz) / binHz;
        // With bins 10 Hz apart, 21 to 24 Hz contains no bin: the centre is 22.45 Hz, x is 2.245,
        // and the answer is 0.755 of bin 2 plus 0.245 of bin 3. It is not scaled down to the width
        // of the band.
        const auto i = std::clamp ((int) std::floor (x), 1, count - 2);
        const auto t = std::clamp (x - i, 0.0, 1.0);
        return (1.0 - t) * bins[i] + t * bins[i + 1];
    }

    // A forward radix-2 transform without scaling; callers divide by the size themselves. n must
    // be a power of two, since both the reordering and the stages work by halving.
    void fftInPlace (double* re, double* im, int n) noexcept
    {
        // Puts the input in bit-reversed order. j is i with its bits mirrored, advanced by
        // carrying from the top bit downwards: for n = 8, i = 1 gives j = 4.
        for (int i = 1, j = 0; i < n; ++i)
        {
            auto bit = n >> 1;

            for (; (j & bit) != 0; bit >>= 1)
                j ^= bit;

            j ^= bit;

            // Each pair is met twice, as (1, 4) and as (4, 1); swapping only when i is smaller
            // keeps the second meeting from undoing the first.
            if (i < j)
            {
                std::swap (re[i], re[j]);
                std::swap (im[i], im[j]);
            }
        }

        // Each stage joins neighbouring transforms of half the length into one of length len,
        // until a single one of length n is left.
        for (int len = 2; len <= n; len <<= 1)
        {
            const auto theta = -2.0 * juce::MathConstants<double>::pi / len;
            const auto stepRe = std::cos (theta), stepIm = std::sin (theta);
            const auto half = len / 2;

            for (int start = 0; start < n; start += len)
            {
                // The rotation factor starts afresh at 1 in each block, so rounding from the
                // repeated multiplication builds up over half a block at most.
                double wRe = 1.0, wIm = 0.0;

                for (int k = start; k < start + half; ++k)
                {
                    const auto tRe = re[k + half] * wRe - im[k + half] * wIm;
                    const auto tIm = re[k + half] * wIm + im[k + half] * wRe;
                    // The upper half is written first because it needs re[k] and im[k] before they
                    // are changed.
                    re[k + half] = re[k] - tRe;
                    im[k + half] = im[k] - tIm;
                    re[k] += tRe;
                    im[k] += tIm;

                    // nextRe is held back because the new wIm still needs the old wRe.
                    const auto nextRe = wRe * stepRe - wIm * stepIm;
                    wIm = wRe * stepIm + wIm * stepRe;
                    wRe = nextRe;
                }
            }
        }
    }

    double medianOf (std::vector<double> values)
    {
        if (values.empty())
            return 0.0;

        // The vector was taken by value, so sorting leaves the caller's order alone. An even count
        // averages the middle two: 1, 3, 5, 9 gives 4.
        std::sort (values.begin(), values.end());
        const auto n = values.size();
        return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    }

    double sortedQuantile (const std::vector<double>& sorted, double fraction) noexcept
    {
        if (sorted.empty())
            return 0.0;

        const auto last = (double) sorted.size() - 1.0;
        // Picks the nearest element without interpolating, and expects ascending order. Ten values
        // at 0.95 give 8.55, rounded to index 9, the largest.
        const auto index = (size_t) std::clamp (std::round (last * fraction), 0.0, last);
        return sorted[index];
    }

    double powerDb (double power) noexcept
    {
        // A power of 1 is 0 dB and 0.5 is about -3 dB. Zero takes the floor of -120, which keeps
        // infinities out of the results.
        return power > 0 ? std::max (-120.0, 10.0 * std::log10 (power)) : -120.0;
    }
}

using namespace spectrum;

//==============================================================================
TrackSpectrumAnalyser::TrackSpectrumAnalyser (double rate, juce::int64 requestedCapacity)
    : sampleRate (rate),
      capacity (std::max<juce::int64> (0, requestedCapacity)),
      binHz (rate / frameSize),
      envelopeBlock (std::max (1, (int) std::lround (rate * 0.01))),
      window ((size_t) frameSize), ringLeft ((size_t) frameSize), ringRight ((size_t) frameSize),
      fftReal ((size_t) frameSize), fftImag ((size_t) frameSize), frameSpectrum ((size_t) binCount),
      previousLeft (std::numeric_limits<double>::quiet_NaN()),
      previousRight (std::numeric_limits<double>::quiet_NaN())
{
    // A raised-cosine window that divides by frameSize, not frameSize - 1, so it is periodic over
    // the frame. The sum of its squares is kept to undo its effect on power later.
    for (int i = 0; i < frameSize; ++i)
    {
        window[(size_t) i] = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / frameSize);
        windowEnergy += window[(size_t) i] * window[(size_t) i];
    }

    spectrumSum.assign ((size_t) binCount, 0.0);
    // Rounded up so a partial last block has a place: 1000 samples in blocks of 441 need 3. At
    // least one block exists even at capacity 0.
    envelope.assign ((size_t) std::max<juce::int64> (1, (capacity + envelopeBlock - 1) / envelopeBlock), 0.0);

    // The largest number of frames the capacity allows: regular ones and the final one.
    const auto frames = (size_t) (capacity / hopSize + 3);
    // Reserving here spares analyseFrame, which is noexcept and appends to these vectors, from
    // allocating during push.
    frameTotals.reserve (frames);
    frameBands.reserve (frames * bandCount);
    frameThirdOctaves.reserve (frames * thirdOctaveCount);
    frameSemitones.reserve (frames * semitoneCount);

    // The stereo sums start at lowBin, and the low-end ones stop at highBin inclusive. With bins
    // 10 Hz apart these are 2 and 11, as 120 Hz itself is left out.
    lowBin = binAtOrAbove (20.0, binHz);
    highBin = binAtOrAbove (120.0, binHz) - 1;
}

void TrackSpectrumAnalyser::push (double left, double right) noexcept
{
    // Samples past the capacity are dropped, which also keeps the envelope index below within its
    // vector.
    if (samplesPushed >= capacity)
        return;

    const auto e = left * left + right * right;
    energySum += e;
    envelope[(size_t) (samplesPushed / envelopeBlock)] += e;
    samplePeak = std::max ({ samplePeak, std::abs (left), std::abs (right) });
    // Channels count separately, so a pair at full scale on both sides adds 2.
    clippedSamples += (std::abs (left) >= 1.0 ? 1 : 0) + (std::abs (right) >= 1.0 ? 1 : 0);
    dcSumLeft += left;
    dcSumRight += right;

    // A held value of at least a quarter of full scale for three samples or more is one
    // flat top, however long it is held.
    const auto followRun = [this] (double sample, double& previous, int& run)
    {
        // previous starts as NaN, which equals nothing, so the first sample always begins a new
        // run.
        if (sample == previous && std::abs (sample) >= 0.25)
        {
            // Counts only at the moment the run reaches three: 0.5 held for five samples passes 3
            // once and adds one.
            if (++run == 3)
                ++flatTopRuns;
        }
        else
        {
            run = 1;
        }

        previous = sample;
    };

    followRun (left, previousLeft, runLengthLeft);
    followRun (right, previousRight, runLengthRight);

    ringLeft[(size_t) writeIndex] = left;
    ringRight[(size_t) writeIndex] = right;
    // Once the ring is full, the advanced index points at the oldest sample; analyseFrame relies
    // on this to read in time order.
    writeIndex = (writeIndex + 1) % frameSize;
    ++samplesPushed;

    // The first frame waits for a full ring. Were frameSize 8 and hopSize 4, frames would end at
    // samples 8, 12 and 16.
    if (samplesPushed >= frameSize && samplesPushed % hopSize == 0)
    {
        analyseFrame (frameSize);
        lastFrameAt = samplesPushed;
    }
}

void TrackSpectrumAnalyser::analyseFrame (int validSamples) noexcept
{
    // Oldest first; with fewer valid samples than a frame they sit at its end.
    double usedEnergy = 0;
    // Clamped both ways, so a count above frameSize means a full frame and one below 0 means none.
    const auto silentStart = frameSize - std::min (std::max (validSamples, 0), frameSize);

    for (int i = 0; i < frameSize; ++i)
    {
        if (i < silentStart)
        {
            fftReal[(size_t) i] = fftImag[(size_t) i] = 0.0;
            continue;
        }

        const auto w = window[(size_t) i];
        const auto r = (size_t) ((writeIndex + i) % frameSize);
        fftReal[(size_t) i] = w * ringLeft[r];
        fftImag[(size_t) i] = w * ringRight[r];
        // Only the window part that covers real samples is summed, so a short signal is not read
        // as quieter because of the zeros before it.
        usedEnergy += w * w;
    }

    // Left is the real part and right the imaginary part of one complex transform.
    fftInPlace (fftReal.data(), fftImag.data(), frameSize);

    if (validSamples >= frameSize)
        usedEnergy = windowEnergy;

    double frameTotal = 0;

    for (int k = 0; k < binCount; ++k)
    {
        // The mirrored bin, with 0 mapped to itself. The spectrum of a real signal is
        // conjugate-symmetric, which is what lets each pair of mirrored bins be split into left
        // and right.
        const auto m = (size_t) ((frameSize - k) % frameSize);
        const auto zr = fftReal[(size_t) k], zi = fftImag[(size_t) k];
        const auto mr = fftReal[m], mi = fftImag[m];

        // XL = (Z[k] + conj Z[m]) / 2, XR = (Z[k] - conj Z[m]) / 2j.
        const auto lRe = 0.5 * (zr + mr), lIm = 0.5 * (zi - mi);
        const auto rRe = 0.5 * (zi + mi), rIm = -0.5 * (zr - mr);

        const auto edge = k == 0 || k == binCount - 1;
        // The squared bins of the whole transform add up to frameSize times the windowed energy,
        // so this divisor turns them into mean-square power. Inner bins are doubled for their
        // mirrored halves, which the loop never visits; the two end bins are not.
        const auto s = usedEnergy > 0 ? (edge ? 1.0 : 2.0) / (frameSize * usedEnergy) : 0.0;
        const auto pl = (lRe * lRe + lIm * lIm) * s;
        const auto pr = (rRe * rRe + rIm * rIm) * s;
        // The mean of both channels, matching the divisor of rmsDb: a signal on one side alone
        // reads 3 dB lower than the same signal on both.
        const auto p = 0.5 * (pl + pr);

        frameSpectrum[(size_t) k] = p;
        spectrumSum[(size_t) k] += p;
        frameTotal += p;

        // Bins below 20 Hz still count in the spectrum and the frame total, but not in the stereo
        // figures.
        if (k < lowBin)
            continue;

        // The real part of left times conjugate right: positive when the channels move together,
        // negative when they are opposed, near zero a quarter turn apart.
        const auto cross = (lRe * rRe + lIm * rIm) * s;
        crossSum += cross;
        leftPowerSum += pl;
        rightPowerSum += pr;

        if (k <= highBin)
        {
            lowCrossSum += cross;
            lowLeftPowerSum += pl;
            lowRightPowerSum += pr;
            // Mid and side are left unhalved, as only their ratio is used and the factor cancels.
            const auto midRe = lRe + rRe, midIm = lIm + rIm;
            const auto sideRe = lRe - rRe, sideIm = lIm - rIm;
            lowMidPowerSum += (midRe * midRe + midIm * midIm) * s;
            lowSidePowerSum += (sideRe * sideRe + sideIm * sideIm) * s;
        }
    }

    ++frameCount;
    frameTotals.push_back (frameTotal);

    const auto* bins = frameSpectrum.data();

    // Each table gains one fixed-length row per frame, so band b of frame f is at f * bandCount +
    // b. Later readers depend on this order.
    for (const auto& band : bands)
        frameBands.push_back (sumSpectrumRange (bins, binCount, binHz, band.lowHz, band.highHz));

    for (int i = 0; i < thirdOctaveCount; ++i)
    {
        // A sixth of an octave on each side: the 1000 Hz band runs from about 891 to 1122 Hz.
        const auto centre = thirdOctaveCentreHz (i);
        frameThirdOctaves.push_back (sumSpectrumRange (bins, binCount, binHz, centre * std::pow (2.0, -1.0 / 6.0),
                                                       centre * std::pow (2.0, 1.0 / 6.0)));
    }

    for (int i = 0; i < semitoneCount; ++i)
        frameSemitones.push_back (sumSpectrumRange (bins, binCount, binHz, semitoneLowHz (i), semitoneLowHz (i + 1)));
}

//==============================================================================
namespace
{
    // The raw pointer has no owner until it is wrapped in a juce::var, which holds it by reference
    // count.
    juce::DynamicObject* newObject()  { return new juce::DynamicObject(); }

    juce::var orNull (bool present, double value)  { return present ? juce::var (value) : juce::var(); }

    /** The two channels' powers, with one more than 120 dB below the other taken as 0. */
    std::pair<double, double> heardChannels (double left, double right) noexcept
    {
        constexpr double floor = 1e-12;
        // With both powers at 0 neither comparison holds, so both stay 0.
        return { left > floor * right ? left : 0.0, right > floor * left ? right : 0.0 };
    }
}

juce::var TrackSpectrumAnalyser::buildResult (const juce::String& trackId)
{
    // Silence goes through push like any sample, so levels and frames cover the full capacity even
    // if fewer samples arrived.
    while (samplesPushed < capacity)
        push (0.0, 0.0);

    // A signal too short for a regular frame is analysed once with its true length. Otherwise
    // samples after the last hop get one more full frame, overlapping the one before.
    if (capacity > 0 && frameCount == 0)
        analyseFrame ((int) capacity);
    else if (lastFrameAt < capacity && frameCount > 0)
        analyseFrame (frameSize);

    std::vector<double> average ((size_t) binCount);
    double total = 0;

    for (size_t k = 0; k < average.size(); ++k)
    {
        // The divisor is at least 1, so a capacity of 0 yields an all-zero average and not NaN.
        average[k] = spectrumSum[k] / std::max (1, frameCount);
        total += average[k];
    }

    const auto silent = total <= 0;

    // Frames within 30 dB of the loudest.
    std::vector<int> activeFrames;
    const auto loudest = frameTotals.empty() ? 0.0 : *std::max_element (frameTotals.begin(), frameTotals.end());

    // 1e-3 in power is 30 dB. The test above 0 keeps a wholly silent signal from having active
    // frames.
    for (int f = 0; f < frameCount; ++f)
        if (frameTotals[(size_t) f] > 0 && frameTotals[(size_t) f] >= 1e-3 * loudest)
            activeFrames.push_back (f);

    const auto rmsDb = capacity < 1 ? -120.0 : powerDb (energySum / (2.0 * (double) capacity));
    const auto peakDb = powerDb (samplePeak * samplePeak);
    // The absolute means are compared per channel, so offsets of opposite sign do not cancel.
    const auto dc = capacity < 1 ? 0.0 : std::max (std::abs (dcSumLeft), std::abs (dcSumRight)) / (double) capacity;

    auto* result = newObject();
    result->setProperty ("trackId", trackId);
    result->setProperty ("durationSeconds", (double) capacity / sampleRate);
    result->setProperty ("sampleRate", sampleRate);
    result->setProperty ("rmsDb", rmsDb);
    result->setProperty ("samplePeakDb", peakDb);
    result->setProperty ("crestDb", peakDb - rmsDb);
    result->setProperty ("clippedSampleCount", (double) clippedSamples);
    result->setProperty ("flatTopRunCount", (double) flatTopRuns);
    result->setProperty ("dcOffsetDb", powerDb (dc * dc));

    juce::Array<juce::var> bandList;

    for (int b = 0; b < bandCount; ++b)
    {
        const auto& band = bands[b];
        const auto power = sumSpectrumRange (average.data(), binCount, binHz, band.lowHz, band.highHz);
        auto* row = newObject();
        row->setProperty ("band", band.name);
        row->setProperty ("lowHz", band.lowHz);
        row->setProperty ("highHz", band.highHz < 0 ? sampleRate / 2 : band.highHz);
        row->setProperty ("levelDb", powerDb (power));
        row->setProperty ("sharePct", total > 0 ? power * 100.0 / total : 0.0);
        row->setProperty ("burstDb", bandBurstDb (activeFrames, b));
        bandList.add (juce::var (row));
    }

    result->setProperty ("bands", bandList);

    juce::Array<juce::var> thirds;
    double thirdPowers[thirdOctaveCount];
    double loudestThird = 0;

    for (int i = 0; i < thirdOctaveCount; ++i)
    {
        const auto centre = thirdOctaveCentreHz (i);
        thirdPowers[i] = sumSpectrumRange (average.data(), binCount, binHz, centre * std::pow (2.0, -1.0 / 6.0),
                                           centre * std::pow (2.0, 1.0 / 6.0));
        loudestThird = std::max (loudestThird, thirdPowers[i]);
        auto* row = newObject();
        row->setProperty ("centerHz", centre);
        row->setProperty ("levelDb", powerDb (thirdPowers[i]));
        thirds.add (juce::var (row));
    }

    result->setProperty ("thirdOctave", thirds);

    double centroidWeighted = 0, centroidSum = 0;

    // The centroid is the power-weighted mean frequency from 20 Hz up: power 3 at 100 Hz and 1 at
    // 200 Hz gives 125 Hz.
    for (int k = lowBin; k < binCount; ++k)
    {
        centroidWeighted += k * binHz * average[(size_t) k];
        centroidSum += average[(size_t) k];
    }

    double logSum = 0, flatSum = 0;
    const auto flatLast = std::min (binCount - 1, binAtOrAbove (16000.0, binHz) - 1);
    const auto flatCount = std::max (0, flatLast - lowBin + 1);

    // Flatness is the geometric mean over the arithmetic mean: powers 1 and 4 give 2 / 2.5 = 0.8,
    // equal powers give 1. The floor of 1e-30 keeps the logarithm finite on empty bins.
    for (int k = lowBin; k <= flatLast; ++k)
    {
        logSum += std::log (std::max (average[(size_t) k], 1e-30));
        flatSum += average[(size_t) k];
    }

    juce::var topEnd;

    // Searches downwards for the highest third-octave within 40 dB of the loudest; in silence
    // topEnd stays void.
    if (loudestThird > 0)
        for (int i = thirdOctaveCount - 1; i >= 0; --i)
            if (thirdPowers[i] >= 1e-4 * loudestThird)
            {
                topEnd = thirdOctaveCentreHz (i);
                break;
            }

    // Both arguments of orNull are evaluated before the call, so the division needs its own guard
    // even when the answer will be void.
    result->setProperty ("centroidHz", orNull (! silent && centroidSum > 0, centroidSum > 0 ? centroidWeighted / centroidSum : 0.0));
    result->setProperty ("flatness", orNull (! silent && flatSum > 0 && flatCount > 0,
                                             flatSum > 0 && flatCount > 0 ? std::exp (logSum / flatCount) / (flatSum / flatCount) : 0.0));
    result->setProperty ("topEndHz", topEnd);
    result->setProperty ("peaks", silent ? juce::var (juce::Array<juce::var>()) : findSpectralPeaks (average, activeFrames));

    auto* stereo = newObject();

    // Both channels come out of one complex transform, so a silent channel still reads
    // rounding noise some 300 dB below the other: anything 120 dB below counts as none,
    // or a track on one side only would show a random correlation.
    const auto [left, right] = heardChannels (leftPowerSum, rightPowerSum);
    const auto [lowLeft, lowRight] = heardChannels (lowLeftPowerSum, lowRightPowerSum);

    // The clamp removes rounding just past 1. A signal on one side only reads 0, and one with
    // neither side has no value.
    if (left > 0 && right > 0)
        stereo->setProperty ("correlation", std::clamp (crossSum / std::sqrt (left * right), -1.0, 1.0));
    else
        stereo->setProperty ("correlation", orNull (left > 0 || right > 0, 0.0));

    // With an average low-end level of -80 dB or less, both low-end figures are void, since ratios
    // of near-nothing would mean little.
    const auto lowEndEmpty = powerDb ((lowLeftPowerSum + lowRightPowerSum) * 0.5 / std::max (1, frameCount)) <= -80.0;

    if (lowEndEmpty)
    {
        stereo->setProperty ("lowEndCorrelation", {});
        stereo->setProperty ("lowEndSideToMidDb", {});
    }
    else
    {
        const auto lowBoth = lowLeft > 0 && lowRight > 0;
        stereo->setProperty ("lowEndCorrelation",
                             lowBoth ? std::clamp (lowCrossSum / std::sqrt (lowLeft * lowRight), -1.0, 1.0) : 0.0);
        // Without any mid power the ratio is set to an end of the range. Identical channels have
        // no side power, so the 1e-30 floor and the clamp bring them to -120.
        stereo->setProperty ("lowEndSideToMidDb",
                             lowMidPowerSum <= 0 ? (lowSidePowerSum > 0 ? 120.0 : -120.0)
                                                 : std::clamp (10.0 * std::log10 (std::max (lowSidePowerSum, 1e-30) / lowMidPowerSum),
                                                               -120.0, 120.0));
    }

    result->setProperty ("stereo", juce::var (stereo));
    result->setProperty ("tail", buildTail());
    return juce::var (result);
}

juce::var TrackSpectrumAnalyser::bandBurstDb (const std::vector<int>& activeFrames, int band) const
{
    if (activeFrames.empty())
        return {};

    std::vector<double> values;
    values.reserve (activeFrames.size());

    // Reads one column of the row table, restricted to active frames so that pauses do not pull
    // the median down.
    for (const auto f : activeFrames)
        values.push_back (frameBands[(size_t) f * bandCount + (size_t) band]);

    std::sort (values.begin(), values.end());
    const auto p50 = sortedQuantile (values, 0.5), p95 = sortedQuantile (values, 0.95);

    if (! (p50 > 0))
        return {};

    // How far the loud moments rise above the typical one: a median of 0.01 and a 95th percentile
    // of 0.1 give 10 dB. A median of 0 has already returned void.
    return std::min (60.0, 10.0 * std::log10 (p95 / p50));
}

juce::var TrackSpectrumAnalyser::buildTail() const
{
    auto* tail = newObject();
    std::vector<double> mean (envelope.size());
    double largest = 0;

    for (size_t b = 0; b < envelope.size(); ++b)
    {
        // The last block may be shorter: a capacity of 1000 with blocks of 441 leaves 118 samples,
        // and dividing by 441 would make its level too low.
        const auto n = std::min<juce::int64> (envelopeBlock, capacity - (juce::int64) b * envelopeBlock);
        mean[b] = n < 1 ? 0.0 : envelope[b] / (2.0 * (double) n);
        largest = std::max (largest, mean[b]);
    }

    if (! (largest > 0))
    {
        tail->setProperty ("lastLoudSeconds", {});
        tail->setProperty ("toMinus60Seconds", {});
        return juce::var (tail);
    }

    // The last block within 20 dB of the loudest, then the first one 60 dB below it.
    size_t j = 0;

    // The index is unsigned, so it is tested before being decremented; this visits block 0 and
    // then stops without wrapping. The loudest block itself passes the test, so one is always
    // found.
    for (size_t b = mean.size(); b-- > 0;)
        if (mean[b] >= 0.01 * largest)
        {
            j = b;
            break;
        }

    juce::var toMinus60;

    // The drop is measured from block j, not from the loudest block. If the signal ends first, the
    // value stays void.
    for (auto k = j + 1; k < mean.size(); ++k)
        if (mean[k] <= 1e-6 * mean[j])
        {
            // Blocks last about 10 ms, so j = 100 and k = 150 mean 0.5 s.
            toMinus60 = (double) (k - j) * 0.01;
            break;
        }

    tail->setProperty ("lastLoudSeconds", (double) j * 0.01);
    tail->setProperty ("toMinus60Seconds", toMinus60);
    return juce::var (tail);
}

juce::var TrackSpectrumAnalyser::findSpectralPeaks (const std::vector<double>& average, const std::vector<int>& activeFrames) const
{
    // A 24th-of-an-octave grid from 30 Hz, each point a sixth of an octave wide.
    const auto points = (int) std::floor (std::log2 (16000.0 / 30.0) * 24.0) + 1;
    // Takes a fractional index so that refined peaks and edges between grid points convert too;
    // point 24 is 60 Hz.
    const auto pointHz = [] (double i) { return 30.0 * std::pow (2.0, i / 24.0); };
    std::vector<double> level ((size_t) points);

    for (int i = 0; i < points; ++i)
    {
        const auto f = pointHz (i);
        level[(size_t) i] = powerDb (sumSpectrumRange (average.data(), binCount, binHz, f * std::pow (2.0, -1.0 / 12.0),
                                                       f * std::pow (2.0, 1.0 / 12.0)));
    }

    const auto maxLevel = *std::max_element (level.begin(), level.end());
    const auto at = [&level] (int i) { return level[(size_t) i]; };

    const auto neighbourMedianLevel = [&] (int i, int direction)
    {
        std::vector<double> around;

        // The four nearest points on each side are skipped as part of the peak's own slope; the
        // rest reach one octave away. A side beyond the grid answers minus infinity, so the other
        // side decides.
        for (int d = 5; d <= 24; ++d)
            if (const auto p = i + direction * d; p >= 0 && p < points)
                around.push_back (at (p));

        return around.empty() ? -std::numeric_limits<double>::infinity() : medianOf (std::move (around));
    };

    struct Candidate { int point; double prominence; };
    std::vector<Candidate> candidates;

    for (int i = 1; i < points - 1; ++i)
    {
        // Strict on the left and not on the right, so a top of two equal points is taken once, at
        // the lower one.
        if (! (at (i) > at (i - 1) && at (i) >= at (i + 1) && at (i) >= maxLevel - 45.0))
            continue;

        // Measured against the higher side: the edge of a step in the spectrum stands out on one
        // side only and is thus not taken for a peak.
        const auto prominence = at (i) - std::max (neighbourMedianLevel (i, 1), neighbourMedianLevel (i, -1));

        if (prominence >= 5.0)
            candidates.push_back ({ i, prominence });
    }

    // Strongest first; equal prominences keep their order from low to high frequency.
    std::stable_sort (candidates.begin(), candidates.end(),
                      [] (const Candidate& x, const Candidate& y) { return x.prominence > y.prominence; });

    std::vector<Candidate> taken;

    for (const auto& c : candidates)
    {
        if (taken.size() >= 5)
            break;

        // Eight points are a third of an octave. Because stronger candidates come first, the
        // weaker of two close ones is dropped.
        const auto nearTaken = std::any_of (taken.begin(), taken.end(),
                                            [&c] (const Candidate& t) { return std::abs (t.point - c.point) < 8; });

        if (! nearTaken)
            taken.push_back (c);
    }

    juce::Array<juce::var> peaks;

    for (const auto& c : taken)
    {
        const auto i = c.point;
        const auto d = at (i - 1) - 2.0 * at (i) + at (i + 1);
        // The top of a parabola through three levels: -12, -6 and -8 dB give d = -8 and delta =
        // 0.25, a quarter step towards the louder neighbour.
        const auto delta = d != 0 ? std::clamp (0.5 * (at (i - 1) - at (i + 1)) / d, -0.5, 0.5) : 0.0;
        const auto frequency = pointHz (i + delta);
        const auto h = at (i) - 3.0;

        // Half-power edges, walking down the slope on each side.
        auto lower = i;

        // The walk also ends where the level starts to rise again, so it never crosses into a
        // neighbouring peak.
        while (lower - 1 >= 0 && at (lower - 1) > h && at (lower - 1) <= at (lower))
            --lower;

        // Interpolates the 3 dB crossing: with h = -8, levels of -6 and -10 put the edge half a
        // point below. If the walk ended in a dip or at the grid's end, that point is the edge.
        const auto lowerEdge = lower - 1 >= 0 && at (lower - 1) <= h
                                 ? lower - (at (lower) - h) / (at (lower) - at (lower - 1)) : (double) lower;
        auto upper = i;

        while (upper + 1 < points && at (upper + 1) > h && at (upper + 1) <= at (upper))
            ++upper;

        const auto upperEdge = upper + 1 < points && at (upper + 1) <= h
                                 ? upper + (at (upper) - h) / (at (upper) - at (upper + 1)) : (double) upper;
        const auto width = pointHz (upperEdge) - pointHz (lowerEdge);

        auto* peak = newObject();
        peak->setProperty ("frequencyHz", frequency);
        peak->setProperty ("levelDb", at (i));
        peak->setProperty ("prominenceDb", c.prominence);
        peak->setProperty ("q", width > 0 ? frequency / width : 0.0);
        peak->setProperty ("persistencePct", peakPersistencePct (frequency, activeFrames));
        peaks.add (juce::var (peak));
    }

    return peaks;
}

double TrackSpectrumAnalyser::peakPersistencePct (double frequencyHz, const std::vector<int>& activeFrames) const
{
    // The semitone band holding the frequency: 440 Hz gives 53.5, hence band 53.
    const auto s = (int) std::floor (std::log2 (frequencyHz / 20.0) * 12.0);

    if (s < 0 || s >= semitoneCount || activeFrames.empty())
        return 0.0;

    int counted = 0;
    std::vector<double> neighbours;

    for (const auto f : activeFrames)
    {
        const auto* row = frameSemitones.data() + (size_t) f * semitoneCount;
        // The adjacent semitones count too, since a peak near a band border may put its power in
        // either.
        const auto v = std::max ({ row[s], s < semitoneCount - 1 ? row[s + 1] : 0.0, s > 0 ? row[s - 1] : 0.0 });
        neighbours.clear();

        // The adjacent semitones are left out here because v may come from them.
        for (const auto offset : { -4, -3, -2, 2, 3, 4 })
            if (const auto n = s + offset; n >= 0 && n < semitoneCount)
                neighbours.push_back (row[n]);

        // 3 dB above the median of the semitones around it.
        if (! neighbours.empty() && v > 0 && v >= 2.0 * medianOf (neighbours))
            ++counted;
    }

    return counted * 100.0 / (double) activeFrames.size();
}

//==============================================================================
juce::var buildMaskingPair (const TrackSpectrumAnalyser& a, const juce::String& trackIdA,
                            const TrackSpectrumAnalyser& b, const juce::String& trackIdB)
{
    // Only frames that both analysers have are compared, paired by index, so both need the same
    // sample rate and start for the pairs to match in time.
    const auto frames = std::min (a.frameCount, b.frameCount);
    double sumA[thirdOctaveCount] {}, sumB[thirdOctaveCount] {}, overlap[thirdOctaveCount] {};
    double totalA = 0, totalB = 0, overlapTotal = 0;

    for (int f = 0; f < frames; ++f)
        for (int i = 0; i < thirdOctaveCount; ++i)
        {
            const auto index = (size_t) f * thirdOctaveCount + (size_t) i;
            const auto pa = a.frameThirdOctaves[index], pb = b.frameThirdOctaves[index];
            sumA[i] += pa;
            sumB[i] += pb;
            // The smaller power is taken frame by frame, so sounds that alternate do not overlap:
            // 4 then 0 against 0 then 4 gives 0, though their sums are equal.
            overlap[i] += std::min (pa, pb);
        }

    for (int i = 0; i < thirdOctaveCount; ++i)
    {
        totalA += sumA[i];
        totalB += sumB[i];
        overlapTotal += overlap[i];
    }

    auto* pair = new juce::DynamicObject();
    pair->setProperty ("trackIdA", trackIdA);
    pair->setProperty ("trackIdB", trackIdB);

    // With no shared frame or one track silent there is nothing to compare, and returning here
    // keeps the divisions below from meeting 0.
    if (frames == 0 || std::min (totalA, totalB) <= 0)
    {
        pair->setProperty ("overlapScore", {});
        pair->setProperty ("quieterCoveredPct", {});
        pair->setProperty ("bands", juce::Array<juce::var>());
        return juce::var (pair);
    }

    std::vector<int> order;

    for (int i = 0; i < thirdOctaveCount; ++i)
        if (overlap[i] > 0)
            order.push_back (i);

    std::stable_sort (order.begin(), order.end(), [&overlap] (int x, int y) { return overlap[x] > overlap[y]; });
    order.resize (std::min<size_t> (order.size(), 3));

    juce::Array<juce::var> bandList;

    for (const auto i : order)
    {
        auto* band = new juce::DynamicObject();
        band->setProperty ("centerHz", thirdOctaveCentreHz (i));
        // A share of the overlap in the whole spectrum, so the listed bands need not add up to
        // 100.
        band->setProperty ("overlapPct", overlap[i] * 100.0 / overlapTotal);
        band->setProperty ("levelDbA", powerDb (sumA[i] / frames));
        band->setProperty ("levelDbB", powerDb (sumB[i] / frames));
        bandList.add (juce::var (band));
    }

    // Shared power over combined power: totals of 4 and 2 with an overlap of 1 give 1 / 5 = 0.2,
    // and half of the quieter track is covered. Identical tracks score 1.
    pair->setProperty ("overlapScore", overlapTotal / (totalA + totalB - overlapTotal));
    pair->setProperty ("quieterCoveredPct", std::min (100.0, overlapTotal * 100.0 / std::min (totalA, totalB)));
    pair->setProperty ("bands", bandList);
    return juce::var (pair);
}

} // namespace ostrevane::render
