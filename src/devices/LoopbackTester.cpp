/*
 * Measures the delay from audio output to input by playing noise with sharp pulses and recording
 * what comes back. The audio callback plays and records in step, while a timer polls for a full
 * recording or a timeout and then compares both buffers. The spin lock guards the buffers, indices
 * and flags shared by the two threads. The recording buffer gets its size when the device starts,
 * so that must happen before start() for a run to succeed.
 */
#include "devices/LoopbackTester.h"

#include "base/DenormalGuard.h"

namespace ostrevane::devices
{

LoopbackTester::LoopbackTester (juce::AudioDeviceManager& d, ResultCallback r)
    : devices (d), onResult (std::move (r)), record (1, 0)
{
    // Registered last, because an open device calls audioDeviceAboutToStart from in here, which
    // already uses the lock and the record buffer.
    devices.addAudioCallback (this);
}

LoopbackTester::~LoopbackTester()
{
    stopTimer();
    devices.removeAudioCallback (this);
}

const std::vector<int>& LoopbackTester::calibrationPulsePositions()
{
    static const std::vector<int> positions = []
    {
        std::vector<int> list;
        // The fixed seed gives the same list in each process. Positions begin 0, 50, then 108 to
        // 112: the gap grows by a sixth plus 0 to 4, so the uneven pattern does not line up with a
        // shifted copy of itself.
        juce::Random random (12345);
        int gap = 50, position = 0;

        while (position < signalLength)
        {
            list.push_back (position);
            const auto r = random.nextInt (5);
            position += gap;
            gap += gap / 6 + r;
        }

        return list;
    }();

    return positions;
}

juce::AudioBuffer<float> LoopbackTester::makeCalibrationSignal (juce::Random& random)
{
    juce::AudioBuffer<float> buffer (1, signalLength);
    auto* x = buffer.getWritePointer (0);

    for (int i = 0; i < signalLength; ++i)
    {
        const auto a = random.nextFloat(), b = random.nextFloat(), c = random.nextFloat(), d = random.nextFloat();
        // The noise stays within ±0.12, well below the pulses, and gives the onset detector a
        // background level to compare with.
        x[i] = (a - b + c - d) * 0.06f;
    }

    for (auto p : calibrationPulsePositions())
    {
        if (p + 11 < signalLength)
        {
            x[p + 10] = 0.99f;
            x[p + 11] = -0.99f;
        }
    }

    return buffer;
}

int LoopbackTester::findOnsetLag (const float* x, int length)
{
    std::vector<int> onsets;
    double mean = 0.0;
    int last = 0;

    for (int j = 0; j < length - 10; ++j)
    {
        const auto magnitude = std::abs ((double) x[j]);

        // The level is compared before it enters the running mean, so a pulse does not raise its
        // own threshold: a mean of 0.03 needs more than 0.15. The 20 sample pause keeps a pulse's
        // ringing from counting again.
        if (magnitude > 5.0 * mean && j > last + 20)
        {
            onsets.push_back (j);
            last = j;
        }

        mean = (1.0 - 0.975) * magnitude + 0.975 * mean;
    }

    const auto& pulses = calibrationPulsePositions();

    if ((int) onsets.size() < (int) pulses.size() / 3 || length <= 2048)
        return -1;

    const auto allowedMisses = (int) pulses.size() / 5;
    // An exact hit scores 25 and one 2 samples off scores 9. A lag must beat 250, so ten exact
    // hits are not enough and eleven, 275, are. On a tie the smaller lag stays.
    int best = 250, result = -1;

    for (int k = 0; k < length - 2048; ++k)
    {
        int score = 0, missing = 0;
        size_t first = 0;

        for (auto d : pulses)
        {
            const auto target = d + k;

            // Pulses and onsets both ascend, so onsets passed here cannot match a later pulse at
            // this lag.
            while (first < onsets.size() && onsets[first] < target - 5)
                ++first;

            int nearest = -1;

            for (auto i = first; i < onsets.size() && onsets[i] <= target + 5; ++i)
            {
                const auto distance = std::abs (onsets[i] - target);

                if (nearest < 0 || distance < nearest)
                    nearest = distance;
            }

            if (nearest < 0)
            {
                if (++missing > allowedMisses)
                {
                    score = 0;
                    break;
                }

                continue;
            }

            score += (5 - nearest) * (5 - nearest);
        }

        if (score > best)
        {
            best = score;
            result = k;
        }
    }

    return result;
}

void LoopbackTester::start (juce::AudioBuffer<float> newSignal)
{
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        signal = std::move (newSignal);
        record.clear();
        playIndex = 0;
        recordIndex = 0;
        // If no device has started, the record is still empty and counts as full at the first
        // tick; findOnsetLag then returns -1 and the run fails without waiting for the timeout.
        running = active = true;
        startMs = juce::Time::getMillisecondCounterHiRes();
    }

