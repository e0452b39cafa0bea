#include "base/PathPolicy.h"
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

    juce::var play (S& s, const C& c)
    {
        const auto path = readTextParam (c.params, "filePath");
        auto error = refusePath (path);

        if (! error.has_value())
        {
            s.liveStreams->stopPlayback();

            if (! s.filePreview->play (paths::toFile (path), readDoubleParam (c.params, "startSec", 0.0)))
                error = "Preview audio decoder could not open: " + path;
            else if ((error = s.filePreview->prepareDevice()))
                s.filePreview->stop();   // nothing would ever play it: say so instead of waiting
        }

        pushState (s);
        auto* reply = new juce::DynamicObject();
        reply->setProperty ("started", ! error.has_value());

        if (error.has_value())
            reply->setProperty ("error", *error);

        return juce::var (reply);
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
        s.filePreview->stop();
        s.liveStreams->stopPlayback();
        pushState (s);
        return true;
    }

    const MethodRow rows[] {
        { "preview.play",   play },
        { "preview.pause",  control<&AudioFilePreviewPlayer::pause, &StreamingPreviewPlayer::pause> },
        { "preview.resume", control<&AudioFilePreviewPlayer::resume, &StreamingPreviewPlayer::resume> },
        { "preview.seek",   seek },
        { "preview.stop",   stop },
    };
} // namespace

const CommandFamilyTable& previewFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::preview, .prefixes = { { "preview." } },
                                             .unknownGroup = "preview", .parts = { rows } };
    return family;
}

} // namespace ostrevane::bridge
