#include "bridge/commands/RegionCommands.h"

#include "bridge/BridgeMessages.h"
#include "bridge/PositionParams.h"
#include "bridge/commands/ClipLibraryCommands.h"
#include "bridge/commands/MidiRegionCommands.h"
#include "te/Identifiers.h"

namespace ostrevane::bridge
{

const te::TempoSequence* RegionCommandContext::tempo() const
{
    auto* edit = regions.getEdit();
    return edit != nullptr ? &edit->tempoSequence : nullptr;
}

namespace
{
juce::String textParam (const juce::var& params, const char* key)
{
    return params.getProperty (key, {}).toString();
}

double numberParam (const juce::var& params, const char* key, double fallback = 0.0)
{
    return static_cast<double> (params.getProperty (key, fallback));
}

bool boolParam (const juce::var& params, const char* key)
{
    return static_cast<bool> (params.getProperty (key, false));
}
} // namespace

std::optional<juce::var> dispatchRegionEditCommand (RegionCommandContext& ctx, const juce::String& method, const juce::var& params)
{
    auto& regions = ctx.regions;
    auto& pusher = ctx.pusher;
    const auto* tempo = ctx.tempo();
    const auto push = [&] { pusher.pushRegionList (false); };

    if (method == "regions.create")
    {
        const auto start = readNumberParam (params, "startTicks", "startMillis", tempo);
        const auto end = readNumberParam (params, "endTicks", "endMillis", tempo);
        const auto offset = readNumberParam (params, "clipStartOffsetTicks", "clipStartOffsetMillis", tempo);
        const auto duration = readNumberParam (params, "clipDurationTicks", "clipDurationMillis", tempo);
        const auto muted = boolParam (params, "muted");
        const auto crossfadeIn = readMillisParam (params, "crossfadeInTicks", "crossfadeInMs", tempo, 0.0);
        const auto fadeOut = readMillisParam (params, "fadeOutTicks", "fadeOutMs", tempo, 0.0);
        const auto fadeIn = readMillisParam (params, "fadeInTicks", "fadeInMs", tempo, 0.0);
        const auto gain = numberParam (params, "clipGain");
        const auto loopMillis = numberParam (params, "loopLengthMillis");
        const auto loopTicks = numberParam (params, "loopLengthTicks");
        const auto loopEnabled = boolParam (params, "loopEnabled");

        auto result = regions.createRegion (textParam (params, "trackId"), start, end, textParam (params, "clipId"),
                                            textParam (params, "color"), offset, duration, textParam (params, "regionId"),
                                            loopEnabled, loopTicks, loopMillis, gain, fadeIn, fadeOut, crossfadeIn, muted);
        push();
        return makeNotFoundResult (result, "Track or clip");
    }

    if (method == "regions.move")
    {
        const auto offset = readOptionalNumberParam (params, "clipStartOffsetTicks", "clipStartOffsetMillis", tempo);
        const auto end = readNumberParam (params, "endTicks", "endMillis", tempo);
        const auto start = readNumberParam (params, "startTicks", "startMillis", tempo);
        const auto regionId = textParam (params, "regionId");

        const auto moved = regions.moveRegion (regionId, start, end, offset);
        push();

        // The answer is the region's entry of the list text, which the page merges as is.
        return makeNotFoundResult (moved.isVoid() ? juce::var() : pusher.getRegionJson (regionId, {}), "Region");
    }

    if (method == "regions.moveBatch")
    {
        regions.moveRegions (params.getProperty ("moves", {}));
        push();
        return ctx.storeSnapshot (regions.getRegionListJson());
    }

    if (method == "regions.delete")
    {
        const auto regionId = textParam (params, "regionId");

        if (! regions.deleteRegion (regionId))
            return makeBridgeError ("NOT_FOUND", "Region not found");

        push();

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty ("regionId", regionId);
        return juce::var (result);
    }

    if (method == "regions.split")
    {
        const auto split = readNumberParam (params, "splitTicks", "splitMillis", tempo);
        auto result = regions.splitRegion (textParam (params, "regionId"), split, textParam (params, "leftId"), textParam (params, "rightId"));
        push();
        return makeNotFoundResult (result, "Region (or split point outside region)");
    }

    if (method == "regions.transfer")
    {
        const auto start = readNumberParam (params, "startTicks", "startMillis", tempo);
        const auto end = readNumberParam (params, "endTicks", "endMillis", tempo);
        auto result = regions.transferRegion (textParam (params, "regionId"), textParam (params, "newTrackId"), start, end);
        push();
        return makeNotFoundResult (result, "Region or target track");
    }

    if (method == "regions.setFade")
    {
        const auto fadeOut = readMillisParam (params, "fadeOutTicks", "fadeOutMs", tempo, -1.0);
        const auto fadeIn = readMillisParam (params, "fadeInTicks", "fadeInMs", tempo, -1.0);
        juce::var result;

        if (auto* clip = regions.findClip (textParam (params, "regionId")))
        {
            if (auto* audio = dynamic_cast<te::AudioClipBase*> (clip))
            {
                if (fadeIn >= 0.0)
                    audio->setFadeIn (te::TimeDuration::fromSeconds (fadeIn / 1000.0));

                if (fadeOut >= 0.0)
                    audio->setFadeOut (te::TimeDuration::fromSeconds (fadeOut / 1000.0));
            }

            result = regions.regionToVar (*clip);
        }

        push();
        return result;
    }

    if (method == "regions.setCrossfade")
    {
        const auto ms = readMillisParam (params, "crossfadeTicks", "crossfadeMs", tempo, 0.0);
        auto result = regions.setRegionCrossfade (textParam (params, "regionId"), ms);
        push();
        return result;
    }

    if (method == "regions.setGain")
    {
        juce::var result;

        if (auto* clip = regions.findClip (textParam (params, "regionId")))
        {
            if (auto* audio = dynamic_cast<te::AudioClipBase*> (clip))
                audio->setGainDB (static_cast<float> (numberParam (params, "gainDb")));

            result = regions.regionToVar (*clip);
        }

        push();
        return result;
    }

    if (method == "regions.setColor")
    {
        juce::var result;

        if (auto* clip = regions.findClip (textParam (params, "regionId")))
        {
            if (const auto color = textParam (params, "color"); color.isNotEmpty())
                clip->setColour (regions::colourFromFrontendString (color));

            result = regions.regionToVar (*clip);
        }

        push();
        return result;
    }

    if (method == "regions.setLinkGroup")
    {
        juce::var result;

        if (auto* clip = regions.findClip (textParam (params, "regionId")))
        {
            if (const auto group = textParam (params, "linkGroupId"); group.isNotEmpty())
                clip->state.setProperty (te::IDs::ostrevaneLinkGroupId, group, nullptr);
            else
                clip->state.removeProperty (te::IDs::ostrevaneLinkGroupId, nullptr);

            result = regions.regionToVar (*clip);
        }

        push();
        return result;
    }

    if (method == "regions.setMute")
    {
        const auto regionId = textParam (params, "regionId");
        juce::var value;

        if (auto* clip = regions.findClip (regionId))
        {
            // A MIDI clip's setMuted asks the Edit to rebuild playback when the state changes.
            clip->setMuted (boolParam (params, "muted"));
            value = regions.regionToVar (*clip, ostrevane::regions::MidiContent::leftOut);
        }

        push();
        return makeNotFoundResult (value.isVoid() ? juce::var() : pusher.getRegionJson (regionId, {}), "Region");
    }

    if (method == "regions.setLoop")
    {
        const bool hasEnabled = params.hasProperty ("loopEnabled");
        const bool hasLength = params.hasProperty ("loopLengthTicks") || params.hasProperty ("loopLengthMillis");
        const auto loopMillis = numberParam (params, "loopLengthMillis");
        const auto loopTicks = numberParam (params, "loopLengthTicks");
        const auto loopEnabled = boolParam (params, "loopEnabled");

        auto result = regions.setRegionLoop (textParam (params, "regionId"), loopEnabled, loopTicks, loopMillis, hasEnabled, hasLength);
        push();
        return result;
    }

    if (method == "regions.setClipId")
    {
        auto result = regions.setRegionClipId (textParam (params, "regionId"), textParam (params, "clipId"));
        push();
        return result;
    }

    return std::nullopt;
}

juce::var dispatchRegionCommand (RegionCommandContext& ctx, const juce::String& method, const juce::var& params)
{
    if (auto result = dispatchClipLibraryCommand (ctx, method, params))
        return *result;

    if (auto result = dispatchRegionEditCommand (ctx, method, params))
        return *result;

    if (auto result = dispatchMidiRegionCommand (ctx, method, params))
        return *result;

    return "error: unknown regions method: " + method;
}

} // namespace ostrevane::bridge
