#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>
#include <string_view>

/** The JSON text writer that every text sent to or stored for the web front end goes through.

    It writes juce::var trees byte for byte the way the framework's JSON writer does in
    its UTF-8 form with at most 15 decimal places, without going through OutputStream or
    building a juce::String per node.

    What a var becomes:
    - DynamicObject: its properties in insertion order. Array: its elements. PackedPoints:
      the array of point objects it was read from.
    - String: a quoted literal. Characters outside ASCII are written as UTF-8, never as
      \\u escapes. Escaped: '"' and '\\' as \\" and \\\\; backspace, form feed, newline,
      return and tab as \\b \\f \\n \\r \\t; every other character below 0x20 as \\u00xx
      with lower-case hex digits (\\u0001, \\u001f). DEL (0x7f) is written as it is.
    - int and int64: decimal. bool: true / false.
    - double: see formatDouble().
    - void, undefined, NaN, infinities, binary data (MemoryBlock), methods and objects that
      are not DynamicObjects: null. (The framework writes the invalid tokens "undefined",
      "Method" or unquoted base64 for some of these; we always write valid JSON.)

    Text is read the way juce::String reads it: a byte sequence that is not valid UTF-8 is
    decoded as the framework decodes it and written re-encoded, and a sequence that decodes
    to character 0 ends the text. A sequence that decodes to a surrogate (ED A0 80) or to a
    value beyond U+10FFFF is written as U+FFFD, so the output is always valid UTF-8. Valid
    UTF-8 is copied unchanged.

    A DynamicObject subclass's own writeAsJSON() override is not consulted.
*/
namespace ostrevane::json
{

/** How the structure of a value is laid out. */
enum class Layout
{
    /** The framework's default: every property and array element on its own line,
        two spaces of indentation per level, "\r\n" line breaks, ": " after each key.
        An empty array is "[]"; an empty object keeps its line break, "{\r\n}" (indented
        like its closing brace when nested). */
    multiLine,

    /** No line breaks: {"a": 1, "b": [1, 2]} */
    singleLine,

    /** No spacing at all: {"a":1,"b":[1,2]} */
    compact
};

/** Appends the JSON text of value to out, as UTF-8. */
void write (std::string& out, const juce::var& value, Layout layout);

/** Returns the JSON text of value as UTF-8 bytes. */
std::string toStdString (const juce::var& value, Layout layout = Layout::multiLine);

/** Returns the JSON text of value as a juce::String. */
juce::String toString (const juce::var& value, Layout layout = Layout::multiLine);

/** The text a double becomes inside JSON: "null" when it is not finite, otherwise the
    framework's shortest-form notation with at most 15 decimal places, e.g. "0.1",
    "48000.0", "0.333333333333333", "1.0e-7", "1.0e20", "-0.0".

    Magnitudes of at least 1e6 or at most 1e-5 (zero included) are written in scientific
    notation with 15 decimals; whole numbers in between with one decimal ("48000.0"); other
    numbers with 15 decimals. Trailing zeros of the fraction and of the exponent are then
    removed, keeping one digit after the point, and a "+" and leading zeros in the exponent
    are dropped.
*/
std::string formatDouble (double value);

/** Appends text as a quoted JSON string literal, escaped as described above. */
void appendQuoted (std::string& out, const juce::String& text);

/** Appends UTF-8 bytes as a quoted JSON string literal; a NUL byte ends the text, as it
    would end a juce::String made from them. The bytes must not lie inside out. */
void appendQuoted (std::string& out, std::string_view utf8);

/** The number of UTF-8 bytes of text (never its number of characters): the same count as
    juce::String::getNumBytesAsUTF8(), so 8192 "é" make 16384 bytes. */
size_t utf8ByteSize (const juce::String& text) noexcept;

} // namespace ostrevane::json
