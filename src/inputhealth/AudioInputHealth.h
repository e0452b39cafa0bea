#pragma once

#include "inputhealth/InputSignalProbe.h"

#include <functional>
#include <optional>
#include <vector>

namespace ostrevane::inputhealth
{

/** The sentence for an input that sends only digital silence. */
juce::String describeNoSoundFromInput (const juce::String& inputName);

/** The sentence for a finished take that came out silent. */
juce::String describeSilentTake (const juce::String& inputName);

//==============================================================================
/** Watches the audio input while tracks need it and tells the user, in plain sentences,
    when there is no input device, when the input delivers exact digital silence, when
    it stops responding and when a finished take came out silent. It refuses a
    recording start that could only record silence, and decides how often a stalled
    input may be reopened.

    It reads what the tracks need through a context provider that its owner (the
    engine manager) installs, so it knows nothing of the engine. Its probe sees every
    input block on the audio thread; everything else runs on the message thread, the
    250 ms timer included. Every notice and decision is logged with "[input-health] ". */
class AudioInputHealth final : private juce::Timer
{
public:
    struct Context
    {
        bool inputNeeded = false;
        juce::String inputDeviceName;
        bool inputMissing = false;
        bool armedTracksNeedInput = false;
        bool anyTrackNeedsInput = false;
    };

    struct Notice
    {
        juce::String id, title, message;
    };

    /** `nowMs` is the monotonic clock in milliseconds; `log` writes one line. Both have
        defaults (the process clock, standard output). */
    AudioInputHealth (std::function<double()> nowMs = {}, std::function<void (const juce::String&)> log = {});
    ~AudioInputHealth() override;

    std::function<Context()> contextProvider;
    std::function<void (const Notice&)> onNotice;

    InputSignalProbe probe;

    /** Adds the probe to this manager (removing it from an earlier one) and starts the
        250 ms timer. */
    void attachToDeviceManager (juce::AudioDeviceManager&);

    /** Takes the probe off its device manager and stops the timer. */
    void detachFromDeviceManager();

    /** Logs the notice, then hands it to onNotice when set. */
    void raiseIssue (const juce::String& id, const juce::String& title, const juce::String& message);

    void checkArmedTracksHaveInput();
    std::optional<juce::String> checkBeforeRecording();
    void noteTakeStarted (bool takeRecordsAudio);
    void forgetTake()                             { takeActive = false; }
    void checkTakeNotSilent (bool discarded, double takeSeconds);

    /** True when the engine may reopen the device. */
    bool onDeviceStoppedResponding (const juce::String& inputName, bool recordingStopped);

    /** The device went away and could not be opened again: the user hears of it once,
        and it is not reopened by the stall watch again. */
    void onDeviceLost (const juce::String& deviceName, bool recordingStopped);

    /** One timer tick (the timer calls it every 250 ms; tests call it directly). */
    void tick();

    bool isInputStalled() const noexcept          { return inputStalled; }

    /** "the audio input" for an empty name. */
    static juce::String nameOrDefault (const juce::String&);

private:
    std::function<double()> nowMs;
    std::function<void (const juce::String&)> log;

    bool watchActive = false;
    juce::int64 watchStartSample = 0;
    juce::String lastInputName;
    bool silenceWarned = false;
    juce::int64 silenceWarnedAt = 0;
    bool takeActive = false, takeNeedsAudio = false;
    juce::int64 takeStartSample = 0;
    juce::String takeInputName;
    std::vector<double> stallTimes;
    juce::int64 stallMarkSample = 0;
    bool inputStalled = false;
    juce::String stalledInputName;
    bool noInputNoticeRaised = false;

    Context context() const                       { return contextProvider != nullptr ? contextProvider() : Context(); }
    void recheckStall (const InputSignalProbe::Snapshot&);
    void timerCallback() override                 { tick(); }

    JUCE_DECLARE_NON_COPYABLE (AudioInputHealth)
};

} // namespace ostrevane::inputhealth
