#include "te/graph/PcmFileReader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace te
{

namespace
{
    std::atomic<int> readersOpen { 0 };

    /** How many readers the process may hold: each keeps a descriptor and a window, and
        the program needs descriptors for much else (maps are made through one too). */
    int maxReaders() noexcept
    {
        static const int limit = []
        {
            rlimit files {};

            if (getrlimit (RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
                return 1024;

            return (int) std::min<rlim_t> (1024, files.rlim_cur / 4);
        }();

        return limit;
    }

    // The most destination channels one read converts (the graph reads two).
    constexpr int maxChannels = 64;
} // namespace

int PcmFileReader::getNumOpen() noexcept
{
    return readersOpen.load (std::memory_order_relaxed);
}

std::unique_ptr<PcmFileReader> PcmFileReader::open (const juce::File& file, const juce::MemoryMappedAudioFormatReader& mapped,
                                                    int windowBytes)
{
    const auto frames = PcmFrames::of (mapped);

    if (! frames.isValid() || windowBytes < frames.bytesPerFrame)
        return {};

    // A place among the readers first, given back if anything below fails.
    for (auto n = readersOpen.load(); ;)
    {
        if (n >= maxReaders())
            return {};

        if (readersOpen.compare_exchange_weak (n, n + 1))
            break;
    }

    std::unique_ptr<PcmFileReader> reader (new PcmFileReader());
    reader->fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);

    if (reader->fd < 0)
        return {};

    // The kernel then reads further ahead of a reader that goes front to back.
    posix_fadvise (reader->fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    reader->layout = frames;
    reader->layout.data = nullptr;
    reader->dataOffset = firstFrameOffset (mapped);
    reader->windowCapacity = windowBytes / frames.bytesPerFrame;
    reader->window.reset (new unsigned char[(size_t) reader->windowCapacity * (size_t) frames.bytesPerFrame]);
    return reader;
}

PcmFileReader::~PcmFileReader()
{
    if (fd >= 0)
        ::close (fd);

    readersOpen.fetch_sub (1, std::memory_order_relaxed);
}

bool PcmFileReader::fill (juce::int64 fromFrame) noexcept
{
    const auto frames = std::min<juce::int64> (windowCapacity, layout.numFrames - fromFrame);
    const auto bytes = (size_t) frames * (size_t) layout.bytesPerFrame;
    const auto offset = (off_t) (dataOffset + fromFrame * layout.bytesPerFrame);
    size_t got = 0;

    windowStart = windowEnd = 0;

    while (got < bytes)
    {
        const auto n = ::pread (fd, window.get() + got, bytes - got, offset + (off_t) got);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return false;

        got += (size_t) n;
    }

    windowStart = fromFrame;
    windowEnd = fromFrame + frames;
    return true;
}

bool PcmFileReader::read (float* const* dest, int numDestChannels, juce::int64 startFrame, int num) noexcept
{
    if (num <= 0 || numDestChannels <= 0)
        return true;

    const auto present = std::min (numDestChannels, layout.numChannels);

    if (present > maxChannels)
        return false;

    // The frames of the file inside the request; everything else is silence, as are
    // the channels the file does not have.
    const auto inside = layout.silenceOutside (dest, numDestChannels, present, startFrame, num);
    const auto first = inside.getStart(), last = inside.getEnd();
    const auto lead = (int) (first - startFrame);
    float* to[maxChannels] {};

    for (auto frame = first; frame < last;)
    {
        if ((frame < windowStart || frame >= windowEnd) && ! fill (frame))
            return false;

        auto view = layout;
        view.data = window.get();
        view.numFrames = windowEnd - windowStart;

        const auto done = (int) (frame - first);
        const auto piece = (int) (std::min (last, windowEnd) - frame);

        for (int ch = 0; ch < present; ++ch)
            to[ch] = dest[ch] != nullptr ? dest[ch] + lead + done : nullptr;

        view.readWithoutPrefetch (to, present, frame - windowStart, piece);
        frame += piece;
    }

    return true;
}

} // namespace te
