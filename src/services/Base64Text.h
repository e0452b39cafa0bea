#pragma once

#include <juce_core/juce_core.h>

/** The two base64 forms the file service speaks.

    Pages send RFC 4648 base64 (decodeRfc4648). "fs.readFileBase64" answers in the
    framework's own memory-block text form (encodeMemoryBlockText), which the page
    decodes itself; the two are not interchangeable.
*/
namespace ostrevane::services::base64
{

/** Decodes RFC 4648 base64 strictly: groups of four characters of A-Z, a-z, 0-9, "+"
    and "/"; "=" is allowed only as the third or fourth character of a group and ends
    that group's output; any other character (white space included) or a short last
    group fails. The empty text decodes to no bytes. On failure, out is left empty. */
bool decodeRfc4648 (const juce::String& text, juce::MemoryBlock& out);

/** The same rules on raw bytes. */
bool decodeRfc4648 (const char* text, size_t numBytes, juce::MemoryBlock& out);

/** Standard RFC 4648 base64 with "=" padding. */
juce::String encodeRfc4648 (const void* data, size_t numBytes);

/** juce::MemoryBlock::toBase64Encoding(): the byte count, ".", then six bits per
    character, least significant bit first, over ".A-Za-z0-9+". "abc" is "3.gI1X". */
juce::String encodeMemoryBlockText (const juce::MemoryBlock& bytes);

} // namespace ostrevane::services::base64
