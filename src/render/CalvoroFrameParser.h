#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <functional>

namespace ostrevane::render
{

/** Reads the framed cloud audio stream ("application/x-ostrevane-audio-stream") as it
    arrives in pieces of any size: frames of a type byte (1 header, 2 PCM, 3 status,
    4 error), a big-endian 32-bit length of at most 2^24 and the payload. A status or
    an error frame ends the stream; whatever follows is ignored. */
class CalvoroFrameParser
{
public:
    static constexpr std::uint32_t maxPayloadBytes = 1u << 24;

    enum class FrameType : std::uint8_t { header = 1, pcm = 2, status = 3, error = 4 };

    /** Called with each whole frame's payload, in order. */
    std::function<void (FrameType, const std::uint8_t* payload, size_t length)> onFrame;

    /** False when the stream is malformed (a type outside 1..4 or a length above the
        limit); nothing of that frame is handed on. */
    bool feed (const void* bytes, size_t count);

    bool isFinished() const noexcept   { return finished; }

private:
    juce::MemoryBlock pending;
    bool finished = false;
};

} // namespace ostrevane::render
