/*
 * Rebuilds a session from a saved document, step by step, and later retries inserts that came back
 * as inactive placeholders. beginSessionHydrate empties the engine, restores the first stage and
 * hands the inserts to a stepped restore, which reads state on a worker and applies it through the
 * window. The page gets its reply when the batch is done, then calls finalizeHydration until no
 * plug-in load is pending. The current run, the hydration generation and the edit generation tell
 * late callbacks whether their work still counts. A watchdog ends a hydration that is not
 * finalized.
 */
#include "app/MainWindow.h"

#include "app/LifecycleLog.h"
#include "base/PathPolicy.h"
#include "bridge/BridgeMessages.h"
#include "bridge/commands/SessionCommands.h"
#include "engine/BuiltInProcessors.h"
#include "engine/ProgramIdentifiers.h"
#include "engine/SteppedRestore.h"
#include "profiling/PerformanceProfiler.h"
#include "services/InsertManager.h"

#include <iostream>

namespace ostrevane
{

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
        std::cout << text << std::endl;
        juce::Logger::writeToLog (text);
    }

    /** A cancelled bounce that is still rendering the old session blocks replacing it. */
    bool reapCancelledBounceWorker (BounceManager& bounces)
    {
        return ! bounces.isRenderWorkerRunning();
    }

    // Gives an empty string for a missing key and for an entry that is not an object, so callers
    // need only one test, isEmpty.
    juce::String entryText (const juce::var& entry, const char* key)
    {
        auto* o = entry.getDynamicObject();
        return o != nullptr && o->hasProperty (key) ? o->getProperty (key).toString() : juce::String();
    }

    /** Worker thread: reads one plug-in state sidecar of the session's project folder. */
    Prepared prepareExternalState (const juce::String& projectPath, const juce::var& reference)
    {
        Prepared prepared;
        prepared.projectFolder = hydration::projectFolderOf (projectPath);

        // If no sidecar can be loaded, the state keeps its default and the result still carries
        // the project folder.
        if (auto bytes = loadExternalPluginStateSidecar (prepared.projectFolder, reference))
            prepared.state = hydration::readStateTree (*bytes);

        return prepared;
    }

    /** Runs restore preparations on the window's hydration-read pool while it exists. */
    std::function<void (std::function<void()>)> onHydrateReadPool (juce::WeakReference<MainWindow> weak)
    {
        return [weak] (std::function<void()> job)
        {
            // A job handed over after the window is gone is dropped without running.
            if (weak != nullptr)
                weak->getHydrateReadPool().addJob (std::move (job));
        };
    }
}

//==============================================================================
void MainWindow::SessionHydrationRun::answer (const juce::var& result)
{
    // The completion is moved out and cleared before it is called. Completing and cancelling can
    // both end here, and the page must get one reply; a second answer finds nothing to call.
    auto reply = std::move (completion);
    completion = nullptr;

    if (reply != nullptr)
        reply (result);
}

double MainWindow::hydrationNow() const
{
    // The clock can be replaced through hydrationClock, so take hydration times from here rather
    // than from the JUCE counter, or differences would mix two clocks.
    return hydrationClock != nullptr ? hydrationClock() : juce::Time::getMillisecondCounterHiRes();
}

InsertManager& MainWindow::getInsertManager()
{
    // Created on first use from the engine manager, which must exist by then.
    if (insertManager == nullptr)
        insertManager = std::make_shared<InsertManager> (*engineManager);

    return *insertManager;
}

//==============================================================================
void MainWindow::pushHydrationProgress (const juce::String& phase, int current, int total, const juce::String& pluginName,
                                        int paintToken, bool namesPlugin)
{
    // The event is stamped with the window's current generation, not with that of a particular
    // run.
    emitEvent ("hydrationProgress",
               hydration::makeProgressEvent ({ phase, current, total, pluginName, paintToken, namesPlugin }, hydrationGeneration));
}

void MainWindow::replaceHydrationRun (std::shared_ptr<SessionHydrationRun> run)
{
    // The swap must come before the release. The callback of a released wait and the stage's
    // shouldContinue both look at currentHydrationRun, and with the old run still in place they
    // would take it for the live one.
    currentHydrationRun = std::move (run);
    hydrationPaintWait.release (HydrationPaintWait::Release::superseded);
}

void MainWindow::armHydrationWatchdog()
{
    hydrationWatchdog.check = [this] { runHydrationWatchdogCheck(); };
    // Restarts the countdown, so each arming allows a full 120 seconds.
    hydrationWatchdog.stopTimer();
    hydrationWatchdog.startTimer (120000);
}

void MainWindow::disarmHydrationWatchdog()
{
    hydrationWatchdog.stopTimer();
}

