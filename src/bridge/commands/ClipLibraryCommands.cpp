#include "bridge/commands/ClipLibraryCommands.h"

namespace ostrevane::bridge
{

juce::StringArray textsOfArray (const juce::var& value)
{
    juce::StringArray texts;

    if (const auto* array = value.getArray())
        for (const auto& v : *array)
            texts.add (v.toString());

    return texts;
}

std::optional<juce::var> dispatchClipLibraryCommand (RegionCommandContext& ctx, const juce::String& method, const juce::var& params)
{
    auto& regions = ctx.regions;

    if (method == "clips.import")
    {
        const auto filePath = params.getProperty ("filePath", {}).toString();

        // POSIX form of the absolute-path test: the path starts at the root.
        if (! juce::File::isAbsolutePath (filePath) || filePath.isEmpty())
            return regions::RegionManager::clipErrorResult ("Clip file path must be absolute: " + filePath);

        return regions.importClip (params.getProperty ("clipId", {}).toString(), filePath);
    }

    if (method == "clips.getAll")
        return regions.getAllClips();

    if (method == "clips.remove")
    {
        const auto ids = textsOfArray (params.getProperty ("clipIds", {}));
        regions.removeClip (ids);

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty ("removedCount", ids.size());
        return juce::var (result);
    }

    if (method == "regions.getCount")
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("count", regions.getRegionCount());
        return juce::var (result);
    }

    if (method == "regions.getAll")
    {
        if (ctx.isHydrating != nullptr && ctx.isHydrating() && static_cast<bool> (params.getProperty ("forSubscription", false)))
            return juce::Array<juce::var>();

        return ctx.storeSnapshot (regions.getRegionListJson());
    }

    if (method == "regions.resyncList")
    {
        regions.resyncRegionList();
        ctx.pusher.clearLastPushedText();
        ctx.pusher.pushRegionList (true);

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        return juce::var (result);
    }

    if (method == "regions.getSome")
        return ctx.storeSnapshot (regions.getSomeRegionsJson (textsOfArray (params.getProperty ("regionIds", {})),
                                                              textsOfArray (params.getProperty ("trackIds", {}))));

    if (method == "regions.cancelJob")
    {
        const auto cancelled = regions.cancelJob (params.getProperty ("jobId", {}).toString());

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty ("cancelled", cancelled);
        return juce::var (result);
    }

    return std::nullopt;
}

} // namespace ostrevane::bridge
