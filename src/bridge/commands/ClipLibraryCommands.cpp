/*
 * Answers requests about the clip library and the list of regions. Each handler takes what it
 * needs from the call's parameters, asks the region manager reached through the shared services
 * and returns its answer directly. The full and partial region lists also pass through the
 * context's snapshot store on their way out. The table near the end ties method names to handlers,
 * and the regions family picks it up through its one accessor. These rows all run on the message
 * thread, and the handlers take no lock of their own.
 */
#include "bridge/commands/ClipLibraryCommands.h"
#include "base/ValueReading.h"

#include "bridge/CommandServices.h"
#include "bridge/commands/CommandFamilies.h"
#include "regions/RegionListSync.h"
#include "regions/RegionJobs.h"

namespace ostrevane::bridge
{

// Adds one text per element, so duplicates stay and the size equals the array's.
juce::StringArray textsOfArray (const juce::var& value)
{
    juce::StringArray texts;

    if (const auto* array = value.getArray())
        for (const auto& v : *array)
            texts.add (json::textOf (v));

    return texts;
}

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::var importClip (S& s, const C& c)
    {
        // The path is checked before the region manager is asked: "take.wav" is answered with an
        // error that repeats it, and nothing is imported.
        const auto filePath = json::textOf (c.params.getProperty ("filePath", {}));

        // POSIX form of the absolute-path test: the path starts at the root.
        if (! juce::File::isAbsolutePath (filePath) || filePath.isEmpty())
            return regions::RegionManager::clipErrorResult ("Clip file path must be absolute: " + filePath);

        return s.regions->regions.importClip (json::textOf (c.params.getProperty ("clipId", {})), filePath);
    }

    juce::var allClips (S& s, const C&)
    {
        return s.regions->regions.getAllClips();
    }

    juce::var removeClips (S& s, const C& c)
    {
        // "removedCount" is the number of ids in the request, not of clips found: two ids give 2,
        // even if one is a repeat.
        const auto ids = textsOfArray (c.params.getProperty ("clipIds", {}));
        s.regions->regions.removeClip (ids);

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty ("removedCount", ids.size());
        return juce::var (result);
    }

    juce::var regionCount (S& s, const C&)
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("count", s.regions->regions.getListSync().getRegionCount());
        return juce::var (result);
    }

    juce::var allRegions (S& s, const C& c)
    {
        auto& ctx = *s.regions;

        // While the session hydrates, a read made for a subscription gets an empty list and stores
        // no snapshot; a plain read still gets the real list. An unset isHydrating counts as not
        // hydrating.
        if (ctx.isHydrating != nullptr && ctx.isHydrating() && json::boolOf (c.params.getProperty ("forSubscription", false)))
            return juce::Array<juce::var>();

        return ctx.storeSnapshot (ctx.regions.getRegionListJson());
    }

    juce::var resyncList (S& s, const C&)
    {
        auto& ctx = *s.regions;
        // The order matters: the list is resynced first so that the push carries the new state,
        // and the last pushed text is dropped before pushing so that no earlier text is left to
        // compare with.
        ctx.regions.resyncRegionList();
        ctx.pusher.clearLastPushedText();
        ctx.pusher.pushRegionList (true);

        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        return juce::var (result);
    }

    juce::var someRegions (S& s, const C& c)
    {
        auto& ctx = *s.regions;
        // A missing or non-array parameter arrives here as an empty list, so a request may name
        // regions, tracks or both.
        return ctx.storeSnapshot (ctx.regions.getSomeRegionsJson (textsOfArray (c.params.getProperty ("regionIds", {})),
                                                                  textsOfArray (c.params.getProperty ("trackIds", {}))));
    }

    juce::var cancelJob (S& s, const C& c)
    {
        const auto cancelled = s.regions->regions.getJobs().cancelJob (json::textOf (c.params.getProperty ("jobId", {})));

        // "success" only says that the request was handled; whether a job was really stopped is in
        // "cancelled".
        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        result->setProperty ("cancelled", cancelled);
        return juce::var (result);
    }

    constexpr Traits listed = answersBySnapshot;

    const MethodRow clipLibraryMethodRows[] {
        { "clips.import",       importClip,   onMessageThread, passive },
        { "clips.getAll",       allClips,     onMessageThread, answersBySnapshot },
        { "clips.remove",       removeClips,  onMessageThread, fromRequestFile },
        { "regions.getCount",   regionCount,  onMessageThread, listed },
        { "regions.getAll",     allRegions,   onMessageThread, listed | fromMidiEditorWindow | fromMidiToolWindow },
        { "regions.resyncList", resyncList,   onMessageThread, listed },
        { "regions.getSome",    someRegions,  onMessageThread, listed },
        { "regions.cancelJob",  cancelJob,    onMessageThread, listed },
    };
} // namespace

std::span<const MethodRow> clipLibraryRows()
{
    return clipLibraryMethodRows;
}

} // namespace ostrevane::bridge
