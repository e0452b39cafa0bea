#pragma once

#include "te/plugins/Plugin.h"

#include <memory>
#include <vector>

namespace ostrevane::processors
{

class SpectrumFeed;

/** What a tap collected over 100 ms of the measured range. */
struct MeasurementBlock
{
    double sumSquares = 0;      // every collected value squared (after gain), all channels
    int sampleCount = 0;        // values collected: samples x channels
    float peakAbs = 0;
    int clippedCount = 0;       // values of magnitude 1.0 or more
    int channels = 0;           // channels seen (0: no sample arrived)
};

/** A built-in plug-in that only listens: placed at the end of a measured track's chain
    in a measurement copy of the session, it watches the post-fader, post-pan signal
    while the copy renders offline, and collects 100 ms loudness blocks, a 44.1 kHz
    stereo capture for listening, or the stream of an analyser. The audio passing
    through is never changed; live playback leaves it untouched.

    The copy's preparation sizes everything before the render, so the render thread
    never allocates; readers look at the members once the render thread has ended. */
class LoudnessTapPlugin final : public te::Plugin
{
public:
    static constexpr const char* xmlTypeName = "ovLoudnessTap";
    static constexpr double blockSeconds = 0.1;
    static constexpr double captureRate = 44100.0;

    explicit LoudnessTapPlugin (te::PluginCreationInfo info) : te::Plugin (info) {}
    ~LoudnessTapPlugin() override;

    juce::String getName() const override                   { return "Loudness Tap"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
    void applyToBuffer (const te::PluginRenderContext&) override;
    bool producesAudioWhenNoAudioInput() override           { return true; }
    bool canBeAddedToClip() override                        { return false; }
    bool canBeAddedToRack() override                        { return false; }
    bool canBeMoved() override                              { return false; }

    /** Sizes the collection for a range starting at startSeconds. */
    void prepareMeasurement (double startSeconds, float gain, int blockCount, juce::int64 captureSamples,
                             std::unique_ptr<SpectrumFeed> analyser);

    double startSeconds = 0.0;
    float gain = 1.0f;
    std::vector<MeasurementBlock> blocks;
    juce::AudioBuffer<float> capture;
    std::unique_ptr<SpectrumFeed> analyser;

private:
    void collectBlocks (const juce::AudioBuffer<float>&, int start, int n, int channels, double a, double dt) noexcept;
    void collectCapture (const juce::AudioBuffer<float>&, int start, int n, int channels, double a, double dt) noexcept;
};

/** Where a tap streams its samples for a spectrum measurement (the analyser). */
class SpectrumFeed
{
public:
    virtual ~SpectrumFeed() = default;
    virtual void push (double left, double right) noexcept = 0;
    virtual juce::int64 getSamplesPushed() const noexcept = 0;
    virtual juce::int64 getCapacity() const noexcept = 0;
};

} // namespace ostrevane::processors
