/*
 * Cuts a byte stream into typed frames. feed() adds each piece to the bytes left from earlier
 * calls, hands on the whole frames and keeps the rest.
 */
#include "render/CalvoroFrameParser.h"

namespace ostrevane::render
{

bool CalvoroFrameParser::feed (const void* bytes, size_t count)
{
    if (finished)
        return true;

    pending.append (bytes, count);
    size_t position = 0;
    const auto* data = static_cast<const std::uint8_t*> (pending.getData());
    const auto size = pending.getSize();

    while (size - position >= 5)
    {
        const auto type = data[position];
        const auto length = (std::uint32_t) data[position + 1] << 24 | (std::uint32_t) data[position + 2] << 16
                          | (std::uint32_t) data[position + 3] << 8 | (std::uint32_t) data[position + 4];

        if (type < 1 || type > 4 || length > maxPayloadBytes)
            return false;

        // The five header bytes stay in pending too and are parsed again next time: with a length
        // of 1000 and 300 payload bytes present, 305 bytes wait.
        if (size - position - 5 < length)
            break;

        if (onFrame != nullptr)
            onFrame ((FrameType) type, data + position + 5, length);

        position += 5 + length;

        if (type == (std::uint8_t) FrameType::status || type == (std::uint8_t) FrameType::error)
        {
            finished = true;
            break;
        }
    }

    pending.removeSection (0, position);
    return true;
}

} // namespace ostrevane::render
