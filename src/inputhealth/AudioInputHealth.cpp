/*
 * Turns the probe's sample counters and the owner's context into notices, recording refusals and
 * reopen decisions. The timer tick first lets a stall clear, then looks for a second of silence
 * while input is needed. A take is bracketed by noteTakeStarted and checkTakeNotSilent, which
 * compare the probe's last sound with the count at the start. Stall reports go through
 * onDeviceStoppedResponding, which grants a few reopens before setting the stalled flag that
 * refuses recording. Samples arriving again, or a different input name seen by the tick, release
 * that flag.
 */
#include "inputhealth/AudioInputHealth.h"

#include "base/MonotonicClock.h"
#include "platform/PlatformTexts.h"

#include <iostream>

namespace ostrevane::inputhealth
{

namespace
{
    constexpr int tickMs = 250;
    constexpr int reopensAllowed = 3;
    constexpr double stallWindowMs = 30000.0;

    juce::String deviceAdvice()
    {
        return platform::PlatformTexts::microphoneMutedAdvice() + "; otherwise check that the device is connected.";
    }
} // namespace

juce::String AudioInputHealth::nameOrDefault (const juce::String& name)
{
    return name.isNotEmpty() ? name : juce::String ("the audio input");
}

juce::String describeNoSoundFromInput (const juce::String& inputName)
{
    return "Ostrevane Pro isn't receiving any sound from " + AudioInputHealth::nameOrDefault (inputName) + ". " + deviceAdvice();
}

juce::String describeSilentTake (const juce::String& inputName)
{
    return "The take you just recorded is silent: Ostrevane Pro received no sound from "
           + AudioInputHealth::nameOrDefault (inputName) + ". " + deviceAdvice();
}

//==============================================================================
AudioInputHealth::AudioInputHealth (std::function<double()> clockMs, std::function<void (const juce::String&)> logLine)
    : nowMs (clockMs != nullptr ? std::move (clockMs) : [] { return clock::nowMs(); }),
      log (logLine != nullptr ? std::move (logLine) : [] (const juce::String& line) { std::cout << line << std::endl; })
{
}

AudioInputHealth::~AudioInputHealth()
{
    detachFromDeviceManager();
}

void AudioInputHealth::attachToDeviceManager (juce::AudioDeviceManager& manager)
{
    if (probe.deviceManager == &manager)
        return;

    detachFromDeviceManager();
    manager.addAudioCallback (&probe);
    probe.deviceManager = &manager;
    startTimer (tickMs);
}

void AudioInputHealth::detachFromDeviceManager()
{
    stopTimer();

    // The pointer is cleared as it is taken, so a second detach, such as the destructor's after an
    // explicit one, removes nothing.
    if (auto* manager = std::exchange (probe.deviceManager, nullptr))
        manager->removeAudioCallback (&probe);
}

void AudioInputHealth::raiseIssue (const juce::String& id, const juce::String& title, const juce::String& message)
{
    log ("[input-health] " + id + ": " + message);

    if (onNotice != nullptr)
        onNotice ({ id, title, message });
}

void AudioInputHealth::recheckStall (const InputSignalProbe::Snapshot& s)
{
    // There is nothing to clear without a remembered stall, and without a sample rate the count
    // can't be turned into seconds.
    if ((stallTimes.empty() && ! inputStalled) || s.sampleRate <= 0.0)
        return;

    // Two seconds of audio since the last report: the input works again.
    if (static_cast<double> (s.totalSamples - stallMarkSample) < 2.0 * s.sampleRate)
        return;

    if (inputStalled)
        log ("[input-health] '" + stalledInputName + "' delivers input again; recording allowed");

    // Forgetting the stall times as well gives the input its full allowance of reopens back.
    stallTimes.clear();
    inputStalled = false;
    stalledInputName.clear();
}

void AudioInputHealth::tick()
{
    const auto s = probe.snapshot();
    recheckStall (s);

    const auto c = context();
    // A running audio take is watched even when the context no longer asks for input.
    const auto watching = c.inputNeeded || (takeActive && takeNeedsAudio);

    if (! c.inputMissing)
        noInputNoticeRaised = false;

    // A new input name starts a fresh silence watch, so the new input isn't judged by samples the
    // earlier one delivered.
    if (c.inputDeviceName != lastInputName)
    {
        lastInputName = c.inputDeviceName;
        silenceWarned = false;
        watchActive = false;

        if (inputStalled && stalledInputName != c.inputDeviceName)
        {
            log ("[input-health] another input was chosen; recording allowed");
            stallTimes.clear();
            inputStalled = false;
            stalledInputName.clear();
        }
    }

    // Sound after the warning arms it again; silence that merely goes on is not reported twice.
    if (silenceWarned && s.lastSoundSample > silenceWarnedAt)
        silenceWarned = false;

    if (! watching)
    {
        watchActive = false;
        return;
    }

    if (! watchActive)
    {
        // Silence is counted from here, so quiet time before the input was needed doesn't lead to
        // a warning.
        watchStartSample = s.totalSamples;
        watchActive = true;
    }

    if (s.inputChannels > 0 && s.sampleRate > 0.0 && ! silenceWarned)
    {
        // lastSoundSample starts at -1, so the watch start also covers an input that has never
        // made a sound. At 48000 Hz, with a watch begun at 96000 and the last sound at 100000, the
        // warning comes once the total reaches 148000.
        const auto silent = s.totalSamples - std::max (s.lastSoundSample, watchStartSample);

        if (static_cast<double> (silent) >= s.sampleRate)
        {
            silenceWarned = true;
            silenceWarnedAt = s.totalSamples;
            raiseIssue ("input-silent", "No sound from the audio input", describeNoSoundFromInput (c.inputDeviceName));
        }
    }
}

void AudioInputHealth::checkArmedTracksHaveInput()
{
    const auto c = context();

    if (! c.inputMissing)
        noInputNoticeRaised = false;

    // One notice per absence: the flag stays set until a check finds an input present.
    if (c.inputMissing && c.anyTrackNeedsInput && ! noInputNoticeRaised)
    {
        noInputNoticeRaised = true;
        raiseIssue ("audio-no-input-device", "No audio input",
                    "Ostrevane Pro has no audio input: Audio Input is None in File > Session Settings, or no input device is "
                    "connected. Tracks that record from an audio input can't be armed, and input monitoring is silent, until "
                    "you choose an input there.");
    }
}

std::optional<juce::String> AudioInputHealth::checkBeforeRecording()
{
    // Done first so that an input that recovered since the last tick is not refused.
    recheckStall (probe.snapshot());

    std::optional<juce::String> refusal;

    if (inputStalled)
        refusal = nameOrDefault (stalledInputName) + " stopped responding, so this take would be silent. Choose another input in "
                  "File > Session Settings, or disconnect and reconnect the device, then press Record again.";
    else if (const auto c = context(); c.inputMissing && c.armedTracksNeedInput)
        refusal = juce::String ("Ostrevane Pro has no audio input, so this take would be silent. Choose an input in "
                                "File > Session Settings > Audio Input, then press Record again.");

    if (refusal)
        log ("[input-health] recording refused: " + *refusal);

    return refusal;
}

void AudioInputHealth::noteTakeStarted (bool takeRecordsAudio)
{
    takeActive = true;
    takeNeedsAudio = takeRecordsAudio;
    // The take's start is kept as a sample count because the probe dates its last sound on the
    // same scale.
    takeStartSample = probe.snapshot().totalSamples;
    takeInputName = context().inputDeviceName;
}

void AudioInputHealth::checkTakeNotSilent (bool discarded, double takeSeconds)
{
    // The exchange ends the take on every path, so a second call, or one after forgetTake, reports
    // nothing.
    if (! std::exchange (takeActive, false))
        return;

    if (discarded || ! takeNeedsAudio || takeSeconds < 0.25)
        return;

    const auto s = probe.snapshot();

    // The last sound is dated by the end of its block, so a value at or below the start count
    // means no block since then held sound. The total must have moved too: a device that delivered
    // nothing is not reported as a silent take.
    if (s.inputChannels > 0 && s.totalSamples > takeStartSample && s.lastSoundSample <= takeStartSample)
        raiseIssue ("silent-take", "Silent recording", describeSilentTake (takeInputName));
}

bool AudioInputHealth::onDeviceStoppedResponding (const juce::String& inputName, bool recordingStopped)
{
    const auto s = probe.snapshot();
    recheckStall (s);
    // The mark moves only after the recheck, which measures from the previous report; moved
    // earlier, the difference would be zero and a recovery would go unnoticed.
    stallMarkSample = s.totalSamples;

    if (inputStalled)
        return false;

    const auto now = nowMs();
    // Only reopens from the last 30 seconds count. If the input never recovers in between, stalls
    // at 0, 8 and 16 s are each granted a reopen and one at 24 s is refused; had that one come at
    // 31 s, the first would have dropped out and it would be granted.
    stallTimes.erase (std::remove_if (stallTimes.begin(), stallTimes.end(),
                                      [now] (double t) { return t < now - stallWindowMs; }),
                      stallTimes.end());

    const auto input = nameOrDefault (inputName);

    if (static_cast<int> (stallTimes.size()) < reopensAllowed)
    {
        stallTimes.push_back (now);

        // A reopen that interrupted no recording raises no notice.
        if (recordingStopped)
            raiseIssue ("recording-stopped-input-stalled", "Recording stopped",
                        input + " stopped responding, so recording stopped and the take was kept. Ostrevane Pro is reopening the "
                        "device; if this keeps happening, choose another input in File > Session Settings, or disconnect and "
                        "reconnect the device.");
        return true;
    }

    log ("[input-health] '" + inputName + "' still stalled after " + juce::String (reopensAllowed) + " reopens; not reopening again");
    onDeviceLost (inputName, recordingStopped);
    return false;
}

void AudioInputHealth::onDeviceLost (const juce::String& deviceName, bool recordingStopped)
{
    // Further reports of a loss already announced stop here, so the first device name and notice
    // stand.
    if (inputStalled)
        return;

    inputStalled = true;
    stalledInputName = deviceName;
    raiseIssue ("input-not-responding", "Audio input stopped responding",
                nameOrDefault (deviceName) + " stopped responding, so Ostrevane Pro can't play or record with it. "
                + (recordingStopped ? juce::String ("Recording stopped and the take was kept. ") : juce::String())
                + "Choose another input in File > Session Settings, or disconnect and reconnect the device.");
}

} // namespace ostrevane::inputhealth
