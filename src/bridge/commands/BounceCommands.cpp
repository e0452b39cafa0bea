#include "bridge/commands/BounceCommands.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/SessionCommands.h"
#include "render/BounceManager.h"
#include "render/TempRenders.h"

namespace ostrevane::bridge
{

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
    {
        auto* o = new juce::DynamicObject();

        for (auto& [key, value] : members)
            o->setProperty (key, value);

        return juce::var (o);
    }

    juce::var deleteRender (S&, const C& c)
    {
        namespace tr = temprender;
        const auto path = readTextParam (c.params, "filePath");
        const auto folder = tr::rendersFolder();

        if (tr::isInUse (path))
        {
            tr::pendingDeletions().add (path);
            return object ({ { "success", true }, { "deleted", false }, { "deferred", true } });
        }

        const auto code = tr::deleteRender (folder, path);

        if (code == tr::deleteFailed)
        {
            tr::pendingDeletions().add (path);
            return makeBridgeError ("IO", "Could not delete the temporary render: " + path);
        }

        tr::deletePendingRenders (tr::pendingDeletions(), folder);

        if (code == tr::refused)
            return makeBridgeError ("INVALID_ARGUMENT", "Not a Ostrevane temporary render: " + path);

        return object ({ { "success", true }, { "deleted", code == tr::deleted } });
    }

    void mix (S& s, const C& c, LongCommandReply reply)
    {
        const auto& p = c.params;
        s.bounces->bounceMixAsync (readDoubleParam (p, "startTicks", 0.0), readDoubleParam (p, "endTicks", 0.0),
                                   readIntParam (p, "sampleRate", 44100), readIntParam (p, "bitDepth", 24),
                                   readTextParam (p, "format", "wav"), readBoolParam (p, "normalize", false),
                                   readDoubleParam (p, "tailSeconds", 5.0), readTextParam (p, "outputDirectory"),
                                   std::move (reply));
    }

    void tracks (S& s, const C& c, LongCommandReply reply)
    {
        const auto& p = c.params;
        auto progress = [emit = s.emitEvent] (int done, int total, const juce::String& name)
        {
            if (emit != nullptr)
                emit ("bounceProgress", object ({ { "currentTrackIndex", done }, { "totalTracks", total }, { "currentTrackName", name } }));
        };

        s.bounces->bounceTracksAsync (readDoubleParam (p, "startTicks", 0.0), readDoubleParam (p, "endTicks", 0.0),
                                      readIntParam (p, "sampleRate", 44100), readIntParam (p, "bitDepth", 24),
                                      readTextParam (p, "format", "wav"), readBoolParam (p, "normalize", false),
                                      readDoubleParam (p, "tailSeconds", 5.0), readBoolParam (p, "includeMasterEffects", true),
                                      readBoolParam (p, "bakeInAuxSends", false), readBoolParam (p, "includeTrackEffects", true),
                                      readTextParam (p, "targetTrackIds"), readTextParam (p, "outputDirectory"),
                                      std::move (reply), std::move (progress));
    }

    void trackRegion (S& s, const C& c, LongCommandReply reply)
    {
        const auto& p = c.params;
        s.bounces->bounceTrackRegionAsync (readDoubleParam (p, "startTicks", 0.0), readDoubleParam (p, "endTicks", 0.0),
                                           readIntParam (p, "sampleRate", 44100), readIntParam (p, "bitDepth", 24),
                                           readBoolParam (p, "normalize", false), readBoolParam (p, "includeTrackEffects", true),
                                           readBoolParam (p, "includeMasterEffects", false), readTextParam (p, "trackId"),
                                           std::move (reply));
    }

    void cancel (S& s, const C&, LongCommandReply reply)
    {
        s.bounces->cancel();
        s.bounces->whenRenderWorkerGone ([reply = std::move (reply)] (bool stopped)
        {
            reply (object ({ { "cancelled", true }, { "stopped", stopped } }));
        });
    }

    constexpr Place callback = asLongCommand (RunsOn::callback);

    const MethodRow bounceMethodRows[] {
        { "bounce.deleteRender", deleteRender },
        { "bounce.cancel",       nullptr, callback, 0, cancel },
        { "bounce.mix",          nullptr, callback, 0, mix },
        { "bounce.tracks",       nullptr, callback, 0, tracks },
        { "bounce.trackRegion",  nullptr, callback, 0, trackRegion },
    };
} // namespace

std::span<const MethodRow> bounceRows()
{
    return bounceMethodRows;
}

void prepareSessionReplacement (CommandServices& s, const CommandCall&, LongCommandReply reply)
{
    s.bounces->noteSessionReplacement();
    s.bounces->cancel();
    s.bounces->whenRenderWorkerGone ([reply = std::move (reply), session = s.session] (bool ready)
    {
        if (! ready)
            return reply (makeBridgeError ("ENGINE_BUSY", "A bounce you cancelled is still stopping. Wait a moment, then open the session again."));

        if (session != nullptr)
            session->forgetFinalizedHydration();

        reply (object ({ { "ready", true } }));
    });
}

} // namespace ostrevane::bridge
