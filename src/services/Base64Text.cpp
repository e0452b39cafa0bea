/*
 * Turns base64 text into bytes by looking each character up in a table built at compile time, and
 * bytes into either of two text forms through the framework. The String overload of the decoder
 * only measures the UTF-8 text and passes it to the raw one. Decoded bytes gather in a local block
 * that reaches the caller by a swap at the very end.
 */
#include "services/Base64Text.h"

#include <array>

namespace ostrevane::services::base64
{

namespace
{
    // Both markers lie above the data values 0 to 63, so one comparison with 64 tells data from
    // everything else.
    constexpr unsigned char invalid = 255, padding = 64;

    constexpr std::array<unsigned char, 256> makeDecodeTable()
    {
        std::array<unsigned char, 256> table {};

        for (auto& entry : table)
            entry = invalid;

        for (int i = 0; i < 26; ++i)
        {
            table[(size_t) ('A' + i)] = (unsigned char) i;
            table[(size_t) ('a' + i)] = (unsigned char) (26 + i);
        }

        for (int i = 0; i < 10; ++i)
            table[(size_t) ('0' + i)] = (unsigned char) (52 + i);

        table[(size_t) '+'] = 62;
        table[(size_t) '/'] = 63;
        table[(size_t) '='] = padding;
        return table;
    }

    constexpr auto decodeTable = makeDecodeTable();
} // namespace

bool decodeRfc4648 (const char* text, size_t numBytes, juce::MemoryBlock& out)
{
    out.reset();

    if (numBytes % 4 != 0)
        return false;

    // Three bytes for each group is the upper bound; padded groups write fewer, and setSize trims
    // the rest.
    juce::MemoryBlock decoded (numBytes / 4 * 3, false);
    auto* dest = static_cast<unsigned char*> (decoded.getData());
    size_t written = 0;
    const auto* src = reinterpret_cast<const unsigned char*> (text);

    for (size_t i = 0; i < numBytes; i += 4)
    {
        // Values below 64 never set bit 6 or 7, so OR-ing the four shows any marker at once.
        const auto a = decodeTable[src[i]], b = decodeTable[src[i + 1]],
                   c = decodeTable[src[i + 2]], d = decodeTable[src[i + 3]];

        // Fast path: four data characters.
        if ((a | b | c | d) < padding)
        {
            // "TWFu" has the values 19, 22, 5 and 46, which give 77, 97 and 110: "Man".
            dest[written++] = (unsigned char) ((a << 2) | (b >> 4));
            dest[written++] = (unsigned char) ((b << 4) | (c >> 2));
            dest[written++] = (unsigned char) ((c << 6) | d);
            continue;
        }

        if (a >= padding || b >= padding || c == invalid || d == invalid)
            return false;

        // "=" ends this group's output; a later group may follow, as in the framework's decoder.
        dest[written++] = (unsigned char) ((a << 2) | (b >> 4));

        if (c < padding)
        {
            dest[written++] = (unsigned char) ((b << 4) | (c >> 2));

            if (d < padding)
                dest[written++] = (unsigned char) ((c << 6) | d);
        }
    }

    // A failure returns before this swap, so out stays as empty as the reset left it.
    decoded.setSize (written);
    out.swapWith (decoded);
    return true;
}

bool decodeRfc4648 (const juce::String& text, juce::MemoryBlock& out)
{
    // Characters outside ASCII are several UTF-8 bytes, all of them invalid here.
    const auto* utf8 = text.toRawUTF8();
    return decodeRfc4648 (utf8, std::strlen (utf8), out);
}

juce::String encodeRfc4648 (const void* data, size_t numBytes)
{
    juce::MemoryOutputStream out;
    juce::Base64::convertToBase64 (out, data, numBytes);
    return out.toString();
}

juce::String encodeMemoryBlockText (const juce::MemoryBlock& bytes)
{
    return bytes.toBase64Encoding();
}

} // namespace ostrevane::services::base64
