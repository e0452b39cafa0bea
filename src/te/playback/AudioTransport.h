#pragma once

#include "te/TempoInternalSequence.h"

#include <juce_core/juce_core.h>
#include <cmath>

namespace te
{

struct TakeSet;

//==============================================================================
/** A transport request on its way from the message thread to the audio thread.
    Plain data, so that it can sit in a lock-free queue. Times are in seconds, so a
    command sent before a sample-rate change still means the same place. */
struct TransportCommand
{
    enum class Type : juce::uint8
    {
        play,
        stop,
        seek,           // timeA: new playhead
        setLoop,        // timeA, timeB: loop range; flag: looping on
        record,         // timeA: take start; timeB: count-in start (pre-roll); count: count-in beats
        stopRecording   // flag: discard the take
    };

    Type type = Type::play;
    juce::uint32 sequence = 0;
    double timeA = 0.0, timeB = 0.0;
    int count = 0;
    bool flag = false;
    TakeSet* takes = nullptr;   // record: the takes to capture into (owned by the context)
};

//==============================================================================
/** The transport as the audio side runs it: playhead, loop, count-in and the take
    being captured, in samples at the rate of the graph being played. Only the side that
    holds the playback context's audio work touches it; it never allocates, locks or
    waits.
*/
struct AudioTransport
{
    explicit AudioTransport (const tempo::Sequence& s) noexcept : tempoPosition (s) {}

    double rate = 44100.0;

    juce::int64 playhead = 0, unlooped = 0;
    bool playing = false, recording = false, countingIn = false;

    bool looping = false;
    double loopStartSeconds = 0.0, loopEndSeconds = 0.0;

    double takeStartSeconds = 0.0, takeStartBeat = 0.0;
    int countInBeats = 0;

    juce::uint32 lastSequence = 0;

    TakeSet* takes = nullptr;           // being captured into; owned by the context
    bool midiCaptured = false;          // this callback's MIDI already went into the takes

    tempo::Sequence::Position tempoPosition;

    juce::int64 toSamples (double seconds) const noexcept   { return (juce::int64) std::llround (seconds * rate); }

    /** Carries out one command. True when the playhead jumped or stopped, so that a
        click still sounding must be cut off. */
    bool apply (const TransportCommand&) noexcept;

    /** How much of the next `available` samples to play in one part: a part ends at the
        loop end and at the take start, so that both fall on a part boundary. */
    int getPartLength (int available) const noexcept;

    /** Moves on by a part just played: wraps at the loop end (starting the take's next
        pass there) and ends the count-in at the take start. */
    void advance (int numSamples) noexcept;

    /** Ends the capture of `set` where the playhead stands. */
    void finishTake (TakeSet&, bool discard) const noexcept;

    /** Stamps the start of the capture on the take set's clock, the first time only. */
    void startTakeIfNeeded (TakeSet&, juce::int64 partStart) const noexcept;
};

} // namespace te
