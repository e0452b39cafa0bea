/*
 * Decides which known plug-in description to use when several could fit. One comparison, by
 * version, then caller preference, then path, is used both to pick a single best copy and to order
 * copies within an identity group. Resolving a requested id goes from exact matches to looser ones
 * and stops at the first that succeeds. Listing alternatives starts from such a resolved
 * description, gathers the entries sharing its match key and orders them by format.
 */
#include "inserts/PluginChoice.h"
#include "base/ValueReading.h"
#include "inserts/PluginIdentity.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace ostrevane::inserts
{

// The folders are converted to files once and held by a shared pointer, so copies of the returned
// function use the same list. Relative entries are skipped.
DescriptionPreference catalog::inFolders (const juce::StringArray& folders)
{
    auto list = std::make_shared<juce::Array<juce::File>>();

    for (const auto& folder : folders)
        if (juce::File::isAbsolutePath (folder) || folder.startsWithChar ('~'))
            list->add (juce::File (folder));

    return [list] (const juce::PluginDescription& d)
    {
        // Some formats store an identifier that is not a path; those are never inside a folder.
        if (! juce::File::isAbsolutePath (d.fileOrIdentifier))
            return false;

        const juce::File file (d.fileOrIdentifier);

        for (const auto& folder : *list)
            if (file.isAChildOf (folder))
                return true;

        return false;
    };
}

// Identical version, preference and path give false both ways, which keeps this a strict ordering
// as the sort below requires.
bool isPreferredDescription (const juce::PluginDescription& a, const juce::PluginDescription& b, const DescriptionPreference& prefer)
{
    if (const auto order = identity::compareVersions (a.version, b.version); order != 0)
        return order > 0;

    if (prefer != nullptr)
    {
        const bool pa = prefer (a), pb = prefer (b);
        if (pa != pb)
            return pa;
    }

    return a.fileOrIdentifier < b.fileOrIdentifier;
}

std::optional<juce::PluginDescription> pickPreferredDescription (const juce::Array<juce::PluginDescription>& list,
                                                                  const DescriptionPreference& prefer)
{
    if (list.isEmpty())
        return std::nullopt;

    auto best = list.getReference (0);

    // Replaced only by a strictly preferred entry, so on a full tie the earlier one stays.
    for (int i = 1; i < list.size(); ++i)
        if (isPreferredDescription (list.getReference (i), best, prefer))
            best = list.getReference (i);

    return best;
}

juce::Array<juce::PluginDescription> groupDescriptionsByIdentity (const juce::Array<juce::PluginDescription>& list,
                                                                   const DescriptionPreference& prefer)
{
    std::unordered_map<juce::String, int> groupOfKey;
    std::vector<std::pair<int, juce::PluginDescription>> numbered;
    numbered.reserve ((size_t) list.size());

    for (const auto& d : list)
    {
        const auto key = makePluginFormatMatchKey (d);
        // The next group number is the map's size before insertion, and a known key keeps its old
        // number. Keys X, Y, X get 0, 1, 0, so after sorting both X entries come before Y.
        const auto group = groupOfKey.emplace (key, (int) groupOfKey.size()).first->second;
        numbered.emplace_back (group, d);
    }

    // Stable, so descriptions that compare equal stay in list order.
    std::stable_sort (numbered.begin(), numbered.end(), [&] (const auto& x, const auto& y)
    {
        if (x.first != y.first)
            return x.first < y.first;

        return isPreferredDescription (x.second, y.second, prefer);
    });

    juce::Array<juce::PluginDescription> result;
    result.ensureStorageAllocated ((int) numbered.size());

    for (auto& [group, d] : numbered)
        result.add (std::move (d));

    return result;
}

namespace
{
    struct RequestHints
    {
        juce::String path, uniqueId;
        // Empty when the request says nothing, which differs from an explicit false asking for an
        // effect.
        std::optional<bool> preferInstrument;
    };

    RequestHints readHints (const juce::var& request)
    {
        RequestHints hints;

        if (! json::isObject (request))
            return hints;

        hints.path = json::textOf (request["pluginPath"]).trim();
        hints.uniqueId = json::textOf (request["pluginUniqueId"]).trim().toLowerCase();

        if (request.hasProperty ("preferInstrument"))
            hints.preferInstrument = json::boolOf (request["preferInstrument"]);

        return hints;
    }

    // One plug-in file can hold several classes, so the unique id decides first, then the
    // instrument wish, then list order. Callers pass a non-empty list.
    juce::PluginDescription chooseAmongFileClasses (const juce::Array<juce::PluginDescription>& ofFile, const RequestHints& hints)
    {
        if (hints.uniqueId.isNotEmpty())
            for (const auto& d : ofFile)
                if (pluginUniqueIdText (d) == hints.uniqueId)
                    return d;

        if (hints.preferInstrument.has_value())
            for (const auto& d : ofFile)
                if (d.isInstrument == *hints.preferInstrument)
                    return d;

        return ofFile.getFirst();
    }

    juce::Array<juce::PluginDescription> withPath (const juce::Array<juce::PluginDescription>& known, const juce::String& path)
    {
        juce::Array<juce::PluginDescription> found;

        for (const auto& d : known)
            if (d.fileOrIdentifier == path)
                found.add (d);

        return found;
    }
}

// Tries the identifier string, the id as a file path, the path hint, the unique id hint and
// finally the id as a number. A step without a match falls through to the next, and only the
// unique id step uses the folder preference.
std::optional<juce::PluginDescription> resolveDescriptionIn (const juce::Array<juce::PluginDescription>& known,
                                                             const juce::String& rawId, const juce::var& request,
                                                             const DescriptionPreference& prefer)
{
    const auto pluginId = rawId.trim();
    if (pluginId.isEmpty())
        return std::nullopt;

    const auto hints = readHints (request);

    for (const auto& d : known)
        if (d.matchesIdentifierString (pluginId))
            return d;

    if (const auto ofFile = withPath (known, pluginId); ! ofFile.isEmpty())
        return chooseAmongFileClasses (ofFile, hints);

    // An equal path was already looked up just above.
    if (hints.path.isNotEmpty() && hints.path != pluginId)
        if (const auto ofFile = withPath (known, hints.path); ! ofFile.isEmpty())
            return chooseAmongFileClasses (ofFile, hints);

    if (hints.uniqueId.isNotEmpty())
    {
        juce::Array<juce::PluginDescription> same;

        for (const auto& d : known)
            if (pluginUniqueIdText (d) == hints.uniqueId)
                same.add (d);

        if (auto best = pickPreferredDescription (same, prefer))
            return best;
    }

    // Text that does not start with a number reads as 0 and skips this step, while "1234" finds
    // the first entry whose uniqueId is 1234.
    if (const auto number = pluginId.getIntValue(); number != 0)
        for (const auto& d : known)
            if (d.uniqueId == number)
                return d;

    return std::nullopt;
}

juce::Array<juce::PluginDescription> listFormatAlternatives (const juce::PluginDescription& resolved,
                                                              const juce::Array<juce::PluginDescription>& known,
                                                              const juce::StringArray& formatOrder,
                                                              const DescriptionPreference& prefer)
{
    // Only descriptions of the resolved plug-in can be candidates: grouping them alone
    // keeps their order and spares sorting the whole known list.
    const auto key = makePluginMatchKey (resolved);
    juce::Array<juce::PluginDescription> ofPlugin;

    for (const auto& d : known)
        if (makePluginMatchKey (d) == key)
            ofPlugin.add (d);

    const auto grouped = groupDescriptionsByIdentity (ofPlugin, prefer);

    juce::Array<juce::PluginDescription> candidates;
    juce::StringArray taken;

    // Skips identifiers already listed, so the steps below can offer the same description again
    // and its earliest position counts.
    auto add = [&] (const juce::PluginDescription& d)
    {
        const auto id = d.createIdentifierString();
        if (! taken.contains (id))
        {
            taken.add (id);
            candidates.add (d);
        }
    };

    // A resolved VST leads whatever the format order says. A resolved VST3 with the order VST,
    // VST3 comes after the VST builds but ahead of other VST3 copies.
    if (resolved.pluginFormatName == "VST")
        add (resolved);

    for (const auto& format : formatOrder)
    {
        if (resolved.pluginFormatName == format)
            add (resolved);

        for (const auto& d : grouped)
            if (d.pluginFormatName == format)
                add (d);
    }

    // Covers a resolved format missing from the order, so the result always contains the resolved
    // description; the remaining formats follow.
    add (resolved);

    for (const auto& d : grouped)
        add (d);

    return candidates;
}

} // namespace ostrevane::inserts
