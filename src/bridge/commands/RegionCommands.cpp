/*
 * Carries out the page's region edits: a handler reads its parameters, changes the region manager
 * or the clip itself, pushes the region list and returns the answer. The edit template adapts
 * these handlers to the signature of the method table by building an Edit, which bundles the
 * context, the parameters and the tempo sequence for one call. Positions can arrive as ticks or as
 * milliseconds, which is why the tempo sequence goes along to the readers. The rows are joined
 * with those of the clip library, the MIDI regions and the region jobs into one family, and
 * dispatchRegionCommand looks a method up there.
 */
#include "bridge/commands/RegionCommands.h"
#include "base/ValueReading.h"

#include "bridge/BridgeMessages.h"
#include "bridge/PositionParams.h"
#include "bridge/CommandRouter.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/RegionJobCommands.h"
#include "te/Identifiers.h"

namespace ostrevane::bridge
{

// Null while the region manager has no Edit. The sequence belongs to the Edit, so the pointer is
// fetched anew for each command and must not be kept beyond it.
const te::TempoSequence* RegionCommandContext::tempo() const
{
    auto* edit = regions.getEdit();
    return edit != nullptr ? &edit->tempoSequence : nullptr;
}

namespace
{
    juce::String textParam (const juce::var& params, const char* key)
    {
        return json::textOf (params.getProperty (key, {}));
    }

    // The fallback applies only when the key is absent. A key that is present but null, or holds
    // text that is not a number, converts to 0 instead.
    double numberParam (const juce::var& params, const char* key, double fallback = 0.0)
    {
        return static_cast<double> (params.getProperty (key, fallback));
    }

    bool boolParam (const juce::var& params, const char* key)
    {
        return json::boolOf (params.getProperty (key, false));
    }

    using S = CommandServices;
    using C = CommandCall;

    /** One region edit: what its handler works on. */
    struct Edit
    {
        // The brace initialiser in edit fills just ctx and params, in this order. The members
        // below take their defaults from ctx, so it has to stay first.
        RegionCommandContext& ctx;
        const juce::var& params;
        regions::RegionManager& regions = ctx.regions;
        regions::RegionListPusher& pusher = ctx.pusher;
        const te::TempoSequence* tempo = ctx.tempo();

        void push() { pusher.pushRegionList (false); }
    };

    using EditHandler = juce::var (*) (Edit&);

    // The handler is a template argument, so each row of the table gets a plain function of its
    // own. The Edit lives on the stack for one call; a handler must not hand out references to it.
    template <EditHandler handler>
    juce::var edit (S& s, const C& c)
    {
        Edit e { *s.regions, c.params };
        return handler (e);
    }

    /** The parameters of "regions.create", read once. */
    regions::CreateRegionRequest readCreateRequest (const juce::var& params, const te::TempoSequence* tempo)
    {
        regions::CreateRegionRequest r;
        r.trackId = textParam (params, "trackId");
        r.startTicks = readNumberParam (params, "startTicks", "startMillis", tempo);
        r.endTicks = readNumberParam (params, "endTicks", "endMillis", tempo);
        r.clipId = textParam (params, "clipId");
        r.color = textParam (params, "color");
        r.clipStartOffsetTicks = readNumberParam (params, "clipStartOffsetTicks", "clipStartOffsetMillis", tempo);
        r.clipDurationTicks = readNumberParam (params, "clipDurationTicks", "clipDurationMillis", tempo);
        r.regionId = textParam (params, "regionId");
        r.loopEnabled = boolParam (params, "loopEnabled");
        // The loop length is passed on in both units as sent, while the positions above are read
        // into ticks; the region manager decides between the two.
        r.loopLengthTicks = numberParam (params, "loopLengthTicks");
        r.loopLengthMillis = numberParam (params, "loopLengthMillis");
        r.clipGain = numberParam (params, "clipGain");
        // An omitted fade reads as 0 ms, so a new region has none. In setFade the fallback is -1
        // instead, because there an omitted fade has to be told from a zero one.
        r.fadeInMs = readMillisParam (params, "fadeInTicks", "fadeInMs", tempo, 0.0);
        r.fadeOutMs = readMillisParam (params, "fadeOutTicks", "fadeOutMs", tempo, 0.0);
        r.crossfadeInMs = readMillisParam (params, "crossfadeInTicks", "crossfadeInMs", tempo, 0.0);
        r.muted = boolParam (params, "muted");
        return r;
    }

    juce::var create (Edit& e)
    {
        auto result = e.regions.createRegion (readCreateRequest (e.params, e.tempo));
        // The list is pushed whether or not the region was created; a void result then turns into
        // the not-found error.
        e.push();
        return makeNotFoundResult (result, "Track or clip");
    }

