/*
 * Deletes temporary files that earlier runs left behind: bridge requests, renders and bounces, and
 * the temporary files written beside a target file. The bridge and sibling sweeps delete a file
 * only if its name has an exact pattern and its last write lies before a cutoff, which protects
 * files of the current run. The sibling sweep walks folders through open descriptors, does not
 * follow links inside them and stops at a given depth. sweepLeftoverTemporaries() runs it over two
 * sets of folders and then marks the earlier runs as swept.
 */
#include "app/StartupSweeps.h"

#include "base/PathPolicy.h"
#include "services/FileService.h"
#include "services/WrittenFolders.h"

#include "render/TempRenders.h"

#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane
{

namespace temprender = render::temprender;

namespace
{
    // Taken while the program starts, before any of its own code runs.
    const juce::Time startedAt = juce::Time::getCurrentTime();


    bool isLowerHex (const juce::String& text)
    {
        return text.isNotEmpty() && text.containsOnly ("0123456789abcdef");
    }

    bool isTemporaryFileOfSibling (const juce::String& fileName)
    {
        // The last marker counts, since the target's own name may contain "_temp" too. In
        // "song_temp1a2b3c4d12.json" the number is "1a2b3c4d12": eight hex digits, then the
        // counter 12.
        const auto marker = fileName.lastIndexOf ("_temp");

        if (marker < 0)
            return false;

        // The target's extension is everything from its last dot, so it holds no other dot.
        const auto rest = fileName.substring (marker + 5);
        const auto dot = rest.indexOfChar ('.');
        const auto number = dot < 0 ? rest : rest.substring (0, dot);

        if (dot >= 0 && rest.substring (dot + 1).containsChar ('.'))
            return false;

        if (number.length() < 8 || number.length() > 11 || ! isLowerHex (number.substring (0, 8)))
            return false;

        // The counter may be missing or have up to three digits, but no leading zero:
        // "1a2b3c4d012" is refused.
        const auto counter = number.substring (8);
        return counter.isEmpty() || (counter.containsOnly ("0123456789") && ! counter.startsWithChar ('0'));
    }

    bool isTemporaryFileOfReplace (const juce::String& fileName)
    {
        const auto length = fileName.length();

        // The fixed ending is a dot, 16 hex digits and ".tmp", 21 characters in all, after a
        // leading dot. ".a.0123456789abcdef.tmp" has 23: the second dot is at index 2 and the
        // digits run from 3 to 18.
        return length >= 22 && fileName.startsWithChar ('.') && fileName.endsWith (".tmp")
            && fileName[length - 21] == '.' && isLowerHex (fileName.substring (length - 20, length - 4));
    }

    bool writtenBefore (const struct stat& info, juce::int64 cutoffMs)
    {
        // The comparison is strict, so a file written in the cutoff's own millisecond stays.
        return (juce::int64) info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1000000 < cutoffMs;
    }

    // Sweeps the folder open at fd (which it closes) and the folders below it.
    int sweepFolder (int fd, juce::int64 cutoffMs, int depth, int maxFolderDepth)
    {
        // On success the stream owns fd and closedir() closes it; on failure fd is still ours and
        // must be closed here.
        auto* folder = ::fdopendir (fd);

        if (folder == nullptr)
        {
            ::close (fd);
            return 0;
        }

        int deleted = 0;
        std::vector<std::string> children;

        while (auto* entry = ::readdir (folder))
        {
            const std::string name (entry->d_name);

            if (name == "." || name == "..")
                continue;

            struct stat info {};

            // A link is reported as itself, neither folder nor regular file, so it is neither
            // entered nor deleted.
            if (::fstatat (fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;

            if (S_ISDIR (info.st_mode))
            {
                children.push_back (name);
                continue;
            }

            const auto text = paths::textFromBytes (name);

            // Deletion comes last, after type, name and age have passed, and only a successful one
            // is counted.
            if (S_ISREG (info.st_mode) && text.has_value() && isTemporarySiblingName (*text)
                  && writtenBefore (info, cutoffMs) && ::unlinkat (fd, name.c_str(), 0) == 0)
                ++deleted;
        }

        // Subfolders are opened relative to fd, so this folder stays open meanwhile, one
        // descriptor per level. A maximum depth of 0 sweeps only the starting folder.
        if (depth < maxFolderDepth)
        {
            for (auto& child : children)
            {
                // If the child has become a link or a file since it was listed, the open fails and
                // the child is skipped.
                const int childFd = ::openat (fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

                if (childFd >= 0)
                    deleted += sweepFolder (childFd, cutoffMs, depth + 1, maxFolderDepth);
            }
        }

        ::closedir (folder);
        return deleted;
    }
} // namespace

bool isBridgeRequestFileName (const juce::String& fileName)
{
    // 45 is 8 for "request-", 32 hex digits and 5 for ".json", so the length check ensures that
    // exactly 32 digits are tested.
    return fileName.length() == 45
        && fileName.startsWith ("request-")
        && fileName.endsWith (".json")
        && fileName.substring (8, 40).containsOnly ("0123456789abcdefABCDEF");
}

bool isTemporaryBounceFileName (const juce::String& fileName)
{
    if (! fileName.startsWith ("ostrevane_bounce_") || ! fileName.endsWith (".wav"))
        return false;

    // The prefix has 17 characters: "ostrevane_bounce_42.wav" leaves "42", while a name without
    // digits leaves nothing and is refused.
    const auto digits = fileName.substring (17, fileName.length() - 4);
    return digits.isNotEmpty() && digits.containsOnly ("0123456789");
}

void sweepBridgeRequestFiles (const juce::File& folder, juce::Time cutoff)
{
    if (! folder.isDirectory())
        return;

    for (auto& name : paths::namesInFolder (folder))
    {
        const auto file = folder.getChildFile (name);

        if (isBridgeRequestFileName (name) && file.existsAsFile() && temprender::lastWriteMs (file) < cutoff.toMilliseconds())
            file.deleteFile();
    }
}

void sweepOldRenders (const juce::File& rendersFolder, const juce::File& temporaryFolder, juce::int64 cutoffMs)
{
    int deleted = 0, failed = 0;
    temprender::sweepRenders (rendersFolder, &temprender::isRenderFileName, cutoffMs, deleted, failed);
    temprender::sweepRenders (temporaryFolder, &isTemporaryBounceFileName, cutoffMs, deleted, failed);
}

bool isTemporarySiblingName (const juce::String& fileName)
{
    return isTemporaryFileOfSibling (fileName) || isTemporaryFileOfReplace (fileName);
}

juce::Time processStartTime()
{
    return startedAt;
}

int sweepTemporarySiblings (const juce::Array<juce::File>& folders, juce::Time cutoff, int maxDepth)
{
    int deleted = 0;

    for (auto& folder : folders)
    {
        if (folder == juce::File())
            continue;

        // A missing folder, or one whose last path component is a link, fails to open and is
        // passed over.
        const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

        if (fd >= 0)
            deleted += sweepFolder (fd, cutoff.toMilliseconds(), 0, maxDepth);
    }

    return deleted;
}

int sweepLeftoverTemporaries (services::FileService& files, juce::Time processStart)
{
    const auto& written = files.getWrittenFolders();
    // The swept roots use a cutoff one second before the start, the earlier runs' folders the
    // start itself and no subfolders. A file written half a second before the start is thus kept
    // in the first set and deleted in the second.
    const auto deleted = sweepTemporarySiblings (files.getSweptRoots(), processStart - juce::RelativeTime::seconds (1.0))
                       + sweepTemporarySiblings (written->earlierRuns(), processStart, 0);
    // Called only after the sweep above has used the earlier runs' list.
    written->earlierRunsSwept();
    return deleted;
}

} // namespace ostrevane
