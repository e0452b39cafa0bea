/*
 * Turns the addresses a page asks for into resource paths or files, and recognises by folder, name
 * and extension which kind of file a path means. Decoding yields a juce::File, whose bytes
 * readResourceFile() then fetches in a separate step. The request, hydration and audio or MIDI
 * tests look at the path text, while isPeaksFile() also needs the file to exist.
 */
#include "bridge/ResourcePaths.h"

#include "base/AtomicReplace.h"
#include "base/KnownFolders.h"
#include "base/PathPolicy.h"
#include "bridge/MethodRegistry.h"

#include <unordered_map>
#include <unordered_set>

namespace ostrevane::bridge
{

juce::String normaliseResourcePath (const juce::String& requested)
{
    juce::String path;

    if (requested == "/")
        path = "index.html";
    else if (requested.startsWithChar ('/'))
        path = requested.substring (1);
    else if (! requested.contains ("://"))
        path = requested.fromFirstOccurrenceOf ("/", false, false);
    else
        path = requested.fromFirstOccurrenceOf ("://", false, false)
                        .fromFirstOccurrenceOf ("/", false, false)
                        .trimCharactersAtStart ("/");

    // The cut comes before the test for empty text, so "/?v=2" is reduced to "" and still gives
    // "index.html".
    path = path.upToFirstOccurrenceOf ("?", false, false).upToFirstOccurrenceOf ("#", false, false);
    return path.isEmpty() ? juce::String ("index.html") : path;
}

juce::String mimeTypeForExtension (const juce::String& extension)
{
    static const std::unordered_map<std::string, const char*> types {
        { "html", "text/html" }, { "htm", "text/html" }, { "css", "text/css" },
        { "js", "text/javascript" }, { "mjs", "text/javascript" },
        { "json", "application/json" }, { "map", "application/json" },
        { "png", "image/png" }, { "jpg", "image/jpeg" }, { "jpeg", "image/jpeg" }, { "gif", "image/gif" },
        { "svg", "image/svg+xml" }, { "ico", "image/vnd.microsoft.icon" },
        { "woff", "font/woff" }, { "woff2", "font/woff2" }, { "ttf", "font/ttf" }, { "otf", "font/otf" },
        { "wasm", "application/wasm" }, { "txt", "text/plain" } };

    // ".PNG" and "png" both find the "png" entry, because the keys are in lower case and without a
    // point.
    auto found = types.find (extension.trimCharactersAtStart (".").toLowerCase().toStdString());
    return found != types.end() ? found->second : "application/octet-stream";
}

juce::File decodeResourceFilePath (const juce::String& rest)
{
    // "+" is a blank; "%xx" a byte of the UTF-8 text.
    const auto utf8 = rest.toStdString();
    std::string bytes;
    bytes.reserve (utf8.size());

    // The step through unsigned char keeps bytes from 0x80 up from turning into negative
    // characters. A character that is no hexadecimal digit gives -1.
    const auto hexValue = [] (char c) { return juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) c); };

    // "a%20b+c" becomes "a b c". A "%" without two hexadecimal digits after it is copied as it
    // stands, as in "100%" or "%zz".
    for (size_t i = 0; i < utf8.size(); ++i)
    {
        const char c = utf8[i];

        if (c == '+')
            bytes += ' ';
        else if (c == '%' && i + 2 < utf8.size() && hexValue (utf8[i + 1]) >= 0 && hexValue (utf8[i + 2]) >= 0)
        {
            bytes += (char) (hexValue (utf8[i + 1]) * 16 + hexValue (utf8[i + 2]));
            i += 2;
        }
        else
            bytes += c;
    }

    // Decoded bytes that are not UTF-8 (an overlong NUL, "%00") name no file.
    const auto path = paths::textFromBytes (bytes);

    // The test is made on the decoded text, so "%2Fhome" counts as the absolute path "/home".
    if (! path.has_value() || ! paths::isAbsolute (*path))
        return {};

    const auto full = paths::fullPath (*path);
    return full.isEmpty() ? juce::File() : juce::File (full);
}

