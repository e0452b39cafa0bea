#pragma once

#include "te/TimeTypes.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <memory>

namespace te
{

class Edit;

/** What a graph is built for: its rate, block size and which tracks it plays. */
struct GraphSettings
{
    double sampleRate = 44100.0;
    int blockSize = 512;
    bool forRendering = false;
    juce::BigInteger tracksToDo, sourceOnlyTracks;     // bit i = getAllTracks(edit)[i]; empty tracksToDo = all tracks
    bool usePlugins = true, useMasterPlugins = true, useThreadPool = true;
};

/** One (sub-)block to process. */
struct GraphBlock
{
    TimeRange editTime;                    // edit time of this (sub-)block
    juce::AudioBuffer<float>* output = nullptr;  // at least 2 channels; the graph writes (not adds) [startSample, startSample + numSamples)
    int startSample = 0, numSamples = 0;   // numSamples <= GraphSettings::blockSize
    bool isPlaying = false, isRendering = false;
};

/** An immutable, compiled picture of an Edit that renders audio without allocating,
    locking or waiting. Built on the message thread (or at the start of a render),
    processed on one audio or render thread at a time, retired on the message thread.
*/
class PlaybackGraph
{
public:
    /** Message thread (or render start): snapshots the Edit, compiles it and initialises
        the plug-ins it uses at the settings' rate and block size. */
    static std::unique_ptr<PlaybackGraph> build (Edit&, const GraphSettings&);

    ~PlaybackGraph();

    /** Audio thread, when this graph is installed in place of `previous`: carries held
        notes and delay-line contents over so the swap is seamless. */
    void takeContinuityFrom (PlaybackGraph& previous) noexcept;

    /** Audio or render thread, one thread at a time. */
    void process (const GraphBlock&) noexcept;

    /** Message thread, once the graph is retired: deinitialises the plug-ins it used. */
    void releaseResources();

    double getLatencySeconds() const noexcept;

    /** False when nothing in the graph can make a sound ("Nothing to render"). */
    bool canProduceAudio() const noexcept;

    const GraphSettings& getSettings() const noexcept;

    /** The delay of the output behind the edit time processed, in samples. */
    int getLatencySamples() const noexcept;

    /** The longest tail the plug-ins announce, added up along the chains. */
    double getTailLengthSeconds() const noexcept;

    /** Not on the audio thread: waits, up to `timeoutMs` or until `cancel`, for clip
        sources still being decoded, and opens them. Renders call it before the first
        block; a live graph plays a source that was not ready as silence. True when
        every clip can play. */
    bool prepareSources (int timeoutMs, const std::atomic<bool>* cancel = nullptr);

    struct Impl;

private:
    explicit PlaybackGraph (std::unique_ptr<Impl>);
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (PlaybackGraph)
};

} // namespace te