    juce::var move (Edit& e)
    {
        // Kept optional, so that moveRegion can tell an omitted offset from an offset of 0.
        const auto offset = readOptionalNumberParam (e.params, "clipStartOffsetTicks", "clipStartOffsetMillis", e.tempo);
        const auto end = readNumberParam (e.params, "endTicks", "endMillis", e.tempo);
        const auto start = readNumberParam (e.params, "startTicks", "startMillis", e.tempo);
        const auto regionId = textParam (e.params, "regionId");

        const auto moved = e.regions.moveRegion (regionId, start, end, offset);
        e.push();

        // The answer is the region's entry of the list text, which the page merges as is.
        return makeNotFoundResult (moved.isVoid() ? juce::var() : e.pusher.getRegionJson (regionId, {}), "Region");
    }

    juce::var moveBatch (Edit& e)
    {
        e.regions.moveRegions (e.params.getProperty ("moves", {}));
        e.push();
        // Answers with the whole region list, whichever of the moves took effect; a request
        // without "moves" also gets the list.
        return e.ctx.storeSnapshot (e.regions.getRegionListJson());
    }

    juce::var remove (Edit& e)
    {
        const auto regionId = textParam (e.params, "regionId");

        // A failed delete returns before the push, unlike a failed create or split, which still
        // sends the list.
        if (! e.regions.deleteRegion (regionId))
            return makeBridgeError ("NOT_FOUND", "Region not found");

        e.push();

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty ("regionId", regionId);
        return juce::var (result);
    }

    juce::var split (Edit& e)
    {
        const auto split = readNumberParam (e.params, "splitTicks", "splitMillis", e.tempo);
        auto result = e.regions.splitRegion (textParam (e.params, "regionId"), split, textParam (e.params, "leftId"), textParam (e.params, "rightId"));
        e.push();
        // The region manager gives the same void result for an unknown region and for a split
        // point outside it, so the text names both causes.
        return makeNotFoundResult (result, "Region (or split point outside region)");
    }

    juce::var transfer (Edit& e)
    {
        const auto start = readNumberParam (e.params, "startTicks", "startMillis", e.tempo);
        const auto end = readNumberParam (e.params, "endTicks", "endMillis", e.tempo);
        auto result = e.regions.transferRegion (textParam (e.params, "regionId"), textParam (e.params, "newTrackId"), start, end);
        e.push();
        return makeNotFoundResult (result, "Region or target track");
    }

    juce::var setFade (Edit& e)
    {
        // -1 marks an omitted fade, so that either side can be set alone. With fadeInMs 250 and no
        // fade-out, the fade-in becomes 0.25 s and the fade-out stays as it is; an explicit 0
        // passes the test below and sets a fade of no length.
        const auto fadeOut = readMillisParam (e.params, "fadeOutTicks", "fadeOutMs", e.tempo, -1.0);
        const auto fadeIn = readMillisParam (e.params, "fadeInTicks", "fadeInMs", e.tempo, -1.0);
        // Stays void when no region has this id, and that void is the answer: no error object is
        // made here, nor in setGain, setColor and setLinkGroup.
        juce::var result;

        if (auto* clip = e.regions.findClip (textParam (e.params, "regionId")))
        {
            if (auto* audio = dynamic_cast<te::AudioClipBase*> (clip))
            {
                if (fadeIn >= 0.0)
                    audio->setFadeIn (te::TimeDuration::fromSeconds (fadeIn / 1000.0));

                if (fadeOut >= 0.0)
                    audio->setFadeOut (te::TimeDuration::fromSeconds (fadeOut / 1000.0));
            }

            // A clip that is not audio, such as a MIDI clip, keeps its state but still answers
            // with its entry.
            result = e.regions.regionToVar (*clip);
        }

        e.push();
        return result;
    }

    juce::var setCrossfade (Edit& e)
    {
        // An omitted crossfade is passed on as a length of 0, where setFade would leave the fade
        // alone.
        const auto ms = readMillisParam (e.params, "crossfadeTicks", "crossfadeMs", e.tempo, 0.0);
        auto result = e.regions.setRegionCrossfade (textParam (e.params, "regionId"), ms);
        e.push();
        return result;
    }

    juce::var setGain (Edit& e)
    {
        juce::var result;

        if (auto* clip = e.regions.findClip (textParam (e.params, "regionId")))
        {
            // An omitted gainDb reads as 0 dB, which is unity gain, so the call then resets the
            // clip's gain.
            if (auto* audio = dynamic_cast<te::AudioClipBase*> (clip))
                audio->setGainDB (static_cast<float> (numberParam (e.params, "gainDb")));

            result = e.regions.regionToVar (*clip);
        }

        e.push();
        return result;
    }

    juce::var setColor (Edit& e)
    {
        juce::var result;

        if (auto* clip = e.regions.findClip (textParam (e.params, "regionId")))
        {
            // Empty text leaves the clip's colour as it is; this command cannot clear a colour.
            if (const auto color = textParam (e.params, "color"); color.isNotEmpty())
                clip->setColour (regions::colourFromFrontendString (color));

            result = e.regions.regionToVar (*clip);
        }

        e.push();
        return result;
    }