// Ends a hydration whose inserts are done but which was not finalized. Example: inserts finish
// after 130 seconds. The check at 120 seconds still finds a run and re-arms; the one at 240
// seconds finds none and ends the hydration.
void MainWindow::runHydrationWatchdogCheck()
{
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

    PerformanceProfiler::logLine ("hydration watchdog fired after 120s; forcing recovery (generation="
                                  + juce::String (hydrationGeneration) + ")");
    endSessionHydration ("watchdog timeout");
}

//==============================================================================
void MainWindow::beginSessionHydrate (const juce::var& document, std::function<void (const juce::var&)> completion)
{
    // Answers through completion, either at once with an error, or when the insert batch is
    // complete or cancelled. The session still counts as hydrating after a successful answer,
    // until endSessionHydration runs.
    auto& inserts = getInsertManager();

    // 1. Never rebuild the session underneath a plug-in editor call: try again after it.
    if (inserts.isInExternalEditorCall())
    {
        // The completion is copied, not moved: if the deferral below is refused, this call carries
        // on and still needs it.
        auto retry = [weak = juce::WeakReference<MainWindow> (this), document, completion]
        {
            if (weak != nullptr && ! weak->teardownStarted.load())
                weak->beginSessionHydrate (document, completion);
        };

        if (inserts.deferWhileExternalEditorCall (std::move (retry)))
            return;
    }

    // 2. A cancelled bounce still rendering the old session: nothing changes.
    if (! reapCancelledBounceWorker (*bounceManager))
    {
        // Refused before the generation or the current run is touched, so a hydration already
        // under way is not disturbed.
        completion (bridge::makeBridgeError ("ENGINE_BUSY", bounceStillStopping));
        return;
    }

    // 3.
    hydrationStartMs = hydrationNow();
    // Zero means the asynchronous phase has not begun. The -1 below equals no real count, so the
    // first finalizeHydration call logs its figures even when nothing is pending.
    asyncPluginInitStartMs = 0;
    hydrationPluginsTotal = 0;
    lastReportedPendingLoads = -1;
    // Raising the generation makes the insert stage of an earlier run fail its shouldContinue
    // test.
    ++hydrationGeneration;
    sessionHydrating = true;

    // 4.
    auto run = std::make_shared<SessionHydrationRun>();
    run->hydrationGeneration = hydrationGeneration;
    run->completion = std::move (completion);
    replaceHydrationRun (run);
    // Stays suspended until endSessionHydration. Every other way out of the hydrating state has to
    // lift it too, as the failure branch below does.
    regionManager->setOverlapEditsSuspended (true);
    armHydrationWatchdog();

    // 5.
    auto stepStart = hydrationNow();
    pushHydrationProgress ("Preparing audio engine", 0, 1);

    // 6.
    if (! resetSession())
    {
        // Undoes the steps above by hand instead of calling endSessionHydration, which would also
        // push the session state. The answer comes last, when the window is no longer hydrating,
        // since the reply may start another request.
        sessionHydrating = false;
        regionManager->setOverlapEditsSuspended (false);
        disarmHydrationWatchdog();

        if (currentHydrationRun == run)
            currentHydrationRun.reset();

        run->answer (bridge::makeBridgeError ("ENGINE_BUSY", bounceStillStopping));
        return;
    }

    regionManager->reset();

    // 7. The transport does not rebuild its playback graph for each restored item.
    engineManager->replaceWithEmptyEdit();
    // Read after the swap so that it names the new edit. If the engine's number changes later, the
    // insert stage stops rather than writing into a different edit.
    run->editGeneration = engineManager->getEditGeneration();

    // The hold is taken only if none exists and the transport is neither playing nor recording.
    // endSessionHydration releases it.
    if (auto* edit = engineManager->getEdit(); edit != nullptr && ! engineManager->hasBulkEditHold())
        if (! edit->getTransport().isPlaying() && ! edit->getTransport().isRecording())
            engineManager->beginBulkEdit (juce::Time::currentTimeMillis());

    // 8.
    hydration::deleteEditTracks (*engineManager);

    // 9.
    pushHydrationProgress ("Preparing audio engine", 1, 1);
    recordNativePhase ("replace edit", hydrationNow() - stepStart);

    // 10. to 16.
    hydration::FirstStageHooks hooks;
    hooks.progress = [this] (const hydration::Progress& p) { pushHydrationProgress (p.phase, p.current, p.total); };
    hooks.recordPhase = recordNativePhase;
    hooks.setContext = [] (const juce::String& key, const juce::var& value) { PerformanceProfiler::getInstance().setContext (key, value); };
    hooks.now = [this] { return hydrationNow(); };
    hydration::connectEngineHooks (hooks, *engineManager);

    // Failures gather in the run, where restoreHydrationInsert adds its own, so the final answer
    // covers both stages.
    hydration::restoreFirstStage (*engineManager, document, hooks, run->failures);

    // 17.
    const auto entries = document["inserts"];

    // Without an insert list the batch completes right here, and the reply goes out before this
    // method returns. An empty array still takes the stepped path, with a count of 0.
    if (! entries.isArray())
    {
        completeHydrationBatch (*run);
        return;
    }

    run->insertEntries = entries;
    hydrationPluginsTotal = entries.size();
    // Kept as an offset from the hydration start, because completeHydrationBatch subtracts it from
    // an elapsed time. With a start at 1000, a stage start at 1400 and an end at 3400, the phase
    // is 2400 - 400 = 2000 ms.
    run->insertStageStartMs = hydrationNow() - hydrationStartMs;
    pushHydrationProgress ("Restoring plug-ins", 0, hydrationPluginsTotal);
    run->projectPath = inserts.projectPath;

    // One element is added per entry, void where there is no reference, so that both lists share
    // the same index.
    for (const auto& entry : *entries.getArray())
        run->externalStateRefs.add (entry.isObject() ? entry["externalStateRef"] : juce::var());

    startHydrationInsertStage (run);
}