    startTimer (50);
}

void LoopbackTester::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    const auto rate = device->getCurrentSampleRate();
    // Holds 1.5 seconds, 72000 samples at 48000 Hz. It is allocated before the lock is taken, and
    // the swapped-out buffer is freed after its release, which keeps the lock short.
    juce::AudioBuffer<float> fresh (1, std::max (1, (int) (rate * 1.5)));
    fresh.clear();

    {
        const juce::SpinLock::ScopedLockType sl (lock);
        sampleRate = rate;
        playIndex = 0;
        recordIndex = 0;
        std::swap (record, fresh);
        // A device restart during a measurement plays and records again from the beginning;
        // startMs is kept, so the timeout still counts from start().
        running = active;
    }
}

void LoopbackTester::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                                       int numOutputs, int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    const ScopedFlushDenormals noDenormals;
    const juce::SpinLock::ScopedTryLockType sl (lock);

    // The audio thread must not wait, so a busy lock costs one silent block. Neither index moves
    // then, and playback and recording stay in step.
    if (! sl.isLocked() || ! running)
    {
        for (int ch = 0; ch < numOutputs; ++ch)
            if (outputs[ch] != nullptr)
                juce::FloatVectorOperations::clear (outputs[ch], numSamples);

        return;
    }

    const auto recordLength = record.getNumSamples();
    auto* recorded = record.getWritePointer (0);
    const auto* played = signal.getReadPointer (0);
    const auto signalSamples = signal.getNumSamples();

    for (int i = 0; i < numSamples; ++i)
    {
        if (recordIndex < recordLength)
        {
            float sum = 0.0f;

            for (int ch = 0; ch < numInputs; ++ch)
                if (inputs[ch] != nullptr)
                    sum += inputs[ch][i];

            recorded[recordIndex] = sum;
        }

        ++recordIndex;
        const auto value = playIndex < signalSamples ? played[playIndex] : 0.0f;

        for (int ch = 0; ch < numOutputs; ++ch)
            if (outputs[ch] != nullptr)
                outputs[ch][i] = value;

        ++playIndex;
    }
}

void LoopbackTester::timerCallback()
{
    bool finished = false, timedOut = false;

    {
        const juce::SpinLock::ScopedLockType sl (lock);

        if (running && recordIndex >= record.getNumSamples())
        {
            running = false;
            finished = true;
        }
        else if (active && juce::Time::getMillisecondCounterHiRes() - startMs > timeoutMs)
        {
            running = false;
            timedOut = true;
        }
    }

    if (! finished && ! timedOut)
        return;

    // Stopped before onResult is called, so one run gives one result.
    stopTimer();

    if (timedOut)
    {
        onResult (std::nullopt);
        return;
    }

    // The audio thread no longer writes the buffers once running is false.
    const auto reference = findOnsetLag (signal.getReadPointer (0), signal.getNumSamples());
    // The same detector runs on the played signal because pulses sit 10 samples after their listed
    // positions. That offset is in both lags and cancels: 538 less 10 gives 528.
    const auto recorded = findOnsetLag (record.getReadPointer (0), record.getNumSamples());

    if (reference < 0 || recorded < 0)
        onResult (std::nullopt);
    else
        onResult (recorded - reference);
}

} // namespace ostrevane::devices
