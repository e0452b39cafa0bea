#pragma once

#include "processors/instruments/OstrevaneInstrumentPlugin.h"
#include "processors/instruments/MidiChannelState.h"
#include "processors/effects/EffectDsp.h"
#include "te/TempoInternalSequence.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <random>

namespace ostrevane::processors
{

/** Which filter stages a slope (dB per octave, steps of 6) runs. */
struct FilterSlopeStages
{
    bool useTwoPole = true;
    int extraStage = 0;   // 0 none, 1 first-order, 2 a second two-pole stage

    bool operator== (const FilterSlopeStages&) const noexcept = default;
};

/** off, 6, 12, 18 or 24 dB from a slope in dB (nearest step of 6). */
FilterSlopeStages decodeFilterSlope (float slopeDb) noexcept;

/** 2^x in single precision; exact to the library's rounding for |x| < 1/64, where the
    synthesiser's drift sits. */
float smallExp2 (float x) noexcept;

/** One oscillator sample in -1..1: 0 saw, 1 triangle, 2 pulse of width w, 3 noise. */
float renderOscillator (float phase, int shape, float pulseWidth, std::mt19937& noise) noexcept;

struct SynthVoice
{
    int32_t ampStage = 0, filterStage = 0;   // 0 idle, 1 attack, 2 decay, 3 sustain, 4 release
    int32_t note = 60;
    float velocity = 1.0f;
    double driftRate1 = 0.0, driftRate2 = 0.0, driftPhase1 = 0.0, driftPhase2 = 0.0;
    uint64_t samplesSinceOn = 0, dustOffset = 0;
    float ampVelocityGain = 1.0f, filterVelocityGain = 1.0f;
    float ampLevel = 0.0f, filterLevel = 0.0f;
    float osc1Phase = 0.0f, osc2Phase = 0.0f;
    int32_t cachedNote = -1, cachedOsc1Offset = 0, cachedOsc2Offset = 0;
    float osc1BaseHz = 0.0f, osc2BaseHz = 0.0f, keyRatio = 1.0f;
    int32_t fadeRemaining = 0, fadeLength = 1;
    float ampReleaseStart = 0.0f;
    double ampReleaseProgress = 0.0;
    float filterReleaseStart = 0.0f;
    double filterReleaseProgress = 0.0;
    bool pedalHeld = false;
    float shapedFor = -1.0f, shapedExponent = 0.0f, shapedLevel = 0.0f;   // the VCA curve's last value

    // The two drift sines as rotating phasors: sin and cos now, and one sample's turn.
    double driftSin1 = 0.0, driftCos1 = 1.0, driftTurnSin1 = 0.0, driftTurnCos1 = 1.0;
    double driftSin2 = 0.0, driftCos2 = 1.0, driftTurnSin2 = 0.0, driftTurnCos2 = 1.0;

    bool isSounding() const noexcept    { return ampStage != 0 && fadeRemaining <= 0; }
    bool isPlaying (int n) const noexcept { return note == n && ampStage != 0 && ampStage != 4; }
    void release() noexcept;
};

/** The values of one block, derived once from the parameters. */
struct SynthBlockParams
{
    float osc1Level = 0.8f, osc2Level = 0.0f, ringLevel = 0.0f, driveGain = 1.0f, vcaExponent = 1.1f;
    float ampSustain = 0.7f, ampAttackStep = 0.0f, ampDecayStep = 0.0f;
    double ampReleaseStep = 0.0;
    float filterSustain = 0.5f, filterAttackStep = 0.0f, filterDecayStep = 0.0f;
    double filterReleaseStep = 0.0;
    int shape1 = 0, shape2 = 0, octave1 = 0, octave2 = 0;
    float pulseWidth1 = 0.5f, pulseWidth2 = 0.5f, fine1 = 1.0f, fine2 = 1.0f, envToShape1 = 0.0f, envToShape2 = 0.0f;
    float driftCents = 0.0f, dustLevel = 0.0f;
    float hpfResonance = 0.5f, lpfResonance = 0.5f;
    float hpfCutoff = 20.0f, lpfCutoff = 20000.0f, hpfEnv = 0.0f, lpfEnv = 0.0f, hpfKey = 0.0f, lpfKey = 0.0f;
    int modSource = 0;
    float modDepth = 0.0f;
    bool modOsc1Pitch = false, modOsc2Pitch = false, modOsc1Shape = false, modOsc2Shape = false;
    bool modHpf = false, modLpf = false, modVca = false;
    float lfoStep = 0.0f;
    int lfoShape = 0;
    bool arpOn = false;
    double arpStepBeats = 0.25;
    int arpMode = 0;
    int stealFadeLength = 1;
    float ampVelocityExponent = 1.0f, filterVelocityExponent = 0.0f;
};

/** Everything the synthesiser renders from; owned by the plug-in. */
struct SynthDspState
{
    SynthDspState();

