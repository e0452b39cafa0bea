#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/fxdesigner/EffectChainDescription.h"
#include "processors/fxdesigner/GeneratedRack.h"

#include <mutex>

namespace ostrevane::processors
{

/** Keeps a designed effect chain, as normalised JSON text in the state property
    "chainJson" ("[]" for an empty chain), and the designer's conversation (not saved).
    It declares no automatable parameters. A chain is accepted only when it parses
    and builds whole; a refused one leaves the stored chain and the running rack as they
    were. A chain of unchanged shape is applied to the running rack in place; any other
    chain (and every preparation) builds a new rack, which the audio thread takes up at
    its next block.

    Threads: the chain and the conversation are read and written under one lock, from
    the message thread and from renders asking for the tail. The audio thread takes the
    rack without a lock: it names the rack it uses in `rackInUse`, and a replaced rack
    is freed (on the message thread, at once or by a 50 ms timer) only once no audio
    call names it. */
class OstrevaneFxDesigner final : public OstrevanePlugin,
                                  private juce::Timer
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
    void process (juce::AudioBuffer<float>&, int) override;

    void collectModuleGainReductions (std::vector<ModuleGainReductionReading>&) override;
    void collectModuleLevels (std::vector<ModuleLevelReading>&) override;

    /** Parses, runs and stores a chain; false with the first error text when it is
        refused (nothing changes then). */
    bool setChainJson (const juce::String& json, juce::String& error, bool forceRebuild);

    /** Runs a parsed chain: in place on the current rack when its shape allows and a
        rebuild is not forced, else on a new rack handed to the audio thread. */
    bool applyChain (const std::vector<GeneratedBlockSpec>& blocks, juce::String& error, bool forceRebuild);

    /** The current rack and the number of replaced racks not yet freed (for tests). */
    std::shared_ptr<GeneratedRack> getCurrentRack();
    size_t getNumRetiredRacks();

    /** Frees the replaced racks no audio call uses now (what the timer does). */
    void freeRetiredRacks();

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

    std::mutex rackMutex;
    std::shared_ptr<GeneratedRack> rack;
    std::vector<std::shared_ptr<GeneratedRack>> retiredRacks;
    std::atomic<GeneratedRack*> audioRack { nullptr }, rackInUse { nullptr };
    double preparedSampleRate = 44100.0;
    int preparedBlockSize = 512;
    const int preparedChannels = 2;

    /** With rackMutex held: drops every retired rack the audio thread does not use now. */
    void purgeRetiredRacks();
    void timerCallback() override;
    DspTransportInfo transportInfo (double bpm) const;
};

/** The smallest positive tempo among an Edit's tempo settings; 0 when none. */
double slowestPositiveTempo (te::Edit&);

} // namespace ostrevane::processors
