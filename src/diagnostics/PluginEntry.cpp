/*
 * Turns plug-in entries into juce::var objects and back, and derives from them the texts shown to
 * people or put into action details. Reading goes through pluginEntryFromVar, which rejects a
 * value without an identifier and fills an empty format from the identifier's look. The
 * make...Details functions pass identifiers through redactPluginIdentifier, so folders are cut off
 * before a text enters the details. Nothing here keeps state, so the functions can be called in
 * any order.
 */
#include "diagnostics/PluginEntry.h"
#include "base/ValueReading.h"

namespace ostrevane::diagnostics::measurementguard
{
namespace
{
    // A missing property, or a value that is no object, yields the void default and reads as an
    // empty text, so callers test isEmpty() rather than the property's presence.
    juce::String textProperty (const juce::var& object, const char* key)
    {
        const auto& value = object.getProperty (key, {});
        return value.isVoid() ? juce::String() : value.toString();
    }

    bool isSlash (juce::juce_wchar c) noexcept { return c == '/' || c == '\\'; }

    bool looksLikePath (const juce::String& text)
    {
        const auto first = text[0];

        if (isSlash (first) || first == '~')
            return true;

        // The order of the tests keeps the indexes inside the string: text[1] is read after a
        // letter was found at 0, and text[2] after a colon at 1. "C:\X.dll" is a path, "C:X.dll"
        // is not.
        return juce::CharacterFunctions::isLetter (first) && text[1] == ':' && isSlash (text[2]);
    }

    juce::String lastPathComponent (juce::String path)
    {
        path = path.upToFirstOccurrenceOf ("?", false, false).upToFirstOccurrenceOf ("#", false, false);

        // A bundle may be given as a folder with a closing slash; without this loop "/a/X.vst3/"
        // would give an empty component instead of "X.vst3".
        while (path.isNotEmpty() && isSlash (path.getLastCharacter()))
            path = path.dropLastCharacters (1);

        // The later of the two slash kinds wins, so mixed paths work. With no slash both searches
        // give -1, and the substring from 0 is the whole text.
        const auto cut = juce::jmax (path.lastIndexOfChar ('/'), path.lastIndexOfChar ('\\'));
        return path.substring (cut + 1);
    }

    /** "scheme:" as a URL would have it: a letter, then letters, digits, "+", "-", ".". */
    bool isUrlScheme (const juce::String& scheme)
    {
        // isLetter also accepts letters outside ASCII, which a URL scheme can't start with, hence
        // the extra bound of 128.
        if (scheme.isEmpty() || ! juce::CharacterFunctions::isLetter (scheme[0]) || scheme[0] >= 128)
            return false;

        return scheme.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    }

    juce::String joined (const juce::StringArray& texts)
    {
        return texts.joinIntoString (", ");
    }
}

juce::var pluginEntryToVar (const PluginEntry& entry)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("identifier", entry.identifier);
    object->setProperty ("name", entry.name);
    object->setProperty ("format", entry.format);
    // The var takes over the new object by reference count, so nobody deletes it by hand.
    return juce::var (object);
}

juce::var pluginEntriesToVar (const std::vector<PluginEntry>& entries)
{
    juce::Array<juce::var> list;

    for (auto& entry : entries)
        list.add (pluginEntryToVar (entry));

    return list;
}

std::optional<PluginEntry> pluginEntryFromVar (const juce::var& value)
{
    if (! json::isObject (value))
        return std::nullopt;

    PluginEntry entry { textProperty (value, "identifier").trim(), textProperty (value, "name"), textProperty (value, "format") };

    if (entry.identifier.isEmpty())
        return std::nullopt;

    if (entry.format.isEmpty())
        entry.format = pluginFormatFromIdentifier (entry.identifier);

    return entry;
}

std::vector<PluginEntry> pluginEntriesFromVar (const juce::var& value)
{
    std::vector<PluginEntry> entries;

    if (auto* array = value.getArray())
        for (auto& element : *array)
            if (auto entry = pluginEntryFromVar (element))
                entries.push_back (*entry);

    return entries;
}

