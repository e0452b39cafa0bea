#pragma once

#include <juce_core/juce_core.h>
#include <optional>
#include <vector>

namespace ostrevane::diagnostics::measurementguard
{

/** One external plug-in as crash capture, the measurement guard, the loudness
    measurement and the plug-in scanner exchange it. The identifier (the description's
    file-or-identifier text) is the key: two entries are the same plug-in when their
    identifiers are equal, case-sensitively. */
struct PluginEntry
{
    juce::String identifier, name, format;

    bool operator== (const PluginEntry&) const = default;
};

/** {"identifier", "name", "format"}, all three always present. */
juce::var pluginEntryToVar (const PluginEntry& entry);
juce::var pluginEntriesToVar (const std::vector<PluginEntry>& entries);

/** No entry for a value that is not an object or has no identifier once trimmed. The
    name and format are kept untrimmed; an empty format is guessed from the identifier. */
std::optional<PluginEntry> pluginEntryFromVar (const juce::var& value);

/** Entries of an array, skipping elements that give none; anything else gives none. */
std::vector<PluginEntry> pluginEntriesFromVar (const juce::var& value);

/** "AU", "VST3", "VST", "LV2" or "Unknown", guessed from how the identifier looks. */
juce::String pluginFormatFromIdentifier (const juce::String& identifier);

/** The name, else the identifier's file name without its last extension, else the
    identifier. */
juce::String pluginEntryDisplayName (const PluginEntry& entry);

/** "Tape Echo (VST3), Comp": each label once, without a suffix for "Unknown". */
juce::String describePluginEntries (const std::vector<PluginEntry>& entries);

/** An identifier without its folders: the last path component of a path or of a URL
    (without query or fragment); anything else trimmed. Keeps local paths out of reports. */
juce::String redactPluginIdentifier (const juce::String& identifier);

/** {"pluginName", "pluginFormat", "pluginIdentifier" (redacted), "insertId" when given}. */
juce::var makePluginActionDetails (const juce::String& name, const juce::String& format,
                                   const juce::String& identifier, const juce::String& insertId);

/** Details of several plug-ins given as entry objects: their names, formats and redacted
    identifiers joined with ", " (empty texts kept), plus "plugins" with one details
    object each. */
juce::var makePluginListDetails (const juce::Array<juce::var>& plugins);

/** Details of an insert as the insert list describes it: an external one by its
    "pluginId" and "format", a built-in one by its "pluginType" and "built-in". */
juce::var makePluginDescriptionDetails (const juce::var& insertDescription, const juce::String& insertId);

} // namespace ostrevane::diagnostics::measurementguard
