/*
 * Finds AAC frames in a byte buffer without keeping state between calls: nextFrame tries
 * readAdtsHeader at one offset after another and, on a match, checks that the whole frame has
 * arrived.
 */
#include "platform/aac/AdtsFraming.h"

namespace ostrevane::platform
{

namespace
{
    constexpr int sampleRates[] { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350 };
    constexpr size_t headerBytes = 7;
}

std::optional<AdtsHeader> readAdtsHeader (const std::uint8_t* b, size_t available)
{
    if (available < headerBytes || b[0] != 0xFF || b[1] < 0xF0)
        return std::nullopt;

    AdtsHeader h;
    h.profile = b[2] >> 6;
    h.samplingIndex = (b[2] >> 2) & 0x0F;
    h.channelConfiguration = ((b[2] & 0x01) << 2) | (b[3] >> 6);
    // The 13-bit length spans three bytes: 1 in the low bits of b[3], 0x20 in b[4] and 3 at the
    // top of b[5] give 2048 + 256 + 3 = 2307.
    h.frameLength = ((size_t) (b[3] & 0x03) << 11) | ((size_t) b[4] << 3) | (size_t) (b[5] >> 5);

    if (h.samplingIndex > 12 || h.channelConfiguration == 0 || h.frameLength < headerBytes)
        return std::nullopt;

    h.sampleRate = sampleRates[h.samplingIndex];
    return h;
}

std::optional<std::pair<size_t, AdtsHeader>> AdtsFramer::nextFrame (const std::uint8_t* data, size_t size, size_t& consumed)
{
    size_t position = 0;

    while (size - position >= headerBytes)
    {
        const auto header = readAdtsHeader (data + position, size - position);

        if (! header.has_value())
        {
            ++position;   // resynchronise one byte at a time
            continue;
        }

        // Skipped bytes before a partial frame can be dropped, but its header must stay for the
        // next call.
        consumed = position;

        if (size - position < header->frameLength)
            return std::nullopt;   // wait for the rest of the frame

        consumed = position + header->frameLength;
        return std::make_pair (position, *header);
    }

    consumed = position;
    return std::nullopt;
}

} // namespace ostrevane::platform
