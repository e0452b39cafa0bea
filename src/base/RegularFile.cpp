#include "base/RegularFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane::files
{

namespace
{
    /** Reads through the descriptor that was checked; the length is the size at open
        time, so a file that grows while it is decoded is read only that far. */
    class RegularFileInputStream final : public juce::InputStream
    {
    public:
        RegularFileInputStream (UniqueFd descriptor, juce::int64 sizeAtOpen)
            : fd (std::move (descriptor)), size (sizeAtOpen) {}

        juce::int64 getTotalLength() override   { return size; }
        bool isExhausted() override              { return position >= size; }
        juce::int64 getPosition() override       { return position; }

        bool setPosition (juce::int64 newPosition) override
        {
            position = juce::jlimit ((juce::int64) 0, size, newPosition);
            return true;
        }

        int read (void* dest, int bytes) override
        {
            const auto wanted = juce::jmin ((juce::int64) juce::jmax (0, bytes), size - position);

            for (juce::int64 done = 0;;)
            {
                if (done >= wanted)
                    return (int) done;

                const auto got = ::pread (fd.get(), static_cast<char*> (dest) + done, (size_t) (wanted - done), (off_t) (position));

                if (got < 0 && errno == EINTR)
                    continue;

                if (got <= 0)
                    return (int) done;

                done += got;
                position += got;
            }
        }

    private:
        UniqueFd fd;
        const juce::int64 size;
        juce::int64 position = 0;
    };
} // namespace

UniqueFd& UniqueFd::operator= (UniqueFd&& other) noexcept
{
    if (this != &other)
    {
        if (fd >= 0)
            ::close (fd);

        fd = std::exchange (other.fd, -1);
    }

    return *this;
}

UniqueFd::~UniqueFd()
{
    if (fd >= 0)
        ::close (fd);
}

namespace
{
    /** Checks an opened descriptor: a regular file within the bound, made blocking again. */
    ReadOutcome checkRegular (int fd, juce::int64 maxBytes, juce::int64& size)
    {
        size = 0;
        struct stat info {};

        if (fd < 0)
            return ReadOutcome::cannotOpen;

        if (::fstat (fd, &info) != 0)
            return ReadOutcome::failed;

        if (! S_ISREG (info.st_mode))
            return ReadOutcome::notRegular;

        if ((juce::int64) info.st_size > maxBytes)
            return ReadOutcome::tooLarge;

        // A regular file never blocks; the flag goes so that a file system which honours
        // it (some network ones) cannot answer EAGAIN in the middle of a read.
        if (const int flags = ::fcntl (fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0)
            ::fcntl (fd, F_SETFL, flags & ~O_NONBLOCK);

        size = (juce::int64) info.st_size;
        return ReadOutcome::ok;
    }
} // namespace

UniqueFd openRegularFile (const juce::File& file, juce::int64 maxBytes, ReadOutcome& outcome, juce::int64& size)
{
    size = 0;
    outcome = ReadOutcome::cannotOpen;

    if (file == juce::File())
        return {};

    // O_NONBLOCK: opening a FIFO without a writer, or a serial line, would otherwise
    // wait for ever. O_NOCTTY: a terminal never becomes the process's own.
    UniqueFd fd (::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    outcome = checkRegular (fd.get(), maxBytes, size);
    return outcome == ReadOutcome::ok ? std::move (fd) : UniqueFd();
}

bool isRegularFile (const juce::File& file)
{
    ReadOutcome outcome;
    juce::int64 size = 0;
    return openRegularFile (file, anySize, outcome, size).isValid();
}

ReadOutcome readRegularDescriptor (int fd, juce::int64 maxBytes, juce::MemoryBlock& bytes)
{
    bytes.reset();
    juce::int64 size = 0;

    if (const auto checked = checkRegular (fd, maxBytes, size); checked != ReadOutcome::ok)
        return checked;

    const auto fail = [&] (ReadOutcome why)
    {
        bytes.reset();
        return why;
    };

    // The size is a hint: the file may change while it is read (and files of /proc
    // say 0). One byte more than the bound is asked for, so that growth past it is seen.
    juce::int64 done = 0;
    bytes.setSize ((size_t) size, false);

    for (;;)
    {
        if ((juce::int64) bytes.getSize() == done)
        {
            if (done > maxBytes)
                return fail (ReadOutcome::tooLarge);

            bytes.setSize ((size_t) juce::jmin (maxBytes + 1, juce::jmax (done * 2, done + 65536)), false);
        }

        const auto got = ::read (fd, static_cast<char*> (bytes.getData()) + done, (size_t) ((juce::int64) bytes.getSize() - done));

        if (got < 0)
        {
            if (errno == EINTR)
                continue;

            return fail (ReadOutcome::failed);
        }

        if (got == 0)
            break;

        done += got;
    }

    if (done > maxBytes)
        return fail (ReadOutcome::tooLarge);

    bytes.setSize ((size_t) done, false);
    return ReadOutcome::ok;
}

ReadOutcome readRegularFile (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes)
{
    bytes.reset();

    if (file == juce::File())
        return ReadOutcome::cannotOpen;

    const UniqueFd fd (::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return readRegularDescriptor (fd.get(), maxBytes, bytes);
}

std::optional<juce::String> readRegularText (const juce::File& file, juce::int64 maxBytes)
{
    juce::MemoryBlock bytes;

    if (readRegularFile (file, maxBytes, bytes) != ReadOutcome::ok)
        return std::nullopt;

    juce::MemoryInputStream in (bytes, false);
    return in.readEntireStreamAsString();
}

std::unique_ptr<juce::InputStream> openRegularFileStream (const juce::File& file, juce::int64 maxBytes)
{
    ReadOutcome outcome;
    juce::int64 size = 0;
    auto fd = openRegularFile (file, maxBytes, outcome, size);

    if (! fd.isValid())
        return nullptr;

    return std::make_unique<RegularFileInputStream> (std::move (fd), size);
}

} // namespace ostrevane::files