std::optional<juce::MemoryBlock> readResourceFile (const juce::File& file)
{
    juce::MemoryBlock bytes;

    // Too large, unreadable or not a regular file all look alike to the caller, and bytes gathered
    // before a failure are dropped.
    if (files::readRegularFile (file, files::maxWholeFileReadBytes, bytes) != files::ReadOutcome::ok)
        return std::nullopt;

    return bytes;
}

bool normalisedPathContains (const juce::String& path, const juce::String& fragment)
{
    // The "\" of a Windows path is a file-name character here: nothing to turn.
    return path.contains (fragment);
}

bool isPeaksFile (const juce::File& file, const juce::File& root)
{
    const auto path = file.getFullPathName();

    if (path.isEmpty() || ! file.existsAsFile())
        return false;

    // The root test stands before the folder names, so a matching folder name outside root does
    // not count.
    if (! path.endsWithIgnoreCase (".json") || ! paths::isInsideCanonical (path, root.getFullPathName()))
        return false;

    // The folder fragments are matched with their letter case, the file endings without it.
    return normalisedPathContains (path, "generations/.peaks/")
        || normalisedPathContains (path, "audio-generations/peaks/")
        || normalisedPathContains (path, "audio-files/.peaks/")
        || path.endsWithIgnoreCase (".peaks.json");
}

namespace
{
    bool isDirectlyIn (const juce::String& path, const char* folderName)
    {
        // Just the immediate parent is compared, so a file in a subfolder of the named folder does
        // not match. Both callers test isAbsolute() first, since juce::File expects an absolute
        // path.
        const juce::File file (paths::fullPath (path));
        const auto folder = KnownFolders::fromProcessEnvironment().appDataFolder().getChildFile (folderName);
        return paths::isAbsolute (path) && paths::samePath (file.getParentDirectory().getFullPathName(), folder.getFullPathName());
    }
}

bool isBridgeRequestResourcePath (const juce::String& path)
{
    if (! paths::isAbsolute (path) || ! isDirectlyIn (path, "BridgeRequests"))
        return false;

    const auto name = paths::fileNameOf (path);

    // 8 characters of "request-", 32 digits and 5 of ".json" make 45. The fixed length is what
    // lets the digits be cut out by position below.
    if (name.length() != 8 + 32 + 5 || ! name.startsWith ("request-") || ! name.endsWithIgnoreCase (".json"))
        return false;

    // substring() excludes its end index, so this covers characters 8 to 39, the 32 digits.
    return name.substring (8, 40).containsOnly ("0123456789abcdefABCDEF");
}

bool isHydrationResourcePath (const juce::String& path)
{
    if (! paths::isAbsolute (path) || ! isDirectlyIn (path, "Hydration"))
        return false;

    const auto name = paths::fileNameOf (path);
    // The length leaves 36 characters between "hydrate-" and ".json"; their content is not looked
    // at.
    return name.length() == 49 && name.startsWith ("hydrate-") && name.endsWithIgnoreCase (".json");
}

bool isResourceDispatchable (const juce::String& method)
{
    const auto* row = findMethodRow (method);
    return row != nullptr && row->has (fromRequestFile);
}

namespace
{
    juce::String extensionOf (const juce::String& path)
    {
        // Cutting to the last component first keeps a point in a folder name from counting:
        // "/takes.v2/Kick.WAV" gives ".wav", "/takes.v2/kick" gives "".
        const auto name = path.fromLastOccurrenceOf ("/", false, false);
        return name.contains (".") ? name.fromLastOccurrenceOf (".", true, false).toLowerCase() : juce::String();
    }
}

bool isAudioFileExtension (const juce::String& path)
{
    static const juce::StringArray extensions { ".wav", ".wave", ".aif", ".aiff", ".flac", ".mp3", ".ogg", ".m4a", ".aac", ".wma" };
    return extensions.contains (extensionOf (path));
}

bool isMidiFileExtension (const juce::String& path)
{
    const auto extension = extensionOf (path);
    return extension == ".mid" || extension == ".midi";
}

} // namespace ostrevane::bridge
