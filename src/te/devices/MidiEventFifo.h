#pragma once

#include "te/LockFreeQueue.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace te
{

/** One incoming MIDI message as the queues below carry it: its bytes inline and the
    time it arrived (seconds on juce::Time::getMillisecondCounterHiRes()'s clock). */
struct TimestampedMidiEvent
{
    static constexpr int maxBytes = 8;

    double timeSeconds = 0.0;
    std::uint8_t size = 0;
    std::uint8_t data[maxBytes] {};

    /** False for an empty message or one too long to carry (system exclusive). */
    bool set (const juce::MidiMessage& m) noexcept
    {
        const auto n = m.getRawDataSize();

        if (n <= 0 || n > maxBytes)
            return false;

        std::memcpy (data, m.getRawData(), (size_t) n);
        size = (std::uint8_t) n;
        timeSeconds = m.getTimeStamp();
        return true;
    }

    juce::MidiMessage toMidiMessage() const     { return juce::MidiMessage (data, (int) size, timeSeconds); }
};

//==============================================================================
/** A bounded queue of MIDI events from device MIDI threads to the audio thread. Neither
    side allocates, locks or waits; a push to a full queue is refused and counted.
*/
template <int Capacity = 1024>
class MidiEventFifo
{
public:
    bool push (const TimestampedMidiEvent& e) noexcept
    {
        if (queue.push (e))
            return true;

        numDropped.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    /** The consumer only. */
    bool pop (TimestampedMidiEvent& e) noexcept     { return queue.pop (e); }

    int getNumReady() const noexcept                { return queue.getNumReady(); }
    std::uint32_t getNumDropped() const noexcept    { return numDropped.load (std::memory_order_relaxed); }

private:
    LockFreeQueue<TimestampedMidiEvent, Capacity> queue;
    std::atomic<std::uint32_t> numDropped { 0 };
};

/** One device's MIDI thread feeds it. */
template <int Capacity = 1024>
using SingleProducerMidiFifo = MidiEventFifo<Capacity>;

/** The merged "all inputs" device hears every physical device's MIDI thread. */
template <int Capacity = 1024>
using MultiProducerMidiFifo = MidiEventFifo<Capacity>;

} // namespace te
