/*
 * Gathers the state of the stream player and the file player into one snapshot and hands it to
 * previewStatePush, which decides whether the page gets an event and whether playback must stop.
 * The event is sent before the stop is carried out. isPreviewActive reads the same two players
 * without changing anything.
 */
#include "app/MainWindow.h"

#include "render/StreamingPreviewPlayer.h"

namespace ostrevane
{

void MainWindow::pushPreviewState (bool force)
{
    auto& live = *liveStreamManager;
    auto& streamPlayer = live.getPlayer();
    const auto& buffer = streamPlayer.getBuffer();
    auto& file = *filePreviewPlayer;

    PreviewSnapshot s;
    s.streaming = live.hasActiveStreams() || live.getPlayingId().isNotEmpty();
    s.streamRequested = streamPlayer.isPlaying();
    s.streamEnded = streamPlayer.hasReachedEnd();
    s.hasStreamBuffer = buffer != nullptr;

    // Without a buffer these fields keep the snapshot's defaults.
    if (buffer != nullptr)
    {
        s.streamRate = buffer->getSampleRate();
        // Seconds become samples at the buffer's own rate: 1.5 s at 48000 gives 72000.
        s.samplesPlayed = streamPlayer.getPositionSeconds() * s.streamRate;
        s.samplesAvailable = (double) buffer->readable();
        s.downloadComplete = buffer->isFinished();
        s.durationKnown = live.playingStreamHasDuration();
    }

    s.fileLoaded = file.isLoaded();
    s.fileFinished = file.hasFinished();
    s.filePlaying = file.isPlaying();
    s.fileReadPosition = file.getReadPosition();
    s.fileRate = file.getSourceRate();
    s.fileDurationSec = file.getDurationSeconds();

    const auto outcome = previewStatePush.update (s, force);

    if (outcome.send.has_value())
        emitEvent ("previewState", *outcome.send);

    // The flag from the snapshot picks the player, so a stream takes precedence over a loaded
    // file.
    if (outcome.stopPlayer)
    {
        if (s.streaming)
            live.stopPlayback();
        else
            file.stop();
    }
}

bool MainWindow::isPreviewActive() const
{
    // A file that has finished still counts as active.
    const auto& file = *filePreviewPlayer;
    return file.isPlaying() || file.hasFinished() || liveStreamManager->hasActiveStreams()
        || liveStreamManager->getPlayingId().isNotEmpty() || previewStatePush.wasPlaying();
}

} // namespace ostrevane
