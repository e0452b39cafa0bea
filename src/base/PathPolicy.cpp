#include "base/PathPolicy.h"

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace ostrevane::paths
{

namespace
{
    // Links followed by one canonicalPath() call before it gives up (the kernel's own limit).
    constexpr int maxLinksFollowed = 40;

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

            start = end + 1;
        }

        return segments;
    }

    std::string joinSegments (const std::vector<std::string>& segments)
    {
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
                if (! kept.empty())
                    kept.pop_back();

                continue;
            }

            kept.push_back (std::move (segment));
        }

        return joinSegments (kept);
    }

    std::string absoluteText (const juce::String& text)
    {
        if (isAbsolute (text))
            return text.toStdString();

        return juce::File::getCurrentWorkingDirectory().getFullPathName().toStdString()
                 + "/" + text.toStdString();
    }

    bool isLink (const std::string& path)
    {
        struct stat info {};
        return ::lstat (path.c_str(), &info) == 0 && S_ISLNK (info.st_mode);
    }
} // namespace

bool isAbsolute (const juce::String& text)
{
    return text.startsWithChar ('/');
}

juce::String fullPath (const juce::String& text)
{
    if (text.isEmpty())
        return {};

    return juce::String::fromUTF8 (normaliseAbsolute (absoluteText (text)).c_str());
}

juce::File toFile (const juce::String& text)
{
    const auto full = fullPath (text);
    return full.isEmpty() ? juce::File() : juce::File (full);
}

juce::String parentOf (const juce::String& path)
{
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

juce::String canonicalPath (const juce::String& text)
{
    if (text.isEmpty())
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

        if (++linksFollowed > maxLinksFollowed)
            return {};

        std::error_code error;
        const auto target = std::filesystem::read_symlink (current, error).string();

        if (error || target.empty())
            return {};

        resolved.pop_back();

        if (target.front() == '/')
            resolved.clear();

        const auto targetSegments = splitSegments (target);
        pending.insert (pending.begin(), targetSegments.begin(), targetSegments.end());
    }

    return juce::String::fromUTF8 (joinSegments (resolved).c_str());
}

bool isInsideCanonical (const juce::String& path, const juce::String& root)
{
    const auto canonical = canonicalPath (path);
    const auto canonicalRoot = canonicalPath (root);

    if (canonical.isEmpty() || canonicalRoot.isEmpty() || canonical == canonicalRoot)
        return false;

    if (canonicalRoot == "/")
        return true;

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

    if (wanted.isEmpty())
        return actual.isEmpty();

    return actual.substring (1).equalsIgnoreCase (wanted);
}

bool fileNameEqualsIgnoringCase (const juce::String& path, const juce::String& name)
{
    return fileNameOf (path).equalsIgnoreCase (name);
}

bool fileNameStartsWithIgnoringCase (const juce::String& path, const juce::String& prefix)
{
    return fileNameOf (path).startsWithIgnoreCase (prefix);
}

} // namespace ostrevane::paths
