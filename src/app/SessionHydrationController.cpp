/*
 * Replaces the open session with one described by a document, in steps that let the message thread
 * breathe. beginSessionHydrate empties the old session, continueFirstStage builds the tracks in
 * slices, startHydrationInsertStage restores the inserts one by one, and completeHydrationBatch
 * answers the caller. The session still counts as hydrating until finalizeHydration finds no
 * plug-in load pending and calls endSessionHydration. A Run, a hydration generation and an Edit
 * generation tie these steps together, so an outdated step cancels itself. Afterwards
 * activateUnavailableInserts uses the same stepped restore to retry placeholders on the finalized
 * Edit.
 */
#include "app/SessionHydrationController.h"
#include "base/ValueReading.h"

#include "app/LifecycleLog.h"
#include "base/PathPolicy.h"
#include "bridge/BridgeMessages.h"
#include "bridge/commands/SessionCommands.h"
#include "processors/BuiltInProcessors.h"
#include "processors/UnavailableInsertPlugin.h"
#include "engine/EngineManager.h"
#include "engine/MarkerList.h"
#include "engine/ProgramIdentifiers.h"
#include "engine/SteppedRestore.h"
#include "profiling/PerformanceProfiler.h"
#include "regions/RegionManager.h"
#include "render/BounceManager.h"
#include "services/FileService.h"
#include "inserts/InsertManager.h"
#include "te/Edit.h"

#include <iostream>

namespace ostrevane
{
using engine::HydrationPaintWait, engine::SteppedRestore, engine::describePaintWaitRelease;

using inserts::applyKeyInput;
using inserts::getInsertId;
using inserts::getInsertTracks;
using inserts::loadExternalPluginStateSidecar;

using processors::UnavailableInsertPlugin;

using render::BounceManager;

namespace
{
    using profiling::PerformanceProfiler;
    using Prepared = hydration::PreparedExternalPluginState;

    const char* const bounceStillStopping = "A bounce you cancelled is still stopping. Wait a moment, then open the session again.";
    const char* const hydrationCancelledText = "Session loading stopped because the session was closed or replaced.";

    void recordNativePhase (const juce::String& name, double ms)
    {
        PerformanceProfiler::getInstance().addCompletedPhase ("native " + name, ms, {});
    }

    void hydrateLine (const juce::String& text)
    {
        // std::endl flushes, so the line is out even when the next step blocks the thread inside a
        // plug-in.
        std::cout << text << std::endl;
        juce::Logger::writeToLog (text);
    }

    /** A cancelled bounce that is still rendering the old session blocks replacing it. */
    bool reapCancelledBounceWorker (BounceManager& bounces)
    {
        return bounces.reapCancelledWorker();
    }

    juce::String entryText (const juce::var& entry, const char* key)
    {
        // A missing key and an entry that is not an object both read as empty text, which the
        // callers treat as "not given".
        auto* o = entry.getDynamicObject();
        return o != nullptr && o->hasProperty (key) ? json::textOf (o->getProperty (key)) : juce::String();
    }

