#pragma once

#include "instruments/SampleInstrumentStore.h"
#include "processors/instruments/MidiChannelState.h"
#include "processors/instruments/OstrevaneInstrumentPlugin.h"
#include "processors/effects/EffectDsp.h"

#include <juce_dsp/juce_dsp.h>

#include <array>

namespace ostrevane::processors
{

using instruments::SampleInstrumentData;
using instruments::SampleZone;

/** One layer of one sounding note. */
struct SamplerVoice
{
    int32_t stage = 0;   // 0 idle, 1 attack, 2 decay, 3 sustain, 4 release
    int32_t note = 60, layer = 0;
    float velocityGain = 1.0f, level = 0.0f, pan = 0.0f, leftGain = 1.0f, rightGain = 1.0f;
    int32_t fadeLeft = 0, fadeLength = 1;
    float releaseStart = 0.0f;
    double releaseProgress = 0.0;
    bool heldByPedal = false;
    const SampleInstrumentData* data = nullptr;
    const SampleZone* zone = nullptr;
    double position = 0.0, increment = 1.0;
    float dataGain = 1.0f;
    bool stereo = false;

    bool isActive() const noexcept      { return stage != 0; }
    bool isFading() const noexcept      { return fadeLeft > 0; }

    void startFade (int samples) noexcept
    {
        fadeLeft = fadeLength = samples;
    }

    void release() noexcept
    {
        releaseStart = level;
        stage = 4;
        releaseProgress = 0.0;
    }
};

/** A layer's settings for one block. */
struct SamplerLayerSettings
{
    float attack = 0.005f, decay = 0.1f, sustain = 0.8f;
    double releaseStep = 0.0;
    float volume = 0.8f, pan = 0.0f;
    bool assigned = false;
};

struct SamplerBlockSettings
{
    std::array<SamplerLayerSettings, 4> layers {};
    float sensitivity = 0.75f, cutoff = 20000.0f;
};

/** The sound-producing half of the instrument sampler: voices, layer volumes, the data
    each layer plays, the "Tone" filters and the MIDI channel state. */
struct SamplerEngine
{
    SamplerEngine();

    std::vector<SamplerVoice> voices;
    std::array<BlockRamp, 4> volumeRamps {};
    std::array<const SampleInstrumentData*, 4> currentData {}, retiringData {};
    juce::dsp::IIR::Filter<float> leftFilter, rightFilter;
    float lastCutoff = 0.0f;
    // The "Tone" cutoff glides per sample, and the filter fades in and out over the dry
    // sound as it switches on and off: a filter that starts or stops at once clicks.
    dsp::SmoothedParameter cutoffGlide, toneBlend;
    bool glidesPending = true;   // the next block starts the tone at its value
    MidiChannelState channel;

    double sampleRate = 44100.0;
    SamplerBlockSettings block;

    void prepare (double rate);
    void reset();
    void noteOn (int note, int velocity) noexcept;
    void handleMidi (const juce::MidiMessage&) noexcept;

    /** Renders n samples into the buffer from s0, with the block's events. */
    void render (juce::AudioBuffer<float>&, int s0, int n,
                 const std::vector<OstrevanePlugin::BlockMidiEvent>&) noexcept;

private:
    void makeRoom() noexcept;
    void setFilterCoefficients (float f) noexcept;
    void prepareGlides() noexcept;
    void followGlides() noexcept;
};

/** The nearest zone to a note (the lower one on a tie); null without zones. */
const SampleZone* nearestZone (const SampleInstrumentData&, int note) noexcept;

/** The built-in sample player: up to four layers of installed instruments, each with
    its own envelope, volume and pan, through one "Tone" low-pass. */
class OstrevaneSampler final : public OstrevaneInstrumentPlugin,
                               public instruments::SampleInstrumentStore::Listener,
                               private juce::Timer
{
public:
    static constexpr const char* xmlTypeName = "INSTRUMENT_SAMPLER";
    explicit OstrevaneSampler (te::PluginCreationInfo);
    ~OstrevaneSampler() override;

    juce::String getName() const override                   { return "Instrument Sampler"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
    double getTailLength() const override;

    void applyToBuffer (const te::PluginRenderContext&) override;
    void prepare (double sampleRate, int blockSize) override;
    void release() override;

    void sampleInstrumentChanged (const juce::String& contentId) override;

    /** Message thread: frees replaced data the audio thread no longer names. */
    void collectRetiredData();

    /** For tests: the engine, and data installed on a layer as the store would. */
    SamplerEngine& getEngine() noexcept                     { return *engine; }
    void setLayerDataForTesting (int layer, std::shared_ptr<const SampleInstrumentData> d)  { installLayerData (layer, std::move (d)); }
    int getNumRetired() const noexcept                      { return (int) retiredData.size(); }
    const juce::String& getLayerContentId (int layer) const { return layerContentId[(size_t) layer]; }
    const SampleInstrumentData* getLayerData (int layer) const  { return layerData[(size_t) layer].get(); }

protected:
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;

private:
    std::unique_ptr<SamplerEngine> engine;
    std::array<std::atomic<int>, 4> layerAssigned {};
    std::array<juce::String, 4> layerContentId;
    std::array<std::shared_ptr<const SampleInstrumentData>, 4> layerData;
    std::vector<std::shared_ptr<const SampleInstrumentData>> retiredData;
    std::array<std::atomic<const SampleInstrumentData*>, 4> publishedData {}, inUseData {}, retiringData {};

    void refreshLayers();
    void installLayerData (int layer, std::shared_ptr<const SampleInstrumentData>);
    void applyDefaultAdsr (int layer, const SampleInstrumentData&);
    void readBlockSettings() noexcept;
    void handOverLayers() noexcept;
    void timerCallback() override                           { collectRetiredData(); }
};

} // namespace ostrevane::processors
