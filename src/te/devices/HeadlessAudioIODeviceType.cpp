/*
 * Simulates an audio driver and its devices without hardware, with delays, errors, lost periods
 * and stalls that the specs can ask for. The type merges the named output and input specs into one
 * and creates a device from it; open() fixes the configuration and start() publishes the callback.
 * Blocks then come either from a clock thread or from step(), and both go through runOneBlock(),
 * which makes the input, calls the callback, records statistics and stores the output. The
 * position framesRun ties these together: it times the statistics and indexes the loopback
 * history, so it moves on only at the end of a period.
 */
#include "te/devices/HeadlessAudioIODeviceType.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace te
{

namespace
{
    // One path for the whole process, shared by the devices of this kind. It is read at each
    // start, so a change takes effect the next time a device starts, not in a recording under way.
    std::mutex captureFileLock;
    juce::String captureFilePath;

    bool listedAs (const HeadlessAudioIODeviceType::DeviceSpec& s, bool wantInputs)
    {
        return wantInputs ? s.numInputs > 0 : s.numOutputs > 0;
    }
} // namespace

HeadlessAudioIODeviceType::HeadlessAudioIODeviceType()
    : juce::AudioIODeviceType (typeName)
{
    DeviceSpec a;
    a.name = "Dev A";
    specs.add (a);
    typeSpec.devices = specs;
}

HeadlessAudioIODeviceType::HeadlessAudioIODeviceType (const TypeSpec& t)
    : juce::AudioIODeviceType (t.name), typeSpec (t), specs (t.devices)
{
}

void HeadlessAudioIODeviceType::setCaptureFile (const juce::String& path)
{
    const std::lock_guard lock (captureFileLock);
    captureFilePath = path;
}

juce::String HeadlessAudioIODeviceType::getCaptureFile()
{
    const std::lock_guard lock (captureFileLock);
    return captureFilePath;
}

void HeadlessAudioIODeviceType::scanForDevices()
{
    // When the scan run ahead answers the request, the driver scan and its delay are skipped.
    if (! ahead.answersScanRequest())
        scanDriver();
}

void HeadlessAudioIODeviceType::runFirstScanAhead()
{
    ahead.run ([this] { scanDriver(); });
}

// Only the time a scan takes is simulated: the device list comes from the specs, so scanning
// changes nothing in it.
void HeadlessAudioIODeviceType::scanDriver() const
{
    // A driver stuck in enumeration, as far as the caller can tell.
    if (typeSpec.scanDelayMs > 0)
        juce::Thread::sleep (typeSpec.scanDelayMs);
}

HeadlessAudioIODeviceType::~HeadlessAudioIODeviceType() = default;

void HeadlessAudioIODeviceType::setDevices (juce::Array<DeviceSpec> newSpecs)
{
    // Names, indices and creation all read this list, so a device left out of it can no longer be
    // created by name. The list is replaced before the listeners are told, so they query the new
    // one.
    specs = std::move (newSpecs);
    callDeviceChangeListeners();
}

juce::StringArray HeadlessAudioIODeviceType::getDeviceNames (bool wantInputNames) const
{
    juce::StringArray names;

    for (auto& s : specs)
        if (listedAs (s, wantInputNames))
            names.add (s.name);

    return names;
}

int HeadlessAudioIODeviceType::getDefaultDeviceIndex (bool forInput) const
{
    return getDeviceNames (forInput).isEmpty() ? -1 : 0;
}

int HeadlessAudioIODeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    // Matched by name, and the index counts only devices with channels in the asked direction.
    // With an output-only device listed before a duplex one, the duplex device is 1 among the
    // outputs but 0 among the inputs.
    return device != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
}

