#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace ostrevane::bridge
{

/** What the recording and input-capture commands ask of the window that owns the
    recording service. Message thread only. */
class RecordingCommandHost
{
public:
    virtual ~RecordingCommandHost() = default;

    /** A timeline take is active (also while it waits for its first note). */
    virtual bool isTakeActive() = 0;

    /** Stops the running take once and turns it into regions (a second call while one
        runs does nothing). */
    virtual void finalizeRecordingStop() = 0;

    /** The input health's refusal of a start, or none. */
    virtual std::optional<juce::String> checkInputBeforeRecording() = 0;

    struct StartOutcome
    {
        bool started = false;
        bool loopTooShort = false, engineBusy = false, inputUnavailable = false;
        juce::String problem;   ///< the refusal text (may be empty)
    };

    /** Forgets a finalisation and the live peaks sent, then starts a take. */
    virtual StartOutcome startRecording (double peakIntervalMs) = 0;

    /** After a start: the region manager's recording capture begins. */
    virtual void noteRecordingCaptureBegins() = 0;

    virtual void pushRegionList (bool withLiveRows) = 0;

    /** Stops the take and drops what it recorded. */
    virtual void discardRecording() = 0;

    virtual bool beginInputCapture (juce::String& errorOut) = 0;
    virtual juce::var endInputCapture (bool cancel) = 0;
};

} // namespace ostrevane::bridge
