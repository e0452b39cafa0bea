#pragma once

#include "bridge/commands/RecordingCommands.h"

#include <juce_events/juce_events.h>
#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace ostrevane::engine { class EngineManager; }

namespace ostrevane
{
namespace regions { class RegionManager; class RegionListPusher; }
}
namespace ostrevane::devices { class LatencyCalibrator; }
namespace ostrevane::recording { class RecordingManager; }

namespace ostrevane::app
{

/** The take commands' host, and the finalisation of a stopped take: what the take left
    behind is read at the stop, each recorded track's final region is asked for until
    the engine has written its clip (a few retries 100 ms apart), the page hears one
    "recordingComplete" per track, and the takes' final peaks are built on a region-job
    lane and adopted while the same session is open.

    Message thread. Once the shutdown flag is set no step starts new work.
*/
class TakeFinalization final : public bridge::RecordingCommandHost
{
public:
    /** The services the takes run on; all outlive the flow. */
    struct Services
    {
        engine::EngineManager& engine;
        recording::RecordingManager& recorder;
        regions::RegionManager& regions;
        regions::RegionListPusher& regionList;
        devices::LatencyCalibrator& latency;
    };

    /** Where the flow's results go. */
    struct Outlets
    {
        std::function<void (const juce::String& event, const juce::var& data)> emitEvent;
        std::function<void()> pushTransportState;

        /** Runs a tracked job on the named region-job lane. */
        std::function<void (const juce::String& lane, std::function<void()> job)> queueRegionJob;
    };

    TakeFinalization (Services, Outlets, const std::atomic<bool>& shuttingDown);

    // bridge::RecordingCommandHost
    bool isTakeActive() override;
    void finalizeRecordingStop() override;
    std::optional<juce::String> checkInputBeforeRecording() override;
    StartOutcome startRecording (double peakIntervalMs) override;
    void noteRecordingCaptureBegins() override;
    void pushRegionList (bool withLiveRows) override;
    void discardRecording() override;
    bool beginInputCapture (juce::String& errorOut) override;
    juce::var endInputCapture (bool cancel) override;

    /** Takes the final peak files of a take recorded in session editGeneration; another
        session's files are ignored. */
    void adoptFinalPeakFiles (const std::map<juce::String, juce::File>& peakFiles, int editGeneration);

    /** A stopped take is being finalised (its regions are not final yet). */
    bool isFinalizingRecording = false;

private:
    struct Take;
    void runFinalizationAttempt (std::shared_ptr<Take>, int retriesLeft);
    void finishFinalization (Take&);

    Services services;
    Outlets outlets;
    const std::atomic<bool>& shuttingDown;

    JUCE_DECLARE_WEAK_REFERENCEABLE (TakeFinalization)
    JUCE_DECLARE_NON_COPYABLE (TakeFinalization)
};

} // namespace ostrevane::app
