#pragma once

#include "processors/OstrevanePlugin.h"
#include "processors/fxdesigner/DspBlock.h"
#include "processors/fxdesigner/EffectChainDescription.h"

#include <atomic>
#include <memory>
#include <vector>

namespace ostrevane::processors
{

/** The running form of a designed chain.

    Blocks are parallel branches: each starts from a copy of the input, runs its modules
    in series, then its pan (stereo only) and volume, and is added to the output through
    a gain that fades it out while the block is bypassed. The dry input is added only
    while every block is bypassed. Bypass switches, volumes and pans ramp; a bypassed
    module keeps processing and is crossfaded to its input. Every dynamics module
    (compressor, limiter, gate) has a meter of peaks and gain reduction.

    Threads: built (every buffer sized) off the audio thread; process, setTempo and
    setTransport on the audio thread, lock- and allocation-free; updateInPlace on the
    message thread while audio runs, through atomics only; the takes on the telemetry
    thread. A buffer wider or longer than the rack was built for passes unprocessed. */
class GeneratedRack
{
public:
    ~GeneratedRack();

    /** Applies a chain of the same shape (block ids, module counts and types) to the
        running rack; false, with nothing changed, for any other chain. */
    bool updateInPlace (const std::vector<GeneratedBlockSpec>& blocks);

    void process (juce::AudioBuffer<float>& buffer, bool measureGainReduction, bool measureLevels) noexcept;
    void setTempo (double bpm) noexcept;
    void setTransport (const DspTransportInfo&) noexcept;

    /** Append the readings pending since the last take and clear them. */
    void takeGainReductionReadings (std::vector<ModuleGainReductionReading>& out);
    void takeLevelReadings (std::vector<ModuleLevelReading>& out);

    const std::vector<GeneratedBlockSpec>& getBlockSpecs() const noexcept     { return blockSpecs; }

    /** The largest delay time of the audible delay modules of the active blocks (0
        without one); feedback and reverbs are not counted. What renders extend by. */
    static double getTailSeconds (const std::vector<GeneratedBlockSpec>& blocks, double bpm);

private:
    friend std::shared_ptr<GeneratedRack> buildGeneratedRack (const std::vector<GeneratedBlockSpec>&, double, int, int, juce::String&);

    struct BlockControls
    {
        std::atomic<float> volumeDb { 0.0f }, pan { 0.0f };
        std::atomic<bool> bypassed { false };
    };

    struct ModuleMeter
    {
        juce::String blockId;
        int moduleIndex = 0;
        std::atomic<float> makeupGainDb { 0.0f }, gainReductionDb { -1.0f }, inputPeak { -1.0f }, outputPeak { -1.0f };
    };

    struct RackBlock
    {
        GeneratedBlockSpec spec;
        std::unique_ptr<BlockControls> controls;
        float appliedVolumeDb = 0.0f, appliedPan = 0.0f;
        std::vector<std::unique_ptr<DspBlock>> modules;
        std::vector<int> moduleMeterIndex;
        std::vector<std::unique_ptr<std::atomic<bool>>> moduleBypassed;
        std::vector<juce::SmoothedValue<float>> moduleBypassMix;
        juce::SmoothedValue<float> activeMix;
        juce::AudioBuffer<float> branchBuffer;
        juce::dsp::Panner<float> panner;
        juce::dsp::Gain<float> volume;
    };

    GeneratedRack() = default;

    void processBranch (RackBlock&, int channels, int numSamples, bool measureGainReduction, bool measureLevels) noexcept;

    std::vector<GeneratedBlockSpec> blockSpecs;
    std::vector<RackBlock> blocks;
    std::vector<std::unique_ptr<ModuleMeter>> moduleMeters;
    juce::AudioBuffer<float> inputCopy, dryScratch;
    juce::SmoothedValue<float> dryGain;
    int preparedChannels = 0, preparedBlockSize = 0;
};

/** A rack for the chain at the given settings (rate ≤ 0 becomes 44100, sizes below 1
    become 1); empty, with the factory's error, when a module has no block. */
std::shared_ptr<GeneratedRack> buildGeneratedRack (const std::vector<GeneratedBlockSpec>& blocks, double sampleRate,
                                                   int maximumBlockSize, int numChannels, juce::String& error);

/** A dynamics module's reduction in dB from its peaks: 0 for an input at or below 1e-6,
    else 20 log10(in / out) + makeup (a silent output counting as a ratio of 10^6),
    limited to 0..120. */
float moduleGainReductionDb (float inPeak, float outPeak, float makeupDb) noexcept;

/** dest += source × the ramp's gain (C channels, N samples), per sample while it moves. */
void addWithGainRamp (juce::AudioBuffer<float>& dest, const juce::AudioBuffer<float>& source,
                      juce::SmoothedValue<float>& gain, int channels, int numSamples) noexcept;

/** Moves a module's output towards its input by the bypass mix (1: the input). */
void crossfadeToDry (juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& dry,
                     juce::SmoothedValue<float>& bypassMix, int channels, int numSamples) noexcept;

} // namespace ostrevane::processors
