#pragma once

#include "processors/instruments/MidiChannelState.h"
#include "processors/instruments/OstrevaneInstrumentPlugin.h"
#include "processors/effects/EffectDsp.h"

#include <array>
#include <vector>

namespace ostrevane::processors
{

/** A double-precision biquad (transposed direct form II); passes through until designed. */
struct DrumBiquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0, z1 = 0.0, z2 = 0.0;

    double process (double x) noexcept
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }

    /** Cookbook high-pass and band-pass (0 dB peak) with the frequency kept below 0.45 fs. */
    static DrumBiquad highPass (double frequency, double q, double rate) noexcept;
    static DrumBiquad bandPass (double frequency, double q, double rate) noexcept;
};

/** The hi-hat and cymbal engine of one drum voice: band-limited square banks, ring
    modulation, noise, decaying partials, and up to four filtered, enveloped layers. */
struct MetalEngine
{
    struct Oscillator { double increment = 0.0, phase = 0.0; };
    struct Source { int type = 0, firstOscillator = 0; uint32_t noiseSeed = 0; };
    struct Partial { double amplitude = 0, endTime = 0, sine = 0, cosine = 0, stepSine = 0, stepCosine = 1, envelope = 1, factor = 1; };
    struct Segment { double level = 0, time = 0, value = 1, factor = 1; };

    struct Layer
    {
        int sourceA = 0, sourceB = 0;
        double weightA = 1.0, weightB = 0.0;
        int numSources = 1;
        bool preOn = false, postOn = false;
        DrumBiquad pre, post;
        double attack = 0.0, gate = -1.0;
        std::array<Segment, 2> segments {};
        int numSegments = 0;
        double drive = 0.0, gain = 1.0, end = 0.0;
    };

    std::array<Oscillator, 12> oscillators {};
    int numOscillators = 0;
    std::array<Source, 4> sources {};
    int numSources = 0;
    std::array<Partial, 8> partials {};
    int numPartials = 0;
    double partialNormaliser = 1.0;
    std::array<Layer, 4> layers {};
    int numLayers = 0;
    double velocity = 1.0, typeGain = 1.0, sampleRate = 44100.0;
    int64_t sampleCounter = 0, length = 0;
};

/** One sounding drum hit. */
struct DrumVoice
{
    enum Kind { kick, snare, closedHat, openHat, tom, cymbal };

    int kind = kick;
    int64_t sampleCounter = 0;
    int metalIndex = -1;
    MetalEngine metal;
    float velocityGain = 1.0f, baseFrequency = 0.0f, amplitudeDecay = 0.0f, pan = 0.0f, pitchDecay = 0.0f, click = 0.0f;
    float phase = 0.0f, leftGain = 1.0f, rightGain = 1.0f;   // the pan gains, fixed when the hit starts
    double phaseStep = 0.0;   // the base frequency's phase increment a sample
    double amplitude = 1.0, amplitudeFactor = 1.0, pitch = 1.0, pitchFactor = 1.0, clickEnvelope = 1.0, clickFactor = 1.0;
    int32_t releaseLeft = 0, releaseLength = 1;
    bool releasing = false, finished = false, chokeable = false;

    void startRelease (int samples) noexcept
    {
        releasing = true;
        releaseLeft = releaseLength = samples;
    }
};

/** The drum machine's parameters for one block. */
struct DrumParams
{
    float kickPitch, kickPitchDecay, kickDecay, kickClick, kickDrive, kickVolume, kickPan;
    float snarePitch, snarePitchDecay, snareDecay, snareNoise, snareTone, snareVolume, snarePan;
    float hihatCutoff, hihatDecayClosed, hihatDecayOpen, hihatMetallic, hihatVolume, hihatPan;
    float tomPitch, tomPitchDecay, tomDecay, tomClick, tomDrive, tomVolume, tomPan;
    float cymbalCutoff, cymbalDecay, cymbalMetallic, cymbalBright, cymbalVolume, cymbalPan;
    float volume;
};

/** The kind and metal index a note plays; kind -1 for a note that makes no sound. */
struct DrumNote { int kind = -1, metalIndex = -1; };
DrumNote drumNoteFor (int note) noexcept;

