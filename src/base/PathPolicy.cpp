/*
 * Turns path text into one comparable form and answers questions about it. The textual route is
 * fullPath(), which the File, parent, name, equality, containment and extension helpers build on
 * without looking at links. The other route is canonicalPath(), which reads the disk to replace
 * links and which isInsideCanonical() builds on. Both split the text into segments, work on raw
 * bytes, and convert to juce::String last through textFromBytes(), so bytes that cannot be text
 * end as an empty result. That empty result means "no path", and the root, equality and
 * containment tests answer false for it.
 */
#include "base/PathPolicy.h"

#include "base/JsonReader.h"

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace ostrevane::paths
{

namespace
{
    // Links followed by one canonicalPath() call before it gives up (the kernel's own limit).
    constexpr int maxLinksFollowed = 40;

    // Empty pieces are dropped, so "/a//b/" gives "a" and "b". Whether the text began with "/" is
    // lost here; a caller that cares must check it first.
    std::vector<std::string> splitSegments (const std::string& text)
    {
        std::vector<std::string> segments;
        std::string::size_type start = 0;

        while (start <= text.size())
        {
            auto end = text.find ('/', start);

            if (end == std::string::npos)
                end = text.size();

            if (end > start)
                segments.push_back (text.substr (start, end - start));

            // After the last segment, end is text.size(), so this moves start past it and ends the
            // loop.
            start = end + 1;
        }

        return segments;
    }

    std::string joinSegments (const std::vector<std::string>& segments)
    {
        // The root has no segments; without this case it would come out as "", which callers read
        // as no path.
        if (segments.empty())
            return "/";

        std::string result;

        for (const auto& segment : segments)
            result += "/" + segment;

        return result;
    }

    // JUCE's own clean-up misses a trailing "/..", a trailing "/." and ".." right
    // below the root, so the segments are resolved here and JUCE only sees the result.
    std::string normaliseAbsolute (const std::string& text)
    {
        std::vector<std::string> kept;

        for (auto& segment : splitSegments (text))
        {
            if (segment == ".")
                continue;

            if (segment == "..")
            {
                // With nothing kept, ".." is simply dropped: "/../a" becomes "/a", while
                // "/a/./b/../c" becomes "/a/c".
                if (! kept.empty())
                    kept.pop_back();

                continue;
            }

            kept.push_back (std::move (segment));
        }

        return joinSegments (kept);
    }

    // A leading "~" gets no special meaning: "~/x" becomes the working folder followed by "/~/x".
    std::string absoluteText (const juce::String& text)
    {
        if (isAbsolute (text))
            return text.toStdString();

        // The folder's own bytes: the result is checked as a whole before it becomes text.
        std::error_code error;
        return std::filesystem::current_path (error).native() + "/" + text.toStdString();
    }

    bool isLink (const std::string& path)
    {
        struct stat info {};
        // lstat looks at the entry itself, where stat would follow it. A missing path counts as no
        // link, which lets canonicalPath() keep a missing remainder as text.
        return ::lstat (path.c_str(), &info) == 0 && S_ISLNK (info.st_mode);
    }
} // namespace

namespace
{
    // The length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes
    // there are not one. The second byte's range rules out overlong forms (E0, F0),
    // surrogates (ED) and code points past U+10FFFF (F4); C0, C1 and F5 to FF never lead.
    int sequenceLength (const unsigned char* p, const unsigned char* end) noexcept
    {
        // The byte at p is read unchecked, so callers must pass p < end.
        const auto lead = *p;

        if (lead < 0x80)
            return 1;

        int following = 0;
        unsigned char low = 0x80, high = 0xbf;

        if (lead >= 0xc2 && lead <= 0xdf)       { following = 1; }
        else if (lead == 0xe0)                  { following = 2; low = 0xa0; }
        else if (lead == 0xed)                  { following = 2; high = 0x9f; }
        else if (lead >= 0xe1 && lead <= 0xef)  { following = 2; }
        else if (lead == 0xf0)                  { following = 3; low = 0x90; }
        else if (lead >= 0xf1 && lead <= 0xf3)  { following = 3; }
        else if (lead == 0xf4)                  { following = 3; high = 0x8f; }
        else                                    return 0;

        // The length test comes first so that p[1] is read only when it exists. E2 82 at the end
        // of the text has 2 bytes left and needs 2 after the lead, so it gives 0.
        if (end - p <= following || p[1] < low || p[1] > high)
            return 0;

        for (int i = 2; i <= following; ++i)
            if ((p[i] & 0xc0) != 0x80)
                return 0;

        return following + 1;
    }
} // namespace

bool isWellFormedUtf8 (std::string_view bytes) noexcept
{
    return json::isValidUtf8 (bytes);
}

juce::String textReplacingInvalidUtf8 (std::string_view bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*> (bytes.data());
    const auto* end = p + bytes.size();
    std::string clean;
    clean.reserve (bytes.size());

    while (p < end)
    {
        // NUL is valid UTF-8 by itself, so it is singled out here to be replaced too.
        const auto length = *p == 0 ? 0 : sequenceLength (p, end);

        if (length == 0)
        {
            // Only one byte is skipped, so reading resumes at the next possible lead: E2 82 41
            // gives two U+FFFD and then "A".
            clean += "\xef\xbf\xbd";
            ++p;
            continue;
        }

        clean.append (reinterpret_cast<const char*> (p), (size_t) length);
        p += length;
    }

    return juce::String::fromUTF8 (clean.data(), (int) clean.size());
}

std::optional<juce::String> textFromBytes (std::string_view bytes)
{
    // NUL needs its own test because it passes as well-formed, yet it would end the juce::String
    // early.
    if (! isWellFormedUtf8 (bytes) || bytes.find ('\0') != std::string_view::npos)
        return std::nullopt;

    return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
}

juce::StringArray namesInFolder (const juce::File& folder)
{
    juce::StringArray names;
    auto* handle = folder == juce::File() ? nullptr : ::opendir (folder.getFullPathName().toRawUTF8());

    if (handle == nullptr)
        return names;

    // The entry may be overwritten by the next readdir, so its name is converted to text within
    // the same pass.
    while (auto* entry = ::readdir (handle))
    {
        const std::string_view name (entry->d_name);

        if (name == "." || name == "..")
            continue;

        if (auto text = textFromBytes (name))
            names.add (*text);
    }

    ::closedir (handle);
    return names;
}

bool canNameAFile (const juce::String& text)
{
    return ! text.containsChar ((juce::juce_wchar) 0xfffd) && ! text.containsChar (0);
}

bool isAbsolute (const juce::String& text)
{
    return text.startsWithChar ('/');
}

juce::String fullPath (const juce::String& text)
{
    // Without the empty test, "" would be joined to the working folder and name that folder.
    if (text.isEmpty() || ! canNameAFile (text))
        return {};

    return textFromBytes (normaliseAbsolute (absoluteText (text))).value_or (juce::String());
}

juce::File toFile (const juce::String& text)
{
    const auto full = fullPath (text);
    return full.isEmpty() ? juce::File() : juce::File (full);
}

juce::String parentOf (const juce::String& path)
{
    // The path is normalised before the step up, so "/a/b/.." is read as "/a" and its parent is
    // "/".
    const auto file = toFile (path);
    return file == juce::File() ? juce::String() : file.getParentDirectory().getFullPathName();
}

juce::String fileNameOf (const juce::String& path)
{
    return toFile (path).getFileName();
}

bool isFilesystemRoot (const juce::String& path)
{
    return fullPath (path) == "/";
}

bool samePath (const juce::String& a, const juce::String& b)
{
    const auto fullA = fullPath (a);
    // Testing one side is enough: if fullA is not empty and both are equal, the other is not empty
    // either.
    return fullA.isNotEmpty() && fullA == fullPath (b);
}

bool isInside (const juce::String& path, const juce::String& folder)
{
    const auto file = toFile (path);
    const auto parent = toFile (folder);

    if (file == juce::File() || parent == juce::File())
        return false;

    return file.isAChildOf (parent);
}

// Walks the path segment by segment: `pending` holds what is still to be read, `resolved` the
// link-free path so far. If "/a/link" points to "/b/c", "/a/link/../x" gives "/b/x", where
// fullPath() gives "/a/x".
juce::String canonicalPath (const juce::String& text)
{
    if (text.isEmpty() || ! canNameAFile (text))
        return {};

    const auto initial = splitSegments (absoluteText (text));
    std::deque<std::string> pending (initial.begin(), initial.end());
    std::vector<std::string> resolved;
    int linksFollowed = 0;

    while (! pending.empty())
    {
        auto segment = std::move (pending.front());
        pending.pop_front();

        if (segment == ".")
            continue;

        if (segment == "..")
        {
            // Everything in `resolved` is a real folder (links were replaced by
            // their targets), so stepping up is plain text from here.
            if (! resolved.empty())
                resolved.pop_back();

            continue;
        }

        resolved.push_back (std::move (segment));
        const auto current = joinSegments (resolved);

        if (! isLink (current))
            continue;

        // The count covers the whole call, not each link, so a link to itself ends here on its
        // 41st visit.
        if (++linksFollowed > maxLinksFollowed)
            return {};

        std::error_code error;
        const auto target = std::filesystem::read_symlink (current, error).string();

        if (error || target.empty())
            return {};

        // A relative target starts from the folder holding the link, so the link's own name must
        // go first.
        resolved.pop_back();

        // splitSegments() loses the leading "/", so an absolute target has to restart from the
        // root here.
        if (target.front() == '/')
            resolved.clear();

        const auto targetSegments = splitSegments (target);
        // The target goes ahead of the remaining segments and is walked like them, so links and
        // ".." inside it are resolved too.
        pending.insert (pending.begin(), targetSegments.begin(), targetSegments.end());
    }

    return textFromBytes (joinSegments (resolved)).value_or (juce::String());
}

bool isInsideCanonical (const juce::String& path, const juce::String& root)
{
    const auto canonical = canonicalPath (path);
    const auto canonicalRoot = canonicalPath (root);

    if (canonical.isEmpty() || canonicalRoot.isEmpty() || canonical == canonicalRoot)
        return false;

    // Adding "/" to the root below would give "//", which no canonical path begins with.
    if (canonicalRoot == "/")
        return true;

    // The added "/" makes the match end at a whole segment: "/a/bc" does not begin with "/a/b/".
    return canonical.startsWith (canonicalRoot + "/");
}

bool isSymbolicLink (const juce::File& file)
{
    return file != juce::File() && isLink (file.getFullPathName().toStdString());
}

bool hasExtensionIgnoringCase (const juce::String& path, const juce::String& extension)
{
    const auto wanted = extension.startsWithChar ('.') ? extension.substring (1) : extension;
    const auto actual = toFile (path).getFileExtension();   // with its dot, or ""

    // Both "" and "." ask for a name without an extension.
    if (wanted.isEmpty())
        return actual.isEmpty();

    // The extension starts at the last dot, so "/x/a.tar.gz" matches "gz" but not "tar.gz".
    return actual.substring (1).equalsIgnoreCase (wanted);
}

bool fileNameEqualsIgnoringCase (const juce::String& path, const juce::String& name)
{
    // The name is taken after normalisation, so "/a/b/.." is compared as "a".
    return fileNameOf (path).equalsIgnoreCase (name);
}

bool fileNameStartsWithIgnoringCase (const juce::String& path, const juce::String& prefix)
{
    return fileNameOf (path).startsWithIgnoreCase (prefix);
}

} // namespace ostrevane::paths
