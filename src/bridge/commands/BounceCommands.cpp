/*
 * Turns the bounce commands into requests for the bounce manager and answers once it reports back.
 * The long commands read their parameters through readBounceRequest and give their reply to the
 * manager, so they return before the render is done. Deleting a temporary render is answered at
 * once and shares a list of pending deletions with later calls. Cancelling a bounce and preparing
 * a new session both cancel first and hold their reply until the wait for the render worker ends.
 */
#include "bridge/commands/BounceCommands.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/SessionCommands.h"
#include "render/BounceManager.h"
#include "render/TempRenders.h"

namespace ostrevane::bridge
{

using render::BounceRequest;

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
        namespace tr = render::temprender;
        const auto path = readTextParam (c.params, "filePath");
        const auto folder = tr::rendersFolder();

        // The test for use comes before any attempt to delete. A render still in use is noted for
        // later and answered as a success with "deleted" false and "deferred" true, so the caller
        // need not ask again.
        if (tr::isInUse (path))
        {
            tr::pendingDeletions().add (path);
            return object ({ { "success", true }, { "deleted", false }, { "deferred", true } });
        }

        const auto code = tr::deleteRender (folder, path);

        // The caller gets an error, but the path is also put on the pending list, so a later pass
        // can try it again.
        if (code == tr::deleteFailed)
        {
            tr::pendingDeletions().add (path);
            return makeBridgeError ("IO", "Could not delete the temporary render: " + path);
        }

        // Each call that gets this far also works through older pending deletions, even when its
        // own path was refused. A refused path is not put on the list.
        tr::deletePendingRenders (tr::pendingDeletions(), folder);

        if (code == tr::refused)
            return makeBridgeError ("INVALID_ARGUMENT", "Not a Ostrevane temporary render: " + path);

        // Success here does not promise that a file was removed: a code other than deleted, failed
        // or refused gives "success" true with "deleted" false.
        return object ({ { "success", true }, { "deleted", code == tr::deleted } });
    }

    void mix (S& s, const C& c, LongCommandReply reply)
    {
        s.bounces->bounceMixAsync (readBounceRequest (c.params, BounceKind::mix), std::move (reply));
    }

    void tracks (S& s, const C& c, LongCommandReply reply)
    {
        // The emitter is captured by itself instead of through s, because progress is reported
        // after this function has handed the work over. An unset emitter drops the reports and
        // does not affect the bounce.
        auto progress = [emit = s.emitEvent] (int done, int total, const juce::String& name)
        {
            if (emit != nullptr)
                emit ("bounceProgress", object ({ { "currentTrackIndex", done }, { "totalTracks", total }, { "currentTrackName", name } }));
        };

        s.bounces->bounceTracksAsync (readBounceRequest (c.params, BounceKind::tracks), std::move (reply), std::move (progress));
    }

    void trackRegion (S& s, const C& c, LongCommandReply reply)
    {
        s.bounces->bounceTrackRegionAsync (readBounceRequest (c.params, BounceKind::trackRegion), std::move (reply));
    }

    void cancel (S& s, const C&, LongCommandReply reply)
    {
        s.bounces->cancel();
        // The reply comes from this callback, not right after cancel, so the caller learns whether
        // the worker has really ended. "cancelled" is true either way, and "stopped" carries the
        // outcome of the wait.
        s.bounces->whenRenderWorkerGone ([reply = std::move (reply)] (bool stopped)
        {
            reply (object ({ { "cancelled", true }, { "stopped", stopped } }));
        });
    }

    constexpr Place callback = asLongCommand (RunsOn::callback);

    // The long rows have no immediate handler: the second column is null, the traits are 0 and the
    // function that takes the reply stands last.
    const MethodRow bounceMethodRows[] {
        { "bounce.deleteRender", deleteRender },
        { "bounce.cancel",       nullptr, callback, 0, cancel },
        { "bounce.mix",          nullptr, callback, 0, mix },
        { "bounce.tracks",       nullptr, callback, 0, tracks },
        { "bounce.trackRegion",  nullptr, callback, 0, trackRegion },
    };
} // namespace

BounceRequest readBounceRequest (const juce::var& p, BounceKind kind)
{
    // For example, {"startTicks": 0, "endTicks": 3840} gives 44100 Hz, 24 bit, no normalizing and
    // track effects on for every kind. A mix adds master effects, "wav" and a 5 second tail; a
    // region has master effects off and adds the track id.
    BounceRequest r;
    r.startTicks = readDoubleParam (p, "startTicks", 0.0);
    r.endTicks = readDoubleParam (p, "endTicks", 0.0);
    r.sampleRate = readIntParam (p, "sampleRate", 44100);
    r.bitDepth = readIntParam (p, "bitDepth", 24);
    r.normalize = readBoolParam (p, "normalize", false);
    r.includeTrackEffects = readBoolParam (p, "includeTrackEffects", true);

    // A region is heard as its track plays it, without the master's effects, unless asked.
    r.includeMasterEffects = readBoolParam (p, "includeMasterEffects", kind != BounceKind::trackRegion);

    // Leaves before the file fields are read, so a format, tail or output directory sent with a
    // region has no effect.
    if (kind == BounceKind::trackRegion)
    {
        r.trackId = readTextParam (p, "trackId");
        return r;
    }

    r.format = readTextParam (p, "format", "wav");
    r.tailSeconds = readDoubleParam (p, "tailSeconds", 5.0);
    r.outputDirectory = readTextParam (p, "outputDirectory");

    if (kind == BounceKind::tracks)
    {
        r.bakeInAuxSends = readBoolParam (p, "bakeInAuxSends", false);
        // Read as one text and passed on unsplit.
        r.targetTrackIds = readTextParam (p, "targetTrackIds");
    }

    return r;
}

std::span<const MethodRow> bounceRows()
{
    return bounceMethodRows;
}

void prepareSessionReplacement (CommandServices& s, const CommandCall&, LongCommandReply reply)
{
    // Noted before the cancel, so that no new bounce can start between stopping the old one and
    // the end of the wait.
    s.bounces->noteSessionReplacement();
    s.bounces->cancel();
    // The session pointer is captured by value because the callback may run after this function
    // has returned, when s can no longer be relied on.
    s.bounces->whenRenderWorkerGone ([reply = std::move (reply), session = s.session] (bool ready)
    {
        // The wait ended with the worker still there. The session's hydration record is left
        // untouched, so the open one stays as it was and the command can be repeated.
        if (! ready)
            return reply (makeBridgeError ("ENGINE_BUSY", "A bounce you cancelled is still stopping. Wait a moment, then open the session again."));

        // The session is optional, and without one the answer is still ready.
        if (session != nullptr)
            session->forgetFinalizedHydration();

        reply (object ({ { "ready", true } }));
    });
}

} // namespace ostrevane::bridge