// Sets up the callbacks of the stepped restore. They hold the window weakly and the run strongly:
// the window may go at any time, while a replaced run must live long enough to be answered.
void MainWindow::startHydrationInsertStage (const std::shared_ptr<SessionHydrationRun>& run)
{
    using Restore = SteppedRestore<Prepared>;
    const auto weak = juce::WeakReference<MainWindow> (this);

    Restore::Callbacks callbacks;
    callbacks.count = hydrationPluginsTotal;

    // The run must be the current one, and both generations must still match. This catches a newer
    // hydration, a cancel that leaves no current run, and an edit replaced by other means.
    callbacks.shouldContinue = [weak, run]
    {
        return weak != nullptr && ! weak->teardownStarted.load()
                && weak->currentHydrationRun == run
                && run->hydrationGeneration == weak->hydrationGeneration
                && run->editGeneration == weak->engineManager->getEditGeneration();
    };

    callbacks.deferWhileBusy = [weak] (std::function<void()> later)
    {
        return weak != nullptr && weak->getInsertManager().deferWhileExternalEditorCall (std::move (later));
    };

    // Only an entry with a state reference in a session that has a project path needs a file read;
    // the rest skip the worker.
    callbacks.needsPreparation = [run] (int i)
    {
        return run->projectPath.isNotEmpty() && run->externalStateRefs[i].isObject();
    };

    // Worker thread: reads only the project path and the references, which stay as
    // they are once the stage has started.
    callbacks.prepare = [projectPath = run->projectPath, references = run->externalStateRefs] (int i)
    {
        return prepareExternalState (projectPath, references[i]);
    };

    callbacks.runInBackground = onHydrateReadPool (weak);

    // True means the step waits until proceed is called. False means it goes on at once and
    // proceed is not used.
    callbacks.announce = [weak, run] (int i, std::function<void()> proceed)
    {
        return weak != nullptr && weak->announceHydrationInsert (*run, i, std::move (proceed));
    };

    callbacks.apply = [weak, run] (int i, std::optional<Prepared> prepared)
    {
        // The pointer refers to this lambda's own parameter, so restoreHydrationInsert may use it
        // only during the call. Null means nothing was prepared.
        if (weak != nullptr)
            weak->restoreHydrationInsert (*run, i, prepared.has_value() ? &*prepared : nullptr);
    };

    callbacks.onComplete = [weak, run]
    {
        if (weak != nullptr)
            weak->completeHydrationBatch (*run);
    };

    // Example: if generation 7 is replaced by 8, run 7 is neither current nor of the same
    // generation, so it is only answered. After cancelHydrate the generation is unchanged and the
    // session still hydrating, so the hydration is ended here as well.
    callbacks.onCancelled = [weak, run]
    {
        if (weak != nullptr && ! weak->teardownStarted.load())
        {
            if (weak->currentHydrationRun == run)
                weak->currentHydrationRun.reset();

            // A newer hydration owns the hydrating state: only this run's own ends here.
            if (weak->sessionHydrating && run->hydrationGeneration == weak->hydrationGeneration)
                weak->endSessionHydration ("hydration cancelled");
        }

        // Outside the window check, so that the request is answered even when the window is gone.
        run->answer (bridge::makeBridgeError ("HYDRATION_CANCELLED", hydrationCancelledText));
    };

    Restore::start (std::move (callbacks));
}

