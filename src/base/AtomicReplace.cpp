/*
 * Replaces, moves and copies files and reports system errors as an Outcome rather than by throwing
 * them. A replacement goes through a new hidden file in the target's own folder: it is created,
 * written, flushed and closed, and only then handed to renameOver(), which swaps it in and flushes
 * the folder. Until that rename the target is not touched, so each earlier failure only has to
 * remove the hidden file. copyFile() works differently: it writes into the target itself. Errors
 * travel through errno, so it is saved before any cleanup call that could overwrite it.
 */
#include "base/AtomicReplace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane::files
{

namespace
{
    constexpr int renameAttempts = 5;
    constexpr auto pauseBetweenAttempts = std::chrono::milliseconds (100);
    constexpr int maxNameBytes = 255;          // NAME_MAX on Linux file systems
    constexpr int attemptsForUniqueName = 16;

    // The pointer leads into the File's own path string, so it holds only while that File is alive
    // and unchanged.
    const char* rawPath (const juce::File& file)
    {
        return file.getFullPathName().toRawUTF8();
    }

    juce::String randomHex()
    {
        // Two 32-bit draws fill the upper and lower half. Padding to 16 digits (0xab becomes
        // 00000000000000ab) gives every suffix the same length.
        std::random_device device;
        const auto value = (static_cast<juce::uint64> (device()) << 32) | device();
        return juce::String::toHexString (static_cast<juce::int64> (value)).paddedLeft ('0', 16);
    }

    // A hidden sibling of the target; the target's name is shortened when the whole
    // would not fit in one file name.
    juce::File hiddenSiblingOf (const juce::File& target)
    {
        // The suffix takes 21 bytes (a dot, 16 digits, ".tmp"), which with the leading dot leaves
        // 233 bytes for the target's name.
        const auto suffix = "." + randomHex() + ".tmp";
        auto name = target.getFileName();

        // The limit counts bytes, but whole characters are dropped, so a multi-byte character is
        // never cut in half.
        while (name.isNotEmpty()
                && (int) (1 + name.getNumBytesAsUTF8() + suffix.getNumBytesAsUTF8()) > maxNameBytes)
            name = name.dropLastCharacters (1);

        return target.getParentDirectory().getChildFile ("." + name + suffix);
    }

    // Makes the rename itself durable. Some file systems cannot flush a folder; the
    // replace has happened by then, so that is not reported as a failure.
    void flushFolder (const juce::File& folder)
    {
        const int fd = ::open (rawPath (folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

        if (fd >= 0)
        {
            ::fsync (fd);
            ::close (fd);
        }
    }


    // The descriptor is a plain int that nothing closes by itself; whoever receives the struct
    // must close it and remove or rename the file.
    struct CreatedFile
    {
        int fd = -1;
        juce::File file;
    };

    CreatedFile createHiddenSibling (const juce::File& target)
    {
        for (int attempt = 0; attempt < attemptsForUniqueName; ++attempt)
        {
            auto sibling = hiddenSiblingOf (target);
            // O_EXCL makes the check for an existing name and the creation one step, so a file of
            // someone else's is never opened here.
            const int fd = ::open (rawPath (sibling), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);

            // Only a name collision is worth another random name. Any other error goes back with
            // the path that was tried, so that the caller can name it in its message.
            if (fd >= 0 || errno != EEXIST)
                return { fd, sibling };
        }

        return { -1, {} };
    }
} // namespace

bool writeAll (int fd, const void* data, size_t numBytes)
{
    auto* next = static_cast<const char*> (data);

    while (numBytes > 0)
    {
        const auto written = ::write (fd, next, numBytes);

        // A write may take only part of the bytes: if 4 of 10 are accepted, next moves on by 4 and
        // 6 remain for the following round.
        if (written < 0)
        {
            if (errno == EINTR)
                continue;

            return false;
        }

        next += written;
        numBytes -= static_cast<size_t> (written);
    }

    return true;
}

Outcome Outcome::fail (int error, const juce::String& what)
{
    // A zero error is stored as EIO, because wasOk() tests for zero and a failure must not look
    // like a success.
    return { error != 0 ? error : EIO, what + ": " + describeOsError (error) };
}

juce::String describeOsError (int error)
{
    char buffer[256] = {};
    // The GNU form may return a fixed message and leave the buffer unused, so the returned pointer
    // is read, not the buffer.
    const char* message = ::strerror_r (error, buffer, sizeof (buffer));   // GNU form
    return juce::String::fromUTF8 (message) + " (OS error " + juce::String (error) + ")";
}

Outcome replaceFileAtomically (const juce::File& target, const void* data, size_t numBytes)
{
    if (target == juce::File())
        return Outcome::fail (EINVAL, "Failed to replace a file without a name");

    auto created = createHiddenSibling (target);

    if (created.fd < 0)
        return Outcome::fail (errno, "Failed to create temporary file " + created.file.getFullPathName());

    // Shared cleanup for failures while the descriptor is still open. errno is read first, since
    // close() and unlink() may change it.
    const auto failWith = [&] (const juce::String& what)
    {
        const auto error = errno;
        ::close (created.fd);
        ::unlink (rawPath (created.file));
        return Outcome::fail (error, what + " " + created.file.getFullPathName());
    };

    // Keep the replaced file's permission bits, as an in-place save would.
    struct stat old {};

    // lstat() looks at a link itself, so a linked target gives no mode and the new file keeps its
    // default one. fchmod() is needed because the umask reduces the mode passed to open(). The
    // mask 0777 leaves out the set-id and sticky bits.
    if (::lstat (rawPath (target), &old) == 0 && S_ISREG (old.st_mode))
        ::fchmod (created.fd, old.st_mode & 0777);

    if (! writeAll (created.fd, data, numBytes))
        return failWith ("Failed to write temporary file");

    // This must come before the rename: otherwise, after a power cut, the target's name could lead
    // to content that never reached the disk.
    if (::fsync (created.fd) != 0)
        return failWith ("Failed to flush temporary file");

    // failWith() is not used here, as it would close the same descriptor number a second time.
    if (::close (created.fd) != 0)
    {
        const auto error = errno;
        ::unlink (rawPath (created.file));
        return Outcome::fail (error, "Failed to close temporary file " + created.file.getFullPathName());
    }

    auto outcome = renameOver (created.file, target);

    if (! outcome.wasOk())
        ::unlink (rawPath (created.file));

    return outcome;
}

Outcome replaceFileAtomically (const juce::File& target, const juce::MemoryBlock& bytes)
{
    return replaceFileAtomically (target, bytes.getData(), bytes.getSize());
}

Outcome renameOver (const juce::File& source, const juce::File& target)
{
    // A rename replaces whatever has the name: a FIFO, a socket or (for a privileged user)
    // a device node would be swapped for a plain file.
    struct stat existing {};

    // A failing lstat() usually means that nothing has the name yet, and the rename then simply
    // creates it.
    if (::lstat (rawPath (target), &existing) == 0 && (S_ISFIFO (existing.st_mode) || S_ISSOCK (existing.st_mode) || S_ISCHR (existing.st_mode) || S_ISBLK (existing.st_mode)))
        return Outcome::fail (EEXIST, "Failed to atomically replace target file " + target.getFullPathName() + " (not a regular file)");

    int error = EINVAL;

    for (int attempt = 1; attempt <= renameAttempts; ++attempt)
    {
        if (::rename (rawPath (source), rawPath (target)) == 0)
        {
            flushFolder (target.getParentDirectory());
            return Outcome::ok();
        }

        error = errno;

        // There is no pause after the last attempt, so five failures cost four pauses, 400 ms in
        // all.
        if (attempt < renameAttempts)
            std::this_thread::sleep_for (pauseBetweenAttempts);
    }

    return Outcome::fail (error, "Failed to atomically replace target file " + target.getFullPathName());
}

Outcome moveWithoutReplacing (const juce::File& from, const juce::File& to)
{
    const auto failText = "Failed to move " + from.getFullPathName() + " to " + to.getFullPathName();

    if (::renameat2 (AT_FDCWD, rawPath (from), AT_FDCWD, rawPath (to), RENAME_NOREPLACE) == 0)
        return Outcome::ok();

    const auto renameError = errno;

    // Older kernels and some file systems (network, FUSE) lack the flag. A hard link
    // refuses an existing name in the same way; folders cannot be linked.
    if (renameError != EINVAL && renameError != ENOSYS)
        return Outcome::fail (renameError, failText);

    struct stat info {};

    // The link itself is examined, not what it points to, so a link to a folder is not mistaken
    // for a folder.
    if (::lstat (rawPath (from), &info) != 0)
        return Outcome::fail (errno, failText);

    if (S_ISDIR (info.st_mode))
        return Outcome::fail (renameError, failText);

    if (::link (rawPath (from), rawPath (to)) != 0)
        return Outcome::fail (errno, failText);

    // Between link() and unlink() the file has both names. If the old one cannot be removed, the
    // new one is taken away again, so a failed move leaves the file where it was.
    if (::unlink (rawPath (from)) != 0)
    {
        const auto error = errno;
        ::unlink (rawPath (to));
        return Outcome::fail (error, failText);
    }

    return Outcome::ok();
}

Outcome copyFile (const juce::File& from, const juce::File& to)
{
    const auto failText = "Failed to copy " + from.getFullPathName() + " to " + to.getFullPathName();

    struct stat info {};

    // The order of the tests matters: unlink() runs only for a link, and its failure ends the copy
    // before anything is written. A missing target passes straight on to the copy.
    if (::lstat (rawPath (to), &info) == 0 && S_ISLNK (info.st_mode) && ::unlink (rawPath (to)) != 0)
        return Outcome::fail (errno, failText);

    std::error_code error;
    std::filesystem::copy_file (from.getFullPathName().toStdString(),
                                to.getFullPathName().toStdString(),
                                std::filesystem::copy_options::overwrite_existing,
                                error);

    if (error)
        return Outcome::fail (error.value(), failText);

    return Outcome::ok();
}

} // namespace ostrevane::files