// Turns the two requested names into one spec, where an empty name means that direction is not
// wanted. It fails when both are empty or when a given name is unknown, rather than opening just
// the half it found.
bool HeadlessAudioIODeviceType::combineSpecs (const juce::String& outputName, const juce::String& inputName, DeviceSpec& result) const
{
    auto find = [this] (const juce::String& name) -> const DeviceSpec*
    {
        for (auto& s : specs)
            if (s.name == name)
                return &s;

        return nullptr;
    };

    const auto* output = outputName.isNotEmpty() ? find (outputName) : nullptr;
    const auto* input = inputName.isNotEmpty() ? find (inputName) : nullptr;

    if ((outputName.isNotEmpty() && output == nullptr) || (inputName.isNotEmpty() && input == nullptr)
         || (output == nullptr && input == nullptr))
        return false;

    // One spec is enough here: the type does not separate directions, only one direction was asked
    // for, or both names are the same device. If both names are given and differ on a type without
    // separate directions, the output's spec is used whole.
    if (! typeSpec.separateInputsAndOutputs || input == nullptr || output == nullptr || input == output)
    {
        result = output != nullptr ? *output : *input;

        // A combined device opened for its output alone hears nothing.
        if (typeSpec.separateInputsAndOutputs && input == nullptr)
            result.numInputs = 0;
        else if (typeSpec.separateInputsAndOutputs && output == nullptr)
            result.numOutputs = 0;

        return true;
    }

    // Two different devices act as one: name, rates, buffer sizes and output side come from the
    // output device, and the input side from the other. Delays take the longer of the two, as if
    // both were made at once: 300 ms and 200 ms give 300 ms.
    result = *output;
    result.numInputs = input->numInputs;
    result.signal = input->signal;
    result.inputLatencySamples = input->inputLatencySamples;
    result.createDelayMs = std::max (output->createDelayMs, input->createDelayMs);
    result.openDelayMs = std::max (output->openDelayMs, input->openDelayMs);

    if (result.openError.isEmpty())
        result.openError = input->openError;

    return true;
}

HeadlessAudioIODeviceType::CreationGate& HeadlessAudioIODeviceType::creationGate()
{
    // Made on first use and shared by all types of this class, so one call holds creations
    // everywhere.
    static CreationGate gate;
    return gate;
}

void HeadlessAudioIODeviceType::holdCreations (bool hold)
{
    {
        const std::lock_guard<std::mutex> lock (creationGate().lock);
        creationGate().held = hold;
    }

    // Notified after the lock is released, so a woken creation does not run straight into it. All
    // waiters are woken, since several creations may be held.
    creationGate().changed.notify_all();
}

juce::AudioIODevice* HeadlessAudioIODeviceType::createDevice (const juce::String& outputName, const juce::String& inputName)
{
    DeviceSpec spec;

    if (! combineSpecs (outputName, inputName, spec))
        return nullptr;

    if (spec.createDelayMs > 0)
        juce::Thread::sleep (spec.createDelayMs);

    {
        std::unique_lock<std::mutex> lock (creationGate().lock);
        // Blocks the calling thread for as long as creations are held. Unknown names have already
        // returned null above, so they never wait here.
        creationGate().changed.wait (lock, [] { return ! creationGate().held; });
    }

    return new HeadlessAudioIODevice (spec, clock, getTypeName());
}

//==============================================================================
HeadlessAudioIODevice::Pacing HeadlessAudioIODevice::nextBlockDue (std::chrono::nanoseconds due, std::chrono::nanoseconds period,
                                                                   std::chrono::nanoseconds now) noexcept
{
    // A block up to one period late keeps the original schedule, so small delays do not add up.
    // With a 10 ms period and a block due at 0, finishing at 15 ms leaves the next due at 10 ms,
    // which runs at once; finishing at 25 ms is past 20 ms, so it counts as an xrun and the
    // schedule restarts from 25 ms.
    const auto next = due + period;

    if (now > next + period)
        return { now, true };

    return { next, false };
}

std::chrono::nanoseconds HeadlessAudioIODevice::blockPeriod (int bufferSize, double sampleRate) noexcept
{
    // 480 frames at 48000 Hz give 10,000,000 ns. A rate of zero or less gives the floor of 1 ns,
    // so the period is never zero.
    const auto seconds = sampleRate > 0.0 ? bufferSize / sampleRate : 0.0;
    return std::max (std::chrono::nanoseconds (1), std::chrono::nanoseconds ((std::int64_t) std::llround (seconds * 1.0e9)));
}

//==============================================================================
/** Stands in for the sound card's interrupt: wakes once per block period. */
class HeadlessAudioIODevice::ClockThread : public juce::Thread
{
public:
    explicit ClockThread (HeadlessAudioIODevice& d) : juce::Thread ("HeadlessAudio"), device (d) {}

    void run() override
    {
        using clock = std::chrono::steady_clock;
        // Read once for the whole run: open() stops this thread before it changes the rate or the
        // block size.
        const auto period = blockPeriod (device.bufferSize, device.sampleRate);
        auto due = clock::now().time_since_epoch();

        while (! threadShouldExit())
        {
            // The first block runs at once, before any sleep. No buffers are passed, so the input
            // is the simulated signal and the output is not copied out.
            device.runOneBlock (nullptr, nullptr);

            const auto pacing = nextBlockDue (due, period, clock::now().time_since_epoch());

            if (pacing.xrun)
                device.xruns.fetch_add (1);

            due = pacing.nextDue;
            std::this_thread::sleep_until (clock::time_point (std::chrono::duration_cast<clock::duration> (due)));
        }
    }

private:
    HeadlessAudioIODevice& device;
};

