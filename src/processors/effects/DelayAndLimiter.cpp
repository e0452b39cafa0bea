/*
 * Produces filtered, fed-back echoes from two delay lines, and holds a signal under a ceiling with
 * one envelope shared by its channels. Both processors set up their state in prepare() and read
 * their parameters again on each process() call. The delay runs sample by sample while a value or
 * delay time moves or the mode is mono, and through processSteady() otherwise; both routes share
 * the lines and filters, so the route can change between blocks. The limiter applies its input
 * gain first, then leaves the limiting to applyPeakLimiter().
 */
#include "processors/effects/DelayAndLimiter.h"

#include "processors/fxdesigner/NoteValues.h"
#include "processors/fxdesigner/OstrevaneFxDesigner.h"
#include "te/Edit.h"

#include <cmath>

namespace ostrevane::processors
{

OstrevaneDelay::OstrevaneDelay (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "tempoSync", "Tempo Sync", 0.0f, 1.0f, 0.0f, 1.0f },
        { "delayTimeLeft", "Delay L", 1.0f, 2000.0f, 250.0f, 1.0f },
        { "delayTimeRight", "Delay R", 1.0f, 2000.0f, 375.0f, 1.0f },
        { "noteValueLeft", "Note L", 0.0f, 15.0f, 2.0f, 1.0f },
        { "noteValueRight", "Note R", 0.0f, 15.0f, 2.0f, 1.0f },
        { "sync", "Link L/R", 0.0f, 1.0f, 0.0f, 1.0f },
        { "feedback", "Feedback", 0.0f, 95.0f, 30.0f, 1.0f },
        { "filterFreq", "Filter", 200.0f, 20000.0f, 8000.0f, 1.0f },
        { "mix", "Mix", 0.0f, 100.0f, 30.0f, 1.0f },
        { "channelMode", "Channel Mode", 0.0f, 1.0f, 0.0f, 1.0f }
    });
    // The ids stand in the order of the Param enum, which looks values up by position; change both
    // together.
    parameter = ParameterReader<10> (*this, { "tempoSync", "delayTimeLeft", "delayTimeRight", "noteValueLeft", "noteValueRight", "sync", "feedback", "filterFreq", "mix", "channelMode" });
}

OstrevaneDelay::~OstrevaneDelay() = default;

OstrevaneLimiter::OstrevaneLimiter (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "inputGain", "Input Gain", -12.0f, 24.0f, 0.0f, 0.5f },
        { "ceiling", "Ceiling", -12.0f, 0.0f, -0.3f, 0.1f },
        { "release", "Release", 1.0f, 500.0f, 50.0f, 1.0f }
    });
    parameter = ParameterReader<3> (*this, { "inputGain", "ceiling", "release" });
}

OstrevaneLimiter::~OstrevaneLimiter() = default;

namespace
{
    // A tempo of 0 or less (or none) counts as 120 beats per minute.
    double tempoOrDefault (double bpm)      { return bpm > 0.0 ? bpm : 120.0; }
}

double OstrevaneDelay::getTailSeconds() const
{
    const bool link = parameter[Param::sync] >= 0.5f;

    if (parameter[Param::tempoSync] >= 0.5f)
    {
        const auto left = parameter[Param::noteValueLeft];
        const auto right = link ? left : parameter[Param::noteValueRight];
        // A slower tempo makes a longer echo, hence the slowest one: a beat lasts 1 s at 60, 0.5 s
        // at 120.
        const auto t = juce::jmax (beatsOfNoteValue (left), beatsOfNoteValue (right)) * 60.0 / tempoOrDefault (slowestPositiveTempo (edit));
        return juce::jmin (t, 5.0);
    }

    const auto left = parameter[Param::delayTimeLeft];
    const auto t = juce::jmax (left, link ? left : parameter[Param::delayTimeRight]);
    return juce::jmin ((double) t, 5000.0) / 1000.0;
}

double OstrevaneDelay::getTailLength() const
{
    // Echoes until the level has fallen by 60 dB.
    const double share = juce::jlimit (0.0, 0.95, parameter[Param::feedback] / 100.0);
    // Solves share^n = 0.001: a feedback of 30 gives 5.74, rounded up to 6, so a 0.375 s echo has
    // a 2.25 s tail. Without feedback the formula would give 0, yet one echo still sounds, hence
    // 1.
    const double repeats = share > 0.0 ? std::ceil (std::log (0.001) / std::log (share)) : 1.0;
    return juce::jmin (getTailSeconds() * repeats, 120.0);
}

