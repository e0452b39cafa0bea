/*
 * Prepares a smaller edit for a loudness measurement: it finds the tracks that matter, copies the
 * state with the other tracks emptied, and lists the external plug-ins a state holds. The track
 * search starts from the requested tracks and follows routing, sends and side chains until no new
 * track turns up. Its answer is a set of positions in te::getAllTracks, whereas the copy is told
 * what to keep by item id, so a caller has to translate between the two. The source state is only
 * read; whatever goes into a copy is duplicated first.
 */
#include "render/MeasurementCopy.h"
#include "base/ValueReading.h"

#include "render/RenderTails.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/FolderTrack.h"
#include "te/plugins/AuxReturnPlugin.h"

namespace ostrevane::render
{

namespace
{
    /** Adds the tracks that shape track g's sound to list; false when only rendering
        everything is safe. */
    bool addNeighbours (const te::Edit& edit, te::AudioTrack& g, juce::Array<te::AudioTrack*>& list)
    {
        if (auto* destination = g.getOutput().getDestinationTrack())
            list.addIfNotAlreadyThere (destination);

        // Tracks that feed g, by output or by aux send. Passing false makes disabled sends and
        // returns count too, so the set may be larger than strictly needed.
        for (auto* t : te::getAudioTracks (edit))
            if (t->getOutput().getDestinationTrack() == &g || sendsTo (*t, g, false))
                list.addIfNotAlreadyThere (t);

        for (auto* plugin : g.getAllPlugins())
        {
            const auto source = plugin->getSidechainSourceID();

            if (! source.isValid())
                continue;

            auto* audio = dynamic_cast<te::AudioTrack*> (te::findTrackForID (edit, source));

            // Null both when the id names no track and when it names a track of another kind.
            // Either way the search cannot be trusted to be complete, and the caller falls back to
            // rendering everything.
            if (audio == nullptr)
                return false;

            list.addIfNotAlreadyThere (audio);
        }

        return true;
    }

    const juce::StringArray shellDropsTypes { "PLUGIN", "AUTOMATIONTRACK", "CLIPSLOTS", "AUDIOCLIP", "MIDICLIP", "STEPCLIP",
                                              "EDITCLIP", "CHORDCLIP", "ARRANGERCLIP", "CONTAINERCLIP", "MARKERCLIP" };

