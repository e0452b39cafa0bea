#pragma once

#include "te/EditItemID.h"
#include "te/MidiMessageArray.h"
#include "te/TimeTypes.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <atomic>
#include <memory>
#include <vector>

namespace te
{

class InputDeviceInstance;

/** One loop pass of a MIDI take, handed to the program once the pass is over. Time
    stamps are seconds from the pass start. */
struct CommittedPass
{
    int passIndex = 0;
    juce::MidiMessageSequence sequence;
};

//==============================================================================
/** Where the audio side's capture of one record stands. Shared by all takes of that
    record: they start, wrap and stop on the same samples.

    The audio side (or the message thread while it stands in for a stopped device) is
    the only writer; everything is published with release stores, `started` and
    `finished` last. */
struct TakeClock
{
    std::atomic<bool> started { false }, finished { false }, discard { false };
    std::atomic<double> sampleRate { 48000.0 };
    std::atomic<juce::int64> startUnlooped { 0 }, startEditSample { 0 };
    std::atomic<juce::int64> endUnlooped { 0 }, endEditSample { 0 };

    // Loop state of the take: the range in samples while it was captured, the pass
    // under way (0 until the first wrap) and the frames captured when it first wrapped.
    std::atomic<bool> looped { false };
    std::atomic<juce::int64> loopStartSample { 0 }, loopEndSample { 0 };
    std::atomic<int> passIndex { 0 };
    std::atomic<juce::int64> firstWrapFrame { -1 };

    /** Frames captured so far (or in all, once finished). */
    juce::int64 getFramesCaptured (juce::int64 unloopedNow) const noexcept;
};

//==============================================================================
/** An audio take: a lock-free FIFO the audio thread fills, and the file writer that a
    writer thread feeds from it.

    The audio thread calls push()/pushSilence() only; the writer thread calls service()
    only; the message thread reads the atomics. */
class AudioTake
{
public:
    /** `writer` may be null (the file could not be made): the take then counts what it
        would have written and makes no file. `fileDataStart` is where the writer's
        audio data begins in the file (the size of the header it wrote). */
    AudioTake (InputDeviceInstance*, EditItemID track, juce::File file,
               std::unique_ptr<juce::AudioFormatWriter> writer, int numChannels, int fifoFrames,
               juce::int64 fileDataStart = 0);
    ~AudioTake();

    InputDeviceInstance* const instance;
    const EditItemID track;
    const juce::File file;
    const int numChannels;

    /** How late the file holds what was played: the clip plays the file from there.
        Set on the message thread before the take starts. */
    double offsetSeconds = 0.0;

    //==============================================================================
    // Audio thread.

    /** Copies `num` frames from `start` of `channels` (fewer channels than the take are
        written as silence). False, and an overflow counted, when the FIFO is full. */
    bool push (const float* const* channels, int numChannelsIn, int start, int num) noexcept;
    bool pushSilence (int num) noexcept;

    //==============================================================================
    // Writer thread.

    /** Writes what the FIFO holds. Once the take is finished and drained (or
        discarded) the file is closed. True while there is more to do.

        When a write fails (a full disk), nothing more is written: the file is cut back
        to the whole frames that reached it, its header made to say so, and the take
        reports the failure; the FIFO is still drained until the take ends. */
    bool service (const TakeClock&) noexcept;

    //==============================================================================
    bool isClosed() const noexcept                  { return closed.load (std::memory_order_acquire); }
    bool hasFile() const noexcept                   { return hadWriter; }
    juce::int64 getFramesWritten() const noexcept   { return framesWritten.load (std::memory_order_acquire); }
    juce::int64 getFramesPushed() const noexcept    { return framesPushed.load (std::memory_order_acquire); }
    juce::int64 getNumOverflows() const noexcept    { return overflows.load (std::memory_order_relaxed); }