//==============================================================================
void OstrevaneDelay::prepare (double fs, int)
{
    // Five seconds match the 5000 ms cap in process(), so a capped delay fits the line: 240000
    // samples at 48 kHz.
    const int capacity = (int) std::ceil (5.0 * fs);
    delayLineLeft.prepare (capacity);
    delayLineRight.prepare (capacity);
    feedbackFilterLeft.reset();
    feedbackFilterRight.reset();
    // Makes the next process() start at the delay times it finds, instead of crossfading from
    // earlier ones.
    timesReady = false;

    feedback.prepare (fs, dsp::gainRampSeconds, parameter[Param::feedback] / 100.0f);
    mix.prepare (fs, dsp::gainRampSeconds, parameter[Param::mix] / 100.0f);
    cutoff.prepare (fs, dsp::glideRampSeconds, juce::jlimit (20.0f, 20000.0f, parameter[Param::filterFreq]));
}

void OstrevaneDelay::process (juce::AudioBuffer<float>& buffer, int n)
{
    const bool link = parameter[Param::sync] >= 0.5f;
    float timeLeft = parameter[Param::delayTimeLeft];
    float timeRight = link ? timeLeft : parameter[Param::delayTimeRight];
    feedback.follow (parameter[Param::feedback] / 100.0f, firstBlockPending);
    mix.follow (parameter[Param::mix] / 100.0f, firstBlockPending);
    cutoff.follow (juce::jlimit (20.0f, 20000.0f, parameter[Param::filterFreq]), firstBlockPending);

    if (parameter[Param::tempoSync] >= 0.5f)
    {
        const float bpm = (float) getCurrentTempoBpm();
        const float noteLeft = parameter[Param::noteValueLeft];
        // 60000 / bpm is one beat in milliseconds: 500 at 120, so half a beat is 250.
        timeLeft = (float) beatsOfNoteValue (noteLeft) * 60000.0f / bpm;
        timeRight = (float) beatsOfNoteValue (link ? noteLeft : parameter[Param::noteValueRight]) * 60000.0f / bpm;
    }

    // Must come before the choice of route: processSteady() only reads the filters' coefficients,
    // and the loop below sets them again only while the cutoff moves.
    feedbackFilterLeft.setCutoff (cutoff.current(), sampleRate);
    feedbackFilterRight.setCutoff (cutoff.current(), sampleRate);

    const float fs = (float) sampleRate;
    const float delayLeft = juce::jmin (timeLeft, 5000.0f) / 1000.0f * fs;
    const float delayRight = juce::jmin (timeRight, 5000.0f) / 1000.0f * fs;

    // Must precede the requests: initialise() makes the current time equal to the wanted one, so
    // the first request starts no crossfade.
    if (! timesReady)
    {
        leftTimeFade.initialise (delayLeft, sampleRate);
        rightTimeFade.initialise (delayRight, sampleRate);
        timesReady = true;
    }

    leftTimeFade.request (delayLeft);
    rightTimeFade.request (delayRight);

    const int channels = buffer.getNumChannels();
    if (channels == 0)
        return;

    auto* left = buffer.getWritePointer (0);
    auto* right = channels >= 2 ? buffer.getWritePointer (1) : nullptr;
    const bool mono = parameter[Param::channelMode] >= 0.5f;

    const bool gliding = feedback.isMoving() || mix.isMoving() || cutoff.isMoving();

    // Nothing below sets a new target, so what rests here stays at rest for the whole block. Mono
    // is excluded because processSteady() feeds the two lines separately.
    if (! mono && ! gliding && ! leftTimeFade.isCrossfading() && ! rightTimeFade.isCrossfading())
    {
        processSteady (left, right, n, feedback.current(), mix.current());
        return;
    }

    for (int i = 0; i < n; ++i)
    {
        const float fb = feedback.next(), wetShare = mix.next();

        if (cutoff.isMoving())
        {
            const float f = cutoff.next();
            feedbackFilterLeft.setCutoff (f, sampleRate);
            feedbackFilterRight.setCutoff (f, sampleRate);
        }

        const float l = left[i];
        const float r = right != nullptr ? right[i] : l;

        // Reads come before this tick's writes, so a delay of 1 returns the previous sample. In
        // mono the right line is left alone, but its fade still advances.
        const float w = leftTimeFade.read (delayLineLeft);
        const float a = mono ? 0.0f : rightTimeFade.read (delayLineRight);
        leftTimeFade.advance();
        rightTimeFade.advance();

        if (mono)
        {
            delayLineLeft.write ((l + r) * 0.5f + feedbackFilterLeft.processSample (w * fb));
            left[i] = (1.0f - wetShare) * l + wetShare * w;
            if (right != nullptr)
                right[i] = (1.0f - wetShare) * r + wetShare * w;
        }
        else
        {
            // Only the fed-back part passes the filter, so the first echo keeps the input's full
            // spectrum and later ones lose more and more treble.
            delayLineLeft.write (feedbackFilterLeft.processSample (w * fb) + l);
            delayLineRight.write (feedbackFilterRight.processSample (a * fb) + r);
            left[i] = (1.0f - wetShare) * l + wetShare * w;
            if (right != nullptr)
                right[i] = (1.0f - wetShare) * r + wetShare * a;
        }
    }
}

