#include "services/TemporarySibling.h"

#include "base/AtomicReplace.h"
#include "services/Sha256.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane::services
{

namespace
{
    constexpr int namesTried = 1000;
    constexpr int maxCounterDigits = 3;        // counters run up to namesTried - 1
    constexpr int maxNameBytes = 255;          // NAME_MAX of Linux file systems

    juce::String randomHex()
    {
        // Always eight digits: the start-up sweep knows these files by that length.
        std::random_device device;
        return juce::String::toHexString ((juce::int64) (juce::uint32) device()).toLowerCase().paddedLeft ('0', 8);
    }

    const char* raw (const juce::File& f)   { return f.getFullPathName().toRawUTF8(); }

    struct SiblingName
    {
        juce::String stem, extension;   // the counter, when one is needed, goes between
    };

    SiblingName siblingNameFor (const juce::File& target, bool hidden, const juce::String& hex)
    {
        auto name = target.getFileNameWithoutExtension();
        auto extension = target.getFileExtension();
        const juce::String prefix (hidden ? "." : "");
        const auto fixedBytes = (int) prefix.getNumBytesAsUTF8() + 5 + hex.length() + maxCounterDigits;
        const auto bytes = [&] { return fixedBytes + (int) name.getNumBytesAsUTF8() + (int) extension.getNumBytesAsUTF8(); };

        // A name near NAME_MAX leaves no room for the marker: the target's name gives
        // way first, then its extension, a whole character at a time, so the sibling
        // can always be made and the start-up sweep still knows it for what it is.
        while (bytes() > maxNameBytes && name.isNotEmpty())
            name = name.dropLastCharacters (1);

        while (bytes() > maxNameBytes && extension.length() > 1)
            extension = extension.dropLastCharacters (1);

        return { prefix + name + "_temp" + hex, extension };
    }
} // namespace

TemporarySibling::TemporarySibling (const juce::File& target, bool hidden)
    : TemporarySibling (files::UniqueFd (::open (raw (target.getParentDirectory()), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), target, hidden)
{
}

TemporarySibling::TemporarySibling (files::UniqueFd targetFolder, const juce::File& target, bool hidden)
    : folder (std::move (targetFolder))
{
    create (target, hidden);
}

void TemporarySibling::create (const juce::File& target, bool hidden)
{
    if (! folder.isValid())
    {
        error = juce::String::fromUTF8 (std::strerror (errno != 0 ? errno : ENOENT));
        return;
    }

    const auto [stem, extension] = siblingNameFor (target, hidden, randomHex());
    int lastError = EEXIST;

    for (int counter = 0; counter < namesTried; ++counter)
    {
        const auto candidate = stem + (counter == 0 ? juce::String() : juce::String (counter)) + extension;
        fd = ::openat (folder.get(), candidate.toRawUTF8(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);

        if (fd >= 0)
        {
            name = candidate;
            file = target.getParentDirectory().getChildFile (candidate);
            return;
        }

        lastError = errno;

        if (lastError != EEXIST)
            break;
    }

    error = juce::String::fromUTF8 (std::strerror (lastError));
}

TemporarySibling::~TemporarySibling()
{
    close();

    if (! moved && file != juce::File())
        remove();
}

bool TemporarySibling::writeAt (juce::int64 offset, const void* data, size_t numBytes)
{
    auto* next = static_cast<const char*> (data);

    while (numBytes > 0)
    {
        const auto written = ::pwrite (fd, next, numBytes, (off_t) offset);

        if (written < 0)
        {
            if (errno == EINTR)
                continue;

            return false;
        }

        next += written;
        offset += written;
        numBytes -= (size_t) written;
    }

    return true;
}

bool TemporarySibling::sync()
{
    return fd >= 0 && ::fsync (fd) == 0;
}

bool TemporarySibling::close()
{
    if (fd < 0)
        return true;

    const bool closed = ::close (fd) == 0;
    fd = -1;
    return closed;
}

juce::int64 TemporarySibling::sizeOnDisk() const
{
    struct stat info {};
    return fd >= 0 && ::fstat (fd, &info) == 0 ? (juce::int64) info.st_size : -1;
}

juce::String TemporarySibling::sha256OnDisk() const
{
    return fd >= 0 ? Sha256::ofDescriptor (fd) : Sha256::unreadableDigest();
}

juce::String TemporarySibling::replaceTarget (const juce::File& target)
{
    close();

    if (file.getFullPathName() == target.getFullPathName())
    {
        moved = true;
        return {};
    }

    // The target lies in the sibling's own folder: both are named within it.
    const auto targetName = target.getFileName();
    struct stat old {};

    if (::fstatat (folder.get(), targetName.toRawUTF8(), &old, 0) == 0 && S_ISREG (old.st_mode))
        ::fchmodat (folder.get(), name.toRawUTF8(), old.st_mode & 07777, 0);

    // A rename replaces whatever has the name: a FIFO, a socket or (for a privileged user)
    // a device node would be swapped for a plain file.
    struct stat here {};

    if (::fstatat (folder.get(), targetName.toRawUTF8(), &here, AT_SYMLINK_NOFOLLOW) == 0
         && (S_ISFIFO (here.st_mode) || S_ISSOCK (here.st_mode) || S_ISCHR (here.st_mode) || S_ISBLK (here.st_mode)))
        return files::Outcome::fail (EEXIST, "Failed to atomically replace target file " + target.getFullPathName()
                                                 + " (not a regular file)").errorText;

    int renameError = 0;

    for (int attempt = 1; attempt <= 5; ++attempt)
    {
        if (::renameat (folder.get(), name.toRawUTF8(), folder.get(), targetName.toRawUTF8()) == 0)
        {
            // Makes the rename itself durable; a folder that cannot be flushed is no failure.
            ::fsync (folder.get());
            moved = true;
            return {};
        }

        renameError = errno;

        if (renameError == EXDEV || attempt == 5)
            break;

        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    // Only a bind mount over the target itself puts the two on different devices.
    if (renameError == EXDEV && files::copyFile (file, target).wasOk())
    {
        remove();
        moved = true;
        return {};
    }

    return files::Outcome::fail (renameError, "Failed to atomically replace target file " + target.getFullPathName()).errorText;
}

void TemporarySibling::remove()
{
    close();

    if (name.isEmpty() || ! folder.isValid())
        return;

    for (int attempt = 0; attempt < 5; ++attempt)
    {
        if (::unlinkat (folder.get(), name.toRawUTF8(), 0) == 0 || errno == ENOENT)
            return;

        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
}

} // namespace ostrevane::services
