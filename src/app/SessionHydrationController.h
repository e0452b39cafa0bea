#pragma once

#include "base/SerialWorker.h"
#include "bridge/commands/SessionCommands.h"
#include "engine/SessionHydration.h"
#include "engine/SessionHydrationPaintWait.h"

#include <juce_events/juce_events.h>
#include <functional>
#include <memory>

namespace ostrevane::render { class BounceManager; }
namespace ostrevane::engine { class EngineManager; class MarkerList; }

namespace ostrevane
{

namespace inserts { class InsertManager; }
namespace regions { class RegionManager; }
namespace services { class FileService; }

/** Builds a session from the page's document: the native batch (an empty Edit, then
    tracks, buses, lanes and the transport in slices of bounded work, one per turn of
    the message loop), the insert stage (one insert at a
    time, with a paint wait before a plug-in that can block the message thread), and the
    page's answers that end it (finalize, cancel, reset). Also tries inactive inserts
    again once a session is finalized.

    The window that owns the session owns this controller and serves the session's
    commands through it. Message thread only, except where a method says otherwise.
*/
class SessionHydrationController final : public bridge::SessionCommandHost
{
public:
    /** What the controller asks of the window that owns the session. */
    class Host
    {
    public:
        virtual ~Host() = default;

        virtual void emitEvent (const juce::String& event, const juce::var& data) = 0;

        /** Drops what the old session handed out; false while it cannot be replaced. */
        virtual bool resetSession() = 0;

        /** Forgets the last pushed list texts, so that the next pushes are full. */
        virtual void clearHydrationState() = 0;
        virtual void pushFullSessionState() = 0;
        virtual void pushTrackList() = 0;
        virtual void pushTransportState() = 0;

        /** Any thread. */
        virtual bool isTearingDown() const = 0;

        /** Whether the page can paint now: the window is showing and not minimised. */
        virtual bool isPageOnScreen() = 0;

        virtual inserts::InsertManager& getInsertManager() = 0;
        virtual void grantLocalPath (const juce::String& path) = 0;

        /** Runs a job of the current bridge request on the "localIo" lane. */
        virtual void runOnLocalIoLane (std::function<void()> job) = 0;
    };

    /** The session's services; all outlive the controller. */
    struct Services
    {
        engine::EngineManager& engine;
        regions::RegionManager& regions;
        render::BounceManager& bounces;
        engine::MarkerList& markers;
        services::FileService& files;
        SerialWorker& readPool;   ///< where plug-in state sidecars are read
    };

    /** clock: the monotonic milliseconds of the hydration's durations. */
    SessionHydrationController (Host& host, Services services,
                                std::function<double()> clock = [] { return juce::Time::getMillisecondCounterHiRes(); });
    ~SessionHydrationController() override;

    /** One hydration: held by the controller while it is current and by every callback
        of its insert stage. */
    struct Run
    {
        int hydrationGeneration = 0, editGeneration = 0;
        juce::var insertEntries;
        juce::Array<juce::var> externalStateRefs;
        juce::String projectPath;
        hydration::FailureLog failures;
        double insertStageStartMs = 0;
        juce::String pageShownPluginName;
        std::function<void (const juce::var&)> completion;   ///< called once

        void answer (const juce::var& result);
    };

    /** One shot: stops itself, then runs its check. */
    struct WatchdogTimer final : public juce::Timer
    {
        std::function<void()> check;
        void timerCallback() override  { stopTimer(); if (check != nullptr) check(); }
    };

    /** Starts a hydration of the document; completion is called once, with the batch's
        result or the refusal. Retried after a plug-in editor call that is running. */
    void beginSessionHydrate (const juce::var& document, std::function<void (const juce::var&)> completion);

    /** Ends the hydrating state: the engine's solo isolation follows the final rule, the
        bulk-edit hold ends and the whole session state is pushed. */
    void endSessionHydration (const juce::String& reason);

    /** Makes run the current one (none to clear) and releases a paint wait of the old. */
    void replaceHydrationRun (std::shared_ptr<Run> run);

