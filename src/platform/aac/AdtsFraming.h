#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace ostrevane::platform
{

/** What an ADTS header says about its AAC frame. */
struct AdtsHeader
{
    int profile = 0;            // the top 2 bits of byte 2 (AAC object type - 1)
    int samplingIndex = 0;      // 0..12
    int sampleRate = 0;         // from the MPEG-4 table
    int channelConfiguration = 0;
    size_t frameLength = 0;     // header included, at least 7
};

/** Reads the ADTS header at bytes (at least 7 of them): a sync word of 0xFFF, a frame
    length of at least 7, a sampling index of 0 to 12 and a channel configuration other
    than 0. Nothing otherwise: the caller skips one byte and tries again. */
std::optional<AdtsHeader> readAdtsHeader (const std::uint8_t* bytes, size_t available);

/** Finds complete ADTS frames in a byte stream that arrives in pieces. */
class AdtsFramer
{
public:
    /** Answers the next whole frame's offset and header inside data[0..size), skipping
        bytes that do not start a valid header; nothing when no whole frame is there yet.
        `consumed` is how many leading bytes the caller may drop afterwards. */
    static std::optional<std::pair<size_t, AdtsHeader>> nextFrame (const std::uint8_t* data, size_t size, size_t& consumed);
};

} // namespace ostrevane::platform