//==============================================================================
HeadlessAudioIODevice::HeadlessAudioIODevice (const HeadlessAudioIODeviceType::DeviceSpec& s,
                                              HeadlessAudioIODeviceType::Clock c, const juce::String& type)
    : juce::AudioIODevice (s.name, type),
      spec (s), clock (c)
{
}

HeadlessAudioIODevice::~HeadlessAudioIODevice()
{
    // Stops the clock thread while the members it uses through its reference still exist.
    close();
}

juce::StringArray HeadlessAudioIODevice::getOutputChannelNames()
{
    juce::StringArray names;

    for (int i = 0; i < spec.numOutputs; ++i)
        names.add ("Output " + juce::String (i + 1));

    return names;
}

juce::StringArray HeadlessAudioIODevice::getInputChannelNames()
{
    juce::StringArray names;

    for (int i = 0; i < spec.numInputs; ++i)
        names.add ("Input " + juce::String (i + 1));

    return names;
}

juce::String HeadlessAudioIODevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                          double rate, int blockSize)
{
    // Without a requested rate, 44100 Hz is used if the device lists it or lists no rates at all;
    // otherwise the first listed rate is.
    if (rate <= 0)
        rate = spec.sampleRates.contains (44100.0) || spec.sampleRates.isEmpty() ? 44100.0 : spec.sampleRates.getFirst();

    if (blockSize <= 0)
        blockSize = spec.defaultBufferSize;

    auto inputs = inputChannels, outputs = outputChannels;
    // Clears requested channels the device does not have, before the masks are compared or
    // counted. With 2 inputs and bit 5 as the highest set, 4 bits from bit 2 on are cleared; an
    // empty mask has highest bit -1, which the max turns into a length of 0.
    inputs.setRange (spec.numInputs, std::max (0, inputs.getHighestBit() + 1 - spec.numInputs), false);
    outputs.setRange (spec.numOutputs, std::max (0, outputs.getHighestBit() + 1 - spec.numOutputs), false);

    // Opened again in the configuration it is already open in, a driver has nothing to do
    // and answers at once: a device a worker opened is handed over without a second open.
    if (opened && ! isPlaying() && std::abs (rate - sampleRate) < 1.0 && blockSize == bufferSize
         && inputs == activeInputs && outputs == activeOutputs)
        return {};

    // Closed before the checks below, so a failed open leaves the device closed, not in its
    // earlier configuration.
    close();

    if (spec.openDelayMs > 0)
        juce::Thread::sleep (spec.openDelayMs);

    if (spec.openError.isNotEmpty())
        return lastError = spec.openError;

    if (! spec.sampleRates.isEmpty() && ! spec.sampleRates.contains (rate))
        return lastError = "Sample rate " + juce::String (rate) + " is not supported by " + getName();

    if (! spec.bufferSizes.isEmpty() && ! spec.bufferSizes.contains (blockSize))
        return lastError = "Buffer size " + juce::String (blockSize) + " is not supported by " + getName();

    sampleRate = rate;
    bufferSize = blockSize;
    activeInputs = inputs;
    activeOutputs = outputs;

    // At least one channel is allocated even when none is active, so the buffers and the pointer
    // array are never empty.
    inputBuffer.setSize (std::max (1, activeInputs.countNumberOfSetBits()), bufferSize);
    inputBuffer.clear();
    outputBuffer.setSize (std::max (1, activeOutputs.countNumberOfSetBits()), bufferSize);
    inputPointers.calloc ((size_t) inputBuffer.getNumChannels());

    // The output history a loopback input reads back, one block beyond the delay.
    const auto loopDelay = std::max (0, spec.signal.delaySamples);
    loopbackRing.setSize (std::max (1, activeOutputs.countNumberOfSetBits()),
                          spec.signal.kind == HeadlessAudioIODeviceType::Signal::Kind::loopback ? loopDelay + bufferSize + 1 : 1);
    loopbackRing.clear();
    // Reset here and not in start(), so the position runs on when an open device is stopped and
    // started again.
    framesRun = 0;
    sinePhase = 0.0;

    lastError.clear();
    opened = true;
    recordStreams();
    return {};
}

