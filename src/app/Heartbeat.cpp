/*
 * Drives the periodic work of the main window from one tick, reaching the rest of the program
 * through optional functions. Teardown takes over the tick completely; otherwise the engine upkeep
 * and plug-in handoff run first, and the page-facing steps follow once the page is ready. Tick
 * counters pace the frequent pushes, while clock readings pace the handoff and the change watch.
 * The change watch keeps a stamp and a dirty flag between ticks, so a change seen too early is
 * evaluated later instead of lost.
 */
#include "app/Heartbeat.h"

namespace ostrevane
{

Heartbeat::Heartbeat (Owners o, Clocks c) : owners (std::move (o)), clocks (std::move (c)) {}

bool Heartbeat::reached (int& counter, int threshold) noexcept
{
    // With a threshold of 4, three calls return false and the fourth returns true and starts over.
    // A threshold of 1 fires on each call.
    if (++counter < threshold)
        return false;

    counter = 0;
    return true;
}

void Heartbeat::emit (const juce::String& event, const juce::var& data)
{
    if (owners.emit != nullptr)
        owners.emit (event, data);
}

void Heartbeat::tick()
{
    if (ask (owners.isTearingDown))
    {
        run (owners.advanceTeardown);
        return;
    }

    endStaleHolds();
    run (owners.checkWakeRecovery);
    handOffScannedPlugins();

    // Returning here also delays the watch's first baseline, so edits made before the page first
    // reports ready are absorbed without an event.
    if (owners.isPageReady != nullptr && ! owners.isPageReady())
        return;

    if (reached (bounceCounter, bounceTicks) && owners.bounceProgress != nullptr)
        if (const auto progress = owners.bounceProgress())
        {
            auto [event, data] = bounceProgressEvent (*progress);
            // A mix bounce with no known length yields an empty event name, and nothing is sent.
            if (event.isNotEmpty())
                emit (event, data);
        }

    run (owners.pushWindowChromeState);

    // A first note pushes both states at once, without waiting for their counters.
    if (ask (owners.pollHardwareMidi))
    {
        run (owners.pushTransportState);
        run (owners.pushRegionListLive);
    }

    watchSessionChanges();
    run (owners.checkSelectionEnd);

    // Lowering the threshold to 1 fires at once, whatever the counter has reached, and resets it.
    if (reached (transportCounter, ask (owners.isCountInRunning) ? 1 : transportTicks))
        run (owners.pushTransportState);

    // Recording is tested first, so this counter stands still between recordings and keeps its
    // value.
    if (ask (owners.isRecording) && reached (liveRegionCounter, liveRegionTicks))
        run (owners.pushRegionListLive);

    if (! ask (owners.isHydrating) && reached (meterCounter, meterTicks) && owners.publishMeterFrame != nullptr)
        if (auto frame = owners.publishMeterFrame())
            emit ("meterFrame", *frame);

    // Here the counter runs first, so it advances without a preview too; a new preview gets its
    // first push within four ticks.
    if (reached (previewCounter, previewTicks) && ask (owners.isPreviewActive))
        run (owners.pushPreviewState);
}

void Heartbeat::endStaleHolds()
{
    if (! ask (owners.hasEdit) || ! ask (owners.isBulkEditOpen))
        return;

    // A session being built holds the graph on purpose; only a page's own bulk edit can
    // be forgotten (a reload, a script that never ended it).
    const bool running = ask (owners.isTransportRunning);
    const bool idleTooLong = ! ask (owners.isHydrating) && clocks.wallMs != nullptr && owners.bulkEditStartMs != nullptr
                          && clocks.wallMs() - owners.bulkEditStartMs() > bulkEditIdleLimitMs;

    // A running transport ends the hold even during hydration; the idle limit does not apply then.
    if (running || idleTooLong)
        run (owners.endBulkEdit);
}

juce::String Heartbeat::knownPluginIdText (int uniqueId, int deprecatedUid)
{
    const auto id = uniqueId != 0 ? uniqueId : deprecatedUid;
    // The cast to unsigned keeps a negative id free of a minus sign: -1 becomes "ffffffff".
    return id != 0 ? juce::String::toHexString (static_cast<juce::uint32> (id)) : juce::String();
}

juce::StringArray Heartbeat::insertsNowScanned (const std::vector<UnavailableInsert>& rows, const KnownPlugins& known)
{
    juce::StringArray ids;

    for (auto& row : rows)
    {
        if (row.reason != "not_scanned_yet")
            continue;

        // A row may match by path or by type, with exact case. The empty checks keep a blank field
        // from matching a blank entry.
        const bool knownFile = (row.pluginPath.isNotEmpty() && known.files.contains (row.pluginPath, false))
                            || (row.pluginType.isNotEmpty() && known.files.contains (row.pluginType, false));
        const bool knownId = row.pluginUniqueId.isNotEmpty() && known.ids.contains (row.pluginUniqueId.toLowerCase(), false);

        if (knownFile || knownId)
            ids.add (row.insertId);
    }

    return ids;
}

void Heartbeat::handOffScannedPlugins()
{
    if (! ask (owners.scanStartupBegun) || clocks.monotonicMs == nullptr)
        return;

    const auto now = clocks.monotonicMs();

    if (lastHandoffCheckMs >= 0 && now - lastHandoffCheckMs < handoffIntervalMs)
        return;

    // Stamped before the conditions below, so a check they turn down also waits a full interval
    // before the next try.
    lastHandoffCheckMs = now;

    if (ask (owners.isActivationRunning) || ! ask (owners.isFinalizedEditCurrent) || ask (owners.isRecording)
        || ask (owners.isHydrating) || ask (owners.isHydrationRunRegistered) || ask (owners.isTearingDown))
        return;

    if (owners.listUnavailableInserts == nullptr || owners.knownPlugins == nullptr || owners.activateUnavailableInserts == nullptr)
        return;

    const auto rows = owners.listUnavailableInserts();
    // Asking the scanner for its known plug-ins is left until at least one row is waiting.
    const bool anyWaiting = std::any_of (rows.begin(), rows.end(), [] (auto& row) { return row.reason == "not_scanned_yet"; });

    if (! anyWaiting)
        return;

    if (const auto ids = insertsNowScanned (rows, owners.knownPlugins()); ! ids.isEmpty())
        owners.activateUnavailableInserts (ids);
}

std::pair<juce::String, juce::var> Heartbeat::bounceProgressEvent (const BounceProgress& progress)
{
    auto* data = new juce::DynamicObject();
    // Held below 1, so a progress event never reports the bounce as complete.
    const auto p = juce::jlimit (0.0, 0.99, progress.progress);

    if (progress.mix)
    {
        if (! (progress.totalSeconds > 0))
            return {};

        data->setProperty ("currentSeconds", progress.totalSeconds * p);
        data->setProperty ("totalSeconds", progress.totalSeconds);
        return { "bounceMixProgress", juce::var (data) };
    }

    // At least 1, which keeps the division below valid when no track count is known.
    const auto total = juce::jmax (1, progress.totalTracks);
    data->setProperty ("currentTrackIndex", progress.currentTrackIndex);
    data->setProperty ("totalTracks", total);
    data->setProperty ("currentTrackName", progress.currentTrackName);
    // The track index counts finished tracks: index 1 of 4 at half progress gives (1 + 0.5) / 4 =
    // 0.375.
    data->setProperty ("overallProgress", juce::jlimit (0.0, 0.99, (progress.currentTrackIndex + p) / total));
    return { "bounceProgress", juce::var (data) };
}

void Heartbeat::watchSessionChanges()
{
    if (owners.editChangeStamp == nullptr || clocks.monotonicMs == nullptr)
        return;

    const auto stamp = owners.editChangeStamp();

    if (! stamp.has_value())
        return;

    const auto now = clocks.monotonicMs();

    // Reading a plug-in's state while its own editor is inside a call could re-enter it.
    if (ask (owners.isInEditorCall))
        return;

    // The first stamp is only a baseline. During hydration each tick takes a new one and drops
    // pending changes, so loading a session is not reported as an edit.
    if (! watchStamp.has_value() || ask (owners.isHydrating))
    {
        watchStamp = stamp;
        watchDirty = false;
        return;
    }

    if (*stamp != *watchStamp)
    {
        watchStamp = stamp;
        // Without watched inserts the new stamp is taken over but nothing is left to evaluate.
        if (ask (owners.hasWatchedInserts))
            watchDirty = true;
    }

    // The flag survives this return: a change 100 ms after the last evaluation is evaluated once
    // 250 ms have passed.
    if (! watchDirty || now - lastWatchEvaluationMs < changeWatchIntervalMs)
        return;

    // Cleared before the evaluation, so a stamp that moves during it is picked up by the next
    // tick.
    watchDirty = false;
    lastWatchEvaluationMs = now;

    if (owners.evaluateWatchedInserts != nullptr && owners.evaluateWatchedInserts (now))
        emit ("nativeSessionStateChanged", juce::var());
}

} // namespace ostrevane
