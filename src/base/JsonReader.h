#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string_view>

/** The JSON text reader for every text that comes from outside: request texts, request
    and hydration resources, page messages.

    It reads strict JSON (RFC 8259) without recursion, so no text can exhaust the stack
    however deeply it nests, and builds the same juce::var tree the framework's parser
    builds for the same text:
    - object: a DynamicObject with its members in text order; a repeated name keeps its
      first position and takes the last value. Array: an Array<var>.
    - string: a juce::String of valid UTF-8.
    - an integer literal: int when its magnitude is below 2^31, int64 when it fits in 64
      bits, otherwise the double it is. A literal with a fraction or an exponent: double,
      correctly rounded; beyond the double range an infinity (1e999), below it zero.
      Nothing wraps.
    - true, false: bool. null: void.
    Any value may stand at the top level.

    What a juce::String cannot hold is replaced, never passed on raw:
    - U+0000 (written \\u0000) and any byte sequence that is not UTF-8 become U+FFFD, one
      per maximal invalid sequence, so names of files and folders taken from a document
      may hold U+FFFD: code that makes paths from outside text refuses them.
    - An escaped surrogate pair (\\ud83c\\udfb9) is the character it encodes; a surrogate
      escape without its partner becomes U+FFFD.

    Refused, with what could be read kept apart in readablePart:
    - nesting deeper than maxDepth arrays and objects (the top level is depth 1): the
      deeper values are skipped, still checked for syntax;
    - a member with an empty name, which a juce::Identifier cannot hold: the member is
      skipped.

    Pure and thread-safe; memory beyond the result is a few bytes per level of nesting.
*/
namespace ostrevane::json
{

inline constexpr int maxDepth = 512;

/** Why a text was not read whole. */
enum class ReadFailure
{
    none,
    syntax,         ///< not JSON
    tooDeep,        ///< JSON, nested deeper than maxDepth
    emptyName       ///< JSON, with a member named ""
};

struct ParseOutcome
{
    /** The document; void unless the whole text was read (failure is none). */
    juce::var value;

    /** After tooDeep or emptyName: the document with the values that could not be held
        left out, e.g. to find the id of a refused request. Void otherwise. */
    juce::var readablePart;

    /** Empty on success, otherwise what went wrong and at which byte. */
    juce::String error;

    ReadFailure failure = ReadFailure::none;

    bool ok() const noexcept    { return failure == ReadFailure::none; }
};

/** How a text is read beside the rules above. */
struct ParseOptions
{
    /** A session document: the "points" of each lane of its tracks' "automationLanes"
        (document.tracks[i].automationLanes[j].points) are held as PackedPoints when every
        point has a plain form (see PackedPoints.h), and as an array of objects otherwise.
        What is accepted, refused and the answer to a refusal stay as without it. */
    bool packLanePoints = false;
};

/** Reads size bytes of JSON text (a NUL byte is an ordinary byte: outside a string it is
    a syntax error). */
ParseOutcome parse (const char* data, size_t size);
ParseOutcome parse (const char* data, size_t size, const ParseOptions&);

/** Reads the UTF-8 bytes of text. */
ParseOutcome parse (const juce::String& text);
ParseOutcome parse (const juce::String& text, const ParseOptions&);

/** The document of a whole text, or void when the text is not JSON, nests deeper than
    maxDepth or holds a member it cannot name: for readers of files and other outside
    texts that treat anything unreadable as absent. */
juce::var parseOrVoid (const juce::String& text);

/** True when bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing
    beyond U+10FFFF. */
bool isValidUtf8 (std::string_view bytes) noexcept;

} // namespace ostrevane::json
