/*
 * Derives one gain per sample from a band-passed copy of the input or the key and applies it to
 * both channels. prepare must come first: it sizes the detector buffer, sets up the glides and
 * marks the band design as stale. process then takes one of two routes per block: with a still
 * band the detector filters the whole block ahead of the sample loop, with a gliding band
 * detectSample redesigns and filters sample by sample. designBands links the two halves, as it
 * returns the detector filter and also refreshes the coefficients in splitSections.
 */
#include "processors/effects/OstrevaneDeEsser.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane::processors
{

OstrevaneDeEsser::OstrevaneDeEsser (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    // Ids and shown names cross over here: "range" is shown as Width and sets the band width,
    // while "reduction" is shown as Range and caps the gain reduction in dB. The code below looks
    // values up by id.
    addParameters ({
        { "frequency", "Frequency", 2000.0f, 12000.0f, 6000.0f, 100.0f },
        { "range", "Width", 500.0f, 6000.0f, 2000.0f, 100.0f },
        { "threshold", "Threshold", -40.0f, 0.0f, -20.0f, 0.5f },
        { "reduction", "Range", 0.0f, 24.0f, 6.0f, 0.5f },
        { "mode", "Mode", 0.0f, 1.0f, 0.0f, 1.0f },
        { "listen", "Listen", 0.0f, 1.0f, 0.0f, 1.0f }
    });
    addExternalKeyParameter();
}

OstrevaneDeEsser::~OstrevaneDeEsser() = default;

//==============================================================================
std::pair<double, double> OstrevaneDeEsser::bandEdges (double f, double W, double fs) noexcept
{
    // For f = 6000 and W = 2000 the edges are 5000 and 7000 Hz. The upper one stays below half the
    // sample rate, where the tangent in designBandSplit would run off to infinity.
    const double hi = juce::jmin (0.49 * fs, f + W / 2.0);
    // With f = 2000 and W = 6000 the lower edge would be -1000 Hz, so it is raised to 20. Holding
    // it to 99 % of the upper edge keeps the bandwidth above zero.
    return { juce::jmin (0.99 * hi, juce::jmax (f - W / 2.0, 20.0)), hi };
}

void OstrevaneDeEsser::designBandSplit (SplitSections& sections, double f, double W, double fs) noexcept
{
    // The poles of a ninth-order Butterworth low-pass prototype, moved to the band by the
    // low-pass to band-pass substitution and the bilinear transform (pre-warped edges),
    // shared alternately between the two all-pass chains.
    const auto [lo, hi] = bandEdges (f, W, fs);
    const double pi = juce::MathConstants<double>::pi;
    const double w = std::tan (pi * hi / fs);
    const double v = std::tan (pi * lo / fs);
    // A is the squared centre of the band and B its width in the warped domain, taken as 1.47
    // times the distance between the warped edges.
    const double A = w * v, B = 1.47 * (w - v);

    // Takes one root of a conjugate pair: the pair's denominator s^2 - 2 re s + m goes through the
    // bilinear transform and is divided by d, so that the leading coefficient is 1.
    auto fromRoot = [] (AllpassSection& section, std::complex<double> s)
    {
        const double m = std::norm (s), re = s.real();
        const double d = 1.0 - 2.0 * re + m;
        section.a1 = 2.0 * (m - 1.0) / d;
        section.a2 = (1.0 + 2.0 * re + m) / d;
    };

    size_t next = 0;
    // The order decides which chain a pole lands in: 120 and 160 degrees fill sections 0 to 3, 100
    // and 140 fill 4 to 7. The loops in process rely on that division.
    for (double degrees : { 120.0, 160.0, 100.0, 140.0 })
    {
        const double theta = degrees * pi / 180.0;
        const std::complex<double> p = B * std::complex<double> (std::cos (theta), std::sin (theta));
        // A prototype pole p becomes the two roots of s^2 - p s + A = 0, hence two sections per
        // angle.
        const auto root = std::sqrt (p * p - 4.0 * A);
        fromRoot (sections[next++], (p - root) / 2.0);
        fromRoot (sections[next++], (p + root) / 2.0);
    }

    // The real pole at 180 degrees, p = -B, gives s^2 + B s + A, which fits one section and
    // completes chain E.
    sections[8].a1 = 2.0 * (A - 1.0) / (1.0 + B + A);
    sections[8].a2 = (1.0 - B + A) / (1.0 + B + A);
}

void OstrevaneDeEsser::prepare (double fs, int block)
{
    // The threshold glides as a linear gain, ready to compare with the envelope, while the
    // reduction glides in dB.
    threshold.prepare (fs, dsp::glideRampSeconds, dsp::gainFromDecibels (getParameterValue ("threshold")));
    reduction.prepare (fs, dsp::glideRampSeconds, getParameterValue ("reduction"));
    frequency.prepare (fs, dsp::glideRampSeconds, getParameterValue ("frequency"));
    width.prepare (fs, dsp::glideRampSeconds, juce::jmax (getParameterValue ("range"), 100.0f));

    for (auto& f : detectorFilter) f.reset();
    envelope = 0.0f;

    // process copies its samples in here, so its n must not exceed this block size.
    if (detectorBuffer.getNumChannels() != 2 || detectorBuffer.getNumSamples() != block)
        detectorBuffer.setSize (2, block);

    for (auto& section : splitSections)
    {
        section.s1.fill (0.0);
        section.s2.fill (0.0);
    }

    // No knob can reach -1, so the next designBands call designs the split even when the knobs
    // have not moved; the sample rate may have.
    designedFrequency = designedWidth = -1.0f;
}

dsp::Biquad OstrevaneDeEsser::designBands (float f, float W) noexcept
{
    // Only the split is cached; the detector filter below is worked out on every call.
    if (f != designedFrequency || W != designedWidth)
    {
        designBandSplit (splitSections, f, W, sampleRate);
        designedFrequency = f;
        designedWidth = W;
    }

    return dsp::Biquad::fromArray (dsp::Designs::makeBandPass (sampleRate, dsp::limitBelowNyquist (f, sampleRate), detectorQ (f, W)));
}

void OstrevaneDeEsser::process (juce::AudioBuffer<float>& buffer, int n)
{
    const int mask = getTelemetryMask();
    const bool meterReduction = (mask & TelemetryKinds::gainReduction) != 0;
    const bool meterLevels = (mask & TelemetryKinds::levels) != 0;
    const int channels = juce::jmin (2, buffer.getNumChannels());

    frequency.follow (getParameterValue ("frequency"), firstBlockPending);
    width.follow (juce::jmax (getParameterValue ("range"), 100.0f), firstBlockPending);
    threshold.follow (dsp::gainFromDecibels (getParameterValue ("threshold")), firstBlockPending);
    reduction.follow (getParameterValue ("reduction"), firstBlockPending);
    const int mode = (int) std::lround (getParameterValue ("mode"));
    const bool listen = getParameterValue ("listen") >= 0.5f;

    // While the band glides, the detector and the split are designed afresh at every
    // sample, and the detector runs in the sample loop beside the split.
    const bool gliding = frequency.isMoving() || width.isMoving();
    const auto detector = gliding ? dsp::Biquad {} : designBands (frequency.current(), width.current());

    auto detectSample = [this, channels] (int i) noexcept
    {
        // Both glides move on by one sample here, so this runs once per sample and before the
        // split uses splitSections for that sample.
        const auto design = designBands (frequency.next(), width.next());

        for (int c = 0; c < channels; ++c)
        {
            auto* d = detectorBuffer.getWritePointer (c);
            d[i] = detectorFilter[(size_t) c].processSample (design, d[i]);
        }
    };

    const bool keyed = numKeyChannels > 0 && getParameterValue ("externalKey") >= 0.5f;

    for (int c = 0; c < channels; ++c)
    {
        // The index limit lets a one-channel key feed both detector channels.
        if (keyed)
            juce::FloatVectorOperations::copy (detectorBuffer.getWritePointer (c), keyChannels[(size_t) juce::jmin (c, numKeyChannels - 1)], n);
        else
            detectorBuffer.copyFrom (c, 0, buffer, c, 0, n);

        if (! gliding)
            detectorFilter[(size_t) c].process (detector, detectorBuffer.getWritePointer (c), n);
    }

    if (gliding && listen)
    {
        for (int i = 0; i < n; ++i)
            detectSample (i);

        for (auto& s : detectorFilter) s.flush();
    }

    // Listening returns early, so the envelope, the split's states and the threshold and reduction
    // glides do not advance during this block.
    if (listen)
    {
        if (meterLevels)
        {
            float m = 0.0f;
            for (int c = 0; c < channels; ++c)
                m = juce::jmax (m, detectorBuffer.getMagnitude (c, 0, n));
            reportSidechainPeak (m);
        }

        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, detectorBuffer, c, 0, n);

        if (meterReduction)
            reportGainReduction (0.0f);
        return;
    }

    const float fs = (float) sampleRate;
    // One-pole time constants of 1 ms for attack and 50 ms for release; at 48 kHz the coefficients
    // are about 0.979 and 0.9996.
    const float attackCoef = std::exp (-1.0f / (fs * 0.001f));
    const float releaseCoef = std::exp (-1.0f / (fs * 0.05f));
    float maxReductionDb = 0.0f, maxLevel = 0.0f;

    for (int i = 0; i < n; ++i)
    {
        if (gliding)
            detectSample (i);

        // The louder channel sets the level, so both channels get the same gain and the stereo
        // balance holds.
        float d = 0.0f;
        for (int c = 0; c < channels; ++c)
            d = juce::jmax (d, std::abs (detectorBuffer.getSample (c, i)));

        envelope += (d - envelope) * (1.0f - (d > envelope ? attackCoef : releaseCoef));

        const float thresholdGain = threshold.next(), R = reduction.next();
        float g = 1.0f;
        if (envelope > thresholdGain)
        {
            const float quotient = envelope / thresholdGain;
            const float over = quotient > 0.0f ? juce::jmax (20.0f * std::log10 (quotient), -100.0f) : -100.0f;
            // The excess over the threshold is removed, up to R. With a threshold of 0.1 and an
            // envelope of 0.2 it is 6.02 dB: R = 24 removes all of it, R = 6 only 6 dB.
            const float D = juce::jmin (R, over);
            g = dsp::gainFromDecibels (-D);
            maxReductionDb = juce::jmax (maxReductionDb, D);
        }

        for (int c = 0; c < channels; ++c)
        {
            auto& sample = buffer.getWritePointer (c)[i];
            const double x = sample;
            double u = x, e = x;

            // The chains run in whole-signal mode as well, so their states keep following the
            // signal for a switch back to band mode.
            for (int k = 0; k < 4; ++k)
                u = splitSections[(size_t) k].process (u, c);
            for (int k = 4; k < 9; ++k)
                e = splitSections[(size_t) k].process (e, c);

            // Equals the rest (u + e) / 2 plus g times the band (u - e) / 2. At g = 1 it is u
            // alone, the input with only its phase changed.
            if (mode == 0)
                sample = (float) (u - (1.0 - g) * 0.5 * (u - e));
            else if (g < 1.0f)
                sample = g * sample;
        }

        maxLevel = juce::jmax (maxLevel, d);
    }

    if (gliding)
        for (auto& s : detectorFilter) s.flush();

    if (meterReduction)
        reportGainReduction (maxReductionDb);
    if (meterLevels)
        reportSidechainPeak (maxLevel);
}

} // namespace ostrevane::processors
