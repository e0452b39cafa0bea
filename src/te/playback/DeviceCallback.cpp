/*
 * Runs one device block: it feeds live input in, clears the outputs, then lets each registered
 * context add its sound. Contexts sit in a fixed array of atomic slots that are filled and emptied
 * by compare-and-exchange, without a lock. An epoch counter, odd while a block is being processed,
 * tells removeContext() when an unlinked context can no longer be in use. The time each block took
 * goes into statistics guarded by a sequence counter, which readers retry on until they get a
 * matching set.
 */
#include "te/playback/DeviceCallback.h"

#include "base/DenormalGuard.h"

#include "te/devices/InputFeed.h"
#include "te/devices/MidiBlockTiming.h"
#include "te/graph/RealtimeThread.h"
#include "te/playback/EditPlaybackContext.h"

#include <chrono>
#include <thread>

namespace te
{

DeviceCallback::DeviceCallback() = default;

// Every context unhooks itself before the callback goes (Edits die before the engine).
DeviceCallback::~DeviceCallback() = default;

//==============================================================================
void DeviceCallback::prepare (double newSampleRate, int newBlockSize)
{
    // A rate or block size that is zero or negative leaves the earlier value in place.
    if (newSampleRate > 0.0)
        sampleRate.store (newSampleRate, std::memory_order_release);

    if (newBlockSize > 0)
        blockSize.store (newBlockSize, std::memory_order_release);

    // Raised after the settings are stored, so a thread that sees the new generation also reads
    // the new rate and size.
    deviceGeneration.fetch_add (1, std::memory_order_acq_rel);
    deviceRunning.store (true, std::memory_order_release);
}

void DeviceCallback::setInputFeed (InputFeed* feed) noexcept
{
    inputFeed.store (feed, std::memory_order_release);
}

void DeviceCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // The feed learns its channels before the device is marked as running; with no device it gets
    // an empty set.
    if (auto* feed = inputFeed.load (std::memory_order_acquire))
        feed->prepare (device != nullptr ? device->getActiveInputChannels() : juce::BigInteger());

    if (device != nullptr)
        prepare (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
}

void DeviceCallback::audioDeviceStopped()
{
    deviceRunning.store (false, std::memory_order_release);
    deviceGeneration.fetch_add (1, std::memory_order_acq_rel);
}

bool DeviceCallback::hasRunRecently (double numBlockPeriods) const noexcept
{
    if (! deviceRunning.load (std::memory_order_acquire))
        return false;

    const auto last = lastCallbackStartTicks.load (std::memory_order_acquire);

    // Zero means that no callback has begun yet.
    if (last == 0)
        return false;

    // With 256 frames at 44100 Hz a period is about 5.8 ms, so asking for 4 periods accepts a
    // callback that started less than about 23 ms ago.
    const auto periodSeconds = getBlockSize() / getSampleRate();
    const auto elapsed = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - last);
    return elapsed < numBlockPeriods * periodSeconds;
}

//==============================================================================
void DeviceCallback::audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                                       float* const* outputChannelData, int numOutputChannels,
                                                       int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    process (inputChannelData, numInputChannels, outputChannelData, numOutputChannels, numSamples);
}

void DeviceCallback::process (const float* const* inputs, int numInputs,
                              float* const* outputs, int numOutputs, int numSamples) noexcept
{
    const RealtimeThread::Scope realtime;
    const ostrevane::ScopedFlushDenormals noDenormals;
    const auto startTicks = juce::Time::getHighResolutionTicks();
    // JUCE's ticks count microseconds here: a short block would measure as no time at all.
    const auto started = std::chrono::steady_clock::now();
    lastCallbackStartTicks.store (startTicks, std::memory_order_release);
    // Turns the epoch odd before any slot is read. removeContext() empties the slot first and
    // reads the epoch second, so with sequentially consistent order either this block finds the
    // slot empty or the remover sees the odd value and waits.
    callbackEpoch.fetch_add (1, std::memory_order_seq_cst);

    // Live MIDI of this block is placed by when it arrived, against when the block began.
    setCurrentMidiBlockTiming ({ midiArrivalClockSeconds(), getSampleRate(), numSamples });

    if (auto* feed = inputFeed.load (std::memory_order_acquire))
        feed->processBlock (inputs, numInputs, numSamples);

    // Contexts add to the buffers, so these must start silent, also when no context is registered.
    // A null channel pointer is skipped.
    for (int ch = 0; ch < numOutputs; ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear (outputs[ch], numSamples);

    for (auto& slot : contexts)
        if (auto* context = slot.load (std::memory_order_seq_cst))
            context->processBlock (inputs, numInputs, outputs, numOutputs, numSamples);

    // Even again: from here on this block uses no context pointer.
    callbackEpoch.fetch_add (1, std::memory_order_seq_cst);

    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    // The period comes from this block's own length, which may differ from the prepared block
    // size.
    recordCallbackTime (seconds, numSamples / getSampleRate());
}

//==============================================================================
bool DeviceCallback::addContext (EditPlaybackContext& context)
{
    for (auto& slot : contexts)
    {
        // Set anew for each slot, because a failed exchange overwrites it with the pointer found
        // there.
        EditPlaybackContext* expected = nullptr;

        if (slot.compare_exchange_strong (expected, &context, std::memory_order_seq_cst))
            return true;
    }

    return false;
}

bool DeviceCallback::removeContext (EditPlaybackContext& context, int timeoutMs)
{
    bool found = false;

    for (auto& slot : contexts)
    {
        EditPlaybackContext* expected = &context;
        // The exchange stands on the left of the `||` so that it runs for every slot; the other
        // way round, a first match would skip the rest and leave a context that was added twice
        // still linked.
        found = slot.compare_exchange_strong (expected, nullptr, std::memory_order_seq_cst) || found;
    }

    if (! found)
        return true;

    // A callback that began before the unlink may still hold the pointer; it is done
    // with it once the epoch has moved past the value seen now.
    const auto seen = callbackEpoch.load (std::memory_order_seq_cst);

    // An even epoch means no block was in progress, and a block that starts later finds the slot
    // already empty.
    if ((seen & 1u) == 0)
        return true;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    // Any change will do: from 7, a value of 8 means that block has ended, and 9 means a newer one
    // has begun, which cannot have found the context.
    for (int spins = 0; callbackEpoch.load (std::memory_order_seq_cst) == seen; ++spins)
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;

        // A block usually ends soon, so the first 64 tries only yield; after that the thread
        // sleeps 1 ms at a time to leave the processor free.
        if (spins < 64)
            std::this_thread::yield();
        else
            juce::Thread::sleep (1);
    }

    return true;
}