    juce::var setLinkGroup (Edit& e)
    {
        juce::var result;

        if (auto* clip = e.regions.findClip (textParam (e.params, "regionId")))
        {
            // An empty id leaves the group by removing the property, so no clip carries an empty
            // group id. The null undo manager keeps both changes out of the undo history.
            if (const auto group = textParam (e.params, "linkGroupId"); group.isNotEmpty())
                clip->state.setProperty (te::IDs::ostrevaneLinkGroupId, group, nullptr);
            else
                clip->state.removeProperty (te::IDs::ostrevaneLinkGroupId, nullptr);

            result = e.regions.regionToVar (*clip);
        }

        e.push();
        return result;
    }

    juce::var setMute (Edit& e)
    {
        const auto regionId = textParam (e.params, "regionId");
        juce::var value;

        if (auto* clip = e.regions.findClip (regionId))
        {
            // A MIDI clip's setMuted asks the Edit to rebuild playback when the state changes.
            clip->setMuted (boolParam (e.params, "muted"));
            // This value only records that the clip was found, as the answer comes from
            // getRegionJson; the MIDI content is left out because nobody reads it.
            value = e.regions.regionToVar (*clip, ostrevane::regions::MidiContent::leftOut);
        }

        e.push();
        return makeNotFoundResult (value.isVoid() ? juce::var() : e.pusher.getRegionJson (regionId, {}), "Region");
    }

    juce::var setLoop (Edit& e)
    {
        // Omitted parameters read as false and 0 below, so these flags say what was really sent.
        // With only loopEnabled true, hasEnabled is true and hasLength false, which marks the two
        // zero lengths as absent and not as a wish for a loop of no length.
        const bool hasEnabled = e.params.hasProperty ("loopEnabled");
        const bool hasLength = e.params.hasProperty ("loopLengthTicks") || e.params.hasProperty ("loopLengthMillis");
        const auto loopMillis = numberParam (e.params, "loopLengthMillis");
        const auto loopTicks = numberParam (e.params, "loopLengthTicks");
        const auto loopEnabled = boolParam (e.params, "loopEnabled");

        auto result = e.regions.setRegionLoop (textParam (e.params, "regionId"), loopEnabled, loopTicks, loopMillis, hasEnabled, hasLength);
        e.push();
        return result;
    }

    juce::var setClipId (Edit& e)
    {
        auto result = e.regions.setRegionClipId (textParam (e.params, "regionId"), textParam (e.params, "clipId"));
        e.push();
        return result;
    }

    // Every answer of the family travels as a snapshot, but a deletion's.
    constexpr Traits listed = answersBySnapshot;

    const MethodRow regionMethodRows[] {
        { "regions.create",                     edit<create>,              onMessageThread, listed | passive },
        { "regions.move",                       edit<move>,                onMessageThread, listed },
        { "regions.moveBatch",                  edit<moveBatch>,           onMessageThread, listed | fromRequestFile },
        { "regions.delete",                     edit<remove> },
        { "regions.split",                      edit<split>,               onMessageThread, listed },
        { "regions.transfer",                   edit<transfer>,            onMessageThread, listed },
        { "regions.setFade",                    edit<setFade>,             onMessageThread, listed },
        { "regions.setCrossfade",               edit<setCrossfade>,        onMessageThread, listed },
        { "regions.setGain",                    edit<setGain>,             onMessageThread, listed },
        { "regions.setColor",                   edit<setColor>,            onMessageThread, listed },
        { "regions.setLinkGroup",               edit<setLinkGroup>,        onMessageThread, listed },
        { "regions.setMute",                    edit<setMute>,             onMessageThread, listed },
        { "regions.setLoop",                    edit<setLoop>,             onMessageThread, listed },
        { "regions.setClipId",                  edit<setClipId>,           onMessageThread, listed },
    };
} // namespace

const CommandFamilyTable& regionsAndClipsFamily()
{
    // Built at the first call, and by the language's rule for local statics just once even if
    // threads race. A span does not own its rows, so a table joined here has to live as long as
    // the program, as regionMethodRows does.
    static const CommandFamilyTable family { .family = CommandFamily::regionsAndClips,
                                             .prefixes = { { "regions.", answersBySnapshot }, { "clips." } },
                                             .unknownGroup = "regions",
                                             .parts = { clipLibraryRows(), regionMethodRows, midiRegionRows(), regionJobRows() } };
    return family;
}

juce::var dispatchRegionCommand (RegionCommandContext& ctx, const juce::String& method, const juce::var& params)
{
    // Only the region context is filled in, which is all that the region edits above read from the
    // services. Both services and noOrigin end with this call, so nothing reached from here may
    // keep a reference to them.
    CommandServices services { .regions = &ctx };
    const juce::String noOrigin;
    return dispatchWithinFamily (regionsAndClipsFamily(), services, { method, params, noOrigin });
}

} // namespace ostrevane::bridge