    /** Worker thread: reads one plug-in state sidecar of the session's project folder. */
    Prepared prepareExternalState (const juce::String& projectPath, const juce::var& reference)
    {
        // The folder is filled in even when the sidecar cannot be read, and the state then keeps
        // its default. It works on its arguments alone, as it runs beside the message thread.
        Prepared prepared;
        prepared.projectFolder = hydration::projectFolderOf (projectPath);

        if (auto bytes = loadExternalPluginStateSidecar (prepared.projectFolder, reference))
            prepared.state = hydration::readStateTree (*bytes);

        return prepared;
    }
}

//==============================================================================
void SessionHydrationController::Run::answer (const juce::var& result)
{
    // The reply is taken out and cleared before it is called, so a run answers at most once,
    // whichever of completion and cancelling comes first. A reply that starts another hydration
    // also finds nothing left to call here.
    auto reply = std::move (completion);
    completion = nullptr;

    if (reply != nullptr)
        reply (result);
}

//==============================================================================
SessionHydrationController::SessionHydrationController (Host& windowHost, Services sessionServices, std::function<double()> monotonicClock)
    : host (windowHost), services (sessionServices), clock (std::move (monotonicClock))
{
}

SessionHydrationController::~SessionHydrationController() = default;

double SessionHydrationController::hydrationNow() const
{
    return clock();
}

std::function<void (std::function<void()>)> SessionHydrationController::onHydrateReadPool (juce::WeakReference<SessionHydrationController> weak)
{
    return [weak] (std::function<void()> job)
    {
        // A job handed over after the controller has gone is dropped, since the pool is reached
        // through the controller's services.
        if (weak != nullptr)
            weak->services.readPool.addJob (std::move (job));
    };
}

//==============================================================================
void SessionHydrationController::pushHydrationProgress (const juce::String& phase, int current, int total, const juce::String& pluginName,
                                                        int paintToken, bool namesPlugin)
{
    host.emitEvent ("hydrationProgress",
                    hydration::makeProgressEvent ({ phase, current, total, pluginName, paintToken, namesPlugin }, hydrationGeneration));
}

void SessionHydrationController::replaceHydrationRun (std::shared_ptr<Run> run)
{
    // The run is exchanged before the paint wait is released. An insert held by that wait then
    // finds its run already replaced; the other way round it could still pass as current.
    currentHydrationRun = std::move (run);
    hydrationPaintWait.release (HydrationPaintWait::Release::superseded);
}

void SessionHydrationController::armHydrationWatchdog()
{
    // Each arming starts a full 120 seconds again, whatever was left of the old period.
    hydrationWatchdog.check = [this] { runHydrationWatchdogCheck(); };
    hydrationWatchdog.stopTimer();
    hydrationWatchdog.startTimer (120000);
}

void SessionHydrationController::disarmHydrationWatchdog()
{
    hydrationWatchdog.stopTimer();
}

void SessionHydrationController::runHydrationWatchdogCheck()
{
    // A tick that comes after the hydration has ended must not end it a second time.
    if (! sessionHydrating)
        return;

    if (currentHydrationRun != nullptr)
    {
        // Inserts are still being restored: slow plug-ins are not a stuck session.
        PerformanceProfiler::logLine ("hydration watchdog: inserts still restoring after 120s; re-armed (generation="
                                      + juce::String (hydrationGeneration) + ")");
        armHydrationWatchdog();
        return;
    }

    // No run is left, so the batch was answered but the page has not finalized. Ending the
    // hydration here lifts the overlap suspension and the bulk-edit hold. finalizedEditGeneration
    // is left alone: a later finalizeHydration still records it and answers "alreadyFinalized".
    PerformanceProfiler::logLine ("hydration watchdog fired after 120s; forcing recovery (generation="
                                  + juce::String (hydrationGeneration) + ")");
    endSessionHydration ("watchdog timeout");
}

//==============================================================================
void SessionHydrationController::beginSessionHydrate (const juce::var& document, std::function<void (const juce::var&)> completion)
{
    auto& inserts = host.getInsertManager();

    // Never rebuild the session underneath a plug-in editor call: try again after it.
    if (inserts.isInExternalEditorCall())
    {
        // The completion is copied and not moved, because the code below still needs it when the
        // InsertManager does not take the retry.
        auto retry = [weak = juce::WeakReference<SessionHydrationController> (this), document, completion]
        {
            if (weak != nullptr && ! weak->host.isTearingDown())
                weak->beginSessionHydrate (document, completion);
        };

        if (inserts.deferWhileExternalEditorCall (std::move (retry)))
            return;
    }

    // A cancelled bounce still rendering the old session: nothing changes.
    if (! reapCancelledBounceWorker (services.bounces))
    {
        // Answered before the generation changes, so a hydration already under way is not
        // disturbed by the refused one.
        completion (bridge::makeBridgeError ("ENGINE_BUSY", bounceStillStopping));
        return;
    }

    // A new generation: callbacks of an older hydration see that they are stale.
    hydrationStartMs = hydrationNow();
    asyncPluginInitStartMs = 0;
    hydrationPluginsTotal = 0;
    // No count of pending loads equals -1, so the first finalizeHydration of this session logs its
    // numbers even when nothing is pending.
    lastReportedPendingLoads = -1;
    ++hydrationGeneration;
    sessionHydrating = true;

    // The run replaces any older one; overlap edits wait until the session is built.
    auto run = std::make_shared<Run>();
    run->hydrationGeneration = hydrationGeneration;
    run->completion = std::move (completion);
    // The older run is not answered here. Its next step finds that it is no longer current and
    // goes to cancelHydrationRun, which sends its caller HYDRATION_CANCELLED.
    replaceHydrationRun (run);
    services.regions.setOverlapEditsSuspended (true);
    armHydrationWatchdog();

    auto stepStart = hydrationNow();
    pushHydrationProgress ("Preparing audio engine", 0, 1);

    // An old session that cannot be dropped yet leaves everything as it was.
    if (! host.resetSession())
    {
        // Takes back what was switched on above: the hydrating state, the overlap suspension, the
        // watchdog and the run. Without this a refused reset would leave overlap edits suspended
        // until the watchdog stepped in.
        sessionHydrating = false;
        services.regions.setOverlapEditsSuspended (false);
        disarmHydrationWatchdog();

        if (currentHydrationRun == run)
            currentHydrationRun.reset();

        run->answer (bridge::makeBridgeError ("ENGINE_BUSY", bounceStillStopping));
        return;
    }

    services.regions.reset();

    // A session opens: its replaced inputs are reported once, when it is ready.
    services.engine.resetTrackInputReport();

    // An empty Edit, without tracks; the transport does not rebuild its playback graph
    // for each restored item.
    services.engine.replaceWithEmptyEdit();
    // Read after the replacement so that it belongs to the new Edit. isRunStillCurrent compares it
    // at each step and stops the run if yet another Edit takes its place.
    run->editGeneration = services.engine.getEditGeneration();

    // A hold already in place is kept, and none is begun while the transport plays or records.
    // endSessionHydration releases it at the end.
    if (auto* edit = services.engine.getEdit(); edit != nullptr && ! services.engine.getBulkEdit().isHeld())
        if (! edit->getTransport().isPlaying() && ! edit->getTransport().isRecording())
            services.engine.beginBulkEdit (juce::Time::currentTimeMillis());

    hydration::deleteEditTracks (services.engine);

    pushHydrationProgress ("Preparing audio engine", 1, 1);
    recordNativePhase ("replace edit", hydrationNow() - stepStart);

    // Tracks, buses, lanes and the transport, a slice of bounded work per turn.
    hydration::FirstStageHooks hooks;
    // The hooks capture this directly. The stage is stepped from continueFirstStage, a member of
    // this controller, which therefore exists whenever a step reports.
    hooks.progress = [this] (const hydration::Progress& p) { pushHydrationProgress (p.phase, p.current, p.total); };
    hooks.recordPhase = recordNativePhase;
    hooks.setContext = [] (const juce::String& key, const juce::var& value) { PerformanceProfiler::getInstance().setContext (key, value); };
    hooks.now = [this] { return hydrationNow(); };
    hydration::connectEngineHooks (hooks, services.engine);

    // The first slice runs at once, within this call. A document without "inserts" passes a void
    // value, which later means that there is no insert stage.
    continueFirstStage (run, std::make_shared<hydration::FirstStage> (services.engine, document, std::move (hooks), run->failures),
                        document["inserts"]);
}

bool SessionHydrationController::isRunStillCurrent (const Run& run) const
{
    // Teardown is tested first, before the engine is asked. The pointer catches a run that was
    // cancelled or replaced, the hydration generation a newer start, and the Edit generation an
    // Edit exchanged by other code while the run itself stayed current.
    return ! host.isTearingDown()
            && currentHydrationRun.get() == &run
            && run.hydrationGeneration == hydrationGeneration
            && run.editGeneration == services.engine.getEditGeneration();
}

void SessionHydrationController::cancelHydrationRun (const std::shared_ptr<Run>& run)
{
    // During teardown the host and the engine are left alone and only the reply goes out.
    if (! host.isTearingDown())
    {
        if (currentHydrationRun == run)
            currentHydrationRun.reset();

        // A newer hydration owns the hydrating state: only this run's own ends here.
        if (sessionHydrating && run->hydrationGeneration == hydrationGeneration)
            endSessionHydration ("hydration cancelled");
    }

    // Answered last, so a caller that reacts at once by loading again meets a state that has
    // already been ended.
    run->answer (bridge::makeBridgeError ("HYDRATION_CANCELLED", hydrationCancelledText));
}

void SessionHydrationController::continueFirstStage (const std::shared_ptr<Run>& run, const std::shared_ptr<hydration::FirstStage>& stage,
                                                     const juce::var& insertEntries)
{
    // A newer hydration, a reset, a cancel or a replaced Edit stops this one between slices.
    if (! isRunStillCurrent (*run))
    {
        cancelHydrationRun (run);
        return;
    }

    const auto next = [weak = juce::WeakReference<SessionHydrationController> (this), run, stage, insertEntries]
    {
        // The lambda keeps the run and the stage alive between slices. If the controller has gone
        // meanwhile, the run still answers, so the caller is not left waiting.
        if (weak != nullptr)
            weak->continueFirstStage (run, stage, insertEntries);
        else
            run->answer (bridge::makeBridgeError ("HYDRATION_CANCELLED", hydrationCancelledText));
    };

    // Never build the session underneath a plug-in editor call: go on after it.
    if (auto& inserts = host.getInsertManager(); inserts.isInExternalEditorCall())
        if (inserts.deferWhileExternalEditorCall (next))
            return;

    // False means that work is left. The next slice is posted and not called directly, so progress
    // events, input and a cancel can get through between two slices.
    if (! stage->step (hydration::FirstStage::turnWork))
    {
        juce::MessageManager::callAsync (next);
        return;
    }

    // The inserts, one at a time; a document without any ends the batch here.
    if (! insertEntries.isArray())
    {
        completeHydrationBatch (*run);
        return;
    }

    auto& inserts = host.getInsertManager();
    run->insertEntries = insertEntries;
    hydrationPluginsTotal = insertEntries.size();
    // Kept as an offset from the start of the hydration, not as a clock time. With a start at 1000
    // and this stage at 1400 it holds 400; if the batch ends at 2100, completeHydrationBatch
    // records 1100 - 400 = 700 ms for the inserts.
    run->insertStageStartMs = hydrationNow() - hydrationStartMs;
    pushHydrationProgress ("Restoring plug-ins", 0, hydrationPluginsTotal);
    // The path is copied into the run, so the worker does not read the InsertManager's own field,
    // which useProjectPath can change.
    run->projectPath = inserts.projectPath;

    // An entry that is not an object adds a void reference instead of being left out, so index i
    // means the same insert in both arrays.
    for (const auto& entry : *insertEntries.getArray())
        run->externalStateRefs.add (json::isObject (entry) ? entry["externalStateRef"] : juce::var());

    startHydrationInsertStage (run);
}

void SessionHydrationController::startHydrationInsertStage (const std::shared_ptr<Run>& run)
{
    using Restore = SteppedRestore<Prepared>;
    // The callbacks hold the controller weakly but the run firmly: the restore may outlast the
    // controller, and onCancelled must still be able to answer.
    const auto weak = juce::WeakReference<SessionHydrationController> (this);

    Restore::Callbacks callbacks;
    callbacks.count = hydrationPluginsTotal;

    callbacks.shouldContinue = [weak, run]
    {
        return weak != nullptr && weak->isRunStillCurrent (*run);
    };

    callbacks.deferWhileBusy = [weak] (std::function<void()> later)
    {
        return weak != nullptr && weak->host.getInsertManager().deferWhileExternalEditorCall (std::move (later));
    };

    // Without a project path or a reference object there is no sidecar to read, so such an insert
    // needs no trip to the worker.
    callbacks.needsPreparation = [run] (int i)
    {
        return run->projectPath.isNotEmpty() && json::isObject (run->externalStateRefs[i]);
    };

    // Worker thread: reads only the project path and the references, which stay as
    // they are once the stage has started.
    callbacks.prepare = [projectPath = run->projectPath, references = run->externalStateRefs] (int i)
    {
        return prepareExternalState (projectPath, references[i]);
    };

    callbacks.runInBackground = onHydrateReadPool (weak);

    callbacks.announce = [weak, run] (int i, std::function<void()> proceed)
    {
        return weak != nullptr && weak->announceHydrationInsert (*run, i, std::move (proceed));
    };

    callbacks.apply = [weak, run] (int i, std::optional<Prepared> prepared)
    {
        // A null pointer means that nothing was read in advance, which is not the same as a
        // sidecar that was looked for and gave no state.
        if (weak != nullptr)
            weak->restoreHydrationInsert (*run, i, prepared.has_value() ? &*prepared : nullptr);
    };

    callbacks.onComplete = [weak, run]
    {
        if (weak != nullptr)
            weak->completeHydrationBatch (*run);
    };

    callbacks.onCancelled = [weak, run]
    {
        // cancelHydrationRun also ends the hydrating state. Without a controller only the reply
        // remains to be given.
        if (weak != nullptr)
            weak->cancelHydrationRun (run);
        else
            run->answer (bridge::makeBridgeError ("HYDRATION_CANCELLED", hydrationCancelledText));
    };

    Restore::start (std::move (callbacks));
}

void SessionHydrationController::completeHydrationBatch (Run& run)
{
    // From here on the watchdog no longer re-arms.
    if (currentHydrationRun.get() == &run)
        currentHydrationRun.reset();

    const auto elapsed = [this] { return hydrationNow() - hydrationStartMs; };

    if (run.insertEntries.isArray())
    {
        recordNativePhase ("plug-in creation and state restore", elapsed() - run.insertStageStartMs);
        host.getInsertManager().getAllInserts();
    }

    host.pushTransportState();

    // External plug-ins may still be loading: the page's finalize waits for them.
    asyncPluginInitStartMs = hydrationNow();
    PerformanceProfiler::logLine ("native hydration batch complete totalMs=" + juce::String (elapsed(), 1)
                                  + " failures=" + juce::String (run.failures.count)
                                  + " plugins=" + juce::String (hydrationPluginsTotal));

    // The answer does not end the hydration: overlap edits stay suspended and the watchdog keeps
    // running until finalizeHydration, the watchdog or a reset ends it.
    run.answer (hydration::makeHydrationResult (run.hydrationGeneration, run.failures));
}

// Shared end of finalize, cancel and watchdog. Without an Edit the solo and id work is skipped,
// but the flags, the watchdog and the holds are still cleared, so no failure leaves the session
// locked.
void SessionHydrationController::endSessionHydration (const juce::String& reason)
{
    juce::ignoreUnused (reason);

    if (auto* edit = services.engine.getEdit())
    {
        // Solo-safe tracks were restored before their buses existed: bring the engine's
        // solo isolation in line with the final rule once.
        for (auto* track : te::getAudioTracks (*edit))
            if (const auto safe = services.engine.isSoloSafe (*track); track->isSoloIsolate (false) != safe)
                track->setSoloIsolate (safe);

        host.getInsertManager().setSessionEditId ((juce::int64) edit->getProjectItemID().toString().getHexValue64());
    }

    // The flag and the suspension are lifted before the full state is pushed, so the page receives
    // the state of a session that is no longer hydrating. The input changes gathered since
    // resetTrackInputReport are reported last.
    sessionHydrating = false;
    services.regions.setOverlapEditsSuspended (false);
    disarmHydrationWatchdog();

    services.engine.releaseBulkEditHold ("hydration ended");

    host.clearHydrationState();
    host.pushFullSessionState();
    services.engine.reportTrackInputChanges();
}

//==============================================================================
bool SessionHydrationController::announceHydrationInsert (Run& run, int index, std::function<void()> proceed)
{
    // True means that proceed was taken over and is called once the page has painted or the wait
    // ends otherwise. False means that the insert can be restored at once, and proceed is then
    // left unused.
    const auto entry = run.insertEntries[index];
    const auto trackId = entryText (entry, "trackId");
    const auto pluginType = entryText (entry, "pluginType");

    if (trackId.isEmpty() || pluginType.isEmpty())
        return false;

    auto& inserts = host.getInsertManager();
    const auto displayName = hydration::insertDisplayName (entry);
    // Counts finished inserts, not started ones: at index 3 with one external load pending it
    // shows 2. At index 0 with two pending the difference would be -2, so it is held at 0.
    const auto current = juce::jmax (0, index - inserts.countPendingExternalPluginLoads());
    const auto total = hydrationPluginsTotal;
    const bool resolves = inserts.resolvePluginDescription (pluginType, hydration::pluginRequestFromInsertEntry (entry)).has_value();

    // Only a scanned plug-in can block the thread long enough to need a painted dialog,
    // and a page that is not on screen cannot paint.
    if (! resolves || ! host.isPageOnScreen())
    {
        // The text sent next is not confirmed as painted, so the remembered name no longer holds.
        // A later scanned plug-in of that name waits for its own paint.
        run.pageShownPluginName.clear();
        pushHydrationProgress ("Restoring plug-ins", current, total, displayName);
        return false;
    }

    // For two equal names in a row only the first one waits. The second finds its name still on
    // the dialog and goes on without delay.
    if (run.pageShownPluginName.isNotEmpty() && run.pageShownPluginName == displayName)
    {
        hydrateLine ("[session.hydrate] " + displayName + " (insert " + juce::String (index + 1)
                     + ") not held: the dialog already names it");
        pushHydrationProgress ("Restoring plug-ins", current, total, displayName, 0, true);
        return false;
    }

    const auto started = hydrationNow();
    const auto generation = run.hydrationGeneration;
    auto weak = juce::WeakReference<SessionHydrationController> (this);

    // The token links the wait with the page: it travels in the progress event below and comes
    // back through acknowledgeHydrationPaint.
    const auto token = hydrationPaintWait.begin (
        [proceed = std::move (proceed), weak, generation, started, displayName] (HydrationPaintWait::Release reason)
        {
            const auto now = weak != nullptr ? weak->hydrationNow() : juce::Time::getMillisecondCounterHiRes();
            hydrateLine ("[session.hydrate] paint wait for " + displayName + " ended (" + describePaintWaitRelease (reason)
                         + ") after " + juce::String (now - started, 1) + " ms, generation " + juce::String (generation));

            // The generation is compared because the wait may end after a newer hydration has
            // begun, whose remembered name must not be changed by an old one.
            if (weak != nullptr && weak->currentHydrationRun != nullptr
                 && weak->currentHydrationRun->hydrationGeneration == generation)
            {
                // Only a paint answer shows that the name is on screen. After any other reason the
                // name is forgotten, and the next insert waits again even if it is called the
                // same.
                if (reason == HydrationPaintWait::Release::painted)
                    weak->currentHydrationRun->pageShownPluginName = displayName;
                else
                    weak->currentHydrationRun->pageShownPluginName.clear();
            }

            // Called whatever the reason was, or the restore would stand still. Whether the run
            // may go on is decided by shouldContinue, not here.
            proceed();
        });

    awaitedPaintInsertIndex = index;
    awaitedPaintToken = token;
    paintAcknowledgedMs = 0;
    lastPaintedText.clear();

    // Sent after the wait has begun and the awaited fields are set, so even an immediate answer
    // from the page finds its token.
    pushHydrationProgress ("Restoring plug-ins", current, total, displayName, token);
    return true;
}

void SessionHydrationController::logInstantiationAfterPaint (int index, const juce::String& pluginType)
{
    // Index -1 and token 0 mean that no insert was held for a paint. The fields are reset to these
    // values after the log line, so each wait is logged at most once.
    if (awaitedPaintInsertIndex != index || awaitedPaintToken <= 0)
        return;

    const auto line = "[session.hydrate] instantiation of " + pluginType + " (paint token "
                      + juce::String (awaitedPaintToken) + ") starts "
                      + (paintAcknowledgedMs > 0
                             ? juce::String (hydrationNow() - paintAcknowledgedMs, 1) + " ms after the page's paint answer ('"
                                   + lastPaintedText + "')"
                             : juce::String ("without a paint answer"));
    hydrateLine (line);

    awaitedPaintInsertIndex = -1;
    awaitedPaintToken = 0;
    paintAcknowledgedMs = 0;
    lastPaintedText.clear();
}

void SessionHydrationController::restoreHydrationInsert (Run& run, int index, const Prepared* prepared)
{
    auto& inserts = host.getInsertManager();

    const auto started = hydrationNow();
    const auto entry = run.insertEntries[index];
    const auto trackId = entryText (entry, "trackId");
    const auto pluginType = entryText (entry, "pluginType");
    const auto savedId = entryText (entry, "id");
    // -1 stands for an entry without a slot of its own.
    const auto slotIndex = json::isObject (entry) && entry.hasProperty ("slotIndex") ? static_cast<int> (entry["slotIndex"]) : -1;

    // An entry without a track or a type is skipped, not counted.
    if (trackId.isNotEmpty() && pluginType.isNotEmpty())
    {
        const auto request = hydration::pluginRequestFromInsertEntry (entry);
        // Comes directly before createInsert, so the logged time is the gap between the page's
        // paint answer and the start of the creation.
        logInstantiationAfterPaint (index, pluginType);

        const auto answer = inserts.createInsert (trackId, pluginType, slotIndex, savedId, entry["externalStateRef"],
                                                  request, prepared, hydration::savedInsertFromEntry (entry));

        // A failed insert is counted; an unavailable one keeps only its bypass; a created
        // one gets its saved settings back.
        const auto insertId = json::textOf (answer["id"]);
        juce::String status;

        if (insertId.isEmpty())
        {
            run.failures.add ("insert " + savedId + " (" + pluginType + ")");
            status = "failed";
        }
        else if (json::isObject (answer["unavailable"]))
        {
            if (json::boolOf (entry["bypassed"]))
                inserts.setBypass (insertId, true);

            status = "inactive";
        }
        else
        {
            // A hosted plug-in still being made gets them once it has loaded (none when it
            // became a placeholder, which keeps them in its saved insert).
            inserts.whenInsertLoaded (insertId, [&inserts, &engine = services.engine, entry, insertId] (bool ended)
            {
                // Found again by its id, since the insert may have been removed or replaced while
                // it was loading. When ended is false or nothing is found, the saved settings are
                // not applied.
                auto* plugin = ended ? inserts.findInsert (insertId) : nullptr;

                if (plugin == nullptr || dynamic_cast<UnavailableInsertPlugin*> (plugin) != nullptr)
                    return;

                if (const auto enabled = entry["automationEnabledParams"]; enabled.isArray())
                    inserts.setAutomationEnabledParams (insertId, enabled);

                applyKeyInput (engine, *plugin, entry["keyInput"]);

                if (auto* parameters = entry["parameters"].getDynamicObject())
                    for (const auto& p : parameters->getProperties())
                        inserts.setParameter (insertId, p.name.toString(), p.value);
            });

            // Bypass does not wait for the load: it is set straight after creation, outside the
            // callback above.
            if (json::boolOf (entry["bypassed"]))
                inserts.setBypass (insertId, true);

            status = "created";
        }

        PerformanceProfiler::getInstance().addItem ("plug-in instantiate", pluginType + " savedId=" + savedId,
                                                    hydrationNow() - started, status);
    }

    // Progress for the next entry, unless the dialog already names it.
    const auto next = index + 1;
    if (next < hydrationPluginsTotal)
    {
        // An event without a name would take the plug-in's name off the dialog, while
        // pageShownPluginName still claims that it is there. announceHydrationInsert would then
        // skip the wait for the next insert with nothing to show for it, so no event is sent in
        // that case.
        const auto nextEntry = run.insertEntries[next];
        const auto nextType = entryText (nextEntry, "pluginType");

        if (nextType.isNotEmpty()
             && inserts.resolvePluginDescription (nextType, hydration::pluginRequestFromInsertEntry (nextEntry)).has_value()
             && run.pageShownPluginName.isNotEmpty()
             && run.pageShownPluginName == hydration::insertDisplayName (nextEntry))
            return;
    }

    // Loads still pending are taken off here too: after the last of 5 inserts with 2 still
    // loading, the page sees 3 of 5.
    pushHydrationProgress ("Restoring plug-ins", juce::jmax (0, next - inserts.countPendingExternalPluginLoads()), hydrationPluginsTotal);
}

//==============================================================================
void SessionHydrationController::activateUnavailableInserts (const juce::StringArray& requestedIds)
{
    if (host.isTearingDown())
        return;

    // One pass runs at a time. Requests made meanwhile set a single flag, however many there are,
    // and finishReactivationPass then starts one more pass over all placeholders, not just the
    // requested ones.
    if (reactivationRunning)
    {
        reactivationRerunRequested = true;
        return;
    }

    auto* edit = services.engine.getEdit();
    // A negative number means that no session has been finalized. A number of another Edit means
    // that the present one still awaits its own finalize.
    const bool notReady = finalizedEditGeneration < 0 || finalizedEditGeneration != services.engine.getEditGeneration();
    const bool recording = edit != nullptr && edit->getTransport().isRecording();
    const bool busy = sessionHydrating || currentHydrationRun != nullptr;
    const auto weak = juce::WeakReference<SessionHydrationController> (this);

    // A hydration or a recording comes to an end, so the attempt is repeated after 1000 ms. The
    // empty list means no filter, so the repeat covers all placeholders. A session that is merely
    // not finalized gets no repeat.
    if (busy || recording)
    {
        juce::Timer::callAfterDelay (1000, [weak]
        {
            if (weak != nullptr)
                weak->activateUnavailableInserts ({});
        });
        return;
    }

    if (notReady || edit == nullptr)
        return;

    auto& inserts = host.getInsertManager();

    struct Pass
    {
        // The ids and references run in parallel, one reference per id. The callbacks share the
        // pass through a shared pointer, so it lives as long as the restore does.
        juce::StringArray ids;
        juce::Array<juce::var> references;
        juce::String projectPath;
        int editGeneration = 0;
        bool anyActivated = false;
    };

    auto pass = std::make_shared<Pass>();

    // Collects ids and not pointers, because activating one insert can change the plug-in lists
    // being walked. Placeholders marked "unsupported_by_this_version" are left out, as are those
    // without an insert id, which could not be found again.
    for (auto* track : getInsertTracks (*edit))
        for (auto* plugin : track->getPluginList())
            if (auto* placeholder = dynamic_cast<UnavailableInsertPlugin*> (plugin))
                if (json::textOf (placeholder->state[ids::ovUnavailableReason]) != "unsupported_by_this_version"
                     && placeholder->state.hasProperty (ids::ovAppInsertId))
                    if (requestedIds.isEmpty() || requestedIds.contains (getInsertId (*placeholder)))
                        pass->ids.add (getInsertId (*placeholder));

    if (pass->ids.isEmpty())
        return;

    for (const auto& id : pass->ids)
    {
        auto* placeholder = dynamic_cast<UnavailableInsertPlugin*> (inserts.findInsert (id));
        // A void reference is added when the placeholder is not found, which keeps the indexes of
        // both arrays equal.
        pass->references.add (placeholder != nullptr ? placeholder->getSavedInsert()["externalStateRef"] : juce::var());
    }

    pass->projectPath = inserts.projectPath;
    pass->editGeneration = services.engine.getEditGeneration();

    reactivationRunning = true;
    hydrateLine ("[inserts] trying " + juce::String (pass->ids.size()) + " inactive insert(s) again after a plug-in list change");

    using Restore = SteppedRestore<Prepared>;
    Restore::Callbacks callbacks;
    callbacks.count = pass->ids.size();

    callbacks.shouldContinue = [weak, pass]
    {
        // Stricter than isRunStillCurrent: no hydration at all may be under way, the Edit must be
        // the finalized one this pass began on, and recording stops the pass between two inserts.
        if (weak == nullptr || weak->host.isTearingDown() || weak->sessionHydrating || weak->currentHydrationRun != nullptr)
            return false;

        auto& engine = weak->services.engine;
        auto* e = engine.getEdit();
        return pass->editGeneration == engine.getEditGeneration()
                && weak->finalizedEditGeneration >= 0 && weak->finalizedEditGeneration == pass->editGeneration
                && e != nullptr && ! e->getTransport().isRecording();
    };

    callbacks.deferWhileBusy = [weak] (std::function<void()> later)
    {
        return weak != nullptr && weak->host.getInsertManager().deferWhileExternalEditorCall (std::move (later));
    };

    callbacks.needsPreparation = [pass] (int i) { return pass->projectPath.isNotEmpty() && json::isObject (pass->references[i]); };

    callbacks.prepare = [projectPath = pass->projectPath, references = pass->references] (int i)
    {
        return prepareExternalState (projectPath, references[i]);
    };

    callbacks.runInBackground = onHydrateReadPool (weak);

    callbacks.apply = [weak, pass] (int i, std::optional<Prepared> prepared)
    {
        // The flag remembers whether at least one insert came back, which decides at the end
        // whether the track list is sent too.
        if (weak != nullptr && weak->host.getInsertManager().activateUnavailableInsert (pass->ids[i], prepared.has_value() ? &*prepared : nullptr))
            pass->anyActivated = true;
    };

    callbacks.onComplete = [weak, pass]
    {
        if (weak != nullptr)
            weak->finishReactivationPass (pass->anyActivated);
    };

    callbacks.onCancelled = [weak, pass]
    {
        if (weak == nullptr)
            return;

        // A stopped pass is closed like a complete one, so the inserts already activated reach the
        // page and reactivationRunning does not stay set. The repeat a second later picks up the
        // placeholders that remain.
        weak->finishReactivationPass (pass->anyActivated);

        if (! weak->host.isTearingDown())
            juce::Timer::callAfterDelay (1000, [weak]
            {
                if (weak != nullptr)
                    weak->activateUnavailableInserts ({});
            });
    };

    Restore::start (std::move (callbacks));
}

void SessionHydrationController::finishReactivationPass (bool anyActivated)
{
    // Cleared first, because the rerun below goes through activateUnavailableInserts, which would
    // otherwise only set the rerun flag again.
    reactivationRunning = false;
    host.emitEvent ("insertList", host.getInsertManager().getAllInserts());

    if (anyActivated)
        host.pushTrackList();

    if (reactivationRerunRequested)
    {
        // Reset before the new pass starts, so a request that arrives during that pass can set it
        // afresh.
        reactivationRerunRequested = false;
        activateUnavailableInserts ({});
    }
}

//==============================================================================
namespace
{
    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
    {
        auto* o = new juce::DynamicObject();
        for (const auto& [key, value] : members)
            o->setProperty (key, value);
        return juce::var (o);
    }
}

juce::var SessionHydrationController::cancelHydrate (int generation)
{
    // A negative generation matches whichever hydration is current. At generation 5, a cancel for
    // 4 changes nothing and answers false, while -1 and 5 both match.
    const bool matches = generation < 0 || generation == hydrationGeneration;

    // Cleared even when no run is left to cancel, so inactive inserts are not retried until the
    // page finalizes again.
    if (matches)
        finalizedEditGeneration = -1;

    const bool cancelled = matches && currentHydrationRun != nullptr;

    // Only takes the run away. Its own next step notices this, ends the hydrating state and sends
    // the reply through cancelHydrationRun.
    if (cancelled)
        replaceHydrationRun (nullptr);

    return object ({ { "cancelled", cancelled } });
}

juce::var SessionHydrationController::acknowledgeHydrationPaint (int token, const juce::String& paintedText)
{
    const bool released = hydrationPaintWait.acknowledgePaint (token);

    // A token that released no wait changes nothing, so a late answer cannot overwrite the time
    // noted for the wait now in progress.
    if (released && token == awaitedPaintToken)
    {
        paintAcknowledgedMs = hydrationNow();
        lastPaintedText = paintedText;
    }

    return object ({ { "released", released } });
}

juce::var SessionHydrationController::finalizeHydration (int generation)
{
    // A call for an older hydration is answered as a success marked "stale", and the newer one
    // goes on untouched.
    if (generation >= 0 && generation != hydrationGeneration)
        return object ({ { "success", true }, { "stale", true } });

    if (! sessionHydrating)
    {
        // The hydration may have been ended already, for instance by the watchdog. Recording the
        // Edit here still opens the way for activateUnavailableInserts.
        finalizedEditGeneration = services.engine.getEditGeneration();
        return object ({ { "success", true }, { "pending", false }, { "alreadyFinalized", true } });
    }

    const auto pending = host.getInsertManager().countPendingExternalPluginLoads();
    // With 8 plug-ins and 3 loads pending, 5 are complete. The lower bound of 0 covers more
    // pending loads than this session counted inserts.
    const auto complete = juce::jmax (0, hydrationPluginsTotal - pending);

    if (pending != lastReportedPendingLoads)
    {
        PerformanceProfiler::logLine ("async plug-ins complete=" + juce::String (complete) + "/" + juce::String (hydrationPluginsTotal)
                                      + " pending=" + juce::String (pending)
                                      + " totalMs=" + juce::String (hydrationNow() - hydrationStartMs, 1));
        lastReportedPendingLoads = pending;
    }

    // Nothing is ended while a load is pending: the page has to call again, and the numbers sent
    // let it show how far the loading has come.
    if (pending >= 1)
        return object ({ { "success", true }, { "pending", true }, { "hydrationGeneration", hydrationGeneration },
                         { "pluginsComplete", complete }, { "pluginsTotal", hydrationPluginsTotal } });

    // Zero until the batch is complete, so this phase is recorded only when it had a start.
    if (asyncPluginInitStartMs > 0)
        PerformanceProfiler::getInstance().addCompletedPhase ("native async plug-in initialisation",
                                                              hydrationNow() - asyncPluginInitStartMs, {});

    PerformanceProfiler::logLine ("finalize ready totalMs=" + juce::String (hydrationNow() - hydrationStartMs, 1));
    endSessionHydration ("finalize");
    // Set after the hydration has ended, so the Edit counts as finalized only once its solo
    // isolation and session id are settled.
    finalizedEditGeneration = services.engine.getEditGeneration();

    return object ({ { "success", true }, { "pending", false },
                     { "pluginsComplete", hydrationPluginsTotal }, { "pluginsTotal", hydrationPluginsTotal } });
}

juce::var SessionHydrationController::resetSessionForPage()
{
    finalizedEditGeneration = -1;

    if (! reapCancelledBounceWorker (services.bounces))
        return bridge::makeBridgeError ("ENGINE_BUSY", bounceStillStopping);

    // Unlike cancelHydrate, this ends the hydrating state itself. The replaced run later finds
    // sessionHydrating false, or a newer generation, and only sends its reply.
    replaceHydrationRun (nullptr);
    sessionHydrating = false;
    services.regions.setOverlapEditsSuspended (false);
    disarmHydrationWatchdog();
    host.clearHydrationState();

    if (! host.resetSession())
        return bridge::makeBridgeError ("ENGINE_BUSY", bounceStillStopping);

    // The regions are dropped before the Edit they belong to is replaced. The region list and the
    // full state go out last, when regions, Edit and markers are all empty.
    services.regions.reset();
    services.engine.replaceWithEmptyEdit();
    services.markers.clear();
    services.regions.resyncRegionList();
    host.pushFullSessionState();

    return object ({ { "success", true } });
}

void SessionHydrationController::hydrate (const juce::var& document, std::function<void (const juce::var&)> reply)
{
    beginSessionHydrate (document, std::move (reply));
}

void SessionHydrationController::hydrateFromFile (const juce::String& resourceFile, std::function<void (const juce::var&)> reply)
{
    // The job holds the window, which outlives its lanes, never this controller.
    auto job = [&window = host, weak = juce::WeakReference<SessionHydrationController> (this), resourceFile, reply]
    {
        if (window.isTearingDown())
            return;

        // The file is read on the local-I/O lane, and the result is posted back because the
        // session has to be rebuilt on the message thread.
        auto read = bridge::readHydrationResource (paths::toFile (resourceFile));

        juce::MessageManager::callAsync ([weak, read, reply]
        {
            if (weak == nullptr || weak->host.isTearingDown())
                return;

            // The reader's own error comes first, and a void one means that the read succeeded.
            // The object test is still needed, since valid JSON can also be an array or a plain
            // value.
            if (! read.error.isVoid())
                reply (read.error);
            else if (read.document.getDynamicObject() == nullptr)   // an array is not a document
                reply (bridge::makeBridgeError ("VALIDATION", "Hydration resource is not a JSON object."));
            else
                weak->beginSessionHydrate (read.document, reply);
        });
    };

    host.runOnLocalIoLane (std::move (job));
}

void SessionHydrationController::grantProjectPath (const juce::String& path, const juce::String& legacySource)
{
    // The folder is granted, not the file alone: for "/work/song/a.ovs" that is "/work/song", so
    // peaks and JSON files beside the project can be read as well.
    if (path.isNotEmpty())
        host.grantLocalPath (paths::toFile (path).getParentDirectory().getFullPathName());

    if (legacySource.isNotEmpty())
        host.grantLocalPath (paths::toFile (legacySource).getParentDirectory().getFullPathName());

    // Only the project's own folder becomes a root of the file service; the folder of the legacy
    // source gets no more than the grant above.
    if (path.isNotEmpty())
        services.files.addAllowedRoot (paths::toFile (path).getParentDirectory().getFullPathName());
}

void SessionHydrationController::useProjectPath (const juce::String& path)
{
    // Later hydrations and reactivation passes copy this path to find the plug-in state sidecars,
    // so it must be set before they start. An empty path means that no sidecar is read.
    host.getInsertManager().projectPath = path;

    // Takes of this session go into its "audio-files" folder.
    services.engine.setEditFile (path.isNotEmpty() ? paths::toFile (path) : juce::File());
    // Comes after setEditFile, since the recording folder follows from the project file just set.
    services.engine.configureRecordingFolder();
}

} // namespace ostrevane