//==============================================================================
void DeviceCallback::recordCallbackTime (double seconds, double periodSeconds) noexcept
{
    // The plain load comes first so that a block with no reset pending skips the atomic exchange.
    const bool reset = statsResetRequested.load (std::memory_order_acquire)
                        && statsResetRequested.exchange (false, std::memory_order_acq_rel);

    // Seqlock without fences (ThreadSanitizer does not model them): the field stores are
    // releases, so the odd sequence is visible before any of them, and the reader's
    // acquire loads keep its second sequence read after the fields.
    const auto sequence = statsSequence.load (std::memory_order_relaxed);
    // Odd from here until the final store, which tells readers that the three fields may not
    // belong together.
    statsSequence.store (sequence + 1, std::memory_order_relaxed);

    // On a reset the old totals are replaced by zero, so this block becomes the first one counted.
    const auto sum   = reset ? 0.0 : statsSumSeconds.load (std::memory_order_relaxed);
    const auto max   = reset ? 0.0 : statsMaxSeconds.load (std::memory_order_relaxed);
    const auto count = reset ? 0   : statsCount.load (std::memory_order_relaxed);

    statsSumSeconds.store (sum + seconds, std::memory_order_release);
    statsMaxSeconds.store (juce::jmax (max, seconds), std::memory_order_release);
    statsCount.store (count + 1, std::memory_order_release);

    statsSequence.store (sequence + 2, std::memory_order_release);

    if (periodSeconds > 0.0)
    {
        const auto usage = seconds / periodSeconds;
        // A running average in which the newest block weighs a tenth: from 0.2, a block that used
        // half its time gives 0.18 + 0.05 = 0.23. A statistics reset does not touch it.
        cpuUsage.store (0.9 * cpuUsage.load (std::memory_order_relaxed) + 0.1 * usage, std::memory_order_relaxed);

        if (seconds > periodSeconds)
            numOverruns.fetch_add (1, std::memory_order_relaxed);
    }
}

DeviceCallback::CpuStatistics DeviceCallback::getCpuStatistics() const noexcept
{
    for (;;)
    {
        // Until the callback has taken up a reset the old totals are still stored, so empty
        // statistics are returned in their place.
        if (statsResetRequested.load (std::memory_order_acquire))
            return {};

        const auto before = statsSequence.load (std::memory_order_acquire);

        // A write is under way; give the callback a chance to finish it before trying again.
        if ((before & 1u) != 0)
        {
            std::this_thread::yield();
            continue;
        }

        const auto sum = statsSumSeconds.load (std::memory_order_acquire);
        const auto max = statsMaxSeconds.load (std::memory_order_acquire);
        const auto count = statsCount.load (std::memory_order_acquire);

        // An unchanged sequence proves that no write came between the reads. Otherwise the three
        // values may mix two blocks and are read again. A count of zero gives a mean of 0 rather
        // than a division by zero.
        if (statsSequence.load (std::memory_order_relaxed) == before)
            return { count > 0 ? sum / (double) count : 0.0, max, count };
    }
}

void DeviceCallback::resetCpuStatistics() noexcept
{
    // Only a request: the fields are left to the callback, because a second writer would break the
    // sequence scheme.
    statsResetRequested.store (true, std::memory_order_release);
}

} // namespace te
