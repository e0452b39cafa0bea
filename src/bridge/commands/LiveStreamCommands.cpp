/*
 * Turns page requests into calls on the live stream manager. Opening chooses a fetch kind and a
 * source from the params and answers with a stream id, which later play and close requests send
 * back to name the stream. A file preview and a stream that is about to sound do not run together:
 * the preview's pending open is cancelled and the preview stopped first. A successful open, and
 * each play or close, ends by pushing the preview state.
 */
#include "bridge/CommandServices.h"
#include "base/ValueReading.h"
#include "bridge/commands/CommandFamilies.h"
#include "render/AudioFilePreviewPlayer.h"
#include "render/LiveStreamManager.h"

#include <system_error>

namespace ostrevane::bridge
{

using render::LiveStreamFetcher;
using render::LiveStreamManager;
using render::isAllowedLiveStreamUrl;

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    // The push is an optional hook: when it is not set, the commands still do their work and only
    // the announcement is skipped.
    void pushPreviewState (S& s)
    {
        if (s.pushPreviewState != nullptr)
            s.pushPreviewState (true);
    }

    juce::var errorObject (const juce::String& text)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("error", text);
        return juce::var (o);
    }

    /** "Name: value\r\n" lines from an object, with line breaks (and a name's ":")
        removed so that a value cannot add headers of its own. */
    juce::String headerLines (const juce::var& headers)
    {
        // Anything that is not an object gives an empty text, so a request without headers is
        // valid. {"A": "1", "B": "2"} becomes "A: 1\r\nB: 2\r\n", with a line end after the last
        // header too.
        juce::String lines;

        if (auto* o = headers.getDynamicObject())
            for (const auto& property : o->getProperties())
                lines << property.name.toString().removeCharacters ("\r\n:") << ": "
                      << json::textOf (property.value).removeCharacters ("\r\n") << "\r\n";

        return lines;
    }

    // The match is exact and case-sensitive: ["other", "linux"] gives true, ["Linux"] gives false.
    // A missing value or one that is not an array also gives false, which leaves open() on its
    // non-relay path.
    bool listsRelayPlatform (const juce::var& platforms)
    {
        if (auto* list = platforms.getArray())
            for (const auto& name : *list)
                if (name.toString() == "linux")
                    return true;

        return false;
    }

    // Builds the request in full before touching any player, so an unknown kind or a refused
    // address returns with the preview still playing. The order after that matters: stop the
    // preview, open the stream, then push the state.
    juce::var open (S& s, const C& c)
    {
        const auto& p = c.params;
        const auto kind = readTextParam (p, "kind");
        LiveStreamManager::OpenRequest request;
        juce::String decoder;

        if (kind == "orvel")
        {
            const auto pcmUrl = readTextParam (p, "pcmUrl");
            // The relay needs both a "pcmUrl" and a platform list naming "linux". With both, the
            // fetcher is pcmRelay, the address is "pcmUrl" and the answer's decoder is "relay"; if
            // either is absent, it is aac, "url" and "native".
            const auto relay = pcmUrl.isNotEmpty() && listsRelayPlatform (p.getProperty ("pcmRelayPlatforms", {}));
            request.kind = relay ? LiveStreamFetcher::pcmRelay : LiveStreamFetcher::aac;
            request.url = relay ? pcmUrl : readTextParam (p, "url");
            // This kind starts by itself and closes when stopped, so the page need not follow the
            // open with a play request.
            request.autoPlay = request.closeWhenStopped = true;
            request.reportsBufferedDuration = false;
            decoder = relay ? "relay" : "native";
        }
        else if (kind == "calvoro")
        {
            request.kind = LiveStreamFetcher::framed;
            request.url = readTextParam (p, "url");
            request.body = readTextParam (p, "body");
            // The headers become one ready-made text here; the other kind sends neither a body nor
            // headers of its own.
            request.headers = headerLines (p.getProperty ("headers", {}));
        }
        else
        {
            return errorObject ("Unknown live stream kind: " + kind);
        }

        // Checked after the kind has been chosen, so the test covers whichever address was picked,
        // "pcmUrl" included.
        if (! isAllowedLiveStreamUrl (request.url))
            return errorObject ("Live streams must use https.");

        // Only a stream that starts by itself silences the preview here. One that waits leaves it
        // running until play() stops it.
        if (request.autoPlay && s.filePreview != nullptr)
        {
            s.filePreview->cancelPendingOpen();
            s.filePreview->stop();
        }

        auto* reply = new juce::DynamicObject();

        // Only the self-starting kind sets a decoder; for the other the property is left out
        // rather than sent empty.
        if (decoder.isNotEmpty())
            reply->setProperty ("decoder", decoder);

        try
        {
            // The request is moved into the manager, so nothing below this line may read it.
            reply->setProperty ("streamId", s.liveStreams->open (std::move (request)));
        }
        catch (const std::system_error&)
        {
            // No thread for the fetch: answered, never thrown out of the message thread.
            return errorObject ("Could not start the live stream.");
        }

        pushPreviewState (s);
        return juce::var (reply);
    }

    juce::var play (S& s, const C& c)
    {
        // The preview is stopped before the stream is asked to start, so it stays stopped even
        // when the stream turns out to have ended.
        if (s.filePreview != nullptr)
        {
            s.filePreview->cancelPendingOpen();
            s.filePreview->stop();
        }

        auto* reply = new juce::DynamicObject();
        // Without a "startSec" the stream plays from 0.
        const auto started = s.liveStreams->play (readTextParam (c.params, "streamId"), readDoubleParam (c.params, "startSec", 0.0));
        reply->setProperty ("started", started);

        // The error is added beside "started": false, so the page can read "started" in both
        // outcomes.
        if (! started)
            reply->setProperty ("error", "The live stream has already ended.");

        pushPreviewState (s);
        return juce::var (reply);
    }

    juce::var close (S& s, const C& c)
    {
        s.liveStreams->close (readTextParam (c.params, "streamId"));
        pushPreviewState (s);
        return true;
    }

    const MethodRow liveStreamMethodRows[] {
        { "liveStream.open",  open, onMessageThread, fromRequestFile },
        { "liveStream.play",  play },
        { "liveStream.close", close },
    };
} // namespace

const CommandFamilyTable& liveStreamFamily()
{
    // A function-local static is built once, on the first call, and lives until the program ends,
    // so callers may keep the reference.
    static const CommandFamilyTable family { .family = CommandFamily::liveStream, .prefixes = { { "liveStream." } },
                                             .unknownGroup = "liveStream", .parts = { liveStreamMethodRows } };
    return family;
}

} // namespace ostrevane::bridge