    std::vector<SynthVoice> voices;
    juce::dsp::StateVariableTPTFilter<float> highPass, lowPass;
    juce::dsp::FirstOrderTPTFilter<float> highPassFirstOrder, lowPassFirstOrder;
    juce::dsp::StateVariableTPTFilter<float> highPassSecond, lowPassSecond;
    FilterSlopeStages highPassSlope, lowPassSlope;
    std::mt19937 oscillatorNoise { 0xBADC0DEu };
    std::vector<int32_t> heldNotes;
    std::array<float, 128> noteVelocities {};
    std::vector<float> dustLoop;
    int32_t arpNote = -1, arpIndex = -1, arpDirection = 1;
    uint32_t arpRandomCounter = 0;
    double arpPhase = 1.0, arpLastBeat = 0.0;
    bool arpHasLastBeat = false, arpTempoSynced = false;
    float lfoPhase = 0.0f;
    int32_t filterCountdown = 0;
    float lastHighPassCutoff = -1.0f, lastLowPassCutoff = -1.0f;
    float lfoHeldValue = 0.0f;
    std::mt19937 lfoNoise { 0x5EED1F0u };
    BlockRamp volumeRamp;
    // The knobs that scale or filter the sound, as the audio hears them: they glide per
    // sample, so that turning one while a note holds is no click.
    dsp::SmoothedParameter osc1Level, osc2Level, ringLevel, driveGain, hpfCutoff, lpfCutoff, hpfResonance, lpfResonance;
    dsp::SmoothedParameter vcaExponent, modDepth, hpfEnv, lpfEnv, hpfKey, lpfKey;
    bool glidesPending = true;
    MidiChannelState channel;
    std::array<bool, 128> pedalHeldNotes {};

    SynthBlockParams block;
    double sampleRate = 44100.0;

    void prepare (double rate, int blockSize);
    void reset();
    void noteOn (int note, float velocity) noexcept;
    void handleMidi (const juce::MidiMessage&) noexcept;
    void allNotesOff() noexcept;
    void applySlopes (FilterSlopeStages hp, FilterSlopeStages lp) noexcept;
    /** Sets the gliding knobs' targets from this block's values (the first block after
        a preparation starts at them). */
    void followGlides() noexcept;
    /** The longest stretch renderStretch() takes. */
    static constexpr int maxStretch = 64;

    /** How many samples renderStretch() may render at once with this block's values:
        a stretch renders exactly as its samples would one at a time, each voice in turn. */
    int longestStretch() const noexcept;

    /** Renders the next `length` (1 .. longestStretch()) output samples, between which no
        MIDI event or arpeggiator step changes the voices. */
    void renderStretch (float* out, int length) noexcept;

    /** The arpeggiator's next note (or none) after a step fired. */
    void arpStep() noexcept;

private:
    void releaseNote (int note) noexcept;
    void releasePedalHeld() noexcept;
    void updateFilterCutoffs (float hpSum, float lpSum, int count, float hpBase, float lpBase, float hpResonance, float lpResonance) noexcept;
    float nextLfo() noexcept;
    float nextPitch() noexcept;
    float outputSample (float voiceSum, int soundingAtStart, float drive) noexcept;
    float renderOneSample() noexcept;

};

/** The built-in subtractive synthesiser: 24 sounding voices of two oscillators, ring
    modulation, drift and crackle, shared filters following the voices, two envelopes,
    an LFO, one modulation routing and a tempo-synced arpeggiator. */
class OstrevaneSynth final : public OstrevaneInstrumentPlugin
{
public:
    static constexpr const char* xmlTypeName = "SYNTH";
    explicit OstrevaneSynth (te::PluginCreationInfo);
    ~OstrevaneSynth() override;

    juce::String getName() const override                   { return "Synth"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
    double getTailLength() const override;

    void applyToBuffer (const te::PluginRenderContext&) override;
    void prepare (double sampleRate, int blockSize) override;
    void release() override;

    /** For tests: the state the synthesiser renders from. */
    SynthDspState& getDspState() noexcept                   { return *dsp; }

private:
    std::unique_ptr<SynthDspState> dsp;
    std::unique_ptr<te::tempo::Sequence::Position> tempoPosition;

    void readBlockParams() noexcept;
};

} // namespace ostrevane::processors
