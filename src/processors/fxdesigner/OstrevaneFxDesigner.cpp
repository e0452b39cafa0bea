#include "processors/fxdesigner/OstrevaneFxDesigner.h"

#include "processors/fxdesigner/GeneratedRack.h"
#include "te/Edit.h"

namespace ostrevane
{

double slowestPositiveTempo (te::Edit& edit)
{
    double slowest = 0.0;

    for (int i = 0; i < edit.tempoSequence.getNumTempos(); ++i)
        if (const auto bpm = edit.tempoSequence.getTempo (i)->getBpm(); bpm > 0.0 && (slowest <= 0.0 || bpm < slowest))
            slowest = bpm;

    return slowest;
}

OstrevaneFxDesigner::OstrevaneFxDesigner (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    // A restored designer takes up its stored chain; a new one starts empty.
    if (state.hasProperty ("chainJson"))
    {
        juce::String ignored;
        setChainJson (getStateString ("chainJson"), ignored, true);
    }
    else
    {
        setStateString ("chainJson", "[]");
    }
}

OstrevaneFxDesigner::~OstrevaneFxDesigner() = default;

void OstrevaneFxDesigner::prepare (double, int)
{
    auto json = getStateString ("chainJson");
    if (json.isEmpty())
        json = "[]";

    // A stored chain that no longer parses keeps what was accepted before.
    juce::String ignored;
    setChainJson (json, ignored, true);
}

bool OstrevaneFxDesigner::setChainJson (const juce::String& json, juce::String& error, bool)
{
    auto result = parseGeneratedChain (json);

    if (! result.ok)
    {
        error = result.error;
        return false;
    }

    juce::String text;
    {
        const juce::ScopedLock sl (chainLock);
        chainBlocks = std::move (result.blocks);
        text = describeChain (chainBlocks);
    }

    setStateString ("chainJson", text);
    return true;
}

juce::String OstrevaneFxDesigner::describeCurrentChain() const
{
    const juce::ScopedLock sl (chainLock);
    return describeChain (chainBlocks);
}

double OstrevaneFxDesigner::getLongestDelaySeconds (double bpm) const
{
    const juce::ScopedLock sl (chainLock);
    return GeneratedRack::getTailSeconds (chainBlocks, bpm);
}

juce::String OstrevaneFxDesigner::getChatJson() const
{
    const juce::ScopedLock sl (chainLock);
    return chatJson;
}

void OstrevaneFxDesigner::setChatJson (const juce::String& json)
{
    juce::String old;
    {
        const juce::ScopedLock sl (chainLock);
        old = std::exchange (chatJson, json);
    }
}

double OstrevaneFxDesigner::getSlowestEditTempo() const
{
    return slowestPositiveTempo (edit);
}

double OstrevaneFxDesigner::getTailLength() const
{
    const double bpm = getSlowestEditTempo();
    const juce::ScopedLock sl (chainLock);
    return juce::jmin (estimateChainTailSeconds (chainBlocks, bpm), 120.0);
}

} // namespace ostrevane
