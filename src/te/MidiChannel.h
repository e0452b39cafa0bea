#pragma once

#include <cstdint>

namespace te
{

/** A MIDI channel, 1 to 16. A default-made channel, or one made from a number outside
    that range, is invalid: "no channel set". */
class MidiChannel
{
public:
    constexpr MidiChannel() noexcept = default;
    constexpr explicit MidiChannel (int channelNumber) noexcept
        : channel (channelNumber >= 1 && channelNumber <= 16 ? static_cast<std::uint8_t> (channelNumber) : std::uint8_t (0)) {}

    constexpr bool isValid() const noexcept               { return channel != 0; }

    /** 1..16, or 0 when invalid. */
    constexpr int getChannelNumber() const noexcept       { return channel; }

    /** The channel number, or `fallback` when invalid. */
    constexpr int getChannelNumberOr (int fallback) const noexcept   { return isValid() ? channel : fallback; }

    constexpr bool operator== (const MidiChannel&) const noexcept = default;

private:
    std::uint8_t channel = 0;
};

} // namespace te