void HeadlessAudioIODevice::recordStreams() noexcept
{
    using Recorder = te::deviceio::DeviceIoStatsRecorder;

    const auto describe = [this] (int deviceChannels, int activeChannels, int latency)
    {
        Recorder::StreamInfo info;
        info.mixRate = info.rate = (std::int64_t) sampleRate;
        info.mixChannels = deviceChannels;
        info.channels = activeChannels;
        info.bits = 32;
        info.floatFormat = true;
        info.defaultPeriodFrames = bufferSize;
        // The smallest size offered, whatever was opened: with 128, 256 and 512 listed and 512 in
        // use, this is 128 and the client buffer below is 1024.
        info.minPeriodFrames = spec.bufferSizes.isEmpty() ? bufferSize : *std::min_element (spec.bufferSizes.begin(), spec.bufferSizes.end());
        info.clientBufferFrames = 2 * (std::int64_t) bufferSize;   // double-buffered, as a shared-mode client is
        info.streamLatencyFrames = latency;
        return info;
    };

    // A side without active channels is left as it was and does not count as initialised.
    if (activeInputs.countNumberOfSetBits() > 0)
        ioStats.clientInitialised (ioStats.getStats().capture, describe (spec.numInputs, activeInputs.countNumberOfSetBits(), spec.inputLatencySamples));

    if (activeOutputs.countNumberOfSetBits() > 0)
        ioStats.clientInitialised (ioStats.getStats().render, describe (spec.numOutputs, activeOutputs.countNumberOfSetBits(), spec.outputLatencySamples));
}

void HeadlessAudioIODevice::recordBlock (int numIns, int numOuts) noexcept
{
    using Recorder = te::deviceio::DeviceIoStatsRecorder;

    // The device's own clock: one tick a microsecond of its position.
    const auto ticks = (std::int64_t) ((double) framesRun * 1.0e6 / sampleRate);
    // Taken and cleared together, so a lost period is reported once, by the first block that runs
    // after it.
    const auto discontinuity = std::exchange (lostPeriod, false);

    if (numIns > 0)
    {
        // The recorder gets a full drain for each block: begin, one packet, end, then the
        // callback's read. The reservoir is given room for exactly one block and the callback
        // takes all of it.
        ioStats.beginCaptureDrain (numOuts > 0 ? Recorder::DrainKind::outputLoop : Recorder::DrainKind::inputOnly, ticks);

        Recorder::Packet packet;
        packet.frames = bufferSize;
        packet.discontinuity = discontinuity;
        packet.devicePosition = (std::uint64_t) framesRun;
        ioStats.capturePacket (packet, bufferSize);
        ioStats.endCaptureDrain (bufferSize, bufferSize);
        ioStats.callbackRead (bufferSize, bufferSize);
    }

    // After a lost period the render buffer ran dry.
    if (numOuts > 0)
        ioStats.renderWrite (bufferSize, discontinuity ? 0 : bufferSize, ticks);
}

void HeadlessAudioIODevice::close()
{
    stop();
    opened = false;
}

void HeadlessAudioIODevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (! opened || newCallback == nullptr)
        return;

    // A callback still running is told it has stopped before the new one is prepared.
    stop();

    // The callback prepares itself before it is published below, so no block can reach it earlier.
    newCallback->audioDeviceAboutToStart (this);
    blocksProcessed = 0;
    periodsRun = 0;
    lostPeriod = false;

    if (activeInputs.countNumberOfSetBits() > 0)
    {
        ioStats.captureStarted (bufferSize, bufferSize);
        ioStats.sideStarted (ioStats.getStats().capture);
    }

    if (activeOutputs.countNumberOfSetBits() > 0)
        ioStats.sideStarted (ioStats.getStats().render);

    // Must come before the callback is stored: once that is visible a block may run, and blocks
    // use the capture writer.
    startCapture();
    callback = newCallback;

    if (clock == HeadlessAudioIODeviceType::Clock::realTime)
    {
        thread = std::make_unique<ClockThread> (*this);

        juce::Thread::RealtimeOptions options;
        options.priority = 8;

        // Without the right to real-time scheduling, a normal high-priority thread
        // still keeps time well enough for a machine without a sound card.
        if (! thread->startRealtimeThread (options))
            thread->startThread (juce::Thread::Priority::highest);
    }
}