    /** Tries the session's inactive inserts again (all when requestedIds is empty). */
    void activateUnavailableInserts (const juce::StringArray& requestedIds);

    void armHydrationWatchdog();
    void disarmHydrationWatchdog();
    void runHydrationWatchdogCheck();

    engine::HydrationPaintWait& getHydrationPaintWait() noexcept    { return hydrationPaintWait; }
    bool isSessionHydrating() const noexcept                { return sessionHydrating; }
    int getHydrationGeneration() const noexcept             { return hydrationGeneration; }
    bool hasCurrentHydrationRun() const noexcept            { return currentHydrationRun != nullptr; }
    int getFinalizedEditGeneration() const noexcept         { return finalizedEditGeneration; }
    bool isReactivationRunning() const noexcept             { return reactivationRunning; }
    bool isHydrationWatchdogArmed() const noexcept          { return hydrationWatchdog.isTimerRunning(); }
    int getHydrationWatchdogIntervalMs() const noexcept     { return hydrationWatchdog.getTimerInterval(); }

    // The session family's host (SessionCommands.h)
    void hydrate (const juce::var& document, std::function<void (const juce::var&)> reply) override;
    void hydrateFromFile (const juce::String& resourceFile, std::function<void (const juce::var&)> reply) override;
    void grantProjectPath (const juce::String& path, const juce::String& legacySourcePath) override;
    void useProjectPath (const juce::String& path) override;
    juce::var cancelHydrate (int generation) override;
    juce::var acknowledgeHydrationPaint (int token, const juce::String& paintedText) override;
    juce::var finalizeHydration (int generation) override;
    juce::var resetSessionForPage() override;
    void forgetFinalizedHydration() override                { finalizedEditGeneration = -1; }

private:
    void pushHydrationProgress (const juce::String& phase, int current, int total, const juce::String& pluginName = {},
                                int paintToken = 0, bool namesPlugin = false);
    /** Runs the next slice of the first stage, then posts the next one, or goes on to
        the inserts once it is done. */
    void continueFirstStage (const std::shared_ptr<Run>& run, const std::shared_ptr<hydration::FirstStage>& stage,
                             const juce::var& insertEntries);
    bool isRunStillCurrent (const Run& run) const;
    /** Ends a run that stopped being current: answers it "HYDRATION_CANCELLED", and
        ends the hydrating state when it is still this run's own. */
    void cancelHydrationRun (const std::shared_ptr<Run>& run);
    void startHydrationInsertStage (const std::shared_ptr<Run>& run);
    bool announceHydrationInsert (Run& run, int index, std::function<void()> proceed);
    void restoreHydrationInsert (Run& run, int index, const hydration::PreparedExternalPluginState* prepared);
    void logInstantiationAfterPaint (int index, const juce::String& pluginType);
    void completeHydrationBatch (Run& run);
    void finishReactivationPass (bool anyActivated);
    double hydrationNow() const;

    /** Runs restore preparations on the hydration-read pool while this controller exists. */
    static std::function<void (std::function<void()>)> onHydrateReadPool (juce::WeakReference<SessionHydrationController>);

    Host& host;
    Services services;
    const std::function<double()> clock;

    engine::HydrationPaintWait hydrationPaintWait;
    WatchdogTimer hydrationWatchdog;
    bool sessionHydrating = false;
    int hydrationGeneration = 0;
    double hydrationStartMs = 0, asyncPluginInitStartMs = 0;
    int hydrationPluginsTotal = 0, lastReportedPendingLoads = -1;
    int finalizedEditGeneration = -1;
    std::shared_ptr<Run> currentHydrationRun;
    int awaitedPaintInsertIndex = -1, awaitedPaintToken = 0;
    double paintAcknowledgedMs = 0;
    juce::String lastPaintedText;
    bool reactivationRunning = false, reactivationRerunRequested = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SessionHydrationController)
    JUCE_DECLARE_NON_COPYABLE (SessionHydrationController)
};

} // namespace ostrevane
