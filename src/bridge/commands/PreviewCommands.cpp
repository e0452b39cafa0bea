#include "base/PathPolicy.h"
#include "bridge/AsyncCommandDispatcher.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/CommandFamilies.h"
#include "render/AudioFilePreviewPlayer.h"
#include "render/LiveStreamManager.h"
#include "render/StreamingPreviewPlayer.h"

/** The "preview." family: local audio files played for the page's file browser.
    Pause, resume and seek reach the live stream player while it holds a stream, so
    one set of controls serves whichever preview the page hears. */
namespace ostrevane::bridge
{

using render::AudioFilePreviewPlayer;
using render::StreamingPreviewPlayer;

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    void pushState (S& s)
    {
        if (s.pushPreviewState != nullptr)
            s.pushPreviewState (true);
    }

    /** Why a path cannot be previewed, or nothing. */
    std::optional<juce::String> refusePath (const juce::String& path)
    {
        if (path.isEmpty())
            return juce::String ("Preview file path is empty");

        if (! paths::isAbsolute (path))
            return "Preview file path must be absolute: " + path;

        if (! paths::toFile (path).existsAsFile())
            return "Preview file does not exist: " + path;

        return std::nullopt;
    }

    juce::var playAnswer (const std::optional<juce::String>& error)
    {
        auto* reply = new juce::DynamicObject();
        reply->setProperty ("started", ! error.has_value());

        if (error.has_value())
            reply->setProperty ("error", *error);

        return juce::var (reply);
    }

    /** The decoder opens on the "localIo" lane: opening a file can block (a FIFO, a
        terminal, a slow network mount), and the message thread must never wait. The
        play itself happens back on the message thread, unless a later play or a stop
        came meanwhile. */
    void play (S& s, const C& c, LongCommandReply reply)
    {
        const auto path = readTextParam (c.params, "filePath");
        const auto startSeconds = readDoubleParam (c.params, "startSec", 0.0);

        if (auto error = refusePath (path); error.has_value())
        {
            pushState (s);
            return reply (playAnswer (error));
        }

        auto* player = s.filePreview;
        const auto ticket = player->beginOpen();
        auto opened = std::make_shared<std::unique_ptr<juce::AudioFormatReader>>();

        s.bodies->queuePoolBody ("localIo", [player, path, opened]
            {
                *opened = AudioFilePreviewPlayer::openReader (player->getWorkerFormats(), paths::toFile (path));
                return juce::var();
            },
            [liveStreams = s.liveStreams, push = s.pushPreviewState, player, ticket, path, opened, startSeconds, reply] (const juce::var&)
            {
                std::optional<juce::String> error;

                if (! player->isLatestOpen (ticket))
                {
                    error = "Preview stopped before its file opened: " + path;
                }
                else if (*opened == nullptr)
                {
                    error = "Preview audio decoder could not open: " + path;
                }
                else
                {
                    liveStreams->stopPlayback();

                    if (! player->play (std::move (*opened), startSeconds))
                        error = "Preview audio decoder could not open: " + path;
                    else if ((error = player->prepareDevice()))
                        player->stop();   // nothing would ever play it: say so instead of waiting
                }

                if (push != nullptr)
                    push (true);

                reply (playAnswer (error));
            });
    }

    template <void (AudioFilePreviewPlayer::*onFile)(), void (StreamingPreviewPlayer::*onStream)()>
    juce::var control (S& s, const C&)
    {
        if (s.liveStreams->hasActiveStreams())
            (s.liveStreams->getPlayer().*onStream)();
        else
            (s.filePreview->*onFile)();

        pushState (s);
        return true;
    }

    juce::var seek (S& s, const C& c)
    {
        const auto seconds = readDoubleParam (c.params, "sec", 0.0);

        if (s.liveStreams->hasActiveStreams())
            s.liveStreams->getPlayer().seek (seconds);
        else
            s.filePreview->seek (seconds);

        pushState (s);
        return true;
    }

    juce::var stop (S& s, const C&)
    {
        s.filePreview->cancelPendingOpen();
        s.filePreview->stop();
        s.liveStreams->stopPlayback();
        pushState (s);
        return true;
    }

    const MethodRow previewMethodRows[] {
        { "preview.play",   nullptr, asLongCommand (RunsOn::workerJob, "localIo"), 0, play },
        { "preview.pause",  control<&AudioFilePreviewPlayer::pause, &StreamingPreviewPlayer::pause> },
        { "preview.resume", control<&AudioFilePreviewPlayer::resume, &StreamingPreviewPlayer::resume> },
        { "preview.seek",   seek },
        { "preview.stop",   stop },
    };
} // namespace

const CommandFamilyTable& previewFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::preview, .prefixes = { { "preview." } },
                                             .unknownGroup = "preview", .parts = { previewMethodRows } };
    return family;
}

} // namespace ostrevane::bridge
