/*
 * Collects the class ids a VST3 bundle says it replaces and keeps them in an XML file. The
 * bundle's JSON is found, freed of comments and stray commas, parsed, and reduced to upper-case
 * ids of 32 digits. vst2CompatibleClassId builds an id of the same form from a VST2 plug-in, so
 * the two can be compared as text. Code that changes the public records must also set dirty, or
 * save() writes nothing.
 */
#include "pluginscan/CompatibilityMemory.h"
#include "base/JsonReader.h"
#include "base/ValueReading.h"

#include "pluginscan/ScanStateFolder.h"

#include <cctype>

namespace ostrevane::pluginscan
{

namespace
{
    bool isClassIdText (const juce::String& text)
    {
        return text.length() == 32 && text.containsOnly ("0123456789abcdefABCDEF");
    }

    // The comparison is exact, so ids must be in upper case before they come here.
    void addUnique (juce::StringArray& ids, const juce::String& id)
    {
        if (! ids.contains (id))
            ids.add (id);
    }
} // namespace

// The 16 bytes are "VST", the id with its high byte first, and up to nine bytes of the lower-cased
// name, padded with zeros. Id 0x41626364 with the name "Synth" gives
// 5653544162636473796E746800000000. The nine are UTF-8 bytes, not characters, since 7 + 9 fills
// the array.
juce::String vst2CompatibleClassId (int uid, const juce::String& name)
{
    juce::uint8 bytes[16] {};
    bytes[0] = 'V'; bytes[1] = 'S'; bytes[2] = 'T';
    const auto u = (juce::uint32) uid;
    bytes[3] = (juce::uint8) (u >> 24);
    bytes[4] = (juce::uint8) (u >> 16);
    bytes[5] = (juce::uint8) (u >> 8);
    bytes[6] = (juce::uint8) u;

    const auto utf8 = name.toRawUTF8();
    for (size_t i = 0; i < 9 && utf8[i] != 0; ++i)
        bytes[7 + i] = (juce::uint8) std::tolower ((unsigned char) utf8[i]);

    return juce::String::toHexString (bytes, 16, 0).toUpperCase();
}

juce::String stripJsonCommentsAndTrailingCommas (const juce::String& text)
{
    // UTF-32 gives direct access by index; indexing the UTF-8 string would walk it from the start
    // each time.
    const auto s = text.toUTF32();
    const int n = (int) text.length();
    juce::String out;
    out.preallocateBytes ((size_t) text.getNumBytesAsUTF8());

    // The index of the next character that is neither white space nor in a comment.
    const auto nextSignificant = [&] (int i)
    {
        while (i < n)
        {
            if (juce::CharacterFunctions::isWhitespace (s[i])) { ++i; continue; }
            if (s[i] == '/' && i + 1 < n && s[i + 1] == '/')
            {
                while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
                continue;
            }
            if (s[i] == '/' && i + 1 < n && s[i + 1] == '*')
            {
                i += 2;
                while (i < n && ! (s[i] == '*' && i + 1 < n && s[i + 1] == '/')) ++i;
                i = std::min (n, i + 2);
                continue;
            }
            return i;
        }
        return n;
    };

    for (int i = 0; i < n; ++i)
    {
        const auto c = s[i];

        // Strings are copied untouched, so "//" or ",]" inside one survives. An escaped character
        // is copied together with its backslash, which keeps \" from ending the string early.
        if (c == '"')
        {
            out += c;
            for (++i; i < n; ++i)
            {
                out += s[i];
                if (s[i] == '\\' && i + 1 < n) { out += s[++i]; continue; }
                if (s[i] == '"') break;
            }
            continue;
        }

        if (c == '/' && i + 1 < n && s[i + 1] == '/')
        {
            while (i + 1 < n && s[i + 1] != '\n' && s[i + 1] != '\r') ++i;
            continue;
        }

        if (c == '/' && i + 1 < n && s[i + 1] == '*')
        {
            i += 2;
            while (i < n && ! (s[i] == '*' && i + 1 < n && s[i + 1] == '/')) ++i;
            ++i;    // past the '/' of "*/" (or the end)
            continue;
        }

        if (c == ',')
        {
            const int next = nextSignificant (i + 1);
            if (next < n && (s[next] == '}' || s[next] == ']'))
                continue;
        }

        out += c;
    }

    return out;
}

juce::StringArray readModuleInfoCompatibleIds (const juce::String& moduleInfoText)
{
    const auto root = json::parseOrVoid (stripJsonCommentsAndTrailingCommas (moduleInfoText));
    if (! json::isObject (root))
        return {};

    juce::StringArray ids;

    if (auto* classes = root["Classes"].getArray())
    {
        for (int i = 0; i < std::min (64, classes->size()); ++i)
        {
            const auto& entry = classes->getReference (i);
            const auto cid = json::textOf (entry["CID"]).trim();

            // 565354 is "VST" in hex, the start of each id that vst2CompatibleClassId makes. The
            // "Old" ids below need no such prefix.
            if (json::textOf (entry["Category"]) == "Audio Module Class" && isClassIdText (cid) && cid.startsWithIgnoreCase ("565354"))
                addUnique (ids, cid.toUpperCase());
        }
    }

    if (auto* compat = root["Compatibility"].getArray())
    {
        for (int i = 0; i < std::min (64, compat->size()); ++i)
        {
            if (auto* old = compat->getReference (i)["Old"].getArray())
            {
                for (int j = 0; j < std::min (64, old->size()); ++j)
                {
                    const auto id = old->getReference (j).toString().trim();
                    if (isClassIdText (id))
                        addUnique (ids, id.toUpperCase());
                }
            }
        }
    }

    return ids;
}

juce::StringArray readBundleCompatibleIds (const juce::File& plugin)
{
    if (! plugin.isDirectory())
        return {};

    const auto contents = plugin.getChildFile ("Contents");
    auto info = contents.getChildFile ("Resources").getChildFile ("moduleinfo.json");
    if (! info.existsAsFile())
        info = contents.getChildFile ("moduleinfo.json");

    const auto size = info.existsAsFile() ? info.getSize() : 0;
    // An empty file, or one above 1 MiB, is treated like a missing one and never loaded into
    // memory.
    if (size < 1 || size > 1048576)
        return {};

    return readModuleInfoCompatibleIds (info.loadFileAsString());
}

void CompatibilityMemory::load()
{
    // Clearing first means that a missing or unreadable file leaves an empty map. A plug-in
    // without valid ids still gets an entry, with an empty list; if a path occurs twice, the later
    // element wins.
    records.clear();
    dirty = false;

    const auto root = file.existsAsFile() ? juce::parseXML (file) : nullptr;
    if (root == nullptr || ! root->getTagName().equalsIgnoreCase ("PLUGIN_COMPATIBILITY"))
        return;

    for (auto* vst3 : root->getChildIterator())
    {
        const auto path = vst3->getStringAttribute ("file");
        if (! vst3->getTagName().equalsIgnoreCase ("VST3") || path.isEmpty())
            continue;

        juce::StringArray ids;
        for (auto* old : vst3->getChildIterator())
        {
            const auto id = old->getStringAttribute ("id");
            if (old->getTagName().equalsIgnoreCase ("OLD") && isClassIdText (id))
                ids.add (id.toUpperCase());
        }

        records[path] = ids;
    }
}

bool CompatibilityMemory::save()
{
    if (! dirty)
        return true;

    juce::XmlElement root ("PLUGIN_COMPATIBILITY");
    root.setAttribute ("version", "1");

    for (auto& [path, ids] : records)
    {
        auto* vst3 = root.createNewChildElement ("VST3");
        vst3->setAttribute ("file", path);
        for (auto& id : ids)
            vst3->createNewChildElement ("OLD")->setAttribute ("id", id);
    }

    // After a failed write dirty stays set, so the next save() tries again.
    if (! writeXmlToFile (root, file))
        return false;

    dirty = false;
    return true;
}

} // namespace ostrevane::pluginscan