/** Sets up a metal voice's engine from its index, velocity and the parameters. */
void setUpMetalVoice (MetalEngine&, int metalIndex, float noteVelocity, const DrumParams&, double rate) noexcept;

/** One sample of a metal voice; true in `finished` once its length is reached. */
double renderMetalSample (MetalEngine&, bool& finished) noexcept;

/** The most samples renderMetalBlock() renders in one call. */
constexpr int metalBlockLimit = 128;

/** Up to `n` samples of a metal voice (at most metalBlockLimit), the same values as that
    many renderMetalSample() calls; answers how many it rendered, fewer than asked once
    its length is reached (`finished` is then true). */
int renderMetalBlock (MetalEngine&, double* out, int n, bool& finished) noexcept;

/** Seconds of sound after the last note-on at these parameters. */
double drumTailSeconds (const DrumParams&) noexcept;

/** The knobs a sounding hit hears as they move, one value a sample: each kind's level
    (the two hi-hats share theirs), the snare's tone and noise shares and the kick and tom
    drives. They glide, so that a turn while a cymbal rings is no click. A hit keeps the
    pan it started with. */
struct DrumGlides
{
    enum Group { kickGroup, snareGroup, hihatGroup, tomGroup, cymbalGroup, numGroups };

    std::array<dsp::SmoothedParameter, numGroups> volume;
    dsp::SmoothedParameter snareTone, snareNoise, kickDrive, tomDrive;
    bool pending = true;   // the next block starts them at their values

    void prepare (double sampleRate) noexcept;
    void follow (const DrumParams&) noexcept;
};

/** The glides' values at each sample of a run. */
struct DrumRunValues
{
    float volume[DrumGlides::numGroups][metalBlockLimit];
    float snareTone[metalBlockLimit], snareNoise[metalBlockLimit], kickDrive[metalBlockLimit], tomDrive[metalBlockLimit];
    bool still[DrumGlides::numGroups] {};   // a group whose level stays put through the run

    void fill (DrumGlides&, int count) noexcept;

    /** Moves the glides on by `count` samples where no hit hears them. */
    static void skip (DrumGlides&, int count) noexcept;
};

struct DrumEngine
{
    DrumEngine();

    MidiChannelState channel;
    std::vector<DrumVoice> voices;
    BlockRamp masterRamp;
    DrumGlides glides;

    struct OutputFilter { float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0; };
    std::array<OutputFilter, 2> outputFilters {};

    static constexpr int reservedVoices = 289;
};

/** The built-in synthesised drum kit: kick, snare, toms, hi-hats and cymbals, in stereo. */
class OstrevaneDrumMachine final : public OstrevaneInstrumentPlugin
{
public:
    static constexpr const char* xmlTypeName = "DRUM_MACHINE";
    explicit OstrevaneDrumMachine (te::PluginCreationInfo);
    ~OstrevaneDrumMachine() override;

    juce::String getName() const override                   { return "Drum Machine"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
    double getTailLength() const override;

    void applyToBuffer (const te::PluginRenderContext&) override;
    void prepare (double sampleRate, int blockSize) override;
    void release() override;

    /** For tests. */
    DrumEngine& getEngine() noexcept                        { return *engine; }

private:
    std::unique_ptr<DrumEngine> engine;

    DrumParams readParams() const noexcept;
    void admit (int note, int velocity, const DrumParams&) noexcept;
    void renderMasterFrame (juce::AudioBuffer<float>&, int index, float left, float right) noexcept;
};

/** The drum machine's noise: a hash of the voice's sample counter and a seed, so a hit
    sounds the same every time and needs no random state. In [-1, 1). */
inline double drumHashNoise (int64_t counter, uint32_t seed) noexcept
{
    uint32_t h = static_cast<uint32_t> (counter) + seed;
    h ^= h >> 16;
    h *= 0x45D9F3Bu;
    h ^= h >> 16;
    h *= 0x45D9F3Bu;
    h ^= h >> 16;
    return h * (1.0 / 4294967296.0) * 2.0 - 1.0;
}

} // namespace ostrevane::processors
