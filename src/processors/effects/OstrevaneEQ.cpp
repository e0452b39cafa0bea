/*
 * Filters up to two channels through seven bands in series, each made of one or two biquad
 * sections. The constructor caches parameter pointers, prepare clears the filter states and sets
 * the glides, and process follows the knobs at the start of a block. From there the glided values
 * go through updateBand, which turns them into coefficients, and runSections collects the sections
 * that have work to do and runs them. While a glide moves, this happens for every sample,
 * otherwise once per block. The last* fields of a band keep unchanged designs from being
 * recomputed.
 */
#include "processors/effects/OstrevaneEQ.h"

#include "te/Edit.h"

#include <array>
#include <cmath>

namespace ostrevane::processors
{

OstrevaneEQ::OstrevaneEQ (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    // The id pattern "band", index, suffix is what the loop below searches for. Bands 0 and 6 have
    // Slope and NotchQ but no Gain, bands 1 and 5 have Gain and Type, and bands 2 to 4 have no
    // Type, which makes them bells for good.
    addParameters ({
        { "phaseInvert", "Phase Invert", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band0Enabled", "band0 Enabled", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band0Freq", "band0 Frequency", 20.0f, 20000.0f, 80.0f, 1.0f },
        { "band0Q", "band0 Q", 0.1f, 2.0f, 0.707f, 0.01f },
        { "band1Enabled", "band1 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band1Freq", "band1 Frequency", 20.0f, 20000.0f, 200.0f, 1.0f },
        { "band1Gain", "band1 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band1Q", "band1 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band1Type", "band1 Type", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band2Enabled", "band2 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band2Freq", "band2 Frequency", 20.0f, 20000.0f, 500.0f, 1.0f },
        { "band2Gain", "band2 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band2Q", "band2 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band3Enabled", "band3 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band3Freq", "band3 Frequency", 20.0f, 20000.0f, 1000.0f, 1.0f },
        { "band3Gain", "band3 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band3Q", "band3 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band4Enabled", "band4 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band4Freq", "band4 Frequency", 20.0f, 20000.0f, 3000.0f, 1.0f },
        { "band4Gain", "band4 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band4Q", "band4 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band5Enabled", "band5 Enabled", 0.0f, 1.0f, 1.0f, 1.0f },
        { "band5Freq", "band5 Frequency", 20.0f, 20000.0f, 8000.0f, 1.0f },
        { "band5Gain", "band5 Gain", -24.0f, 24.0f, 0.0f, 0.1f },
        { "band5Q", "band5 Q", 0.1f, 18.0f, 1.0f, 0.01f },
        { "band5Type", "band5 Type", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band6Enabled", "band6 Enabled", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band6Freq", "band6 Frequency", 20.0f, 20000.0f, 16000.0f, 1.0f },
        { "band6Q", "band6 Q", 0.1f, 2.0f, 0.707f, 0.01f },
        { "band0Slope", "band0 Slope", 0.0f, 3.0f, 1.0f, 1.0f },
        { "band6Slope", "band6 Slope", 0.0f, 3.0f, 1.0f, 1.0f },
        { "band0Type", "band0 Type", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band6Type", "band6 Type", 0.0f, 1.0f, 0.0f, 1.0f },
        { "band0NotchQ", "band0 Notch Q", 0.1f, 10.0f, 1.0f, 0.01f },
        { "band6NotchQ", "band6 Notch Q", 0.1f, 10.0f, 1.0f, 0.01f }
    });

    // The pointers are raw, so they hold only as long as the plugin keeps its parameters alive.
    auto find = [this] (const juce::String& id) { return getAutomatableParameterByID (id).get(); };

    for (int i = 0; i < 7; ++i)
    {
        auto& band = bands[(size_t) i];
        const auto p = "band" + juce::String (i);
        band.enabled = find (p + "Enabled");
        band.frequency = find (p + "Freq");
        band.gain = find (p + "Gain");
        band.q = find (p + "Q");
        band.type = find (p + "Type");
        band.slope = find (p + "Slope");
        band.notchQ = find (p + "NotchQ");
    }

    phaseInvert = find ("phaseInvert");
}

OstrevaneEQ::~OstrevaneEQ() = default;

void OstrevaneEQ::prepare (double fs, int)
{
    for (auto& band : bands)
    {
        for (auto& s : band.mainState)    s.reset();
        for (auto& s : band.secondState)  s.reset();
        // Coefficients depend on the sample rate, so unchanged knob values must not let updateBand
        // skip the new design.
        band.coefficientsValid = false;
        band.secondStageActive = false;
    }

    // The glides must hold their start values before updateCoefficients reads them. updateBand
    // designs with the sampleRate member rather than fs, so that member has to be current by now.
    followKnobs (true, fs);
    updateCoefficients();
}

void OstrevaneEQ::followKnobs (bool snap, double fs)
{
    // A knob the band lacks gets a constant fallback, so its glide has a target that never changes
    // and cannot keep process in the per-sample path.
    auto value = [] (const te::AutomatableParameter* p, float fallback)
    {
        return p != nullptr ? p->getCurrentValue() : fallback;
    };

    for (auto& band : bands)
    {
        // Pairs hold pointers to the glides, so the copies made by the loop below still act on the
        // band itself.
        const std::pair<dsp::SmoothedParameter*, float> knobs[] = {
            { &band.frequencyGlide, juce::jlimit (20.0f, 20000.0f, value (band.frequency, 1000.0f)) },
            { &band.gainGlide, value (band.gain, 0.0f) },
            { &band.qGlide, value (band.q, 1.0f) },
            { &band.notchQGlide, value (band.notchQ, 1.0f) },
        };

        for (auto [glide, target] : knobs)
        {
            // prepare passes the real rate and starts the glides afresh; process passes 0 and only
            // moves their targets, jumping there when snap is set.
            if (fs > 0.0)
                glide->prepare (fs, dsp::glideRampSeconds, target);
            else
                glide->follow (target, snap);
        }
    }
}

void OstrevaneEQ::updateCoefficients()
{
    // Disabled bands are designed too, so their coefficients are up to date when they are switched
    // on.
    for (int i = 0; i < 7; ++i)
        updateBand (i);
}

namespace
{
    // The two sections of a fourth-order Butterworth filter.
    const float butterworth4QA = (float) (1.0 / (2.0 * std::cos (juce::MathConstants<double>::pi / 8.0)));
    // The two values are about 0.541 and 1.307. Their product is 0.707, which puts the pair 3 dB
    // down at the cut frequency.
    const float butterworth4QB = (float) (1.0 / (2.0 * std::cos (3.0 * juce::MathConstants<double>::pi / 8.0)));
    constexpr float butterworth2Q = 0.70710677f;
}

void OstrevaneEQ::updateBand (int i)
{
    auto& band = bands[(size_t) i];
    auto value = [] (const te::AutomatableParameter* p, float fallback)
    {
        return p != nullptr ? p->getCurrentValue() : fallback;
    };

    // Frequency, gain and the qualities as they glide; types and slopes switch at once.

    const bool isCut = (i == 0 || i == 6);
    const bool isLow = (i == 0);
    const double fs = sampleRate;

    const float f = band.frequencyGlide.current();
    const float gainDb = band.gainGlide.current();
    // Type 0, the default, is a shelf on bands 1 and 5, while on the cut bands a type of 1 selects
    // the notch. Bands without a type pointer can be neither.
    const bool shelf = ! isCut && band.type != nullptr && value (band.type, 1.0f) < 0.5f;
    const bool notch = isCut && value (band.type, 0.0f) >= 0.5f;
    int slope = band.slope == nullptr ? 0 : juce::jlimit (0, 3, (int) std::nearbyint (value (band.slope, 1.0f)));

    // Stays 0 for a plain cut, whose section qualities are fixed by the slope, so its Q knob
    // causes no redesign.
    float q = 0.0f;

    if (notch)
    {
        // A notch is a single section, so the slope is set to 0 and turning that knob does not
        // trigger a redesign.
        q = juce::jlimit (0.1f, 10.0f, band.notchQGlide.current());
        slope = 0;
    }
    else if (! isCut)
    {
        q = juce::jmax (band.qGlide.current(), 0.1f);
        // Shelves take at most 2, although the knob reaches 18.
        if (shelf)
            q = juce::jmin (q, 2.0f);
    }

    // Exact comparison is intended: a still glide returns the same value, and a moving one has to
    // be redesigned at each step. The frequency compared is the one before the Nyquist limit.
    if (band.coefficientsValid && f == band.lastFrequency && q == band.lastQ && gainDb == band.lastGainDb
        && shelf == band.lastShelf && notch == band.lastNotch && slope == band.lastSlope)
        return;

    const float fd = dsp::limitBelowNyquist (f, fs);
    bool second = false, identity = false;

    auto cutSection = [&] (float sectionQ)
    {
        return dsp::Biquad::fromArray (isLow ? dsp::Designs::makeHighPass (fs, fd, sectionQ)
                                             : dsp::Designs::makeLowPass (fs, fd, sectionQ));
    };

    auto firstOrder = [&]
    {
        return dsp::Biquad::fromArray (isLow ? dsp::Designs::makeFirstOrderHighPass (fs, fd)
                                             : dsp::Designs::makeFirstOrderLowPass (fs, fd));
    };

    if (notch)
    {
        band.main = dsp::Biquad::fromArray (dsp::Designs::makeNotch (fs, fd, q));
    }
    else if (isCut)
    {
        // Slopes 0 to 3 give orders one to four, that is 6, 12, 18 and 24 dB per octave. The third
        // order is a first-order section followed by one with a Q of 1, again a Butterworth
        // response.
        switch (slope)
        {
            case 0:  band.main = firstOrder(); break;
            case 1:  band.main = cutSection (butterworth2Q); break;
            case 2:  band.main = firstOrder(); band.second = cutSection (1.0f); second = true; break;
            default: band.main = cutSection (butterworth4QA); band.second = cutSection (butterworth4QB); second = true; break;
        }
    }
    else
    {
        const float g = dsp::gainFromDecibels (gainDb);
        // Of the two bands that can be shelves, band 1 is the low one and band 5 the high one.
        const auto design = shelf ? (i == 1 ? dsp::Designs::makeLowShelf (fs, fd, q, g) : dsp::Designs::makeHighShelf (fs, fd, q, g))
                                  : dsp::Designs::makePeakFilter (fs, fd, q, g);
        band.main = dsp::Biquad::fromArray (design);
        // Entries 0 to 2 are the numerator and 3 to 5 the denominator. They match when the gain is
        // exactly 1, and runSections may then leave the band out.
        identity = design[0] == design[3] && design[1] == design[4] && design[2] == design[5];
    }

    band.mainIsIdentity = identity;

    // A second section coming into use still holds the state of its last use, which would be heard
    // as a burst. While it stays in use its state is kept, so a moving frequency does not click.
    if (second && ! band.secondStageActive)
        for (auto& s : band.secondState)
            s.reset();

    band.secondStageActive = second;
    band.lastFrequency = f;
    band.lastQ = q;
    band.lastGainDb = gainDb;
    band.lastShelf = shelf;
    band.lastNotch = notch;
    band.lastSlope = slope;
    band.coefficientsValid = true;
}

void OstrevaneEQ::process (juce::AudioBuffer<float>& buffer, int n)
{
    // A rate of 0 selects following, and the first block jumps to the knob values instead of
    // gliding from old ones.
    followKnobs (firstBlockPending, 0.0);

    const auto gliding = [this]
    {
        for (auto& band : bands)
            for (auto* glide : { &band.frequencyGlide, &band.gainGlide, &band.qGlide, &band.notchQGlide })
                if (glide->isMoving())
                    return true;

        return false;
    };

    const int channels = juce::jmin (2, buffer.getNumChannels());

    // One moving glide in one band puts the whole block on this path, but updateBand still
    // redesigns only the bands whose values changed.
    if (gliding() && channels > 0)
    {
        // While a knob glides, every sample has its own design.
        float* left = buffer.getWritePointer (0);
        float* right = channels == 2 ? buffer.getWritePointer (1) : nullptr;

        for (int i = 0; i < n; ++i)
        {
            // The glides of all bands step together and before the design, so the first sample
            // already has the first step of the glide.
            for (auto& band : bands)
                for (auto* glide : { &band.frequencyGlide, &band.gainGlide, &band.qGlide, &band.notchQGlide })
                    glide->next();

            updateCoefficients();
            runSections (left + i, right != nullptr ? right + i : nullptr, channels, 1);
        }
    }
    else
    {
        updateCoefficients();

        if (channels > 0)
            runSections (buffer.getWritePointer (0), channels == 2 ? buffer.getWritePointer (1) : nullptr, channels, n);
    }

    // Polarity is flipped on every channel of the buffer, including those beyond the first two,
    // which the bands do not touch.
    if (phaseInvert->getCurrentValue() >= 0.5f)
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            juce::FloatVectorOperations::negate (buffer.getWritePointer (ch), buffer.getReadPointer (ch), n);
}

void OstrevaneEQ::runSections (float* left, float* right, int channels, int n) noexcept
{
    // Every active section of both channels runs in one pass over the samples.
    constexpr size_t maxSections = 2 * std::tuple_size_v<decltype (bands)>;
    // Left uninitialised, as only the first count entries are written and handed on.
    std::array<const dsp::Biquad*, maxSections> coefficients;
    std::array<dsp::BiquadState*, maxSections> leftStates {}, rightStates {};
    size_t count = 0;

    for (auto& band : bands)
    {
        if (band.enabled->getCurrentValue() < 0.5f)
            continue;

        // A bell or shelf at 0 dB is designed as the identity (numerator = denominator):
        // from rest it would only add rounding noise, so it is left out until its gain
        // moves. A band that was ringing runs on until its state has died away.
        if (band.mainIsIdentity && ! band.secondStageActive && band.mainState[0].isAtRest()
              && (channels < 2 || band.mainState[1].isAtRest()))
            continue;

        // Sections are listed in band order, with a second section right behind its main one; this
        // is the order in which they are run. The right-hand states are listed for one channel
        // too, where right is null.
        coefficients[count] = &band.main;
        leftStates[count] = &band.mainState[0];
        rightStates[count++] = &band.mainState[1];

        if (band.secondStageActive)
        {
            coefficients[count] = &band.second;
            leftStates[count] = &band.secondState[0];
            rightStates[count++] = &band.secondState[1];
        }
    }

    if (count > 0)
        dsp::processBiquadSections (coefficients.data(), leftStates.data(), rightStates.data(), count, left, right, n);
}

} // namespace ostrevane::processors
