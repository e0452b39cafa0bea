/*
 * Derives comparison keys from plug-in descriptions, versions and paths, so that two records of
 * one plug-in can be matched although their spelling differs. Names go through normaliseMatchWord
 * into the match key, and the format key puts the format in front of it. Version and bundle
 * helpers decide which of several copies is newer or where a module's bundle begins. Nothing here
 * keeps state between calls.
 */
#include "inserts/PluginIdentity.h"

#include "pluginscan/PluginScanner.h"

namespace ostrevane::inserts
{

using pluginscan::PluginScanner;

juce::StringArray externalPluginFormats()
{
    return { "VST3", "VST" };
}

juce::String pluginUniqueIdText (const juce::PluginDescription& d)
{
    const auto id = d.uniqueId != 0 ? d.uniqueId : d.deprecatedUid;
    // The cast to 32 bits unsigned comes first so that a negative id is not sign-extended: -1
    // gives "ffffffff", not sixteen digits.
    return id != 0 ? juce::String::toHexString ((juce::int64) (juce::uint32) id) : juce::String();
}

juce::String normaliseMatchWord (const juce::String& text, bool stripFormatSuffix)
{
    auto word = text.trim().toLowerCase();

    if (stripFormatSuffix)
    {
        // Each suffix starts with a space, so a name that merely ends in the same letters keeps
        // them. One suffix at most is removed: "Synth VST3 (VST)" becomes "synthvst3".
        for (auto* suffix : { " (audio unit)", " audio unit", " (audiounit)", " audiounit", " (vst3)",
                              " vst3", " (vst)", " vst", " (au)", " au" })
        {
            if (word.endsWith (suffix))
            {
                word = word.dropLastCharacters ((int) std::strlen (suffix)).trimEnd();
                break;
            }
        }
    }

    return word.retainCharacters ("abcdefghijklmnopqrstuvwxyz0123456789");
}

juce::String makePluginMatchKey (const juce::PluginDescription& d)
{
    // normaliseMatchWord drops this character, so a manufacturer and a name cannot run together
    // into the key of another pair.
    const juce::String separator = juce::String::charToString ((juce::juce_wchar) 0x1f);
    return normaliseMatchWord (d.manufacturerName, false) + separator + normaliseMatchWord (d.name, true)
             + separator + (d.isInstrument ? "instrument" : "effect");
}

juce::String makePluginFormatMatchKey (const juce::PluginDescription& d)
{
    return d.pluginFormatName + juce::String::charToString ((juce::juce_wchar) 0x1f) + makePluginMatchKey (d);
}

std::vector<int> identity::parseVersionNumbers (const juce::String& version)
{
    std::vector<int> numbers;

    for (const auto& piece : juce::StringArray::fromTokens (version.trim(), ".", {}))
    {
        // Text after the digits of a piece is ignored, while a piece that starts without a digit
        // ends the list: "2.1b3.4" gives 2, 1, 4 and "1.beta.3" gives 1.
        const auto digits = piece.trim().initialSectionContainingOnly ("0123456789");
        if (digits.isEmpty())
            break;

        numbers.push_back (digits.getIntValue());
    }

    return numbers;
}

int identity::compareVersions (const juce::String& a, const juce::String& b)
{
    const auto x = parseVersionNumbers (a), y = parseVersionNumbers (b);
    // Zero here means "cannot be compared", not "same version": "1.0" and "2.0" both compare as 0
    // with "beta", so the result alone is no consistent sort order.
    if (x.empty() || y.empty())
        return 0;

    for (size_t i = 0; i < std::max (x.size(), y.size()); ++i)
    {
        // Places are compared as numbers, so "1.10" is newer than "1.9", and "1.2" equals "1.2.0".
        const auto p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q)
            return p < q ? -1 : 1;
    }

    return 0;
}

juce::String pluginBundleRoot (const juce::String& path)
{
    const auto isVst3Name = [] (const juce::String& name)
    {
        return name.length() >= 6 && name.endsWithIgnoreCase (".vst3");
    };

    // Split at both separators, remembering where each component starts.
    juce::Array<int> starts;
    juce::StringArray parts;
    int start = 0;

    // The loop runs one step past the last character to close the final component; the length test
    // comes first so that the path is not read there.
    for (int i = 0; i <= path.length(); ++i)
    {
        if (i == path.length() || path[i] == '/' || path[i] == '\\')
        {
            starts.add (start);
            parts.add (path.substring (start, i));
            start = i + 1;
        }
    }

    // On Linux the module inside a bundle is a shared object: <arch>/<name>.so.
    const auto isModuleName = [&] (const juce::String& name)
    {
        return isVst3Name (name) || (name.length() >= 4 && name.endsWithIgnoreCase (".so"));
    };

    // The last four components must be bundle, Contents, architecture and module. For
    // "/p/A.vst3/Contents/x86_64/A.so" the bundle starts at 3 and is 6 long, so the first 9
    // characters, "/p/A.vst3", are returned.
    const int n = parts.size();
    if (n < 4 || ! isModuleName (parts[n - 1]) || parts[n - 2].isEmpty()
         || ! parts[n - 3].equalsIgnoreCase ("Contents") || ! isVst3Name (parts[n - 4]))
        return {};

    return path.substring (0, starts[n - 4] + parts[n - 4].length());
}

juce::String windowsPathKey (const juce::String& path)
{
    auto key = path;

    // The long-path prefix goes before the separators are unified, hence both spellings.
    // "\\?\C:\a\" and "c:/A" both end as "C:\A".
    if (key.startsWith ("\\\\?\\") || key.startsWith ("//?/"))
        key = key.substring (4);

    key = key.replaceCharacter ('/', '\\').toUpperCase();

    while (key.length() > 1 && key.endsWithChar ('\\'))
        key = key.dropLastCharacters (1);

    return key;
}

bool hasNewerVersionedBundle (const juce::PluginDescription& d, const juce::Array<juce::PluginDescription>& known)
{
    const auto mine = pluginscan::parseVersionedBundleName (d.fileOrIdentifier);
    if (mine.name.isEmpty() || mine.major < 0)
        return false;

    for (const auto& other : known)
    {
        if (other.fileOrIdentifier == d.fileOrIdentifier)
            continue;

        const auto theirs = pluginscan::parseVersionedBundleName (other.fileOrIdentifier);
        // Minor 4 supersedes minor 3 under the same major number; a different major number counts
        // as a separate product line and does not.
        if (theirs.name.equalsIgnoreCase (mine.name) && theirs.major == mine.major && theirs.minor > mine.minor)
            return true;
    }

    return false;
}

bool hasNewerVersionedBundle (const juce::PluginDescription& d, const PluginScanner& scanner)
{
    const auto known = scanner.getKnownPluginSnapshot();
    // Without a snapshot the answer is false, so nothing is treated as superseded.
    return known != nullptr && hasNewerVersionedBundle (d, *known);
}

void appendPluginIdentity (juce::DynamicObject& object, const juce::PluginDescription& d, bool include)
{
    if (! include)
        return;

    auto* identity = new juce::DynamicObject();
    identity->setProperty ("name", d.name);
    identity->setProperty ("manufacturer", d.manufacturerName);
    if (d.version.isNotEmpty())
        identity->setProperty ("version", d.version);
    identity->setProperty ("format", d.pluginFormatName);
    identity->setProperty ("pluginId", d.createIdentifierString());
    object.setProperty ("pluginIdentity", juce::var (identity));
}

} // namespace ostrevane::inserts
