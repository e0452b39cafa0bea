#pragma once

#include "processors/fxdesigner/EffectChainDescription.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>

namespace ostrevane::processors
{

/** The transport as a designed chain's modulation sees it. */
struct DspTransportInfo
{
    bool isPlaying = false;
    double ppqPosition = 0.0;       // song position in quarter notes
    double beatsPerSample = 0.0;    // quarter notes per sample at the current tempo
};

/** One module of a designed chain as runnable DSP, processing a buffer in place.

    The rack constructs it, prepares it once (sizing every buffer and delay line), then
    calls setTempo, setTransport and process for every audio block, never with more
    channels or samples than prepared. applyParameters runs on a control thread while
    the audio thread keeps processing: each parameter crosses as one whole value, and
    the next process() picks the new values up (through the block's ramps). process()
    allocates nothing and takes no lock. */
class DspBlock
{
public:
    virtual ~DspBlock() = default;

    virtual void prepare (const juce::dsp::ProcessSpec&) = 0;

    /** Drops all sound (delay lines, filter states, envelopes) and snaps every ramp. */
    virtual void reset() {}

    virtual void process (juce::AudioBuffer<float>&) = 0;
    virtual void setTempo (double /*bpm*/) {}
    virtual void setTransport (const DspTransportInfo&) {}
    virtual bool canUpdateInPlace()                          { return true; }

    /** Re-reads the module's parameters (control thread). */
    virtual void applyParameters (const GeneratedModuleSpec&) = 0;
};

/** The block for a module's type; empty with "No DSP factory for module type '<type>'"
    for a type no block serves. */
std::unique_ptr<DspBlock> createDspBlock (const GeneratedModuleSpec& module, juce::String& error);

//==============================================================================
/** A block's parameter copies: read from a module on the control thread, read on the
    audio thread, each value whole. */
template <size_t N>
class BlockParameters
{
public:
    struct Name
    {
        const char* id;
        double fallback;
    };

    explicit BlockParameters (const std::array<Name, N>& namesToUse) : names (namesToUse) {}

    void read (const GeneratedModuleSpec& module)
    {
        for (size_t i = 0; i < N; ++i)
            values[i].store (module.getParam (names[i].id, names[i].fallback), std::memory_order_relaxed);
    }

    double operator[] (size_t i) const noexcept     { return values[i].load (std::memory_order_relaxed); }
    float asFloat (size_t i) const noexcept         { return (float) (*this)[i]; }

private:
    std::array<Name, N> names;
    std::array<std::atomic<double>, N> values {};
};

/** dB to gain in single precision, exactly 0 at -100 dB and below. */
inline float blockGainFromDecibels (double dB) noexcept
{
    return juce::Decibels::decibelsToGain ((float) dB);
}

/** Blends a processed buffer with its dry copy: out = (1 - m) × dry + m × out, m from
    the mix ramp per sample while it moves. With skipWhenFullyWet a still mix of 0.999
    or more leaves the buffer as processed. */
void mixDryWet (juce::AudioBuffer<float>& buffer, const juce::AudioBuffer<float>& dry,
                juce::SmoothedValue<float>& mix, bool skipWhenFullyWet) noexcept;

} // namespace ostrevane::processors
