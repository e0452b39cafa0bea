#pragma once

#include "support/ScratchFolder.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/graph/PlaybackGraph.h"
#include "te/Identifiers.h"
#include "te/render/EditRenderer.h"

#include <array>
#include <atomic>
#include <vector>

namespace ostrevane::test
{

//==============================================================================
/** A plug-in whose output is its input plus its own output one sample earlier times
    `decay`: an exponential tail (decay < 1) or one that never ends (decay = 1). */
struct TailTestPlugin : te::Plugin
{
    explicit TailTestPlugin (te::PluginCreationInfo info) : te::Plugin (info) {}
    static const char* xmlTypeName;
    juce::String getPluginType() override       { return xmlTypeName; }
    double getTailLength() const override       { return 1.0; }
    void initialise (const te::PluginInitialisationInfo&) override   { last[0] = last[1] = 0.0f; }
    void applyToBuffer (const te::PluginRenderContext&) override;

    std::atomic<float> decay { 0.0f };
    float last[2] {};
};

/** Delays its input by `latencySamples` and says so. */
struct LatencyTestPlugin : te::Plugin
{
    explicit LatencyTestPlugin (te::PluginCreationInfo info) : te::Plugin (info) {}
    static const char* xmlTypeName;
    static constexpr int latencySamples = 100;
    juce::String getPluginType() override       { return xmlTypeName; }
    double getLatencySeconds() override         { return latencySamples / std::max (1.0, getSampleRate()); }
    void initialise (const te::PluginInitialisationInfo&) override;
    void applyToBuffer (const te::PluginRenderContext&) override;

    juce::AudioBuffer<float> line;
    int pos = 0;
};

/** An instrument that makes no sound and writes down every note it is given. The log
    is reserved up front, so the audio thread does not allocate while tests run. */
struct LoggingInstrument : te::Plugin
{
    explicit LoggingInstrument (te::PluginCreationInfo info) : te::Plugin (info)  { log.reserve (100000); }
    static const char* xmlTypeName;
    juce::String getPluginType() override       { return xmlTypeName; }
    bool takesMidiInput() override              { return true; }
    bool isSynth() override                     { return true; }
    void applyToBuffer (const te::PluginRenderContext&) override;

    struct Event
    {
        int note = 0;
        bool on = false;
        double editTime = 0.0, timeStamp = 0.0;   // block start + stamp; stamp within the block
    };

    std::vector<Event> log;
};

/** Passes audio through and keeps the peak each input channel (own audio and key)
    reached since the last clear. Takes a key: four inputs. */
struct ChannelProbePlugin : te::Plugin
{
    explicit ChannelProbePlugin (te::PluginCreationInfo info) : te::Plugin (info) {}
    static const char* xmlTypeName;
    static constexpr int numInputs = 4;
    juce::String getPluginType() override       { return xmlTypeName; }
    void getChannelNames (juce::StringArray* ins, juce::StringArray* outs) override;
    void applyToBuffer (const te::PluginRenderContext&) override;

    void clear()    { for (auto& p : peaks) p = 0.0f; numBlocks = 0; }

    std::array<std::atomic<float>, numInputs> peaks {};
    std::atomic<int> numBlocks { 0 }, lastNumChannels { 0 };
};

//==============================================================================
struct FixedThreadsBehaviour : te::EngineBehaviour
{
    bool autoInitialiseDeviceManager() override     { return false; }
    int getNumberOfGraphThreads() override          { return graphThreads; }

    // The tests' edits are small: their pooled renders still run on the pool.
    int getMinimumJobsForRenderHelpers() override   { return minimumJobsForRenderHelpers; }
    int minimumJobsForRenderHelpers = 0;
    bool muteTrackContentsWhilstRecording() override    { return muteContents; }
    int graphThreads = 3;
    bool muteContents = false;

    /** When set, every MIDI clip plays this sequence, handed out shared as a caching
        behaviour would. */
    std::shared_ptr<const juce::MidiMessageSequence> sharedSequence;

    std::shared_ptr<const juce::MidiMessageSequence> createPlaybackMidiSequence (const te::MidiList& list, te::MidiClip& clip,
                                                                                 te::MidiList::TimeBase timeBase, bool mpe) override
    {
        if (sharedSequence != nullptr)
            return sharedSequence;
        return te::EngineBehaviour::createPlaybackMidiSequence (list, clip, timeBase, mpe);
    }
};

/** An engine, an empty Edit, the test plug-in types and a folder for audio files. */
struct GraphFixture
{
    GraphFixture();
    ~GraphFixture();

    ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    FixedThreadsBehaviour* behaviour = new FixedThreadsBehaviour();
    te::Engine engine { nullptr, nullptr, std::unique_ptr<te::EngineBehaviour> (behaviour) };
    std::unique_ptr<te::Edit> edit;
    ScratchFolder files;

    te::AudioTrack::Ptr addTrack (bool defaultPlugins = true);
    te::WaveAudioClip::Ptr addClip (te::AudioTrack&, const juce::File&, double start, double length);
    int indexOf (const te::Track&) const;
    template <class T> T* addPlugin (te::Track&, int index = -1);

    /** A stereo 24-bit WAV of a sine (amplitude in dBFS), or of silence with one impulse. */
    juce::File sineFile (const juce::String& name, double rate, double seconds, double hz, double dBFS);
    juce::File impulseFile (const juce::String& name, double rate, double seconds, double impulseAt, float value);

    /** Renders and waits for the completion. */
    te::RenderOutcome render (const te::Renderer::Parameters&);

    /** Runs a graph block by block from `start` for `seconds`, playing, and returns the output. */
    static juce::AudioBuffer<float> runGraph (te::PlaybackGraph&, double start, double seconds, bool rendering,
                                              bool recording = false);

    static juce::AudioBuffer<float> readAudio (const juce::File&, double* rate = nullptr, int* bits = nullptr, bool* isFloat = nullptr);
    static float peakDb (const juce::AudioBuffer<float>&, int start = 0, int num = -1);
    static float rmsDb (const juce::AudioBuffer<float>&, int channel, int start, int num);
};

template <class T>
T* GraphFixture::addPlugin (te::Track& track, int index)
{
    auto p = track.getPluginList().insertPlugin (juce::ValueTree (te::IDs::PLUGIN, { { te::IDs::type, T::xmlTypeName } }), index);
    return dynamic_cast<T*> (p.get());
}

} // namespace ostrevane::test