    /** A write of the file failed: what it holds is getFramesWritten() frames. */
    bool hasWriteFailed() const noexcept            { return writeFailed.load (std::memory_order_acquire); }

private:
    juce::AbstractFifo fifo;
    juce::AudioBuffer<float> buffer;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    std::vector<int> rounded;   // integer samples on their way to an integer file
    const bool hadWriter;
    const juce::int64 dataStart;
    std::atomic<juce::int64> framesPushed { 0 }, framesWritten { 0 }, overflows { 0 };
    std::atomic<bool> closed { false }, writeFailed { false };

    void keepWhatReachedTheFile (juce::int64 bytesPerFrame) noexcept;

    JUCE_DECLARE_NON_COPYABLE (AudioTake)
};

//==============================================================================
/** A MIDI take: an append-only log of the messages captured, each with its edit
    position and loop pass. The audio thread appends (never beyond the capacity given
    at construction); the message thread reads what has been published. */
class MidiTake
{
public:
    struct Event
    {
        juce::int64 editSample = 0;
        int pass = 0;
        std::uint8_t size = 0;
        std::uint8_t data[3] {};
    };

    static constexpr int defaultCapacity = 1 << 17;

    MidiTake (InputDeviceInstance*, EditItemID track, int capacity = defaultCapacity);

    InputDeviceInstance* const instance;
    const EditItemID track;

    /** Audio thread: messages longer than three bytes (system exclusive) are skipped. */
    void capture (const MidiMessageArray&, juce::int64 editSample, int pass) noexcept;

    /** Audio thread (or tests): one message. False when full or too long. */
    bool add (const std::uint8_t* data, int size, juce::int64 editSample, int pass) noexcept;

    int getNumEvents() const noexcept               { return numEvents.load (std::memory_order_acquire); }
    std::uint32_t getNumDropped() const noexcept    { return dropped.load (std::memory_order_relaxed); }

    //==============================================================================
    // Message thread.

    /** Every pass below `passDue` that is over and was not returned before, in order,
        with time stamps in seconds from `loop`'s start; those are marked returned. A
        pass still under way is never returned, so nothing captured later is lost. */
    std::vector<CommittedPass> commitLoopPasses (const TakeClock&, TimeRange loop, int passDue);

    /** What `pass` holds so far, seconds from the pass start. */
    juce::MidiMessageSequence getPassSequenceSoFar (const TakeClock&, int pass) const;

    /** One pass (or the whole take, for pass -1) with times in seconds from
        `zeroSeconds` of edit time; notes still held at `endSeconds` end there. */
    juce::MidiMessageSequence getSequence (const TakeClock&, int pass, double zeroSeconds, double endSeconds) const;

private:
    std::vector<Event> events;
    std::atomic<int> numEvents { 0 };
    std::atomic<std::uint32_t> dropped { 0 };
    std::vector<bool> returned;

    JUCE_DECLARE_NON_COPYABLE (MidiTake)
};

//==============================================================================
/** All the takes of one record, fixed when it starts. The audio thread walks the two
    lists; the message thread owns the set and frees it only after the audio side has
    let go of it (clock.finished). */
struct TakeSet
{
    TakeClock clock;
    std::vector<std::shared_ptr<AudioTake>> audio;
    std::vector<std::shared_ptr<MidiTake>> midi;
    double takeStartSeconds = 0.0;      // as asked for on the message thread
    bool clipsMade = false;
};

//==============================================================================
/** Writes audio takes to disk: wakes every couple of milliseconds, drains every take's
    FIFO into its file, and closes files whose take has finished. Never signalled by
    the audio thread, so the audio thread takes no lock to hand it work. */
class TakeWriterThread : private juce::Thread
{
public:
    TakeWriterThread();
    ~TakeWriterThread() override;

    /** Message thread: takes to serve (with the clock they follow). */
    void add (std::shared_ptr<TakeSet>);

    /** Blocks until every take has been closed, or `timeoutMs` has passed. */
    bool waitUntilIdle (int timeoutMs);

    int getNumTakesOpen() const;

private:
    mutable juce::CriticalSection lock;
    std::vector<std::shared_ptr<TakeSet>> sets;

    void run() override;
};

} // namespace te
