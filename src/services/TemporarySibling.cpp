#include "services/TemporarySibling.h"

#include "base/AtomicReplace.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane
{

namespace
{
    constexpr int namesTried = 1000;

    juce::String randomHex()
    {
        // Always eight digits: the start-up sweep knows these files by that length.
        std::random_device device;
        return juce::String::toHexString ((juce::int64) (juce::uint32) device()).toLowerCase().paddedLeft ('0', 8);
    }

    const char* raw (const juce::File& f)   { return f.getFullPathName().toRawUTF8(); }
} // namespace

TemporarySibling::TemporarySibling (const juce::File& target, bool hidden)
{
    const auto folder = target.getParentDirectory();
    const auto stem = (hidden ? "." : "") + target.getFileNameWithoutExtension() + "_temp" + randomHex();
    const auto extension = target.getFileExtension();
    int lastError = EEXIST;

    for (int counter = 0; counter < namesTried; ++counter)
    {
        auto candidate = folder.getChildFile (stem + (counter == 0 ? juce::String() : juce::String (counter)) + extension);
        fd = ::open (raw (candidate), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);

        if (fd >= 0)
        {
            file = candidate;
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

juce::String TemporarySibling::replaceTarget (const juce::File& target)
{
    close();

    if (file.getFullPathName() == target.getFullPathName())
    {
        moved = true;
        return {};
    }

    struct stat old {};

    if (::stat (raw (target), &old) == 0 && S_ISREG (old.st_mode))
        ::chmod (raw (file), old.st_mode & 07777);

    auto outcome = files::renameOver (file, target);

    if (outcome.osError == EXDEV)
    {
        // Only a bind mount over the target itself puts the two on different devices.
        if (files::copyFile (file, target).wasOk())
        {
            remove();
            moved = true;
            return {};
        }
    }

    if (! outcome.wasOk())
        return outcome.errorText;

    moved = true;
    return {};
}

void TemporarySibling::remove()
{
    close();

    for (int attempt = 0; attempt < 5; ++attempt)
    {
        if (::unlink (raw (file)) == 0 || errno == ENOENT)
            return;

        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
}

} // namespace ostrevane
