#pragma once

#include "processors/OstrevanePlugin.h"

#include <juce_dsp/juce_dsp.h>

#include <array>

namespace ostrevane::processors
{

/** A double-precision biquad with a state pair per channel (transposed direct form II). */
struct AmpBiquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    std::array<double, 2> z1 {}, z2 {};

    double process (double x, int ch) noexcept
    {
        const double y = b0 * x + z1[(size_t) ch];
        z1[(size_t) ch] = b1 * x - a1 * y + z2[(size_t) ch];
        z2[(size_t) ch] = b2 * x - a2 * y;
        return y;
    }

    void clear() noexcept               { z1 = {}; z2 = {}; }

    /** Cookbook designs (normalised by a0); frequencies are kept below Nyquist. */
    static AmpBiquad peak (double f, double gainDb, double q, double rate) noexcept;
    static AmpBiquad lowShelf (double f, double gainDb, double rate) noexcept;
    static AmpBiquad highShelf (double f, double gainDb, double rate) noexcept;
    static AmpBiquad highPass (double f, double q, double rate) noexcept;
    static AmpBiquad lowPassAlpha (double f, double alphaDivisor, double rate) noexcept;
};

/** The guitar tone stack's analog coefficients for knob values 0..100 and a component
    set, then its bilinear transform at a processing rate: b[0..3], a[0..3] with a0 = 1. */
struct ToneStackCoefficients
{
    std::array<double, 4> b {}, a {};
};

struct ToneStackComponents { double c1, c2, c3, r1, r2, r3, r4; };

ToneStackCoefficients designToneStack (const ToneStackComponents&, double bass, double mid, double treble, double rate) noexcept;

/** Everything an amp simulator renders from. */
struct AmpEngine
{
    struct Smoother
    {
        double current = 0.0, target = 0.0, step = 0.0;
        int left = 0;

        void jump (double v) noexcept               { current = target = v; step = 0.0; left = 0; }
        void retarget (double v, int length) noexcept;
        void advance() noexcept;
        void advanceBy (int samples) noexcept;
    };

    bool bass = false;
    double hostRate = 44100.0, processingRate = 44100.0;
    int64_t factor = 1;
    int smoothingLength = 0, latency = 0;
    std::unique_ptr<juce::dsp::Oversampling<float>> oversampler;
    std::array<std::vector<float>, 2> dryLines;
    int writeIndex = 0;
    int64_t processedSamples = 0;

    int activeModel = 1, pendingModel = 1, activeCabinet = 2, pendingCabinet = 2;
    int switchState = 0;
    double switchFade = 1.0, fadeStep = 1.0;

    Smoother inputGainDb, driveDb, masterDb, mix, bassKnob, midKnob, trebleKnob, presenceKnob;
    double inputGain = 1.0, driveGain = 1.0, masterGain = 1.0;
    double lastInputDb = 1.0e9, lastDriveDb = 1.0e9, lastMasterDb = 1.0e9;

    double gateGain = 1.0;
    bool gateOpen = false;
    int gateHold = 0, gateHoldLength = 0;
    double gateAttack = 0.0, gateRelease = 0.0;

    std::array<AmpBiquad, 2> inputFilters {};
    int numInputFilters = 0;
    int shaper = 0;
    double shaperBias = 0.0;
    float modelLevel = 1.0f;

    ToneStackCoefficients toneStack;
    std::array<std::array<double, 3>, 2> toneState {};
    AmpBiquad lowShelf, midPeak, highShelf, presence;
    std::array<AmpBiquad, 4> cabinet {};
    bool cabinetOff = false;
    double dcCoefficient = 0.0;
    std::array<double, 2> dcPreviousIn {}, dcPreviousOut {};

    float processed[2][32] {};
    float dry[2][32] {};
};

/** What the guitar and bass amp simulators share: gate, drive into an oversampled
    shaper, tone section, cabinet and a dry path delayed by the reported latency. */
class OstrevaneAmpPlugin : public OstrevanePlugin
{
public:
    OstrevaneAmpPlugin (te::PluginCreationInfo, bool isGuitar);
    ~OstrevaneAmpPlugin() override;

    double getLatencySeconds() override;
    void prepare (double sampleRate, int blockSize) override;
    void process (juce::AudioBuffer<float>&, int numSamples) override;

    /** For tests. */
    const AmpEngine& getEngine() const noexcept             { return *engine; }

private:
    std::unique_ptr<AmpEngine> engine;
    std::atomic<int> latencySamples { 0 };

    struct Knobs
    {
        float model, inputGain, gain, bass, mid, treble, presence, master, mix, cabinet, gateEnabled, gateThreshold;
    };

    Knobs readKnobs() const noexcept;
    void designModel() noexcept;
    void designTone() noexcept;
    void designCabinet() noexcept;
    /** At the silent middle of a model or cabinet switch: the pending ones become active. */
    void applyPendingSwitch (const Knobs&) noexcept;
    void processChunk (float* const* channels, int numChannels, int offset, int length, const Knobs&) noexcept;
};

class OstrevaneGuitarAmp final : public OstrevaneAmpPlugin
{
public:
    static constexpr const char* xmlTypeName = "GUITAR_AMP";
    explicit OstrevaneGuitarAmp (te::PluginCreationInfo);
    ~OstrevaneGuitarAmp() override;

    juce::String getName() const override                   { return "Guitar Amp"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
};

class OstrevaneBassAmp final : public OstrevaneAmpPlugin
{
public:
    static constexpr const char* xmlTypeName = "BASS_AMP";
    explicit OstrevaneBassAmp (te::PluginCreationInfo);
    ~OstrevaneBassAmp() override;

    juce::String getName() const override                   { return "Bass Amp"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
};

} // namespace ostrevane::processors
