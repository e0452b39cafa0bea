/*
 * Connects what the engine and recording managers report to the page: problems go out as
 * recordingWarning events, and stops forced by the engine end the take in progress. Both managers
 * and the region manager must already exist when the callbacks are installed. Recording stops are
 * handled inside the callback itself, while track list changes are pushed later from the message
 * loop.
 */
#include "app/MainWindow.h"

#include "app/EngineNotices.h"
#include "base/MonotonicClock.h"

namespace ostrevane
{

void MainWindow::installEngineCallbacks()
{
    // The window outlives its engine manager, so these hold it by a plain pointer.
    engineManager->parameterChangeWrapper = [this] (std::function<void()> change)
    {
        enginenotices::runHostChange (editorChangeWatch, change);
    };

    // Borrowed: ownership stays with the window's regionManager.
    recordingManager->regionManager = regionManager.get();
    recordingManager->onLiveMidiChanged = [this] { pushRegionList (true); };
    recordingManager->onTakeWriteFailed = [this] (const juce::File& file)
    {
        // The take is finalized and the transport pushed first, so the page is sent the new
        // transport state ahead of the warning.
        juce::Logger::writeToLog ("[recording] writing the take " + file.getFullPathName() + " failed; recording stopped");
        finalizeRecordingAndPushTransport();
        emitEvent ("recordingWarning", enginenotices::sessionWarning ("recording-stopped-disk-write-failed", "Recording stopped",
                   "The take could not be written to " + file.getParentDirectory().getFullPathName()
                   + " (the disk may be full), so recording stopped. What was recorded until then is kept. "
                     "Free some space, then press Record again."));
    };

    engineManager->onSampleRateStop = [this] { finalizeRecordingAndPushTransport(); };
    onInputHealthNotice = [this] (const juce::String& id, const juce::String& title, const juce::String& message)
    {
        emitEvent ("recordingWarning", enginenotices::sessionWarning (id, title, message));
    };
    // Goes through the onInputHealthNotice member set just above, so that member must be set
    // before the first notice arrives.
    engineManager->getInputHealth().onNotice = [this] (const AudioInputHealth::Notice& notice)
    {
        onInputHealthNotice (notice.id, notice.title, notice.message);
    };
    engineManager->onInputStallStop = [this] { finalizeRecordingAndPushTransport(); };
    // Unlike the sample rate and input stall stops, this one only finalizes the take and pushes no
    // transport state itself.
    engineManager->onSeekStop = [this]
    {
        if (recordingManager->isRecording())
            finalizeRecordingStop();
    };
    engineManager->onTrackListChanged = [this] { postTrackListPush(); };
    engineManager->onTracksDisarmed = [this] { postTrackListPush(); };
    engineManager->onNotice = [this] (const juce::String& code, const juce::String& title, const juce::String& message)
    {
        emitEvent ("recordingWarning", enginenotices::sessionWarning (code, title, message));
    };
    engineManager->isRecordingServiceRecording = [this] { return recordingManager->isRecording(); };
    engineManager->onTrackNotice = [this] (const juce::String& trackId, const juce::String& code, const juce::String& message)
    {
        emitEvent ("recordingWarning", enginenotices::trackWarning (trackId, code, message));
    };
}

// With no recording running, finalizing is skipped but the transport state is still pushed, so the
// page hears of the stop either way.
void MainWindow::finalizeRecordingAndPushTransport()
{
    if (recordingManager->isRecording())
        finalizeRecordingStop();

    pushTransportState();
}

void MainWindow::postTrackListPush()
{
    // After the engine operation that fired it has returned; nothing once the teardown began.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<MainWindow> (this)]
    {
        // When the message is handled the window may be gone, or alive but closing down, so both
        // are tested, the pointer first.
        if (weak != nullptr && ! weak->teardownStarted.load())
            weak->pushTrackList();
    });
}

} // namespace ostrevane
