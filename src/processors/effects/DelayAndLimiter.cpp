#include "processors/effects/DelayAndLimiter.h"

#include "te/Edit.h"

#include <cmath>

namespace ostrevane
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
}

OstrevaneDelay::~OstrevaneDelay() = default;

OstrevaneLimiter::OstrevaneLimiter (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    addParameters ({
        { "inputGain", "Input Gain", -12.0f, 24.0f, 0.0f, 0.5f },
        { "ceiling", "Ceiling", -12.0f, 0.0f, -0.3f, 0.1f },
        { "release", "Release", 1.0f, 500.0f, 50.0f, 1.0f }
    });
}

OstrevaneLimiter::~OstrevaneLimiter() = default;

namespace
{
    // Note values in quarter notes, by index.
    constexpr double noteValueBeats[] = { 0.25, 0.5, 1.0, 2.0, 4.0, 0.375, 0.75, 1.5, 3.0,
                                          1.0 / 6.0, 1.0 / 3.0, 2.0 / 3.0, 4.0 / 3.0, 0.125, 8.0, 16.0 };

    double beatsOfNoteValue (float value)
    {
        return noteValueBeats[juce::jlimit (0, 15, (int) std::nearbyint (value))];
    }

    double slowestPositiveTempo (te::Edit& edit)
    {
        double slowest = 0.0;

        for (int i = 0; i < edit.tempoSequence.getNumTempos(); ++i)
            if (const auto bpm = edit.tempoSequence.getTempo (i)->getBpm(); bpm > 0.0 && (slowest <= 0.0 || bpm < slowest))
                slowest = bpm;

        return slowest > 0.0 ? slowest : 120.0;
    }
}

double OstrevaneDelay::getTailSeconds() const
{
    const bool link = getParameterValue ("sync") >= 0.5f;

    if (getParameterValue ("tempoSync") >= 0.5f)
    {
        const auto left = getParameterValue ("noteValueLeft");
        const auto right = link ? left : getParameterValue ("noteValueRight");
        const auto t = juce::jmax (beatsOfNoteValue (left), beatsOfNoteValue (right)) * 60.0 / slowestPositiveTempo (edit);
        return juce::jmin (t, 5.0);
    }

    const auto left = getParameterValue ("delayTimeLeft");
    const auto t = juce::jmax (left, link ? left : getParameterValue ("delayTimeRight"));
    return juce::jmin ((double) t, 5000.0) / 1000.0;
}

double OstrevaneDelay::getTailLength() const
{
    // Echoes until the level has fallen by 60 dB.
    const double feedback = juce::jlimit (0.0, 0.95, getParameterValue ("feedback") / 100.0);
    const double repeats = feedback > 0.0 ? std::ceil (std::log (0.001) / std::log (feedback)) : 1.0;
    return juce::jmin (getTailSeconds() * repeats, 120.0);
}

} // namespace ostrevane
