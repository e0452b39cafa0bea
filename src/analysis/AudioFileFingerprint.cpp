#include "analysis/AudioFileFingerprint.h"
#include "base/RegularFile.h"

#include <vector>

namespace ostrevane::analysis
{

std::uint64_t fnv1a64 (const void* data, size_t numBytes, std::uint64_t hash) noexcept
{
    constexpr std::uint64_t prime = 0x100000001b3ull;
    const auto* bytes = static_cast<const unsigned char*> (data);

    for (size_t i = 0; i < numBytes; ++i)
    {
        hash ^= bytes[i];
        hash *= prime;
    }

    return hash;
}

namespace
{
    constexpr std::int64_t headAndTailBytes = 65536;
    constexpr std::int64_t windowBytes = 4096;

    /** Hashes up to `count` bytes from `offset`; a failed seek leaves the hash as it was. */
    void hashRange (juce::InputStream& in, std::int64_t offset, std::int64_t count,
                    std::vector<char>& buffer, std::uint64_t& hash)
    {
        if (! in.setPosition (offset))
            return;

        const auto read = in.read (buffer.data(), (int) count);

        if (read > 0)
            hash = fnv1a64 (buffer.data(), (size_t) read, hash);
    }
} // namespace

AudioFileFingerprint fingerprintAudioFile (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return {};

    AudioFileFingerprint print;
    print.size = file.getSize();
    print.modified = file.getLastModificationTime().toMilliseconds();

    // Never blocks on a FIFO, and a device is not fingerprinted.
    auto opened = files::openRegularFileStream (file);

    if (opened == nullptr || print.size < 1)
        return print;

    auto& in = *opened;

    const auto size = print.size;
    std::vector<char> buffer ((size_t) headAndTailBytes);
    std::uint64_t hash = 0xcbf29ce484222325ull;

    // The head, eight windows spread over the file, and the tail: a file of at most
    // 64 KiB is hashed twice over, which is harmless.
    hashRange (in, 0, std::min (size, headAndTailBytes), buffer, hash);

    for (std::int64_t j = 1; j <= 8; ++j)
    {
        const auto offset = size * j / 9;

        if (offset < size)
            hashRange (in, offset, std::min (size - offset, windowBytes), buffer, hash);
    }

    hashRange (in, size > headAndTailBytes ? size - headAndTailBytes : 0, std::min (size, headAndTailBytes), buffer, hash);
    print.hash = hash;
    return print;
}

} // namespace ostrevane::analysis