// Closes the insert batch, not the hydration: sessionHydrating stays set while plug-ins may still
// be loading. The reply is sent last, after the transport state has been pushed and the
// asynchronous phase's start noted.
void MainWindow::completeHydrationBatch (SessionHydrationRun& run)
{
    // 1. From here on the watchdog no longer re-arms.
    if (currentHydrationRun.get() == &run)
        currentHydrationRun.reset();

    const auto elapsed = [this] { return hydrationNow() - hydrationStartMs; };

    // 2.
    if (run.insertEntries.isArray())
    {
        recordNativePhase ("plug-in creation and state restore", elapsed() - run.insertStageStartMs);
        getInsertManager().getAllInserts();
    }

    // 3.
    pushTransportState();

    // 4.
    asyncPluginInitStartMs = hydrationNow();
    PerformanceProfiler::logLine ("native hydration batch complete totalMs=" + juce::String (elapsed(), 1)
                                  + " failures=" + juce::String (run.failures.count)
                                  + " plugins=" + juce::String (hydrationPluginsTotal));

    // 5.
    run.answer (hydration::makeHydrationResult (run.hydrationGeneration, run.failures));
}

// Common end for finalizing, cancelling and the watchdog. The solo correction and the edit id come
// first, while the session still counts as hydrating and a bulk edit hold may be in place. The
// full state is pushed last.
void MainWindow::endSessionHydration (const juce::String& reason)
{
    juce::ignoreUnused (reason);

    if (auto* edit = engineManager->getEdit())
    {
        // Solo-safe tracks were restored before their buses existed: bring the engine's
        // solo isolation in line with the final rule once.
        for (auto* track : te::getAudioTracks (*edit))
            if (const auto safe = engineManager->isSoloSafe (*track); track->isSoloIsolate (false) != safe)
                track->setSoloIsolate (safe);

        getInsertManager().setSessionEditId ((juce::int64) edit->getProjectItemID().toString().getHexValue64());
    }

    sessionHydrating = false;
    regionManager->setOverlapEditsSuspended (false);
    disarmHydrationWatchdog();

    engineManager->releaseBulkEditHold ("hydration ended");

    // Clearing comes before pushing, so the full push does not start from a record of what was
    // sent for the previous session.
    clearHydrationState();
    pushFullSessionState();
}

void MainWindow::clearHydrationState()
{
    statePushes->forgetSentState();
    regionManager->resyncRegionList();
}

void MainWindow::pushFullSessionState()
{
    pushTrackList();
    pushRegionList (false);
    emitEvent ("insertList", getInsertManager().getAllInserts());
    pushMarkerList();
    pushTransportState();
}

//==============================================================================
bool MainWindow::announceHydrationInsert (SessionHydrationRun& run, int index, std::function<void()> proceed)
{
    // Tells the page which plug-in comes next and, if that one may block the thread, holds the
    // restore until the page has painted its name. Returns true only when proceed was handed to
    // the paint wait.
    const auto entry = run.insertEntries[index];
    const auto trackId = entryText (entry, "trackId");
    const auto pluginType = entryText (entry, "pluginType");

    // The entry is not held; restoreHydrationInsert then skips it by the same test.
    if (trackId.isEmpty() || pluginType.isEmpty())
        return false;

    auto& inserts = getInsertManager();
    const auto displayName = hydration::insertDisplayName (entry);
    // Plug-ins still loading do not count as done. At index 5 with 2 pending the page shows 3; at
    // index 0 with 1 pending the result is held at 0 instead of -1.
    const auto current = juce::jmax (0, index - inserts.countPendingExternalPluginLoads());
    const auto total = hydrationPluginsTotal;
    const bool resolves = inserts.resolvePluginDescription (pluginType, hydration::pluginRequestFromInsertEntry (entry)).has_value();

    // Only a scanned plug-in can block the thread long enough to need a painted dialog,
    // and a page that is not on screen cannot paint.
    if (! resolves || ! isShowing() || isMinimised())
    {
        // No paint is awaited for this name, so nothing is known about what the dialog shows.
        // Clearing the name makes the next scanned plug-in wait for its own paint.
        run.pageShownPluginName.clear();
        pushHydrationProgress ("Restoring plug-ins", current, total, displayName);
        return false;
    }

    // With three inserts of the same plug-in in a row, the first waits for a paint, and the other
    // two can go ahead because the name is already confirmed.
    if (run.pageShownPluginName.isNotEmpty() && run.pageShownPluginName == displayName)
    {
        hydrateLine ("[session.hydrate] " + displayName + " (insert " + juce::String (index + 1)
                     + ") not held: the dialog already names it");
        pushHydrationProgress ("Restoring plug-ins", current, total, displayName, 0, true);
        return false;
    }

    const auto started = hydrationNow();
    const auto generation = run.hydrationGeneration;
    auto weak = juce::WeakReference<MainWindow> (this);

    // The callback keeps the generation rather than the run reference, which may be dead when the
    // wait ends. It looks up the current run and writes to it only if the generation is the same.
    const auto token = hydrationPaintWait.begin (
        [proceed = std::move (proceed), weak, generation, started, displayName] (HydrationPaintWait::Release reason)
        {
            const auto now = weak != nullptr ? weak->hydrationNow() : juce::Time::getMillisecondCounterHiRes();
            hydrateLine ("[session.hydrate] paint wait for " + displayName + " ended (" + describePaintWaitRelease (reason)
                         + ") after " + juce::String (now - started, 1) + " ms, generation " + juce::String (generation));

            if (weak != nullptr && weak->currentHydrationRun != nullptr
                 && weak->currentHydrationRun->hydrationGeneration == generation)
            {
                // Only a real paint proves that the name is on screen. After any other release the
                // name is cleared, so the next insert waits again.
                if (reason == HydrationPaintWait::Release::painted)
                    weak->currentHydrationRun->pageShownPluginName = displayName;
                else
                    weak->currentHydrationRun->pageShownPluginName.clear();
            }

            // Called whatever ended the wait, even with the window gone. Otherwise the stepped
            // restore would hang and the page's request stay unanswered.
            proceed();
        });

    // Remembered so that restoreHydrationInsert can log the time between the paint and the
    // instantiation of this one insert.
    awaitedPaintInsertIndex = index;
    awaitedPaintToken = token;
    paintAcknowledgedMs = 0;
    lastPaintedText.clear();

    // Sent after the wait has begun, because the token comes from it. The page returns the token
    // through acknowledgeHydrationPaint.
    pushHydrationProgress ("Restoring plug-ins", current, total, displayName, token);
    return true;
}

