/*
 * Connects the heartbeat to the workstation through a table of callbacks, so that the heartbeat
 * can ask for state and start work without knowing the objects behind it. Nothing is queried while
 * the table is filled: the callbacks look up the edit, the session hydration and the views when
 * they run, since these may be absent or replaced by then. They hold the workstation as a plain
 * pointer, so they must not run once it is destroyed. The selection-end step compares the playhead
 * with the remembered range and uses selectionEndFired to act once per arrival at the end.
 */
#include "app/Workstation.h"
#include "engine/LiveMidi.h"
#include "engine/Transport.h"

#include "inserts/InsertManager.h"
#include "inserts/PluginEditorChangeWatch.h"

#include "base/MonotonicClock.h"
#include "te/Edit.h"
#include "te/playback/TransportControl.h"

namespace ostrevane::app
{
using engine::LiveMidiEvent;

std::unique_ptr<Heartbeat> Workstation::makeHeartbeat()
{
    auto transportOf = [this]() -> te::TransportControl*
    {
        auto* edit = engineManager->getEdit();
        return edit != nullptr ? &edit->getTransport() : nullptr;
    };

    Heartbeat::Owners owners;
    owners.isTearingDown = [this] { return teardownStarted.load(); };
    owners.advanceTeardown = [this] { teardown->advance(); };

    owners.hasEdit = [this] { return engineManager->hasEdit(); };
    // Captures a copy of transportOf, because the local one is gone once this function returns.
    owners.isTransportRunning = [transportOf]
    {
        auto* transport = transportOf();
        return transport != nullptr && (transport->isPlaying() || transport->isRecording());
    };
    owners.isBulkEditOpen = [this] { return engineManager->getBulkEdit().isHeld(); };
    owners.bulkEditStartMs = [this] { return engineManager->getBulkEdit().getStartMs(); };
    owners.endBulkEdit = [this] { engineManager->endBulkEdit(); };
    owners.isHydrating = [this]
    {
        // What the editor watch noted while a session loads is dropped.
        const bool hydrating = isSessionHydrating();
        // The question has a side effect: a call that answers true also clears the watch's
        // notices, so it cannot be used as a plain getter.
        if (hydrating)
            insertManager->getChangeWatch().dropNotices();
        return hydrating;
    };

    // Edits inside native plug-in editors, which the page cannot see.
    owners.editChangeStamp = [this]() -> std::optional<juce::int64>
    {
        // Without an edit the answer is empty rather than 0, so that "no edit" cannot be mistaken
        // for a stamp.
        if (auto* edit = engineManager->getEdit())
            return edit->getLastSignificantChange();
        return std::nullopt;
    };
    owners.isInEditorCall = [this] { return insertManager->isInExternalEditorCall(); };
    owners.hasWatchedInserts = [this] { return insertManager->getChangeWatch().hasEntries(); };
    owners.evaluateWatchedInserts = [this] (double nowMs) { return insertManager->checkPluginEditorChanges (nowMs); };
    owners.checkWakeRecovery = [this] { checkWakeRecovery(); };

    // Placeholders of plug-ins that were not scanned when their session opened are
    // tried again once the scanner knows them.
    owners.scanStartupBegun = [this] { return pluginScanner->hasStartupScanBegun(); };
    owners.isActivationRunning = [this] { return sessionHydration != nullptr && sessionHydration->isReactivationRunning(); };
    owners.isFinalizedEditCurrent = [this]
    {
        // -1 stands for no session hydration, and the test for >= 0 keeps it from matching any
        // edit generation. With finalized 4 the answer is true while the edit generation is 4 and
        // false once it is 5.
        const auto finalized = sessionHydration != nullptr ? sessionHydration->getFinalizedEditGeneration() : -1;
        return finalized >= 0 && finalized == engineManager->getEditGeneration();
    };
    owners.listUnavailableInserts = [this]
    {
        std::vector<Heartbeat::UnavailableInsert> rows;
        for (auto& row : getInsertManager().listUnavailableInserts())
            rows.push_back ({ row.insertId, row.reason, row.pluginType, row.pluginPath, row.pluginUniqueId });
        return rows;
    };
    owners.knownPlugins = [this]
    {
        Heartbeat::KnownPlugins known;
        known.files = pluginScanner->getKnownBadFiles();
        // Bad and blocked files are listed together with the files of known types, so an entry
        // here does not mean that the plug-in can be loaded.
        known.files.addArray (pluginScanner->getScanBlockedFiles());

        for (auto& type : pluginScanner->getKnownPluginTypes())
        {
            known.files.add (type.fileOrIdentifier);
            // A type without an id text adds no id and can be matched by its file only.
            if (const auto id = Heartbeat::knownPluginIdText (type.uniqueId, type.deprecatedUid); id.isNotEmpty())
                known.ids.add (id);
        }

        return known;
    };
    owners.activateUnavailableInserts = [this] (const juce::StringArray& ids) { sessionHydration->activateUnavailableInserts (ids); };

    owners.isRecording = [this] { return recordingManager->isRecording(); };
    owners.isHydrationRunRegistered = [this] { return sessionHydration != nullptr && sessionHydration->hasCurrentHydrationRun(); };

    owners.pushWindowChromeState = [this]
    {
        if (front != nullptr)
            front->refreshWindowChromeState();
    };
    owners.bounceProgress = [this]() -> std::optional<Heartbeat::BounceProgress>
    {
        // A mix takes precedence: while it reports progress, the tracks are not asked.
        if (const auto mix = bounceManager->mixProgress())
            return Heartbeat::BounceProgress { .mix = true, .totalSeconds = mix->totalSeconds, .progress = mix->fraction };

        // tracks->done goes out as the index of the current track, so done 2 of total 5 is
        // reported as index 2.
        if (const auto tracks = bounceManager->tracksProgress())
            return Heartbeat::BounceProgress { .progress = tracks->fraction, .currentTrackIndex = tracks->done,
                                               .totalTracks = tracks->total, .currentTrackName = tracks->currentTrackName };

        return std::nullopt;
    };
    owners.pushRegionListLive = [this] { pushRegionList (true); };
    owners.pollHardwareMidi = [this]
    {
        // A burst of notes can fill the queue within one heartbeat: each note's event text is
        // written straight from the event (the same text emitEvent would make of its object)
        // into one reused buffer.
        std::string text;
        // The callback refers to a local buffer, so it may run only during this call and must not
        // be kept.
        return recordingManager->pollHardwareMidi (engineManager->getLiveMidi().getQueue(), [this, &text] (const LiveMidiEvent& note)
        {
            // Tested for every note, so that a burst already under way stops reaching the page
            // once teardown starts.
            if (teardownStarted.load() || webView == nullptr)
                return;

            // The event text is appended, so without this the second note's text would follow the
            // first's.
            text.clear();
            recording::appendMidiInputEventText (text, note);
            webView->pushEvent (juce::String::fromUTF8 (text.data(), (int) text.size()));
        });
    };
    owners.checkSelectionEnd = [this] { checkSelectionEnd(); };
    owners.isCountInRunning = [this] { return engineManager->getTransport().isCountInRunning(); };
    owners.pushTransportState = [this] { pushTransportState(); };
    owners.publishMeterFrame = [this] { return meterFramePublisher.publish (trackMeterService->getLevels()); };
    owners.emit = [this] (const juce::String& event, const juce::var& data) { emitEvent (event, data); };
    owners.isPageReady = [this] { return frontendReady.load(); };
    owners.isPreviewActive = [this] { return isPreviewActive(); };
    owners.pushPreviewState = [this] { pushPreviewState (false); };

    // The two clocks are told apart by their position alone. The first is the wall clock, which
    // can jump when the system time is set and so does not suit measuring intervals.
    return std::make_unique<Heartbeat> (std::move (owners), Heartbeat::Clocks {
        [] { return juce::Time::currentTimeMillis(); },
        [] { return clock::nowMs(); } });
}

void Workstation::checkWakeRecovery()
{
    // The workstation does no device recovery after a system wake: the devices' own
    // monitoring notices a wake. Kept as the heartbeat's step for that reason.
}

// Acts once when playback or recording reaches the end of the remembered range. With the end at
// 3840, a call at 3900 fires and one at 3950 does nothing; a call at 100, after a loop or a seek,
// arms it again.
void Workstation::checkSelectionEnd()
{
    auto* edit = engineManager->getEdit();

    if (edit == nullptr)
        return;

    auto& transport = edit->getTransport();
    // Read before the event goes out, so that the event and the way of stopping below agree.
    const bool recording = transport.isRecording();

    if (! (transport.isPlaying() || recording) || ! engineManager->getTransport().hasRememberedRange())
    {
        selectionEndFired = false;
        return;
    }

    const auto position = engineManager->timeToTicks (transport.getPosition().inSeconds());

    // Strictly greater: a playhead exactly on the end has already reached it.
    if (engineManager->getTransport().getRememberedEndTicks() > position)
    {
        selectionEndFired = false;
        return;
    }

    // Sets the flag and tests its former value in one step, before any of the calls below can lead
    // back here.
    if (std::exchange (selectionEndFired, true))
        return;

    const bool looping = transport.isLooping();
    auto* data = new juce::DynamicObject();
    data->setProperty ("wasRecording", recording);
    data->setProperty ("willLoop", looping);
    emitEvent ("selectionEnd", juce::var (data));

    // A looping transport keeps running. The flag stays set until a call finds the playhead before
    // the end again.
    if (looping)
        return;

    if (recording)
        finalizeRecordingStop();
    else
        engineManager->pause();

    // The playhead goes back only after the stop, and the state is pushed last so that it is taken
    // after both.
    engineManager->seek (engineManager->getTransport().getRememberedStartTicks());
    pushTransportState();
}

} // namespace ostrevane::app
