/*
 * Keeps the playback position in samples and turns commands, loop ends and count-ins into changes
 * of it. For each stretch of audio the caller asks getPartLength() how far it may go, plays that
 * much and passes the same length to advance(), which relies on parts ending exactly on the loop
 * end. `playhead` jumps back at the loop end while `unlooped` keeps counting, so a take's length
 * can be measured across passes. The take's clock is written here and published through release
 * stores.
 */
#include "te/playback/AudioTransport.h"

#include "te/recording/RecordingTakes.h"

namespace te
{

bool AudioTransport::apply (const TransportCommand& c) noexcept
{
    bool cutClick = false;

    switch (c.type)
    {
        case TransportCommand::Type::play:
            // A play command while already rolling must leave `unlooped` alone, because a running
            // take measures its length against it.
            if (! playing)
            {
                playing = true;
                // Both counters start equal and part at the first wrap: with a loop from 0 to
                // 48000, two wraps later a playhead of 100 goes with an unlooped position of
                // 96100.
                unlooped = playhead;
            }
            break;

        case TransportCommand::Type::stop:
            if (takes != nullptr)
            {
                // The end is stamped before the pointer is dropped, so a second stop cannot stamp
                // the same take again.
                finishTake (*takes, false);
                takes = nullptr;
            }

            playing = false;
            recording = false;
            countingIn = false;
            cutClick = true;
            break;

        case TransportCommand::Type::seek:
            playhead = toSamples (c.timeA);
            unlooped = playhead;
            cutClick = true;

            // Jumping to the take start or past it ends the count-in; a jump to an earlier place
            // leaves it running.
            if (countingIn && playhead >= toSamples (takeStartSeconds))
                countingIn = false;
            break;

        case TransportCommand::Type::setLoop:
            loopStartSeconds = c.timeA;
            loopEndSeconds = c.timeB;
            looping = c.flag;
            break;

        case TransportCommand::Type::record:
            // A count-in needs a stopped transport, as it moves the playhead back to the pre-roll
            // start.
            if (c.count > 0 && ! playing)
            {
                takeStartSeconds = c.timeA;
                tempoPosition.set (TimePosition::fromSeconds (c.timeA));
                takeStartBeat = tempoPosition.getBeats().inBeats();
                countInBeats = c.count;
                playhead = toSamples (c.timeB);
                unlooped = playhead;
                cutClick = true;
                // At 44100 Hz, a take at 4 s with pre-roll from 2 s puts the playhead at 88200 and
                // the take start at 176400, so counting in is on. A pre-roll that starts at the
                // take start leaves it off.
                countingIn = playhead < toSamples (takeStartSeconds);
            }
            else
            {
                // Already rolling (or no count-in): the take starts where the playhead is.
                takeStartSeconds = playing ? (double) playhead / rate : c.timeA;
                countInBeats = 0;
                countingIn = false;

                if (! playing)
                {
                    playhead = toSamples (c.timeA);
                    unlooped = playhead;
                }
            }

            playing = true;
            recording = true;

            // A different take set replaces the current one, which is ended and kept. The same set
            // sent again just goes on.
            if (takes != nullptr && takes != c.takes)
                finishTake (*takes, false);

            takes = c.takes;
            break;

        case TransportCommand::Type::stopRecording:
            if (takes != nullptr)
            {
                finishTake (*takes, c.flag);
                takes = nullptr;
            }

            recording = false;
            countingIn = false;
            break;
    }

    // Stored after the command's changes have been made, for every type of command.
    lastSequence = c.sequence;
    return cutClick;
}

int AudioTransport::getPartLength (int available) const noexcept
{
    auto part = available;

    if (! playing)
        return part;

    if (looping)
    {
        const auto loopStart = toSamples (loopStartSeconds);
        const auto loopEnd = toSamples (loopEndSeconds);

        // With the loop end at 48000, the playhead at 47900 and 256 samples available, the part is
        // 100 long; the other 156 are left for a part from the loop start. A playhead already at
        // or past the loop end is not limited, so it plays on without wrapping.
        if (loopEnd > loopStart && playhead < loopEnd && playhead + part > loopEnd)
            part = (int) (loopEnd - playhead);
    }

    // The take starts on a sample of its own, so capture begins exactly there.
    if (countingIn)
    {
        const auto takeStart = toSamples (takeStartSeconds);

        // Applied to the part the loop may already have shortened, so the nearer of the two
        // boundaries wins.
        if (playhead < takeStart && playhead + part > takeStart)
            part = (int) (takeStart - playhead);
    }

    return part;
}

void AudioTransport::advance (int numSamples) noexcept
{
    if (! playing)
        return;

    playhead += numSamples;
    unlooped += numSamples;

    // Tested before the wrap: when the take start lies on the loop end, the playhead is about to
    // jump back below it and the count-in would otherwise go on.
    if (countingIn && playhead >= toSamples (takeStartSeconds))
        countingIn = false;

    if (! looping)
        return;

    const auto loopStart = toSamples (loopStartSeconds);
    const auto loopEnd = toSamples (loopEndSeconds);

    // Equality is enough because getPartLength() never lets a part cross the loop end. An empty or
    // reversed loop range does not wrap.
    if (loopEnd > loopStart && playhead == loopEnd)
    {
        playhead = loopStart;

        // A take that is being captured starts its next loop pass here.
        if (takes != nullptr && recording && ! countingIn
             && takes->clock.started.load (std::memory_order_relaxed))
        {
            auto& clock = takes->clock;

            // Set at the first wrap only, a negative value meaning none so far. A take begun at
            // 12000 in a loop ending at 48000 stores 36000, the frames captured before the first
            // jump back.
            if (clock.firstWrapFrame.load (std::memory_order_relaxed) < 0)
                clock.firstWrapFrame.store (unlooped - clock.startUnlooped.load (std::memory_order_relaxed),
                                            std::memory_order_release);

            clock.passIndex.store (clock.passIndex.load (std::memory_order_relaxed) + 1, std::memory_order_release);
        }
    }
}

void AudioTransport::finishTake (TakeSet& set, bool discard) const noexcept
{
    auto& clock = set.clock;

    if (! clock.started.load (std::memory_order_relaxed))
    {
        // Stopped before the take began (during the count-in): an empty take.
        clock.sampleRate.store (rate, std::memory_order_relaxed);
        // Start and end get the same position, which makes the length zero.
        clock.startUnlooped.store (unlooped, std::memory_order_relaxed);
        clock.startEditSample.store (playhead, std::memory_order_relaxed);
        clock.started.store (true, std::memory_order_release);
    }

    clock.endUnlooped.store (unlooped, std::memory_order_relaxed);
    clock.endEditSample.store (playhead, std::memory_order_relaxed);
    clock.discard.store (discard, std::memory_order_release);
    // Stored last with release, so a thread that sees `finished` through an acquire load also sees
    // the end positions and the discard flag.
    clock.finished.store (true, std::memory_order_release);
}

void AudioTransport::startTakeIfNeeded (TakeSet& set, juce::int64 partStart) const noexcept
{
    auto& clock = set.clock;

    if (clock.started.load (std::memory_order_relaxed))
        return;

    clock.sampleRate.store (rate, std::memory_order_relaxed);
    // Must run before advance() has counted the part, or the start would lie one part too late.
    clock.startUnlooped.store (unlooped, std::memory_order_relaxed);
    clock.startEditSample.store (partStart, std::memory_order_relaxed);
    clock.looped.store (looping, std::memory_order_relaxed);
    clock.loopStartSample.store (toSamples (loopStartSeconds), std::memory_order_relaxed);
    clock.loopEndSample.store (toSamples (loopEndSeconds), std::memory_order_relaxed);
    // Publishes the fields above: whoever acquires `started` as true can read them all.
    clock.started.store (true, std::memory_order_release);
}

} // namespace te