// Creates one insert from its saved entry, applies its saved settings and reports progress for the
// next. A failed insert is recorded in the run and does not stop the rest.
void MainWindow::restoreHydrationInsert (SessionHydrationRun& run, int index, const Prepared* prepared)
{
    auto& inserts = getInsertManager();

    // 1. and 2.
    const auto started = hydrationNow();
    const auto entry = run.insertEntries[index];
    const auto trackId = entryText (entry, "trackId");
    const auto pluginType = entryText (entry, "pluginType");
    const auto savedId = entryText (entry, "id");
    // An entry without a slot index passes -1, so that it cannot be mistaken for slot 0.
    const auto slotIndex = entry.isObject() && entry.hasProperty ("slotIndex") ? static_cast<int> (entry["slotIndex"]) : -1;

    // 3. An entry without a track or a type is skipped, not counted.
    if (trackId.isNotEmpty() && pluginType.isNotEmpty())
    {
        // 4. to 7.
        const auto request = hydration::pluginRequestFromInsertEntry (entry);

        // Applies only to the insert that was held for a paint. The fields are reset after
        // logging, so that a later insert does not report an old paint.
        if (awaitedPaintInsertIndex == index && awaitedPaintToken > 0)
        {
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

        const auto answer = inserts.createInsert (trackId, pluginType, slotIndex, savedId, entry["externalStateRef"],
                                                  request, prepared, hydration::savedInsertFromEntry (entry));

        // 8.
        const auto insertId = answer["id"].toString();
        juce::String status;

        // Three outcomes: no id is a failure and is counted; an id with an "unavailable" object is
        // an inactive insert, not counted as a failure; anything else was created and gets its
        // saved settings.
        if (insertId.isEmpty())
        {
            run.failures.add ("insert " + savedId + " (" + pluginType + ")");
            status = "failed";
        }
        else if (answer["unavailable"].isObject())
        {
            // A missing "bypassed" member reads as false, so the insert is left as it was created.
            if (static_cast<bool> (entry["bypassed"]))
                inserts.setBypass (insertId, true);

            status = "inactive";
        }
        else
        {
            if (const auto enabled = entry["automationEnabledParams"]; enabled.isArray())
                inserts.setAutomationEnabledParams (insertId, enabled);

            if (auto* plugin = inserts.findInsert (insertId))
                applyKeyInput (*engineManager, *plugin, entry["keyInput"]);

            // Parameters are set by name, one at a time. If the member is missing or not an
            // object, none are set.
            if (auto* parameters = entry["parameters"].getDynamicObject())
                for (const auto& p : parameters->getProperties())
                    inserts.setParameter (insertId, p.name.toString(), p.value);

            if (static_cast<bool> (entry["bypassed"]))
                inserts.setBypass (insertId, true);

            status = "created";
        }

        // 9.
        PerformanceProfiler::getInstance().addItem ("plug-in instantiate", pluginType + " savedId=" + savedId,
                                                    hydrationNow() - started, status);
    }

    // 10. Progress for the next entry, unless the dialog already names it.
    const auto next = index + 1;
    if (next < hydrationPluginsTotal)
    {
        const auto nextEntry = run.insertEntries[next];
        const auto nextType = entryText (nextEntry, "pluginType");

        // A plain progress push here would replace the name in the dialog, yet the next insert
        // would not wait because that name counts as shown. So nothing is pushed, and
        // announceHydrationInsert sends the progress itself.
        if (nextType.isNotEmpty()
             && inserts.resolvePluginDescription (nextType, hydration::pluginRequestFromInsertEntry (nextEntry)).has_value()
             && run.pageShownPluginName.isNotEmpty()
             && run.pageShownPluginName == hydration::insertDisplayName (nextEntry))
            return;
    }

    // After the last entry next equals the total. With 4 inserts and 1 still loading, the page
    // shows 3 of 4.
    pushHydrationProgress ("Restoring plug-ins", juce::jmax (0, next - inserts.countPendingExternalPluginLoads()), hydrationPluginsTotal);
}

//==============================================================================
void MainWindow::activateUnavailableInserts (const juce::StringArray& requestedIds)
{
    // Tries to turn inactive placeholders into real plug-ins; an empty id list means all of them.
    // One pass runs at a time, using the same stepped restore as hydration but without holding for
    // paints.
    if (teardownStarted.load())
        return;

    if (reactivationRunning)
    {
        // Requests made during a pass merge into a single rerun. It starts with an empty list, so
        // the ids asked for are covered along with the others.
        reactivationRerunRequested = true;
        return;
    }

    auto* edit = engineManager->getEdit();
    const bool notReady = finalizedEditGeneration < 0 || finalizedEditGeneration != engineManager->getEditGeneration();
    const bool recording = edit != nullptr && edit->getTransport().isRecording();
    const bool busy = sessionHydrating || currentHydrationRun != nullptr;
    const auto weak = juce::WeakReference<MainWindow> (this);

    // Tested before notReady on purpose: an edit that is still hydrating is usually not finalized
    // either, and the other order would drop the request instead of trying again a second later.
    if (busy || recording)
    {
        juce::Timer::callAfterDelay (1000, [weak]
        {
            if (weak != nullptr)
                weak->activateUnavailableInserts ({});
        });
        return;
    }

    // No retry is scheduled here: without a finalized edit there is nothing to activate.
    if (notReady || edit == nullptr)
        return;

    auto& inserts = getInsertManager();

    // The ids and references are fixed when the pass starts and share one index. The callbacks
    // share the pass, so it lives as long as they do.
    struct Pass
    {
        juce::StringArray ids;
        juce::Array<juce::var> references;
        juce::String projectPath;
        int editGeneration = 0;
        bool anyActivated = false;
    };

    auto pass = std::make_shared<Pass>();

    // Takes only placeholders that carry an insert id. Those marked as unsupported by this version
    // are left out, even when asked for by id.
    for (auto* track : getInsertTracks (*edit))
        for (auto* plugin : track->getPluginList())
            if (auto* placeholder = dynamic_cast<UnavailableInsertPlugin*> (plugin))
                if (placeholder->state[ids::ovUnavailableReason].toString() != "unsupported_by_this_version"
                     && placeholder->state.hasProperty (ids::ovAppInsertId))
                    if (requestedIds.isEmpty() || requestedIds.contains (getInsertId (*placeholder)))
                        pass->ids.add (getInsertId (*placeholder));

    if (pass->ids.isEmpty())
        return;

    for (const auto& id : pass->ids)
    {
        auto* placeholder = dynamic_cast<UnavailableInsertPlugin*> (inserts.findInsert (id));
        // Void stands in for a placeholder that is not found, which keeps the indexes aligned and
        // means no file is read for it.
        pass->references.add (placeholder != nullptr ? placeholder->getSavedInsert()["externalStateRef"] : juce::var());
    }

    pass->projectPath = inserts.projectPath;
    pass->editGeneration = engineManager->getEditGeneration();

    reactivationRunning = true;
    hydrateLine ("[inserts] trying " + juce::String (pass->ids.size()) + " inactive insert(s) again after a plug-in list change");

    using Restore = SteppedRestore<Prepared>;
    Restore::Callbacks callbacks;
    callbacks.count = pass->ids.size();

    // Besides a changed edit, a hydration or a recording that begins during the pass stops it
    // before the remaining inserts.
    callbacks.shouldContinue = [weak, pass]
    {
        if (weak == nullptr || weak->teardownStarted.load() || weak->sessionHydrating || weak->currentHydrationRun != nullptr)
            return false;

        auto& engine = *weak->engineManager;
        auto* e = engine.getEdit();
        return pass->editGeneration == engine.getEditGeneration()
                && weak->finalizedEditGeneration >= 0 && weak->finalizedEditGeneration == pass->editGeneration
                && e != nullptr && ! e->getTransport().isRecording();
    };

    callbacks.deferWhileBusy = [weak] (std::function<void()> later)
    {
        return weak != nullptr && weak->getInsertManager().deferWhileExternalEditorCall (std::move (later));
    };

    callbacks.needsPreparation = [pass] (int i) { return pass->projectPath.isNotEmpty() && pass->references[i].isObject(); };

    callbacks.prepare = [projectPath = pass->projectPath, references = pass->references] (int i)
    {
        return prepareExternalState (projectPath, references[i]);
    };

    callbacks.runInBackground = onHydrateReadPool (weak);

    callbacks.apply = [weak, pass] (int i, std::optional<Prepared> prepared)
    {
        if (weak != nullptr && weak->getInsertManager().activateUnavailableInsert (pass->ids[i], prepared.has_value() ? &*prepared : nullptr))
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

        // Inserts activated before the cancellation are kept, so the pass is finished and reported
        // as usual. The delayed call then looks for those that remain.
        weak->finishReactivationPass (pass->anyActivated);

        if (! weak->teardownStarted.load())
            juce::Timer::callAfterDelay (1000, [weak]
            {
                if (weak != nullptr)
                    weak->activateUnavailableInserts ({});
            });
    };

    Restore::start (std::move (callbacks));
}

void MainWindow::finishReactivationPass (bool anyActivated)
{
    // Cleared before the rerun below, which would otherwise find a pass running and only set the
    // request flag again.
    reactivationRunning = false;
    // The insert list goes out even if nothing was activated; the track list only after a change.
    emitEvent ("insertList", getInsertManager().getAllInserts());

    if (anyActivated)
        pushTrackList();

    if (reactivationRerunRequested)
    {
        // Cleared before the call, because the new pass may itself receive requests that set it
        // again.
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
        // The var takes shared ownership of the new object, so nothing has to delete it.
        return juce::var (o);
    }
}

// Cancels the insert stage of the given generation; a negative number matches whichever is
// current. It does not end the hydration itself: the stage notices that its run is gone and does
// so in onCancelled. Once the batch is complete there is no run left, and the answer is false.
juce::var MainWindow::cancelHydrate (int generation)
{
    const bool matches = generation < 0 || generation == hydrationGeneration;

    // Placeholders cannot be reactivated after this until finalizeHydration records an edit again.
    if (matches)
        finalizedEditGeneration = -1;

    const bool cancelled = matches && currentHydrationRun != nullptr;

    if (cancelled)
        replaceHydrationRun (nullptr);

    return object ({ { "cancelled", cancelled } });
}

juce::var MainWindow::acknowledgeHydrationPaint (int token, const juce::String& paintedText)
{
    const bool released = hydrationPaintWait.acknowledgePaint (token);

    // An answer for a wait that has already ended is not released and leaves the logged time and
    // text alone.
    if (released && token == awaitedPaintToken)
    {
        paintAcknowledgedMs = hydrationNow();
        lastPaintedText = paintedText;
    }

    return object ({ { "released", released } });
}

// Called repeatedly by the page until "pending" is false. Each call only counts the loads still
// open; the one that finds none ends the hydration.
juce::var MainWindow::finalizeHydration (int generation)
{
    // A call about an older generation gets success with a stale mark and leaves the newer
    // hydration alone.
    if (generation >= 0 && generation != hydrationGeneration)
        return object ({ { "success", true }, { "stale", true } });

    if (! sessionHydrating)
    {
        // Reached when the hydration has already ended, for instance by the watchdog. Recording
        // the edit generation here still lets placeholders be reactivated.
        finalizedEditGeneration = engineManager->getEditGeneration();
        return object ({ { "success", true }, { "pending", false }, { "alreadyFinalized", true } });
    }

    const auto pending = getInsertManager().countPendingExternalPluginLoads();
    // With 8 plug-ins and 3 pending, 5 are complete. The lower bound matters when more loads are
    // pending than the session restored.
    const auto complete = juce::jmax (0, hydrationPluginsTotal - pending);

    // Logged only when the count changes, so that repeated calls do not fill the log.
    if (pending != lastReportedPendingLoads)
    {
        PerformanceProfiler::logLine ("async plug-ins complete=" + juce::String (complete) + "/" + juce::String (hydrationPluginsTotal)
                                      + " pending=" + juce::String (pending)
                                      + " totalMs=" + juce::String (hydrationNow() - hydrationStartMs, 1));
        lastReportedPendingLoads = pending;
    }

    if (pending >= 1)
        return object ({ { "success", true }, { "pending", true }, { "hydrationGeneration", hydrationGeneration },
                         { "pluginsComplete", complete }, { "pluginsTotal", hydrationPluginsTotal } });

    if (asyncPluginInitStartMs > 0)
        PerformanceProfiler::getInstance().addCompletedPhase ("native async plug-in initialisation",
                                                              hydrationNow() - asyncPluginInitStartMs, {});

    PerformanceProfiler::logLine ("finalize ready totalMs=" + juce::String (hydrationNow() - hydrationStartMs, 1));
    endSessionHydration ("finalize");
    // From here on activateUnavailableInserts accepts this edit, until the engine's edit
    // generation changes.
    finalizedEditGeneration = engineManager->getEditGeneration();

    return object ({ { "success", true }, { "pending", false },
                     { "pluginsComplete", hydrationPluginsTotal }, { "pluginsTotal", hydrationPluginsTotal } });
}

juce::var MainWindow::resetSessionForPage()
{
    // Cleared before the busy check, so even a refused reset blocks reactivation until the next
    // finalize.
    finalizedEditGeneration = -1;

    if (! reapCancelledBounceWorker (*bounceManager))
        return bridge::makeBridgeError ("ENGINE_BUSY", bounceStillStopping);

    // The run is dropped before the session is rebuilt, so its stage cannot go on restoring. With
    // sessionHydrating cleared as well, a later onCancelled only answers the old request.
    replaceHydrationRun (nullptr);
    sessionHydrating = false;
    regionManager->setOverlapEditsSuspended (false);
    disarmHydrationWatchdog();
    clearHydrationState();

    // A refusal at this point comes after the hydration was abandoned; the edit has not been
    // replaced yet.
    if (! resetSession())
        return bridge::makeBridgeError ("ENGINE_BUSY", bounceStillStopping);

    regionManager->reset();
    engineManager->replaceWithEmptyEdit();
    markerList->clear();
    regionManager->resyncRegionList();
    pushFullSessionState();

    return object ({ { "success", true } });
}

void MainWindow::hydrate (const juce::var& document, std::function<void (const juce::var&)> reply)
{
    beginSessionHydrate (document, std::move (reply));
}

// Reads and parses the file on the local I/O lane, then returns to the message thread, where the
// session may be touched. Once teardown has begun the reply is not called.
void MainWindow::hydrateFromFile (const juce::String& resourceFile, std::function<void (const juce::var&)> reply)
{
    auto job = [this, weak = juce::WeakReference<MainWindow> (this), resourceFile, reply]
    {
        if (teardownStarted.load())
            return;

        auto read = bridge::readHydrationResource (paths::toFile (resourceFile));

        juce::MessageManager::callAsync ([weak, read, reply]
        {
            if (weak == nullptr || weak->teardownStarted.load())
                return;

            // A read error is passed to the page unchanged; after the document check, the reply is
            // left to beginSessionHydrate.
            if (! read.error.isVoid())
                reply (read.error);
            else if (read.document.getDynamicObject() == nullptr)   // an array is not a document
                reply (bridge::makeBridgeError ("VALIDATION", "Hydration resource is not a JSON object."));
            else
                weak->beginSessionHydrate (read.document, reply);
        });
    };

    // The request id is read while queueing; when the job runs, another request may be current.
    lanes->localIo.addJob (inFlightRegistry.laneJob (currentBridgeRequestId, "localIo", std::move (job)));
}

void MainWindow::setProjectPath (const juce::String& path, const juce::String& legacySource,
                                 std::function<void (const juce::var&)> reply)
{
    // Access is granted to the folder, not the file: /music/Song/a.dat opens /music/Song. The
    // legacy source's folder gets the same grant but is not added to the file service's roots.
    // Empty paths grant nothing.
    if (path.isNotEmpty())
        grantLocalPath (paths::toFile (path).getParentDirectory().getFullPathName());

    if (legacySource.isNotEmpty())
        grantLocalPath (paths::toFile (legacySource).getParentDirectory().getFullPathName());

    if (path.isNotEmpty())
        fileService->addAllowedRoot (paths::toFile (path).getParentDirectory().getFullPathName());

    auto job = [this, weak = juce::WeakReference<MainWindow> (this), path, reply]
    {
        if (teardownStarted.load())
            return;

        // The folder work runs on the lane; an empty string means success.
        const auto error = bridge::prepareProjectFolder (path);

        juce::MessageManager::callAsync ([weak, error, path, reply]
        {
            if (weak == nullptr || weak->teardownStarted.load())
                return;

            if (error.isNotEmpty())
            {
                reply (bridge::makeBridgeError ("IO", error));
                return;
            }

            // Set only once the folder is ready. Both hydration and reactivation copy this path
            // when they start, so wait for the reply before hydrating, or state sidecars are
            // looked up under the previous path. An empty path turns sidecar reading off.
            weak->getInsertManager().projectPath = path;

            // No older session format with embedded plug-in state is read here, so
            // nothing moves into sidecars.
            auto* result = new juce::DynamicObject();
            // The member is present but empty, so the page can read it without testing for it.
            result->setProperty ("legacyStateRefs", juce::var (new juce::DynamicObject()));
            reply (juce::var (result));
        });
    };

    lanes->localIo.addJob (inFlightRegistry.laneJob (currentBridgeRequestId, "localIo", std::move (job)));
}

} // namespace ostrevane
