/*
 * Turns JSON text into a tree of juce::var values. readDocument() switches between expecting a
 * value and expecting what may follow one; open() and close() push and pop containers, and
 * deliver() puts each finished value into the container on top, or into root when none is open. A
 * syntax error ends the reading at once, while a refusal (nesting too deep, an empty member name)
 * is only noted and reading goes on, so a syntax error found later takes precedence. On request,
 * the points of an automation lane are read into PackedPoints instead of ordinary arrays and
 * objects.
 */
#include "base/JsonReader.h"
#include "base/PackedPoints.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace ostrevane::json
{
namespace
{

constexpr uint32_t replacementCharacter = 0xfffd;

/*  The length of the well-formed UTF-8 sequence at p, or 0 when it is not one; then
    invalidLength is the length of its maximal invalid part (at least 1), which stands
    for one replacement character.
*/
inline size_t sequenceLength (const unsigned char* p, const unsigned char* end, size_t& invalidLength) noexcept
{
    const auto lead = p[0];

    if (lead < 0x80)
        return 1;

    size_t continuations = 0;
    unsigned low = 0x80, high = 0xbf;

    // The narrower ranges for the second byte rule out overlong forms (after e0 and f0),
    // surrogates (after ed) and values above 10ffff (after f4). Leads c0 and c1 could only begin
    // overlong forms.
    if (lead < 0xc2)            { invalidLength = 1; return 0; }
    else if (lead < 0xe0)       { continuations = 1; }
    else if (lead < 0xf0)       { continuations = 2; low = lead == 0xe0 ? 0xa0 : 0x80; high = lead == 0xed ? 0x9f : 0xbf; }
    else if (lead < 0xf5)       { continuations = 3; low = lead == 0xf0 ? 0x90 : 0x80; high = lead == 0xf4 ? 0x8f : 0xbf; }
    else                        { invalidLength = 1; return 0; }

    for (size_t i = 1; i <= continuations; ++i)
    {
        if (p + i >= end || p[i] < low || p[i] > high)
        {
            // For the bytes e2 82 41 the check fails at i = 2, so e2 82 becomes one replacement
            // character and 41 is read again as the letter A.
            invalidLength = i;
            return 0;
        }

        // The special range applies to the second byte only; those after it may be anything from
        // 80 to bf.
        low = 0x80;
        high = 0xbf;
    }

    return continuations + 1;
}

// Writes a code point as one to four bytes, six bits in each continuation byte: 20ac becomes e2 82
// ac. The caller must not pass surrogates, which would be encoded without complaint.
void appendUtf8 (std::string& out, uint32_t c)
{
    if (c < 0x80)
    {
        out += (char) c;
    }
    else if (c < 0x800)
    {
        out += (char) (0xc0 | (c >> 6));
        out += (char) (0x80 | (c & 0x3f));
    }
    else if (c < 0x10000)
    {
        out += (char) (0xe0 | (c >> 12));
        out += (char) (0x80 | ((c >> 6) & 0x3f));
        out += (char) (0x80 | (c & 0x3f));
    }
    else
    {
        out += (char) (0xf0 | (c >> 18));
        out += (char) (0x80 | ((c >> 12) & 0x3f));
        out += (char) (0x80 | ((c >> 6) & 0x3f));
        out += (char) (0x80 | (c & 0x3f));
    }
}

/** Printable ASCII that a string literal holds as it is: not a quote, not a backslash. */
inline bool isPlainStringByte (char c) noexcept
{
    // Through the unsigned type, bytes from 0x80 up compare as large numbers even where char is
    // signed. They end a plain run, so that their UTF-8 form gets checked.
    const auto byte = (unsigned char) c;
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

inline bool isDigit (char c) noexcept          { return c >= '0' && c <= '9'; }
inline bool isWhitespace (char c) noexcept     { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline int hexValue (char c) noexcept
{
    if (c >= '0' && c <= '9')   return c - '0';
    if (c >= 'a' && c <= 'f')   return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')   return c - 'A' + 10;
    return -1;
}

/** Reads four hex digits at p into value. */
inline bool readHex4 (const char* p, uint32_t& value) noexcept
{
    // The caller must have made sure that four bytes remain; there is no end to test against here.
    value = 0;

    for (int i = 0; i < 4; ++i)
    {
        const auto digit = hexValue (p[i]);

        if (digit < 0)
            return false;

        value = (value << 4) | (uint32_t) digit;
    }

    return true;
}

inline bool isHighSurrogate (uint32_t c) noexcept  { return c >= 0xd800 && c <= 0xdbff; }
inline bool isLowSurrogate (uint32_t c) noexcept   { return c >= 0xdc00 && c <= 0xdfff; }

juce::String makeString (std::string_view utf8)
{
    if (utf8.empty())
        return {};

    // The end is passed explicitly because the view may point into the middle of the input, with
    // no terminator after it.
    return juce::String (juce::CharPointer_UTF8 (utf8.data()), juce::CharPointer_UTF8 (utf8.data() + utf8.size()));
}

/*  Whether a decimal literal that the double range cannot hold is too large (rather than
    too small): the power of ten of its first significant digit decides, since the two
    cases lie hundreds of powers apart.
*/
bool isBeyondDoubleRange (const char* intStart, const char* intEnd, const char* fractionStart, const char* fractionEnd,
                          const char* exponentStart, const char* exponentEnd) noexcept
{
    // Digits stop being added once the exponent has reached this value, so a literal with an
    // endless exponent cannot overflow the sum.
    constexpr std::int64_t saturation = 1000000000;
    std::int64_t exponent = 0;
    bool negativeExponent = false;

    for (auto* e = exponentStart; e < exponentEnd; ++e)
    {
        if (*e == '-')
            negativeExponent = true;
        else if (isDigit (*e) && exponent < saturation)
            exponent = exponent * 10 + (*e - '0');
    }

    if (negativeExponent)
        exponent = -exponent;

    // The first of n integer digits stands for the power n - 1: 123e400 gives 2 + 400, too large,
    // and 1e-400 gives 0 - 400, too small.
    if (! (intEnd - intStart == 1 && *intStart == '0'))
        return (intEnd - intStart - 1) + exponent >= 0;

    // With a zero before the point, the first non-zero fraction digit decides: in 0.001e-400 it is
    // the third, giving -3 - 400, so the number is too small.
    for (auto* f = fractionStart; f < fractionEnd; ++f)
        if (*f != '0')
            return -(f - fractionStart + 1) + exponent >= 0;

    return false;
}

//==============================================================================
/*  Member names repeat from one document to the next ("method", "id", "params", ...), and
    the framework's pool of identifiers looks each one up under a lock in a sorted list of
    every name the process has used. A small per-thread table of recent names skips that
    for most names.
*/
class RecentNames
{
public:
    // The name must not be empty: an unused slot has length 0 and would match it, handing out an
    // identifier that was never made. readName() keeps to this.
    juce::Identifier get (std::string_view name)
    {
        if (name.size() > maxLength)
            return make (name);

        auto& slot = slots[hash (name) % numSlots];

        // Two names that share a slot replace each other, so a collision costs another lookup in
        // the pool but never gives a wrong name. The length is compared first because the stored
        // bytes have no terminator.
        if (slot.length != name.size() || std::memcmp (slot.bytes, name.data(), name.size()) != 0)
        {
            slot.identifier = make (name);
            slot.length = name.size();
            std::memcpy (slot.bytes, name.data(), name.size());
        }

        return slot.identifier;
    }

private:
    static constexpr size_t maxLength = 32;
    static constexpr size_t numSlots = 128;

    struct Slot
    {
        size_t length = 0;
        char bytes[maxLength] {};
        juce::Identifier identifier;
    };

    static juce::Identifier make (std::string_view name)
    {
        return juce::Identifier (juce::CharPointer_UTF8 (name.data()), juce::CharPointer_UTF8 (name.data() + name.size()));
    }

    static uint32_t hash (std::string_view name) noexcept
    {
        uint32_t h = 2166136261u;

        // The unsigned product wraps around by definition, so a name of any length is fine here.
        for (const auto c : name)
            h = (h ^ (unsigned char) c) * 16777619u;

        return h;
    }

    Slot slots[numSlots];
};

//==============================================================================
/*  One pass over the text with an explicit stack of open containers. Levels beyond
    maxDepth keep only whether they are objects, one bit each, so that the rest of the
    text is still read and checked.
*/
class Reader
{
public:
    // Only pointers into the text are kept, so the text must outlive the reader.
    Reader (const char* data, size_t size, const ParseOptions& o) noexcept  : start (data), p (data), end (data + size), options (o) {}

    ParseOutcome run()
    {
        frames.reserve (16);

        ParseOutcome outcome;

        if (! readDocument())
        {
            // A failing step leaves p where the problem was noticed, which gives the byte offset
            // in the message. No part of the tree is handed out in this case.
            outcome.failure = ReadFailure::syntax;
            outcome.error = "JSON syntax error at byte " + juce::String ((juce::int64) (p - start)) + ": " + syntaxProblem;
            return outcome;
        }

        if (refusal == ReadFailure::none)
        {
            outcome.value = std::move (root);
            return outcome;
        }

        // The tree built so far goes into readablePart and not into value, so a caller who looks
        // only at value cannot take an incomplete document for a whole one.
        outcome.failure = refusal;
        outcome.readablePart = std::move (root);
        outcome.error = (refusal == ReadFailure::tooDeep ? "JSON nesting deeper than " + juce::String (maxDepth) + " levels"
                                                         : juce::String ("JSON member with an empty name"))
                      + " at byte " + juce::String ((juce::int64) refusalAt);
        return outcome;
    }

private:
    // The container owns the data, and array or members points into it. These pointers survive
    // when the vector of frames grows, because moving a var hands over the object on the heap
    // without relocating it.
    struct Frame
    {
        juce::var container;
        juce::Array<juce::var>* array = nullptr;        // set for an array
        juce::NamedValueSet* members = nullptr;         // set for an object
        juce::Identifier name;
        // False while the current member has an empty name; deliver() then drops that member's
        // value.
        bool nameHeld = false;
    };

    const char* const start;
    const char* p;
    const char* const end;
    const ParseOptions options;

    // Shared by all readers of one thread, so names stay known from one document to the next and
    // no lock is needed.
    static thread_local RecentNames recentNames;

    std::vector<Frame> frames;
    // Containers below the kept levels. While this is not empty nothing is delivered, and every
    // further container goes here too, so the two stacks together always follow the nesting.
    std::vector<bool> skippedIsObject;
    juce::var root;
    // Holds the last string that had to be rewritten. A view returned by readString() may point
    // here, so it must be used before the next string is read.
    std::string scratch;

    ReadFailure refusal = ReadFailure::none;
    size_t refusalAt = 0;
    const char* syntaxProblem = "";

    bool holding() const noexcept       { return skippedIsObject.empty(); }
    size_t depth() const noexcept       { return frames.size() + skippedIsObject.size(); }

    // May be called only while depth() is above zero, since both branches look at a last element.
    bool topIsObject() const noexcept
    {
        return holding() ? frames.back().members != nullptr : (bool) skippedIsObject.back();
    }

    bool fail (const char* problem) noexcept
    {
        syntaxProblem = problem;
        return false;
    }

    void refuse (ReadFailure why, const char* at) noexcept
    {
        // The first refusal is kept, so the message names the earliest place in the text.
        if (refusal == ReadFailure::none)
        {
            refusal = why;
            refusalAt = (size_t) (at - start);
        }
    }

    void skipWhitespace() noexcept
    {
        while (p < end && isWhitespace (*p))
            ++p;
    }

    //==============================================================================
    bool readDocument()
    {
        // True when a value must come next, false just after one. For {"a":[1]} two containers
        // open while it is true, 1 makes it false, and then ] and } each close one level until the
        // depth is zero.
        bool needValue = true;

        for (;;)
        {
            skipWhitespace();

            if (needValue)
            {
                if (p == end)
                    return fail ("unexpected end of text");

                const auto c = *p;

                if (c == '{' || c == '[')
                {
                    const bool isObject = c == '{';

                    // The quick path either delivers the whole array or puts p back on the
                    // bracket, so the ordinary path can start below as if nothing had been tried.
                    if (! isObject && options.packLanePoints && atLanePoints() && readPackedPoints())
                    {
                        needValue = false;
                        continue;
                    }

                    // p still stands on the bracket here, so a refusal for depth reports the
                    // bracket's own position.
                    open (isObject);
                    ++p;
                    skipWhitespace();

                    // Only directly after the opening bracket may the closing one follow. After a
                    // comma a value or a name is required, which is why [1,] and {"a":1,} are
                    // syntax errors.
                    if (p < end && *p == (isObject ? '}' : ']'))
                    {
                        ++p;
                        close();
                        needValue = false;
                    }
                    else if (isObject && ! readName())
                    {
                        return false;
                    }

                    continue;
                }

                if (! readScalar())
                    return false;

                needValue = false;
                continue;
            }

            // The outermost value is complete. It may also be a plain scalar: the text 42 arrives
            // here without having opened a container.
            if (depth() == 0)
                break;

            if (p == end)
                return fail ("unexpected end of text");

            const bool inObject = topIsObject();

            if (*p == ',')
            {
                ++p;
                needValue = true;

                if (inObject)
                {
                    skipWhitespace();

                    if (! readName())
                        return false;
                }

                continue;
            }

            // The open container decides which bracket is accepted, so [1} fails here. This holds
            // for skipped levels too, whose kind is the one thing remembered about them.
            if (*p != (inObject ? '}' : ']'))
                return fail (inObject ? "expected ',' or '}'" : "expected ',' or ']'");

            ++p;
            close();
        }

        if (p != end)
            return fail ("unexpected text after the value");

        return true;
    }

    void open (bool isObject)
    {
        // With maxDepth containers kept, the next one is the first to be skipped. Anything inside
        // it is skipped as well, even though the count of frames no longer changes.
        if (! holding() || frames.size() >= (size_t) maxDepth)
        {
            refuse (ReadFailure::tooDeep, p);
            skippedIsObject.push_back (isObject);
            return;
        }

        Frame frame;

        if (isObject)
        {
            auto* object = new juce::DynamicObject();
            frame.container = juce::var (object);
            frame.members = &object->getProperties();
        }
        else
        {
            frame.container = juce::var (juce::Array<juce::var>());
            // The pointer must come from the var, because the var holds its own copy of the array
            // it was given.
            frame.array = frame.container.getArray();
        }

        frames.push_back (std::move (frame));
    }

    void close()
    {
        // A skipped container delivers nothing: its member or element is left out.
        if (! holding())
        {
            skippedIsObject.pop_back();
            return;
        }

        // The frame has to be popped before the delivery, so that deliver() finds the parent on
        // top and not the container that just ended.
        auto value = std::move (frames.back().container);
        frames.pop_back();
        deliver (std::move (value));
    }

    void deliver (juce::var&& value)
    {
        if (frames.empty())
        {
            root = std::move (value);
            return;
        }

        auto& top = frames.back();

        // A repeated member name overwrites the earlier value, so the last one in the text counts.
        if (top.array != nullptr)
            top.array->add (std::move (value));
        else if (top.nameHeld)
            top.members->set (top.name, std::move (value));
    }

    /** Reads a member name and its colon; p is at the name's opening quote. */
    bool readName()
    {
        if (p == end || *p != '"')
            return fail ("expected a member name in double quotes");

        // The position of the quote is kept for the refusal, as p has moved past the name by the
        // time its emptiness is known.
        const auto* nameStart = p++;
        std::string_view name;

        if (! readString (name))
            return false;

        skipWhitespace();

        if (p == end || *p != ':')
            return fail ("expected ':'");

        ++p;

        // Inside a skipped container the name is checked for syntax but not stored; the frame on
        // top belongs to a container further out and must not change.
        if (holding())
        {
            auto& top = frames.back();
            top.nameHeld = ! name.empty();

            if (top.nameHeld)
                top.name = recentNames.get (name);
            else
                refuse (ReadFailure::emptyName, nameStart);
        }

        return true;
    }

    bool readScalar()
    {
        switch (*p)
        {
            case '"':
            {
                ++p;
                std::string_view text;

                if (! readString (text))
                    return false;

                if (holding())
                    deliver (juce::var (makeString (text)));

                return true;
            }

            case 't':   return readLiteral ("true", juce::var (true));
            case 'f':   return readLiteral ("false", juce::var (false));
            case 'n':   return readLiteral ("null", juce::var());

            default:
                if (*p == '-' || isDigit (*p))
                    return readNumber();

                return fail ("expected a value");
        }
    }

    template <size_t N>
    bool readLiteral (const char (&word)[N], juce::var value)
    {
        constexpr auto length = N - 1;

        // The remaining length is tested first so that the comparison stays within the text.
        // Letters directly after the word, as in truex, are rejected by readDocument() when it
        // looks for what follows.
        if ((size_t) (end - p) < length || std::memcmp (p, word, length) != 0)
            return fail ("expected a value");

        p += length;

        if (holding())
            deliver (std::move (value));

        return true;
    }

    //==============================================================================
    /*  Reads a string literal whose opening quote has been passed. The text stays where
        it is in the input until something in it must be rewritten (an escape, a byte
        sequence that is not UTF-8); from there on it is built in scratch.
    */
    bool readString (std::string_view& text)
    {
        const auto* begin = p;
        size_t invalidLength = 0;

        for (;;)
        {
            if (p == end)
                return fail ("unterminated string");

            const auto byte = (unsigned char) *p;

            if (byte == '"')
            {
                // Nothing had to be rewritten, so the view points straight into the input and no
                // bytes are copied.
                text = { begin, (size_t) (p - begin) };
                ++p;
                return true;
            }

            // A control character also leaves this loop; the second loop meets the same byte again
            // and reports it.
            if (byte == '\\' || byte < 0x20)
                break;

            if (byte < 0x80)
            {
                ++p;
                continue;
            }

            const auto n = sequenceLength ((const unsigned char*) p, (const unsigned char*) end, invalidLength);

            if (n == 0)
                break;

            p += n;
        }

        // The part already checked is copied as it stands. In ab\ncd the letters ab arrive here,
        // then the escape adds a newline and cd follows as a plain run.
        scratch.assign (begin, p);

        for (;;)
        {
            if (p == end)
                return fail ("unterminated string");

            const auto byte = (unsigned char) *p;

            if (byte == '"')
            {
                ++p;
                text = scratch;
                return true;
            }

            if (byte < 0x20)
                return fail ("control character in a string");

            if (byte == '\\')
            {
                if (! readEscape())
                    return false;

                continue;
            }

            if (byte < 0x80)
            {
                const auto* run = p;

                // Quotes, backslashes, control characters and bytes from 0x80 up were handled or
                // excluded before, so the run takes at least one byte and the outer loop always
                // advances.
                while (p < end && isPlainStringByte (*p))
                    ++p;

                scratch.append (run, (size_t) (p - run));
                continue;
            }

            const auto n = sequenceLength ((const unsigned char*) p, (const unsigned char*) end, invalidLength);

            if (n == 0)
            {
                appendUtf8 (scratch, replacementCharacter);
                p += invalidLength;
            }
            else
            {
                scratch.append (p, n);
                p += n;
            }
        }
    }

    /** Reads one escape into scratch; p is at its backslash. */
    bool readEscape()
    {
        if (end - p < 2)
            return fail ("unterminated string");

        const auto kind = p[1];
        p += 2;

        switch (kind)
        {
            case '"':   scratch += '"';  return true;
            case '\\':  scratch += '\\'; return true;
            case '/':   scratch += '/';  return true;
            case 'b':   scratch += '\b'; return true;
            case 'f':   scratch += '\f'; return true;
            case 'n':   scratch += '\n'; return true;
            case 'r':   scratch += '\r'; return true;
            case 't':   scratch += '\t'; return true;
            case 'u':   break;
            // Stepping back one byte puts p on the unknown letter, so the error offset points at
            // it and not behind it.
            default:    p -= 1; return fail ("unknown escape");
        }

        uint32_t c = 0;

        if (end - p < 4 || ! readHex4 (p, c))
            return fail ("expected four hex digits after \\u");

        p += 4;

        if (isHighSurrogate (c))
        {
            // Only a low surrogate escape right after it completes the pair; anything else
            // is read on its own.
            uint32_t next = 0;

            if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && readHex4 (p + 2, next) && isLowSurrogate (next))
            {
                p += 6;
                c = 0x10000 + ((c - 0xd800) << 10) + (next - 0xdc00);
            }
            else
            {
                c = replacementCharacter;
            }
        }
        else if (isLowSurrogate (c) || c == 0)
        {
            // A zero character would end a juce::String early and cut off the text after it, so it
            // is replaced just like a lone surrogate.
            c = replacementCharacter;
        }

        appendUtf8 (scratch, c);
        return true;
    }

    //==============================================================================
    bool readNumber()
    {
        // In a skipped container only the syntax matters, so the conversion is spared.
        if (! holding())
            return scanNumber (nullptr);

        PackedPoints::Number number;

        if (! scanNumber (&number))
            return false;

        deliver (number.toVar());
        return true;
    }

    /** Reads a number literal at p; with `out`, also its value, as the type the tree
        holds it in. */
    bool scanNumber (PackedPoints::Number* out)
    {
        const auto* begin = p;
        const bool negative = *p == '-';

        if (negative)
            ++p;

        if (p == end || ! isDigit (*p))
            return fail ("expected a digit");

        const auto* intStart = p;
        std::uint64_t magnitude = 0;
        bool fitsInteger = true;

        // A leading zero stands alone: for 012 the number ends after 0, and the caller then
        // rejects the 1 as text that may not follow a value.
        if (*p == '0')
        {
            ++p;
        }
        else
        {
            for (; p < end && isDigit (*p); ++p)
            {
                const auto digit = (std::uint64_t) (*p - '0');

                // Tests whether magnitude * 10 + digit would pass the 64-bit maximum before
                // computing it. Once the flag is false it stays false, and magnitude is no longer
                // used.
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    fitsInteger = false;
                else
                    magnitude = magnitude * 10 + digit;
            }
        }

        const auto* intEnd = p;
        const char* fractionStart = p;
        const char* fractionEnd = p;
        const char* exponentStart = p;
        bool isDouble = false;

        if (p < end && *p == '.')
        {
            fractionStart = ++p;

            if (p == end || ! isDigit (*p))
                return fail ("expected a digit after '.'");

            while (p < end && isDigit (*p))
                ++p;

            fractionEnd = p;
            isDouble = true;
        }

        if (p < end && (*p == 'e' || *p == 'E'))
        {
            exponentStart = ++p;

            if (p < end && (*p == '+' || *p == '-'))
                ++p;

            if (p == end || ! isDigit (*p))
                return fail ("expected a digit in the exponent");

            while (p < end && isDigit (*p))
                ++p;

            isDouble = true;
        }

        if (out == nullptr)
            return true;

        if (! isDouble && fitsInteger)
        {
            constexpr std::uint64_t intLimit = std::uint64_t (1) << 31;
            constexpr std::uint64_t int64Limit = std::uint64_t (1) << 63;

            // The comparison is by magnitude, so int32 covers -2147483647 to 2147483647, while
            // -2147483648 is held as int64.
            if (magnitude < intLimit)
            {
                *out = PackedPoints::Number::ofInteger (negative ? -(std::int64_t) magnitude : (std::int64_t) magnitude,
                                                        PackedPoints::Kind::int32);
                return true;
            }

            // The negative range reaches one further than the positive: -9223372036854775808 stays
            // an integer, and 9223372036854775808 is read as a double below.
            if (magnitude < int64Limit || (negative && magnitude == int64Limit))
            {
                // 0 - magnitude in unsigned arithmetic, so that -2^63 does not overflow.
                *out = PackedPoints::Number::ofInteger (negative ? (juce::int64) (std::uint64_t (0) - magnitude) : (juce::int64) magnitude,
                                                        PackedPoints::Kind::int64);
                return true;
            }
        }

        double value = 0.0;
        // from_chars() ignores the locale, so the decimal point is a dot everywhere. It starts at
        // begin and so reads the minus sign too.
        const auto result = std::from_chars (begin, p, value);

        if (result.ec == std::errc::result_out_of_range)
        {
            // On a range error from_chars() leaves value as it was, so the result is chosen here:
            // 1e400 becomes infinity and -1e-400 becomes negative zero.
            const auto tooLarge = isBeyondDoubleRange (intStart, intEnd, fractionStart, fractionEnd, exponentStart, p);
            value = tooLarge ? std::numeric_limits<double>::infinity() : 0.0;

            if (negative)
                value = -value;
        }
        else if (result.ec != std::errc() || result.ptr != p)
        {
            return fail ("unreadable number");
        }

        *out = PackedPoints::Number::ofReal (value);
        return true;
    }

    //==============================================================================
    /*  The points of a session document's lane, read straight into numbers. Anything
        but the plain forms (another member, a repeated one, an escaped name, a value of
        another type, bad syntax) rewinds to the opening bracket, and the array is read
        as any other: the outcome, a refusal or a syntax error included, is the same.
    */
    bool atLanePoints() const
    {
        // Identifiers from the same pool compare by pointer, so after the first call this test
        // costs little. The array itself is not open yet, hence five frames and not six.
        static const juce::Identifier tracks ("tracks"), lanes ("automationLanes"), points ("points");

        // document { "tracks": [ { "automationLanes": [ { "points": here
        return holding() && frames.size() == 5
            && frames[0].members != nullptr && frames[0].nameHeld && frames[0].name == tracks
            && frames[1].array != nullptr
            && frames[2].members != nullptr && frames[2].nameHeld && frames[2].name == lanes
            && frames[3].array != nullptr
            && frames[4].members != nullptr && frames[4].nameHeld && frames[4].name == points
            && depth() + 3 <= (size_t) maxDepth;   // the array, a point, its position
    }

    bool readPackedPoints()
    {
        const auto* opening = p;
        std::vector<PackedPoints::Point> points;

        if (! readPlainPoints (points))
        {
            // A problem text that scanNumber() may have left behind does no harm: if the ordinary
            // reading fails too, it sets its own.
            p = opening;
            return false;
        }

        // The points stay in memory as long as the document does, so the spare room from growing
        // the vector is given back first.
        points.shrink_to_fit();
        deliver (juce::var (new PackedPoints (std::move (points))));
        return true;
    }

    bool at (char c) const noexcept     { return p < end && *p == c; }

    bool take (char c) noexcept
    {
        // Whitespace on both sides is consumed, so the next step can look at *p directly. On a
        // mismatch only the leading whitespace is gone, and another character can be tried next.
        skipWhitespace();

        if (! at (c))
            return false;

        ++p;
        skipWhitespace();
        return true;
    }

    /** A member name without escapes, and its colon. */
    bool readPlainName (std::string_view& name)
    {
        if (! at ('"'))
            return false;

        const auto* begin = ++p;

        // An escape or a non-ASCII byte stops the run before the closing quote, and the name is
        // left to the ordinary reader.
        while (p < end && isPlainStringByte (*p))
            ++p;

        if (! at ('"'))
            return false;

        name = { begin, (size_t) (p - begin) };
        ++p;
        return take (':');
    }

    bool readPlainPoints (std::vector<PackedPoints::Point>& points)
    {
        if (! take ('[') || at (']'))
            return false;   // an empty array stays an array

        for (;;)
        {
            PackedPoints::Point point;

            if (! readPlainPoint (point))
                return false;

            points.push_back (point);

            if (take (']'))
                return true;

            if (! take (','))
                return false;
        }
    }

    bool readPlainPoint (PackedPoints::Point& point)
    {
        if (! take ('{'))
            return false;

        bool havePosition = false, haveValue = false;

        // Exactly two members are read and a repeated one is refused, so getting past the loop
        // means that both position and value were found, in either order.
        for (int member = 0; member < 2; ++member)
        {
            std::string_view name;

            if ((member > 0 && ! take (',')) || ! readPlainName (name))
                return false;

            if (name == "position" && ! havePosition)
            {
                // haveValue is true here only if the value came before the position, so the flag
                // records the order of the members in the text.
                point.valueFirst = haveValue;
                havePosition = readPlainPosition (point);

                if (! havePosition)
                    return false;
            }
            else if (name == "value" && ! haveValue)
            {
                PackedPoints::Number value;
                haveValue = scanNumber (&value);

                if (! haveValue)
                    return false;

                point.setValue (value);
            }
            else
            {
                return false;
            }
        }

        return take ('}');
    }

    bool readPlainPosition (PackedPoints::Point& point)
    {
        if (! take ('{'))
            return false;

        // An empty position is accepted, and so is one with a single member; what is absent stays
        // unset in the point.
        if (take ('}'))
            return true;

        for (int member = 0; member < 2; ++member)
        {
            std::string_view name;

            if (member > 0 && take ('}'))
                return true;

            if ((member > 0 && ! take (',')) || ! readPlainName (name))
                return false;

            const auto isTicks = name == "ticks";
            PackedPoints::Number number;

            // isPresent() refuses a second member of the same name. In the ordinary tree the later
            // one would overwrite the first, and that result is left to the ordinary path.
            if ((! isTicks && name != "millis") || (isTicks ? point.ticks() : point.millis()).isPresent() || ! scanNumber (&number))
                return false;

            if (isTicks)
                point.setTicks (number);
            else
                point.setMillis (number);

            // The first member alone decides the order: for {"millis":5,"ticks":9} the flag
            // becomes true and the second round leaves it alone.
            if (member == 0)
                point.millisFirst = name == "millis";
        }

        return take ('}');
    }
};

thread_local RecentNames Reader::recentNames;

} // namespace

//==============================================================================
ParseOutcome parse (const char* data, size_t size, const ParseOptions& options)
{
    // A null pointer counts as empty text whatever size says. The reader then gets the address of
    // a real byte with length 0 and reports an unexpected end at byte 0.
    if (data == nullptr)
        size = 0;

    static const char nothing = 0;
    return Reader (data != nullptr ? data : &nothing, size, options).run();
}

ParseOutcome parse (const char* data, size_t size)
{
    return parse (data, size, ParseOptions {});
}

ParseOutcome parse (const juce::String& text, const ParseOptions& options)
{
    // The pointer belongs to the text passed in, which lives until the call returns.
    const auto* utf8 = text.toRawUTF8();
    return parse (utf8, std::strlen (utf8), options);
}

ParseOutcome parse (const juce::String& text)
{
    return parse (text, ParseOptions {});
}

// Applies the same sequence rules as the string reader, but stops at the first bad byte instead of
// replacing it. Empty input is valid, and so is a zero byte.
bool isValidUtf8 (std::string_view bytes) noexcept
{
    const auto* p = (const unsigned char*) bytes.data();
    const auto* end = p + bytes.size();
    size_t invalidLength = 0;

    while (p < end)
    {
        if (*p < 0x80)
        {
            ++p;
            continue;
        }

        const auto n = sequenceLength (p, end, invalidLength);

        if (n == 0)
            return false;

        p += n;
    }

    return true;
}

juce::var parseOrVoid (const juce::String& text)
{
    // A syntax error and a refusal both give a void value, and so does the text null; a caller
    // that must tell them apart has to use parse().
    return parse (text).value;
}

} // namespace ostrevane::json
