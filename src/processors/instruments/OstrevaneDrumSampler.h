#pragma once

#include "instruments/SampleInstrumentStore.h"
#include "processors/instruments/MidiChannelState.h"
#include "processors/instruments/OstrevaneInstrumentPlugin.h"
#include "processors/effects/EffectDsp.h"

#include <array>

namespace ostrevane::processors
{

/** A group's level and pan as the hits hear them: both glide per sample, so that a
    turn of either while a long hit rings is no click. */
struct DrumGroupState : SamplePanGains
{
    dsp::SmoothedParameter volume, pan;

    void updatePanGains() noexcept      { setPan (pan.current()); }
};

/** One drum hit. */
struct DrumSamplerVoice
{
    int32_t slot = 0;
    const instruments::SampleInstrumentData* data = nullptr;
    const instruments::SampleZone* zone = nullptr;
    double position = 0.0, increment = 1.0;
    float gain = 1.0f;
    bool stereo = false;
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float z1l = 0.0f, z2l = 0.0f, z1r = 0.0f, z2r = 0.0f;
    float fadeStartGain = 1.0f;
    int32_t fadeLeft = 0, fadeLength = 1;
    bool fading = false, choked = false, stolen = false, finished = false, openHiHat = false;

    /** The gain a fade starts from now. */
    float presentFadeGain() const noexcept
    {
        return fading ? (float) fadeLeft * fadeStartGain / (float) fadeLength : 1.0f;
    }

    void startFade (int samples) noexcept
    {
        fadeStartGain = presentFadeGain();
        fading = true;
        fadeLeft = fadeLength = samples;
    }
};

/** The drum slot a note plays (-1: none) and whether it plays two semitones up. */
struct DrumSlot { int slot = -1; bool raised = false; };
DrumSlot drumSlotFor (int note) noexcept;

/** The store content a kit name plays ("drum-kit:" + the kit; two kits share). */
juce::String kitContentIdFor (const juce::String& kit);

/** A hit's low-pass: (b0, b1, b2, a1, a2), pass-through at or above half the rate. */
std::array<float, 5> drumHitFilter (int velocity, double rate) noexcept;

struct DrumSamplerEngine
{
    DrumSamplerEngine();

    MidiChannelState channel;
    std::vector<DrumSamplerVoice> voices;
    dsp::SmoothedParameter master;
    std::array<DrumGroupState, 5> groups {};
    bool rampsPending = true;   // the next block starts the levels and pans at their values

    struct OutputFilter { float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0; };
    std::array<OutputFilter, 2> outputFilters {};
    const instruments::SampleInstrumentData* currentKit = nullptr;
    const instruments::SampleInstrumentData* retiringKit = nullptr;

    double sampleRate = 44100.0;
    float sensitivity = 0.75f;

    void prepare (double rate);
    void resetVoicesAndRamps() noexcept;
    void noteOn (int note, int velocity) noexcept;
    void renderSample (float& left, float& right) noexcept;
};

/** The built-in sampled drum kit: nine slots through five groups with level and pan. */
class OstrevaneDrumSampler final : public OstrevaneInstrumentPlugin,
                                   public instruments::SampleInstrumentStore::Listener,
                                   private juce::Timer
{
public:
    static constexpr const char* xmlTypeName = "DRUM_SAMPLER";
    explicit OstrevaneDrumSampler (te::PluginCreationInfo);
    ~OstrevaneDrumSampler() override;

    juce::String getName() const override                   { return "Drum Sampler"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
    double getTailLength() const override                   { return tailSeconds.load(); }

    void applyToBuffer (const te::PluginRenderContext&) override;
    void prepare (double sampleRate, int blockSize) override;
    void release() override;

    void sampleInstrumentChanged (const juce::String& contentId) override;
    void collectRetiredData();

    /** For tests: the engine, and a kit installed as the store would. */
    DrumSamplerEngine& getEngine() noexcept                 { return *engine; }
    void setKitForTesting (std::shared_ptr<const instruments::SampleInstrumentData> d)    { installKitData (std::move (d)); }
    const juce::String& getKitContentId() const noexcept    { return kitContentId; }

protected:
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;

private:
    std::unique_ptr<DrumSamplerEngine> engine;
    juce::String kitContentId;
    std::shared_ptr<const instruments::SampleInstrumentData> kitData;
    std::vector<std::shared_ptr<const instruments::SampleInstrumentData>> retiredData;
    std::atomic<const instruments::SampleInstrumentData*> publishedData { nullptr }, inUseData { nullptr }, retiringData { nullptr };
    std::atomic<double> tailSeconds { 0.0 };

    void refreshKit();
    void installKitData (std::shared_ptr<const instruments::SampleInstrumentData>);
    void handOverKit() noexcept;
    void timerCallback() override                           { collectRetiredData(); }
};

} // namespace ostrevane::processors
