/*
 * Finds the key of a mono signal from how its spectral magnitude spreads over the twelve pitch
 * classes. feed collects samples, and each full frame is windowed, transformed and added to
 * `chroma`; keySignature then compares that sum with both profiles at every tonic. A last, partly
 * filled frame does not count, and nothing resets the sum, so one object serves one signal.
 */
#include "analysis/RegionKeyEstimator.h"

#include <cmath>

namespace ostrevane::analysis
{

const std::array<float, 12> RegionKeyEstimator::majorProfile { 6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f, 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f };
const std::array<float, 12> RegionKeyEstimator::minorProfile { 6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f, 2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f };

// The JUCE transform works in place and needs twice the frame size. At 44.1 kHz a bin is 44100 /
// 16384 = 2.69 Hz wide.
RegionKeyEstimator::RegionKeyEstimator (double sampleRate)
    : window ((size_t) frameSize), buffer ((size_t) frameSize * 2, 0.0f), binWidth ((float) (sampleRate / frameSize))
{
    double sum = 0.0;

    for (int i = 0; i < frameSize; ++i)
    {
        window[(size_t) i] = (float) (0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / (frameSize - 1)));
        sum += window[(size_t) i];
    }

    // A window of mean 1 keeps magnitudes comparable between rates.
    const auto scale = (float) (frameSize / sum);

    for (auto& w : window)
        w *= scale;
}

void RegionKeyEstimator::feed (const float* samples, int count)
{
    while (count > 0)
    {
        const auto n = std::min (frameSize - filled, count);
        std::copy (samples, samples + n, buffer.begin() + filled);
        filled += n;
        samples += n;
        count -= n;

        if (filled == frameSize)
        {
            processFrame();
            filled = 0;
        }
    }
}

void RegionKeyEstimator::processFrame()
{
    juce::FloatVectorOperations::multiply (buffer.data(), window.data(), frameSize);
    fft.performFrequencyOnlyForwardTransform (buffer.data(), false);

    for (int i = 1; i < frameSize / 2; ++i)
    {
        const auto f = (float) i * binWidth;

        if (f < 20.0f || f > 2000.0f)
            continue;

        // Gives the nearest MIDI note, with 440 Hz as 69: 261.63 Hz is nine semitones lower, so
        // note 60 and pitch class 0, C.
        const auto note = (int) std::round (std::log2 (f / 440.0f) * 12.0f + 69.0f);
        const auto pc = ((note % 12) + 12) % 12;
        chroma[(size_t) pc] += buffer[(size_t) i];
    }

    // The transform has used the whole buffer, and feed refills just the first half.
    std::fill (buffer.begin(), buffer.end(), 0.0f);
}

float RegionKeyEstimator::correlate (const std::array<float, 12>& profile, int tonic) const
{
    float meanX = 0.0f, meanY = 0.0f;

    for (int k = 0; k < 12; ++k)
    {
        meanX += profile[(size_t) k];
        meanY += chroma[(size_t) ((tonic + k) % 12)];
    }

    meanX /= 12.0f;
    meanY /= 12.0f;
    float num = 0.0f, sxx = 0.0f, syy = 0.0f;

    for (int k = 0; k < 12; ++k)
    {
        const auto dx = profile[(size_t) k] - meanX;
        const auto dy = chroma[(size_t) ((tonic + k) % 12)] - meanY;
        num += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }

    // A flat chroma, as from silence, has no variance; 0 is returned instead of dividing by zero.
    const auto den = sxx * syy;
    return den > 0.0f ? num / std::sqrt (den) : 0.0f;
}

juce::var RegionKeyEstimator::keySignature() const
{
    static const char* const names[] { "C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B" };
    // Correlations of 0 beat this start value, so silence yields the first candidate, C major.
    float best = -1.0f;
    int root = 0;
    bool major = true;

    for (int t = 0; t < 12; ++t)
    {
        if (const auto a = correlate (majorProfile, t); a > best)
        {
            best = a;
            root = t;
            major = true;
        }

        if (const auto b = correlate (minorProfile, t); b > best)
        {
            best = b;
            root = t;
            major = false;
        }
    }

    auto* o = new juce::DynamicObject();
    o->setProperty ("root", names[root]);
    o->setProperty ("quality", major ? "major" : "minor");
    return juce::var (o);
}

} // namespace ostrevane::analysis
