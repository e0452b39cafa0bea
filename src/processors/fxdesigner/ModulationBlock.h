#pragma once

#include "processors/fxdesigner/DspBlock.h"
#include "processors/fxdesigner/LinearDelayLine.h"

#include <vector>

namespace ostrevane::processors
{

/** The chorus, flanger and phaser modules of a designed chain. One class for the three:
    the kind picks a modulated-delay engine (chorus, flanger) or an all-pass engine
    (phaser), each swept by a sine LFO. A tempo-synchronised module makes its own LFO,
    locked to the song position while the transport plays and running on from its own
    phase while it is stopped, and feeds it to the engine in place of the engine's. */
class ModulationBlock final : public DspBlock
{
public:
    enum Kind { chorus, flanger, phaser };

    ModulationBlock (Kind, const GeneratedModuleSpec&);

    void prepare (const juce::dsp::ProcessSpec&) override;
    void reset() override;
    void process (juce::AudioBuffer<float>&) override;
    void setTempo (double bpm) override;
    void setTransport (const DspTransportInfo& info) override     { transport = info; }
    void applyParameters (const GeneratedModuleSpec&) override;

    /** The LFO rate in effect (Hz): the free rate, or the synced one at the tempo. */
    float getRate() const noexcept                                  { return rate; }

    /** The synced LFO values of the last call (empty use when not synced). */
    const std::vector<float>& getSyncLfo() const noexcept           { return syncLfo; }

    /** The phaser's sweep range top: min(0.49 × fs, 20000) Hz. */
    static float phaserMaximumCutoff (double sampleRate) noexcept;

    /** The phaser's cutoff for an LFO value already scaled by the sweep (0: log middle). */
    static float phaserCutoff (float sweptLfo, double sampleRate) noexcept;

    /** Delay and all-pass engines; prepare sizes everything, process allocates nothing. */
    struct ChorusFlangerEngine
    {
        bool isFlanger = false;
        float centreDelayMs = 8.0f;
        double sampleRate = 44100.0;
        float lfoSampleRate = 44100.0f, phase = 0.0f;
        juce::SmoothedValue<float> frequency, sweep;
        std::vector<juce::SmoothedValue<float>> feedback;
        LinearDelayLine line;
        juce::dsp::DryWetMixer<float> mixer;
        std::vector<float> lastOutput, delayTimes;

        void prepare (const juce::dsp::ProcessSpec&, bool flanger, float centreMs);
        void setFeedback (float) noexcept;
        void reset() noexcept;
        void process (juce::AudioBuffer<float>&, const float* externalLfo) noexcept;
    };

    struct PhaserEngine
    {
        static constexpr int numStages = 6;
        double sampleRate = 44100.0;
        float lfoSampleRate = 11025.0f, phase = 0.0f;
        juce::SmoothedValue<float> frequency, sweep;
        std::vector<juce::SmoothedValue<float>> feedback;
        std::array<juce::dsp::FirstOrderTPTFilter<float>, numStages> stages;
        juce::dsp::DryWetMixer<float> mixer;
        std::vector<float> lastOutput, cutoffs;
        int updateCounter = 0;

        void prepare (const juce::dsp::ProcessSpec&);
        void setFeedback (float) noexcept;
        void reset() noexcept;
        void process (juce::AudioBuffer<float>&, const float* externalLfo) noexcept;
    };

private:
    enum { rateHz, depthParam, feedbackParam, mixParam, tempoSync, noteValue };

    const Kind kind;
    float rate = 0.8f, depth = 0.35f, feedback = 0.0f, mix = 0.35f;
    bool tempoSynced = false;
    double noteBeats = 1.0, tempo = 120.0, sampleRate = 44100.0, freePhase = 0.0;
    BlockParameters<6> params;
    DspTransportInfo transport;
    std::vector<float> syncLfo;
    ChorusFlangerEngine chorusEngine;
    PhaserEngine phaserEngine;

    void readCopies() noexcept;
    void fillSyncLfo (int numSamples) noexcept;
};

} // namespace ostrevane::processors