void HeadlessAudioIODevice::stop()
{
    if (thread != nullptr)
    {
        // The thread checks for exit once per period, so this normally takes about one block. It
        // goes first so that no clocked block is running when the callback is told it has stopped.
        thread->stopThread (2000);
        thread.reset();
    }

    // Waits out a step() already under way on another thread.
    while (stepping.load())
        std::this_thread::yield();

    if (auto* old = callback.exchange (nullptr))
        old->audioDeviceStopped();

    stopCapture();
}

void HeadlessAudioIODevice::startCapture()
{
    stopCapture();
    const auto path = HeadlessAudioIODeviceType::getCaptureFile();

    if (path.isEmpty())
        return;

    const juce::File file (path);
    file.deleteFile();
    auto stream = file.createOutputStream();

    if (stream == nullptr)
        return;

    // With no active output the file still gets one channel, but no audio is ever written to it.
    const auto numOuts = std::max (1, activeOutputs.countNumberOfSetBits());
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) numOuts, 32, {}, 0));

    if (writer == nullptr)
        return;

    // The writer owns the stream only once it was made; until here the unique_ptr deletes it on
    // the early return.
    stream.release();
    captureThread = std::make_unique<juce::TimeSliceThread> ("AudioCapture");
    captureThread->startThread();

    // Sized for several seconds of audio, so the callback never waits for the disk.
    captureWriter = std::make_unique<juce::AudioFormatWriter::ThreadedWriter> (writer.release(), *captureThread,
                                                                              juce::jmax (bufferSize * 64, (int) sampleRate * 4));

    // The header's sizes follow the data at least ten times a second, so a reader
    // can open the file while it grows.
    captureWriter->setFlushInterval (juce::jmax (1, (int) (sampleRate / 10.0)));
}

void HeadlessAudioIODevice::stopCapture()
{
    // The writer finishes what is queued and rewrites the header when it is deleted.
    captureWriter.reset();

    if (captureThread != nullptr)
    {
        // Stopped after the writer is gone, since the writer does its disk work on this thread.
        captureThread->stopThread (4000);
        captureThread.reset();
    }
}

void HeadlessAudioIODevice::fillSimulatedInputs (int numIns) noexcept
{
    using Kind = HeadlessAudioIODeviceType::Signal::Kind;
    const auto& signal = spec.signal;

    switch (signal.kind)
    {
        case Kind::zeros:
            inputBuffer.clear();
            break;

        case Kind::constant:
            for (int ch = 0; ch < numIns; ++ch)
                juce::FloatVectorOperations::fill (inputBuffer.getWritePointer (ch), (float) signal.value, bufferSize);
            break;

        case Kind::sine:
        {
            // The phase carries over from block to block, so the sine has no jump at block edges.
            // At 48000 Hz, 1000 Hz advances 1/48 of a turn per sample; the fmod below keeps the
            // stored phase small, so precision holds over long runs.
            const auto step = juce::MathConstants<double>::twoPi * signal.hz / sampleRate;
            auto phase = sinePhase;

            for (int i = 0; i < bufferSize; ++i, phase += step)
            {
                const auto v = (float) (signal.peak * std::sin (phase));

                for (int ch = 0; ch < numIns; ++ch)
                    inputBuffer.setSample (ch, i, v);
            }

            sinePhase = std::fmod (phase, juce::MathConstants<double>::twoPi);
            break;
        }

        case Kind::loopback:
        {
            const auto numOuts = activeOutputs.countNumberOfSetBits();
            const auto ringLength = (juce::int64) loopbackRing.getNumSamples();
            const auto delay = (juce::int64) std::max (0, signal.delaySamples);

            for (int ch = 0; ch < numIns; ++ch)
            {
                auto* dest = inputBuffer.getWritePointer (ch);

                if (numOuts == 0)
                {
                    juce::FloatVectorOperations::clear (dest, bufferSize);
                    continue;
                }

                // Inputs beyond the last active output repeat it: with 2 outputs, inputs 2 and 3
                // both read output 1.
                const auto* ring = loopbackRing.getReadPointer (std::min (ch, numOuts - 1));

                for (int i = 0; i < bufferSize; ++i)
                {
                    // With a delay of 100 and 128 frames run, the first sample reads frame 28.
                    // With a delay of 10, samples from the 11th on would need output of this very
                    // block, so they are silent.
                    const auto source = framesRun + i - delay;

                    // Before the first output, or output this block has not made yet.
                    dest[i] = (source < 0 || source >= framesRun) ? 0.0f : ring[source % ringLength];
                }
            }

            break;
        }
    }
}

