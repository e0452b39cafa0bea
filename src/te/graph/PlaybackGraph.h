#pragma once

#include "te/EditItemID.h"
#include "te/MidiMessageArray.h"
#include "te/TimeTypes.h"
#include "te/devices/MidiBlockTiming.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace te
{

class AudioTrack;
class Edit;

/** One (sub-)block as a track's live input sees it. */
struct TrackInputBlock
{
    juce::AudioBuffer<float>& trackAudio;   // the track's submix: add into channels 0 and 1, samples [0, numSamples)
    MidiMessageArray& trackMidi;            // the track's MIDI for this block (stamps in seconds from its start)
    const juce::AudioBuffer<float>* sourceTrackOutput;  // this block's output of getSourceTrack(), else null
    int numSamples = 0;
    int inputOffset = 0;                    // where this block starts inside the device block being fed
    TimeRange editTime;
    bool isPlaying = false, isRecording = false;
};

/** Live input heard on (or captured from) a track: input monitoring and track-wave
    capture hook in here. Made on the message thread while a live graph is built (see
    GraphSettings::createTrackInputs) and owned by that graph; process() runs in the
    track's job, after the clips and before the plug-ins, on the audio thread or a
    graph worker. It must not allocate, lock or wait.
*/
struct TrackInput
{
    virtual ~TrackInput() = default;

    /** For a track-wave input: the track whose output it takes. The graph then runs
        that track first and hands its output over in every block. */
    virtual EditItemID getSourceTrack() const   { return {}; }

    virtual void process (const TrackInputBlock&) noexcept = 0;
};

/** What a graph is built for: its rate, block size and which tracks it plays. */
struct GraphSettings
{
    double sampleRate = 44100.0;
    int blockSize = 512;
    bool forRendering = false;
    juce::BigInteger tracksToDo, sourceOnlyTracks;     // bit i = getAllTracks(edit)[i]; empty tracksToDo = all tracks
    bool usePlugins = true, useMasterPlugins = true, useThreadPool = true;

    /** Live graphs only, message thread: the live inputs of a track, called once per
        audio track while the graph is built. */
    std::function<void (AudioTrack&, std::vector<std::unique_ptr<TrackInput>>&)> createTrackInputs;
};

/** One (sub-)block to process. */
struct GraphBlock
{
    TimeRange editTime;                    // edit time of this (sub-)block
    juce::AudioBuffer<float>* output = nullptr;  // at least 2 channels; the graph writes (not adds) [startSample, startSample + numSamples)
    int startSample = 0, numSamples = 0;   // numSamples <= GraphSettings::blockSize
    bool isPlaying = false, isRendering = false;

    /** A take is being captured in this block (count-in excluded): tracks that record
        then silence their own clips when the engine behaviour asks for it. */
    bool isRecording = false;

    /** Where this block starts inside the device block whose input is current. */
    int liveInputOffset = 0;

    /** When that device block began: tracks' live MIDI is placed by its arrival time
        against it (see AudioTrack::injectLiveMidiMessage); all at the first frame when
        not known. */
    MidiBlockTiming liveMidiTiming;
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

    /** True when the graph makes the same sound whatever size of blocks it processes:
        it plays clips at its own rate and runs only the engine's mixing plug-ins
        (volume and pan, meters, sends, returns) with no automation curve and no
        latency. Those ramp from one block's gains to the next only when a value moves,
        and nothing else in the graph depends on where a block starts. */
    bool soundsTheSameAtAnyBlockSize() const noexcept;

    /** True when helper threads take part in the graph's blocks. */
    bool sharesBlocksWithHelpers() const noexcept;

    /** The longest tail the plug-ins announce, added up along the chains. */
    double getTailLengthSeconds() const noexcept;

    /** Not on the audio thread: waits, up to `timeoutMs` or until `cancel`, for clip
        sources still being decoded, and opens them. Renders call it before the first
        block. A live graph does not wait: it streams a source that is still being
        decoded from a read-ahead buffer until the decoded copy is ready. True when
        every clip can play from its decoded copy. */
    bool prepareSources (int timeoutMs, const std::atomic<bool>* cancel = nullptr);

    /** Message thread: publishes the current automation curves of every plug-in now
        (curve edits otherwise reach a live graph within a few milliseconds, without a
        rebuild), and frees the point arrays the audio side can no longer see. */
    void publishAutomationNow();

    struct Impl;

private:
    explicit PlaybackGraph (std::unique_ptr<Impl>);
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (PlaybackGraph)
};

} // namespace te
