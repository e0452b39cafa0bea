#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrevane::test
{

/** The 7-byte ADTS header of an AAC-LC frame of `payload` bytes (no CRC). */
std::vector<std::uint8_t> adtsHeader (size_t payload, int samplingIndex, int channels);

/** A 441 Hz sine of amplitude 0.5 at 44.1 kHz stereo as an ADTS stream, encoded with
    libavcodec's own AAC encoder, so that no binary fixture is kept. */
std::vector<std::uint8_t> encodeAdtsSine (double seconds);

} // namespace ostrevane::test