// The two lines at still delay times, in stretches no longer than the shorter delay:
// a stretch reads only what was written before it, so its reads are taken first, then
// the feedback filters run sample by sample and the stretch is written. The two filters
// run side by side in two vector lanes, each lane the scalar filter's arithmetic, so the
// values are the per-sample loop's, in the same order.
void OstrevaneDelay::processSteady (float* left, float* right, int n, float fb, float wetShare) noexcept
{
    constexpr int stretch = 256;
    const float delayLeft = leftTimeFade.current, delayRight = rightTimeFade.current;
    // wholeDelay() is at least 1, so the loop advances. With a shorter delay of 48 samples and n =
    // 512, it runs ten stretches of 48 and one of 32.
    const int longest = juce::jmin (stretch, delayLineLeft.wholeDelay (delayLeft), delayLineRight.wholeDelay (delayRight));
    std::array<float, stretch> wetLeft, wetRight, inLeft, inRight;

    auto& fl = feedbackFilterLeft;
    auto& fr = feedbackFilterRight;
    // Lane 0 is the left filter and lane 1 the right; the other two carry zeros and are not read
    // back.
    const dsp::Lanes4 g { fl.g, fr.g, 0.0f, 0.0f }, h { fl.h, fr.h, 0.0f, 0.0f };
    const dsp::Lanes4 k = dsp::TptLowPass::r2 + g;
    dsp::Lanes4 s1 { fl.s1, fr.s1, 0.0f, 0.0f }, s2 { fl.s2, fr.s2, 0.0f, 0.0f };
    const float dry = 1.0f - wetShare;

    for (int start = 0; start < n; start += longest)
    {
        const int m = juce::jmin (longest, n - start);
        float* l = left + start;
        float* r = right != nullptr ? right + start : nullptr;

        delayLineLeft.readAhead (delayLeft, wetLeft.data(), m);
        delayLineRight.readAhead (delayRight, wetRight.data(), m);

        for (int i = 0; i < m; ++i)
        {
            const float a = wetLeft[(size_t) i], b = wetRight[(size_t) i];
            const float x = l[i], y = r != nullptr ? r[i] : x;

            const dsp::Lanes4 in { a * fb, b * fb, 0.0f, 0.0f };
            // The steps of TptLowPass::processSample() in the same order: bp and lp need the
            // states of the previous sample, so s1 and s2 are updated only after that use. Keep
            // the two versions alike.
            const dsp::Lanes4 hp = h * (in - k * s1 - s2);
            const dsp::Lanes4 bp = g * hp + s1;
            s1 = g * hp + bp;
            const dsp::Lanes4 lp = g * bp + s2;
            s2 = g * bp + lp;

            inLeft[(size_t) i] = lp[0] + x;
            inRight[(size_t) i] = lp[1] + y;

            l[i] = dry * x + wetShare * a;
            if (r != nullptr)
                r[i] = dry * y + wetShare * b;
        }

        delayLineLeft.writeAll (inLeft.data(), m);
        delayLineRight.writeAll (inRight.data(), m);
    }

    // Without this the next block would resume from stale filter states, leaving a jump in the
    // feedback.
    fl.s1 = s1[0];
    fl.s2 = s2[0];
    fr.s1 = s1[1];
    fr.s2 = s2[1];
}

