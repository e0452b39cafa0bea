/*
 * Opens folders and files that must lie beneath a root without following a link on the way there.
 * The path is first compared as text and split into segments, then resolved from a descriptor of
 * the opened root, so later changes to the root's own path do not matter. One openat2() call is
 * tried first; a walk over the segments takes over when that call is unavailable or a folder is
 * missing. Reading a file opens its folder this way and then the file relative to that folder.
 */
#include "base/FolderBeneath.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrevane::files
{

namespace
{
    /** The segments of folder below root; nothing when folder does not lie there. */
    std::optional<juce::StringArray> segmentsBelow (const juce::String& root, const juce::String& folder)
    {
        if (folder == root)
            return juce::StringArray();

        // The closing slash keeps sibling names apart: for root /a/b the prefix is /a/b/, so /a/bc
        // is refused. The root / already ends with one.
        const auto prefix = root.endsWithChar ('/') ? root : root + "/";

        if (! folder.startsWith (prefix))
            return std::nullopt;

        juce::StringArray segments;
        segments.addTokens (folder.substring (prefix.length()), "/", {});
        segments.removeEmptyStrings();

        for (auto& segment : segments)
            if (segment == "." || segment == "..")
                return std::nullopt;

        return segments;
    }

    int openat2Beneath (int rootFd, const juce::String& relative, int flags)
    {
#ifdef SYS_openat2
        ::open_how how {};
        how.flags = (unsigned long long) flags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        return (int) ::syscall (SYS_openat2, rootFd, relative.toRawUTF8(), &how, sizeof (how));
#else
        errno = ENOSYS;
        return -1;
#endif
    }

    // Besides ENOSYS, a sandbox filter may answer EPERM for a call it does not know, and E2BIG
    // means that the kernel does not support the structure as passed.
    bool kernelLacksOpenat2 (int error)   { return error == ENOSYS || error == EPERM || error == E2BIG; }
} // namespace

UniqueFd openFolderBeneath (const juce::String& root, const juce::String& folder, bool createMissing, int& error)
{
    error = 0;
    const auto segments = segmentsBelow (root, folder);

    if (! segments.has_value() || root.isEmpty())
    {
        error = EXDEV;
        return {};
    }

    UniqueFd current (::open (root.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    if (! current.isValid())
    {
        error = errno;
        return {};
    }

    // With no segments left, the folder is the root itself, and the descriptor already open is the
    // answer.
    if (segments->isEmpty())
        return current;

    constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

    // The whole way in one call where the kernel resolves it beneath the root.
    if (UniqueFd whole (openat2Beneath (current.get(), segments->joinIntoString ("/"), folderFlags)); whole.isValid())
        return whole;

    // ENOENT also goes on to the walk, which can create folders; without createMissing it ends
    // there with ENOENT again.
    if (const auto first = errno; first != ENOENT && ! kernelLacksOpenat2 (first))
    {
        error = first;
        return {};
    }

    // A folder on the way is missing (or the kernel is older): one folder at a time,
    // never through a link.
    for (auto& segment : *segments)
    {
        UniqueFd next (::openat (current.get(), segment.toRawUTF8(), folderFlags | O_NOFOLLOW));

        if (! next.isValid() && errno == ENOENT && createMissing)
        {
            // EEXIST is accepted because another process may have made the folder in between. The
            // open that follows decides whether it really is a folder and not a link.
            if (::mkdirat (current.get(), segment.toRawUTF8(), 0777) != 0 && errno != EEXIST)
            {
                error = errno;
                return {};
            }

            next = UniqueFd (::openat (current.get(), segment.toRawUTF8(), folderFlags | O_NOFOLLOW));
        }

        if (! next.isValid())
        {
            error = errno;
            return {};
        }

        // The next segment is looked up from this descriptor, so renaming a folder already passed
        // cannot redirect the walk.
        current = std::move (next);
    }

    return current;
}

ReadOutcome readRegularFileBeneath (const juce::String& root, const juce::String& file, juce::int64 maxBytes, juce::MemoryBlock& bytes)
{
    bytes.reset();
    const auto slash = file.lastIndexOfChar ('/');

    if (slash < 0)
        return ReadOutcome::cannotOpen;

    int error = 0;
    // For a file directly in / the part before the slash would be empty, so the folder is given as
    // "/".
    const auto folder = openFolderBeneath (root, slash == 0 ? juce::String ("/") : file.substring (0, slash), false, error);

    if (! folder.isValid())
        return ReadOutcome::cannotOpen;

    // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO.
    const UniqueFd fd (::openat (folder.get(), file.substring (slash + 1).toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    return readRegularDescriptor (fd.get(), maxBytes, bytes);
}

} // namespace ostrevane::files
