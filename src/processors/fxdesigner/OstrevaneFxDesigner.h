#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/fxdesigner/EffectChainDescription.h"

namespace ostrevane
{

/** Keeps a designed effect chain, as normalised JSON text in the state property
    "chainJson" ("[]" for an empty chain), and the designer's conversation (not saved).
    It declares no automatable parameters. A chain is accepted only when it parses
    whole; a refused one leaves the stored chain as it was. The chain's audio runner is
    not part of this build: the processor passes audio unchanged, while its tail
    already follows the chain's delays and reverbs.

    Threads: the chain and the conversation are read and written under one lock, from
    the message thread and from renders asking for the tail. */
class OstrevaneFxDesigner final : public OstrevanePlugin
{
public:
    static constexpr const char* xmlTypeName = "OSTREVANE_FX_DESIGNER";

    explicit OstrevaneFxDesigner (te::PluginCreationInfo);
    ~OstrevaneFxDesigner() override;

    juce::String getName() const override                  { return "FX Designer"; }
    juce::String getPluginType() override                  { return xmlTypeName; }

    /** The chain's tail at the Edit's slowest tempo, at most 120 s. */
    double getTailLength() const override;

    void prepare (double, int) override;
    void process (juce::AudioBuffer<float>&, int) override {}

    /** Parses and stores a chain; false with the first error text when it is refused. */
    bool setChainJson (const juce::String& json, juce::String& error, bool forceRebuild);

    /** The stored chain in normal form. */
    juce::String describeCurrentChain() const;

    /** The longest single echo of the chain at a tempo (what renders extend by). */
    double getLongestDelaySeconds (double bpm) const;

    juce::String getChatJson() const;
    void setChatJson (const juce::String&);

    /** The smallest positive tempo of the Edit's tempo settings; 0 when none. */
    double getSlowestEditTempo() const;

private:
    juce::CriticalSection chainLock;
    std::vector<GeneratedBlockSpec> chainBlocks;
    juce::String chatJson { "[]" };
};

/** The smallest positive tempo among an Edit's tempo settings; 0 when none. */
double slowestPositiveTempo (te::Edit&);

} // namespace ostrevane
