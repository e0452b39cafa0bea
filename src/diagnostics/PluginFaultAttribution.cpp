/*
 * Works out from two files in a folder whether the previous run's fault lay in a plug-in or in the
 * program. The text record supplies the frame addresses and the JSON table the address ranges; the
 * frames are walked in file order until one falls into a known range. Both files are read afresh
 * on a call and no state is kept in between. A second, independent function words the notice for
 * plug-ins that were blocked.
 */
#include "diagnostics/PluginFaultAttribution.h"

namespace ostrevane::diagnostics
{

namespace
{
    struct Range { juce::uint64 start = 0, end = 0; };

    // Returns 0 for text that is no hex number, which callers take as "no address": such a frame
    // is dropped, and a range with such an end fails the start < end test.
    juce::uint64 parseHexAddress (const juce::String& text)
    {
        auto t = text.trim();
        if (t.startsWithIgnoreCase ("0x"))
            t = t.substring (2);
        // getHexValue64 skips characters that aren't hex digits, so without this test "12zz3"
        // would read as 0x123.
        if (t.isEmpty() || ! t.containsOnly ("0123456789abcdefABCDEF"))
            return 0;
        return (juce::uint64) t.getHexValue64();
    }

    std::vector<Range> rangesFrom (const juce::var& list)
    {
        std::vector<Range> ranges;
        if (auto* a = list.getArray())
            for (auto& r : *a)
                if (Range range { parseHexAddress (r["start"].toString()), parseHexAddress (r["end"].toString()) }; range.start < range.end)
                    ranges.push_back (range);
        return ranges;
    }

    // The end is exclusive: for 0x1000 to 0x2000 the address 0x1fff is inside and 0x2000 is not,
    // so adjoining modules don't both claim it.
    bool contains (const std::vector<Range>& ranges, juce::uint64 address)
    {
        for (auto& r : ranges)
            if (r.start <= address && address < r.end)
                return true;
        return false;
    }

    // An entry without a name is labelled by its file: "/p/Comp.vst3" with the format "VST3" gives
    // "Comp (VST3)".
    juce::String labelOf (const PluginEntry& e)
    {
        auto label = e.name;
        if (label.isEmpty())
        {
            auto path = e.identifier.replaceCharacter ('\\', '/');
            label = path.fromLastOccurrenceOf ("/", false, false);
            if (label.containsChar ('.'))
                label = label.upToLastOccurrenceOf (".", false, false);
        }
        if (e.format.isNotEmpty() && e.format != "Unknown")
            label << " (" << e.format << ")";
        return label;
    }
} // namespace

const char* pluginFaultCulpritName (PluginFaultCulprit c)
{
    switch (c)
    {
        case PluginFaultCulprit::plugin:       return "plugin";
        case PluginFaultCulprit::ours:         return "ours";
        case PluginFaultCulprit::unattributed: return "unattributed";
        case PluginFaultCulprit::none:         break;
    }
    return "none";
}

PluginFaultAttribution attributePreviousPluginFault (const juce::File& folder)
{
    PluginFaultAttribution result;
    const auto recordFile = folder.getChildFile ("plugin-fault-record.txt");
    // An empty record file counts the same as a missing one: no fault is reported and present
    // stays false.
    if (! recordFile.existsAsFile() || recordFile.getSize() == 0)
        return result;

    juce::StringArray lines;
    lines.addLines (recordFile.loadFileAsString());
    if (lines.isEmpty() || ! lines[0].startsWith ("ostrevane-plugin-fault"))
        return result;

    juce::String kind;
    std::vector<juce::uint64> frames;
    juce::int64 code = 0;

    // The heading line runs through the loop too, but its key matches none of the names. Only the
    // first "=" splits a line, so a value may contain more of them.
    for (auto& line : lines)
    {
        const auto key = line.upToFirstOccurrenceOf ("=", false, false).trim();
        const auto value = line.fromFirstOccurrenceOf ("=", false, false).trim();

        if (key == "kind")
            kind = value;
        else if (key == "code")
            code = value.getLargeIntValue();
        else if (key == "frame")
            if (const auto address = parseHexAddress (value); address != 0 && frames.size() < 64)
                frames.push_back (address);
    }

    // A record cut off before its kind or its first usable frame counts as no fault at all.
    if (kind.isEmpty() || frames.empty())
        return result;

    // From here on a fault is certain. Unattributed is the answer that remains, with frameIndex at
    // -1, when the table is missing or no examined frame lies in a known range.
    result.present = true;
    result.code = code;
    result.culprit = PluginFaultCulprit::unattributed;

    std::vector<Range> appRanges;
    struct Plugin { PluginEntry entry; std::vector<Range> ranges; };
    std::vector<Plugin> plugins;

    if (const auto modulesFile = folder.getChildFile ("plugin-fault-modules.json"); modulesFile.existsAsFile())
    {
        const auto table = juce::JSON::parse (modulesFile.loadFileAsString());
        appRanges = rangesFrom (table["app"]);

        if (auto* list = table["plugins"].getArray())
        {
            for (auto& p : *list)
            {
                Plugin plugin { { p["identifier"].toString().trim(), p["name"].toString(), p["format"].toString() },
                                rangesFrom (p["ranges"]) };
                if (plugin.entry.identifier.isEmpty() || plugin.ranges.empty())
                    continue;
                // The identifier has to be copied before the next statement moves the plugin away.
                result.modules.push_back ({ plugin.entry.identifier, p["key"].toString() });
                plugins.push_back (std::move (plugin));
            }
        }
    }

    // Up to 64 frames are kept but at most 32 examined. frameIndex counts the kept frames, so an
    // unreadable one before it isn't included.
    for (int i = 0; i < (int) std::min<size_t> (frames.size(), 32); ++i)
    {
        // The whole list is searched for one frame, so plug-ins that share a binary all become
        // culprits; the identifier test keeps a plug-in listed twice in the table from being named
        // twice.
        for (auto& p : plugins)
        {
            const bool listed = std::any_of (result.culprits.begin(), result.culprits.end(),
                                             [&] (const PluginEntry& e) { return e.identifier == p.entry.identifier; });
            if (! listed && contains (p.ranges, frames[(size_t) i]))
                result.culprits.push_back (p.entry);
        }

        if (! result.culprits.empty())
        {
            result.culprit = PluginFaultCulprit::plugin;
            result.frameIndex = i;
            break;
        }

        // The program's ranges come second, and a hit ends the walk. With frame 0 in no range,
        // frame 1 in the program and frame 2 in a plug-in, the answer is ours with index 1.
        if (contains (appRanges, frames[(size_t) i]))
        {
            result.culprit = PluginFaultCulprit::ours;
            result.frameIndex = i;
            break;
        }
    }

    return result;
}

juce::String describeCrashBlockedPlugins (const std::vector<PluginEntry>& entries)
{
    juce::StringArray labels;
    for (auto& e : entries)
        labels.addIfNotAlreadyThere (labelOf (e));

    // The number of entries picks the wording: one gives "It's" and "its", two or more give
    // "They're" and "their".
    const bool many = entries.size() >= 2;
    return labels.joinIntoString (", ")
         + (many ? " crashed and closed Ostrevane Pro. They're" : " crashed and closed Ostrevane Pro. It's")
         + " now blocked so your sessions open and play safely: " + (many ? "their" : "its")
         + " inserts stay in their slots, inactive, with their settings kept. To try " + (many ? "them" : "it")
         + " again, choose Unblock next to " + (many ? "them" : "it")
         + " in Settings > Plug-ins, under Crash-Blocked Plugins.";
}

} // namespace ostrevane::diagnostics