//==============================================================================
void applyPeakLimiter (float& envelope, float* const* channels, int numChannels, int numSamples,
                       float ceiling, float releaseCoefficient) noexcept
{
    // Only the envelope is serial: the peaks come first, the gains and the ceiling after,
    // four samples at a time.
    constexpr int stretch = 128;
    std::array<float, stretch> peak, followed;
    const dsp::Lanes4 k = dsp::broadcastLanes (ceiling), one = dsp::broadcastLanes (1.0f);

    for (int start = 0; start < numSamples; start += stretch)
    {
        const int m = juce::jmin (stretch, numSamples - start);
        dsp::peaksAcrossChannels (channels, numChannels, start, m, peak.data());

        float e = envelope;
        for (int s = 0; s < m; ++s)
        {
            const float p = peak[(size_t) s];
            // A higher peak is taken at once; otherwise the gap shrinks by the coefficient: from
            // 1.0 into silence with 0.9, the envelope goes 0.9, 0.81. So it does not fall below
            // the current peak.
            e = p > e ? p : p + (e - p) * releaseCoefficient;
            followed[(size_t) s] = e;
        }
        // Handed back to the caller's variable so that the release continues across stretches and
        // calls.
        envelope = e;

        int s = 0;
        for (; s + 4 <= m; s += 4)
        {
            const dsp::Lanes4 level = dsp::loadLanes (followed.data() + s);

            // Envelope and peaks at or below the ceiling: a gain of 1 and nothing to
            // clamp, so the samples stay as they are (a NaN envelope or peak is not).
            if (! dsp::anyLane (~((level <= k) & (dsp::loadLanes (peak.data() + s) <= k))))
                continue;

            const dsp::IntLanes4 over = level > k;
            // The inner choice divides by 1 where the level is not over, so a level of 0 is no
            // divisor. A ceiling of 0.5 and a level of 0.8 give 0.625, the same for all channels,
            // which keeps their balance.
            const dsp::Lanes4 g = over ? k / (over ? level : one) : one;

            for (int ch = 0; ch < numChannels; ++ch)
            {
                float* x = channels[ch] + start + s;
                const dsp::Lanes4 v = dsp::loadLanes (x) * g;
                // As the envelope is at least the peak, a finite x × g already fits apart from
                // rounding, which this clamp takes off.
                dsp::storeLanes (x, v < -k ? -k : (k < v ? k : v));
            }
        }

        // The last one to three samples of a stretch; a one-sample call runs only here.
        for (; s < m; ++s)
        {
            const float level = followed[(size_t) s];
            const float g = level > ceiling ? ceiling / level : 1.0f;

            for (int ch = 0; ch < numChannels; ++ch)
            {
                float& x = channels[ch][start + s];
                x = juce::jlimit (-ceiling, ceiling, x * g);
            }
        }
    }
}

float limiterReleaseCoefficient (float releaseMs, double fs) noexcept
{
    // 50 ms at 48 kHz gives exp(-0.002618), about 0.9974, which leaves about 0.2 % of the gap
    // after 50 ms. The limit avoids dividing by 0; a coefficient of 0 drops the envelope straight
    // to the peak.
    return releaseMs < 0.001f ? 0.0f : std::exp (-6283.1855f / ((float) fs * releaseMs));
}

void OstrevaneLimiter::prepare (double fs, int block)
{
    inputGain.setRampDurationSeconds (0.02);
    inputGain.prepare ({ fs, (juce::uint32) block, 2 });
    inputGain.setGainLinear (dsp::gainFromDecibels (parameter[Param::inputGain]));
    inputGain.reset();
    envelope = 0.0f;
    ceiling.prepare (fs, dsp::gainRampSeconds, dsp::gainFromDecibels (parameter[Param::ceiling]));
}

void OstrevaneLimiter::process (juce::AudioBuffer<float>& buffer, int n)
{
    inputGain.setGainLinear (dsp::gainFromDecibels (parameter[Param::inputGain]));
    // The parameter may have changed since prepare(), so the first block jumps to its value
    // instead of ramping.
    if (firstBlockPending)
        inputGain.reset();

    ceiling.follow (dsp::gainFromDecibels (parameter[Param::ceiling]), firstBlockPending);
    const float release = limiterReleaseCoefficient (parameter[Param::release], sampleRate);
    const int channels = juce::jmin (2, buffer.getNumChannels());

    dsp::applyGainStage (inputGain, buffer.getArrayOfWritePointers(), channels, n);

    const bool metering = (getTelemetryMask() & TelemetryKinds::gainReduction) != 0;
    // Measured after the input gain and before limiting, so that comparing it with the later peak
    // shows the limiter's work alone.
    const float inPeak = metering ? measurePeak (buffer, n) : 0.0f;

    if (ceiling.isMoving())
    {
        // A ceiling on the move limits sample by sample, each at its own ceiling.
        auto* const* x = buffer.getArrayOfWritePointers();

        for (int i = 0; i < n; ++i)
        {
            // Pointers moved to sample i make a one-sample block; a null marks an absent channel,
            // which the channel count keeps from being read.
            float* at[2] = { channels > 0 ? x[0] + i : nullptr, channels > 1 ? x[1] + i : nullptr };
            applyPeakLimiter (envelope, at, channels, 1, ceiling.next(), release);
        }
    }
    else
    {
        applyPeakLimiter (envelope, buffer.getArrayOfWritePointers(), channels, n, ceiling.current(), release);
    }

    if (metering)
        reportGainReductionFromPeaks (inPeak, measurePeak (buffer, n), 0.0f);
}

} // namespace ostrevane::processors