void HeadlessAudioIODevice::rememberOutputs (int numOuts) noexcept
{
    if (spec.signal.kind == HeadlessAudioIODeviceType::Signal::Kind::loopback)
    {
        const auto ringLength = (juce::int64) loopbackRing.getNumSamples();

        for (int ch = 0; ch < numOuts; ++ch)
        {
            const auto* src = outputBuffer.getReadPointer (ch);
            auto* ring = loopbackRing.getWritePointer (ch);

            for (int i = 0; i < bufferSize; ++i)
                ring[(framesRun + i) % ringLength] = src[i];
        }
    }

    if (captureWriter != nullptr && numOuts > 0)
        captureWriter->write (outputBuffer.getArrayOfReadPointers(), bufferSize);

    // Moved on last: the ring positions above, the input made for this block and its statistics
    // all use the position at the block's start.
    framesRun += bufferSize;
}

bool HeadlessAudioIODevice::step (const float* const* inputs, juce::AudioBuffer<float>* outputs)
{
    // A device with a real-time clock is driven by its own thread, so stepping it by hand is
    // refused.
    if (clock != HeadlessAudioIODeviceType::Clock::stepped)
        return false;

    stepping = true;
    const auto ran = callback.load() != nullptr;

    // The result tells only that a callback was set: a stalled or lost period also returns true,
    // and then `outputs` is left untouched.
    if (ran)
        runOneBlock (inputs, outputs);

    stepping = false;
    return ran;
}

void HeadlessAudioIODevice::reportError (const juce::String& text)
{
    // Runs on the caller's thread, and the text is dropped when no callback is set.
    if (auto* cb = callback.load())
        cb->audioDeviceError (text);
}

void HeadlessAudioIODevice::runOneBlock (const float* const* inputs, juce::AudioBuffer<float>* outputs) noexcept
{
    auto* cb = callback.load();

    if (cb == nullptr || stalled.load())
        return;

    // Counts periods since start(), lost ones included: with 3, three periods pass and then the
    // callback hears nothing more, though the device still looks as if it is playing.
    if (spec.stallAfterBlocks > 0 && periodsRun >= spec.stallAfterBlocks)
        return;

    const auto numIns = activeInputs.countNumberOfSetBits();
    const auto numOuts = activeOutputs.countNumberOfSetBits();

    // A lost period: the callback never hears of it, the device's position moves on.
    if (spec.dropEveryBlocks > 0 && ++periodsRun % spec.dropEveryBlocks == 0)
    {
        // With dropEveryBlocks at 4, periods 4, 8 and 12 are lost and the ones between run.
        xruns.fetch_add (1);
        lostPeriod = true;

        // What was heard of the output meanwhile: nothing.
        outputBuffer.clear();
        // The silence still goes into the loopback history and the capture file, so both keep
        // their length in step with the device's position.
        rememberOutputs (numOuts);
        return;
    }

    // When periods are dropped, the test above has already counted this one.
    if (spec.dropEveryBlocks <= 0)
        ++periodsRun;

    fillSimulatedInputs (numIns);

    // The caller's channel is used where there is one, the simulated signal elsewhere, so a step
    // may supply only some channels. A non-null array needs an entry for each active input.
    for (int i = 0; i < numIns; ++i)
        inputPointers[i] = (inputs != nullptr && inputs[i] != nullptr) ? inputs[i] : inputBuffer.getReadPointer (i);

    // A callback that leaves a channel unwritten gives silence, not the previous block again.
    outputBuffer.clear();

    const juce::AudioIODeviceCallbackContext context;
    cb->audioDeviceIOCallbackWithContext (inputPointers.get(), numIns,
                                          outputBuffer.getArrayOfWritePointers(), numOuts,
                                          bufferSize, context);

    float peak = 0.0f;

    for (int ch = 0; ch < numOuts; ++ch)
        peak = std::max (peak, outputBuffer.getMagnitude (ch, 0, bufferSize));

    lastOutputPeak.store (peak);
    // Recorded before the outputs are remembered, because that moves the position this block is
    // stamped with.
    recordBlock (numIns, numOuts);
    rememberOutputs (numOuts);

    if (outputs != nullptr)
    {
        // Asks to avoid reallocating, so a caller reusing its buffer does not pay for a new one on
        // each step.
        outputs->setSize (std::max (1, numOuts), bufferSize, false, false, true);

        for (int ch = 0; ch < numOuts; ++ch)
            outputs->copyFrom (ch, 0, outputBuffer, ch, 0, bufferSize);
    }

    // Counts only blocks the callback handled; lost and stalled periods returned earlier.
    blocksProcessed.fetch_add (1);
}

} // namespace te