    // Visits a node before its children, so entries appear in depth-first order. When an
    // identifier occurs twice, the first occurrence supplies the name.
    void collectExternalPlugins (const juce::ValueTree& node, std::vector<diagnostics::measurementguard::PluginEntry>& entries)
    {
        if (node.hasType ("PLUGIN") && json::textOf (node["type"]) == "vst")
        {
            const auto identifier = json::textOf (node["filename"]).trim();
            const auto listed = std::any_of (entries.begin(), entries.end(), [&] (const auto& e) { return e.identifier == identifier; });

            if (identifier.isNotEmpty() && ! listed)
                entries.push_back ({ identifier, json::textOf (node["name"]), diagnostics::measurementguard::pluginFormatFromIdentifier (identifier) });
        }

        for (const auto& child : node)
            collectExternalPlugins (child, entries);
    }
}

// An empty request also gives zero, which callers read as everything.
juce::BigInteger tracksNeededForMeasurement (const te::Edit& edit, const juce::Array<te::AudioTrack*>& requested)
{
    const auto all = te::getAllTracks (edit);

    for (auto* track : all)
        if (dynamic_cast<te::FolderTrack*> (track) != nullptr)
            return {};

    juce::Array<te::AudioTrack*> list;

    for (auto* track : requested)
    {
        if (track == nullptr || ! all.contains (track))
            return {};

        list.addIfNotAlreadyThere (track);
    }

    // The list grows while it is walked, so its size is read again on each pass. If A is
    // requested, A outputs to B and C sends to B, then pass 0 adds B and pass 1 adds C. Tracks
    // already listed are not added again, which ends the walk even when routing forms a loop.
    for (int i = 0; i < list.size(); ++i)
        if (! addNeighbours (edit, *list[i], list))
            return {};

    juce::BigInteger needed;

    for (auto* track : list)
    {
        // The bit is the position in the full track list, not among audio tracks only. The set
        // therefore holds only until tracks are added, removed or moved.
        const auto index = all.indexOf (track);

        if (index < 0)
            return {};

        needed.setBit (index);
    }

    return needed;
}

juce::ValueTree copyTrackShell (const juce::ValueTree& node)
{
    juce::ValueTree shell (node.getType());
    shell.copyPropertiesFrom (node, nullptr);

    // Only direct children are tested; a child that stays is copied with everything beneath it.
    // The copy is needed because a ValueTree node can have just one parent.
    for (const auto& child : node)
        if (! shellDropsTypes.contains (child.getType().toString()))
            shell.appendChild (child.createCopy(), nullptr);

    return shell;
}

juce::ValueTree copyStateKeepingTracks (const juce::ValueTree& editState, const std::set<juce::uint64>& keep)
{
    juce::ValueTree copy (editState.getType());
    copy.copyPropertiesFrom (editState, nullptr);

    // Children are appended in their original order, so each track keeps its place. With keep =
    // {7}, track 7 is copied whole, track 8 becomes a shell, and a child that is neither a track
    // nor a master node is copied whole.
    for (const auto& child : editState)
    {
        const auto isTrack = child.hasType ("TRACK");
        const auto kept = isTrack && keep.count (te::EditItemID::fromVar (child["id"]).getRawID()) > 0;

        if (kept || ! (isTrack || child.hasType ("MASTERTRACK") || child.hasType ("MASTERPLUGINS")))
            copy.appendChild (child.createCopy(), nullptr);
        else
            copy.appendChild (copyTrackShell (child), nullptr);
    }

    return copy;
}

namespace loudness
{
    std::vector<diagnostics::measurementguard::PluginEntry> externalPluginsIn (const juce::ValueTree& editState)
    {
        std::vector<diagnostics::measurementguard::PluginEntry> entries;
        collectExternalPlugins (editState, entries);
        return entries;
    }

    diagnostics::measurementguard::PluginEntry pluginEntryFor (const juce::PluginDescription& description,
                                                  const std::vector<diagnostics::measurementguard::PluginEntry>& entries)
    {
        // All identifiers are tried before any name. For an instance with file b and name "Echo",
        // an entry with file b wins even when an earlier entry is called "Echo".
        for (const auto& entry : entries)
            if (entry.identifier == description.fileOrIdentifier)
                return entry;

        for (const auto& entry : entries)
            if (entry.name.isNotEmpty() && entry.name == description.name)
                return entry;

        return { description.fileOrIdentifier, description.name,
                 diagnostics::measurementguard::pluginFormatFromIdentifier (description.fileOrIdentifier) };
    }

    // An entry can match several known types, for example one plug-in in two formats, and each of
    // them must pass. An entry without a known type does not change the answer.
    bool allPluginsCreatableOffMessageThread (const std::vector<diagnostics::measurementguard::PluginEntry>& entries,
                                              const juce::KnownPluginList& known,
                                              juce::AudioPluginFormatManager& formats)
    {
        const auto types = known.getTypes();

        for (const auto& entry : entries)
            for (const auto& type : types)
            {
                if (type.fileOrIdentifier != entry.identifier && (entry.name.isEmpty() || type.name != entry.name))
                    continue;

                // The name and file checks come first, so the creation question is put only to a
                // format that could create this type.
                for (auto* format : formats.getFormats())
                    if (format->getName() == type.pluginFormatName
                         && format->fileMightContainThisPluginType (type.fileOrIdentifier)
                         && format->requiresUnblockedMessageThreadDuringCreation (type))
                        return false;
            }

        return true;
    }
}

} // namespace ostrevane::render