juce::String pluginFormatFromIdentifier (const juce::String& identifier)
{
    if (identifier.startsWithIgnoreCase ("AudioUnit:"))                                  return "AU";
    if (identifier.endsWithIgnoreCase (".vst3"))                                         return "VST3";
    if (identifier.endsWithIgnoreCase (".vst") || identifier.endsWithIgnoreCase (".dll")) return "VST";

    if (identifier.endsWithIgnoreCase (".lv2") || identifier.startsWithIgnoreCase ("file:")
         || identifier.startsWithIgnoreCase ("http"))
        return "LV2";

    return "Unknown";
}

juce::String pluginEntryDisplayName (const PluginEntry& entry)
{
    if (entry.name.isNotEmpty())
        return entry.name;

    // Without a slash the whole identifier stays as the stem. Cutting at the last dot keeps
    // earlier ones: "/p/Tape.Echo.vst3" becomes "Tape.Echo".
    auto stem = entry.identifier.replaceCharacter ('\\', '/').fromLastOccurrenceOf ("/", false, false);

    if (stem.containsChar ('.'))
        stem = stem.upToLastOccurrenceOf (".", false, false);

    return stem.isNotEmpty() ? stem : entry.identifier;
}

juce::String describePluginEntries (const std::vector<PluginEntry>& entries)
{
    juce::StringArray labels;

    for (auto& entry : entries)
    {
        auto label = pluginEntryDisplayName (entry);

        if (entry.format.isNotEmpty() && entry.format != "Unknown")
            label << " (" << entry.format << ")";

        // The suffix is part of the comparison, so one name in two formats stays as two labels.
        labels.addIfNotAlreadyThere (label);
    }

    return joined (labels);
}

juce::String redactPluginIdentifier (const juce::String& identifier)
{
    const auto text = identifier.trim();

    if (looksLikePath (text))
        return lastPathComponent (text);

    const auto colon = text.indexOfChar (':');

    if (colon > 0 && isUrlScheme (text.substring (0, colon)))
    {
        const auto rest = text.substring (colon + 1);

        if (rest.containsChar ('/') || rest.containsChar ('\\'))
            return lastPathComponent (rest);
    }

    return text;
}

juce::var makePluginActionDetails (const juce::String& name, const juce::String& format,
                                   const juce::String& identifier, const juce::String& insertId)
{
    auto* details = new juce::DynamicObject();
    details->setProperty ("pluginName", name);
    details->setProperty ("pluginFormat", format);
    details->setProperty ("pluginIdentifier", redactPluginIdentifier (identifier));

    if (insertId.isNotEmpty())
        details->setProperty ("insertId", insertId);

    return juce::var (details);
}

juce::var makePluginListDetails (const juce::Array<juce::var>& plugins)
{
    juce::StringArray names, formats, identifiers;
    juce::Array<juce::var> each;

    for (auto& plugin : plugins)
    {
        const auto name = textProperty (plugin, "name");
        const auto format = textProperty (plugin, "format");
        const auto identifier = textProperty (plugin, "identifier");
        names.add (name);
        formats.add (format);
        identifiers.add (redactPluginIdentifier (identifier));
        // The unredacted identifier goes in here because makePluginActionDetails redacts it
        // itself.
        each.add (makePluginActionDetails (name, format, identifier, {}));
    }

    // The identifier is left empty here and set below, since the joined list would otherwise pass
    // through the redaction as if it were one identifier.
    auto details = makePluginActionDetails (joined (names), joined (formats), {}, {});
    details.getDynamicObject()->setProperty ("pluginIdentifier", joined (identifiers));
    details.getDynamicObject()->setProperty ("plugins", each);
    return details;
}

juce::var makePluginDescriptionDetails (const juce::var& insertDescription, const juce::String& insertId)
{
    // A description without "isExternal" counts as built-in.
    const bool external = (bool) insertDescription.getProperty ("isExternal", false);
    const auto identifier = textProperty (insertDescription, external ? "pluginId" : "pluginType");
    const auto format = external ? textProperty (insertDescription, "format") : juce::String ("built-in");
    return makePluginActionDetails (textProperty (insertDescription, "pluginName"), format, identifier, insertId);
}

} // namespace ostrevane::diagnostics::measurementguard
