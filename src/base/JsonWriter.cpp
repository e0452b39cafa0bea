#include "base/JsonWriter.h"
#include "base/PackedPoints.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <typeinfo>

namespace ostrevane::json
{
namespace
{

//==============================================================================
/*  Appends into a std::string through a raw pointer: the string is grown ahead in large
    steps and cut back to the written length when the sink is done, so that writing a byte
    is a store and an increment rather than a capacity check inside std::string.
*/
class Sink
{
public:
    explicit Sink (std::string& target) : out (target), start (target.size()), used (start)
    {
        grow (0);
    }

    ~Sink()     { out.resize ((size_t) (pos - out.data())); }

    Sink (const Sink&) = delete;
    Sink& operator= (const Sink&) = delete;

    /** Makes room for n more bytes and returns where they go. */
    char* reserve (size_t n)
    {
        if ((size_t) (limit - pos) < n)
            grow (n);

        return pos;
    }

    void commit (char* newPos) noexcept     { pos = newPos; }

    void put (char c)
    {
        if (pos == limit)
            grow (1);

        *pos++ = c;
    }

    void put (const char* data, size_t n)
    {
        std::memcpy (reserve (n), data, n);
        pos += n;
    }

    template <size_t N>
    void put (const char (&literal)[N])     { put (literal, N - 1); }

    void spaces (size_t n)
    {
        std::memset (reserve (n), ' ', n);
        pos += n;
    }

private:
    /*  The slack added grows with what this sink has written, so that appending a short
        text to a long string does not fill a long stretch that is then cut off again;
        std::string itself doubles its capacity when it has to move.
    */
    void grow (size_t n)
    {
        if (pos != nullptr)
            used = (size_t) (pos - out.data());

        const auto written = used - start;
        out.resize (used + std::max (n, std::max (written, (size_t) 256)));
        pos = out.data() + used;
        limit = out.data() + out.size();
    }

    std::string& out;
    const size_t start;
    size_t used;
    char* pos = nullptr;
    char* limit = nullptr;
};

//==============================================================================
/*  Bytes that are copied into a string literal as they are: printable ASCII other than
    the quote and the backslash. Everything else needs a look (an escape, a terminator, or
    the start of a multi-byte character).
*/
struct PlainBytes
{
    bool table[256] {};

    constexpr PlainBytes()
    {
        for (int c = 0x20; c < 0x80; ++c)
            table[c] = (c != '"' && c != '\\');
    }
};

constexpr PlainBytes plainBytes;

inline bool isPlain (char c) noexcept   { return plainBytes.table[(unsigned char) c]; }

/*  Reads one character starting with a byte >= 0x80 exactly as juce::CharPointer_UTF8
    does, so that malformed input becomes the same characters it is for every juce::String
    function: the lead byte's high bits give the number of continuation bytes (at most
    three), and reading stops early at any byte that is not a continuation byte.
*/
template <bool bounded>
inline uint32_t decodeMultiByte (const char*& p, const char* end) noexcept
{
    auto n = (uint32_t) (unsigned char) *p++;
    uint32_t mask = 0x7f, bit = 0x40;
    int extra = 0;

    while ((n & bit) != 0 && bit > 0x8)
    {
        mask >>= 1;
        ++extra;
        bit >>= 1;
    }

    n &= mask;

    while (--extra >= 0 && (! bounded || p < end))
    {
        const auto next = (uint32_t) (unsigned char) *p;

        if ((next & 0xc0) != 0x80)
            break;

        ++p;
        n = (n << 6) | (next & 0x3f);
    }

    return n;
}

inline size_t encodedSize (uint32_t c) noexcept
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

/*  Writes c as juce::CharPointer_UTF8::write does. For a character that came from valid
    UTF-8 this gives back the bytes it was read from.
*/
inline char* encode (char* d, uint32_t c) noexcept
{
    if (c < 0x80)
    {
        *d++ = (char) c;
        return d;
    }

    int extra = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    *d++ = (char) ((0xffu << (7 - extra)) | (c >> (extra * 6)));

    while (--extra >= 0)
        *d++ = (char) (0x80 | (0x3f & (c >> (extra * 6))));

    return d;
}

/*  A surrogate or a value beyond U+10FFFF (what a malformed sequence can decode to) has no
    UTF-8 form: written as it decodes it would make text that no JSON reader accepts.
*/
constexpr uint32_t replacementCharacter = 0xfffd;

inline bool isUnicodeScalar (uint32_t c) noexcept
{
    return c <= 0x10ffff && (c < 0xd800 || c > 0xdfff);
}

constexpr char hexDigits[] = "0123456789abcdef";

void putEscaped (Sink& sink, uint32_t c)
{
    switch (c)
    {
        case '"':   sink.put ("\\\""); return;
        case '\\':  sink.put ("\\\\"); return;
        case '\b':  sink.put ("\\b");  return;
        case '\f':  sink.put ("\\f");  return;
        case '\n':  sink.put ("\\n");  return;
        case '\r':  sink.put ("\\r");  return;
        case '\t':  sink.put ("\\t");  return;
        default:    break;
    }

    auto* d = sink.reserve (6);
    d[0] = '\\'; d[1] = 'u'; d[2] = '0'; d[3] = '0';
    d[4] = hexDigits[(c >> 4) & 0xf];
    d[5] = hexDigits[c & 0xf];
    sink.commit (d + 6);
}

/*  The body of a string literal, without the quotes. Runs of plain ASCII are copied in one
    go; anything else is decoded to a character first, so that the same rules apply to a
    character however it was encoded. Unbounded text ends at its NUL (which the scan stops
    at anyway), so a juce::String is never measured first.
*/
template <bool bounded>
void putStringBody (Sink& sink, const char* p, const char* end)
{
    for (;;)
    {
        const auto* run = p;

        while ((! bounded || p < end) && isPlain (*p))
            ++p;

        if (p != run)
            sink.put (run, (size_t) (p - run));

        if (bounded && p >= end)
            return;

        uint32_t c;

        if ((unsigned char) *p < 0x80)
            c = (uint32_t) (unsigned char) *p++;
        else
            c = decodeMultiByte<bounded> (p, end);

        if (c == 0)
            return;

        if (! isUnicodeScalar (c))
            c = replacementCharacter;

        if (c < 0x20 || c == '"' || c == '\\')
            putEscaped (sink, c);
        else
            sink.commit (encode (sink.reserve (4), c));
    }
}

void putString (Sink& sink, std::string_view utf8)
{
    sink.put ('"');
    putStringBody<true> (sink, utf8.data(), utf8.data() + utf8.size());
    sink.put ('"');
}

void putString (Sink& sink, const juce::String& s)
{
    sink.put ('"');
    putStringBody<false> (sink, s.getCharPointer().getAddress(), nullptr);
    sink.put ('"');
}

//==============================================================================
/*  The framework's shortening of a printed float, done in place: trailing zeros of the
    fraction go (one digit stays after the point), and so do a "+" and leading zeros of
    the exponent, or the whole exponent when it is zero. The index juggling mirrors the
    framework's so that odd inputs shorten the same way.
*/
size_t reduceLengthOfFloatText (char* s, size_t length) noexcept
{
    const auto end = length;
    auto trimStart = end, trimEnd = end;
    auto exponentTrimStart = end, exponentTrimEnd = end;
    char currentChar = 0;

    for (auto c = end - 1; c > 0; --c)
    {
        currentChar = s[c];

        if (currentChar == '0' && c + 1 == trimStart)
        {
            --trimStart;
        }
        else if (currentChar == '.')
        {
            if (trimStart == c + 1 && trimStart != end && s[trimStart] == '0')
                ++trimStart;

            break;
        }
        else if (currentChar == 'e' || currentChar == 'E')
        {
            auto cNext = c + 1;

            if (cNext != end)
            {
                if (s[cNext] == '-')
                    ++cNext;

                exponentTrimStart = cNext;

                if (cNext != end && s[cNext] == '+')
                    ++cNext;

                exponentTrimEnd = cNext;
            }

            while (cNext != end && s[cNext++] == '0')
                exponentTrimEnd = cNext;

            if (exponentTrimEnd == end)
                exponentTrimStart = c;

            trimStart = c;
            trimEnd = trimStart;
        }
    }

    if (! ((trimStart != trimEnd && currentChar == '.') || exponentTrimStart != exponentTrimEnd))
        return length;

    // Keep [0, a) + [b, c) + [d, end): the pieces only ever move to the left.
    size_t a, b, c, d;

    if (trimStart == trimEnd)                           { a = exponentTrimStart; b = exponentTrimEnd; c = d = end; }
    else if (exponentTrimStart == exponentTrimEnd)      { a = trimStart; b = trimEnd; c = d = end; }
    else if (trimEnd == exponentTrimStart)              { a = trimStart; b = exponentTrimEnd; c = d = end; }
    else                                                { a = trimStart; b = trimEnd; c = exponentTrimStart; d = exponentTrimEnd; }

    auto written = a;
    std::memmove (s + written, s + b, c - b);
    written += c - b;
    std::memmove (s + written, s + d, end - d);
    written += end - d;
    return written;
}

constexpr int maxDecimalPlaces = 15;
constexpr size_t maxDoubleChars = 40;   // "-1.000000000000000e+308" or "-999999.999999999999999"

__extension__ using UInt128 = unsigned __int128;

constexpr char digitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/*  A value with 1e-5 < |value| < 1e6 that is not whole, printed as "%.15f" would print it
    and then shortened. Such a value is m * 2^-k with a 53-bit m and 32 < k < 70, so its
    fraction times 10^15 is exact in 128 bits, and rounding it half to even gives printf's
    digits without printf.
*/
char* printFixed (char* d, double value) noexcept
{
    std::uint64_t bits;
    std::memcpy (&bits, &value, sizeof (bits));

    const auto k = 1075 - (int) ((bits >> 52) & 0x7ff);
    const auto m = (bits & ((std::uint64_t (1) << 52) - 1)) | (std::uint64_t (1) << 52);

    auto whole = k < 64 ? (m >> k) : 0;
    const auto fraction = k < 64 ? (m & ((std::uint64_t (1) << k) - 1)) : m;

    constexpr std::uint64_t scale = 1000000000000000;   // 10^maxDecimalPlaces
    const auto scaled = (UInt128) fraction * scale;
    auto digits = (std::uint64_t) (scaled >> k);
    const auto remainder = scaled - ((UInt128) digits << k);
    const auto half = (UInt128) 1 << (k - 1);

    if (remainder > half || (remainder == half && (digits & 1) != 0))
        ++digits;

    if (digits == scale)
    {
        digits = 0;
        ++whole;
    }

    if ((bits >> 63) != 0)
        *d++ = '-';

    d = std::to_chars (d, d + 8, whole).ptr;
    *d++ = '.';

    // 15 digits, zero-padded, written from the right; then trailing zeros go, keeping one.
    char* last = d + maxDecimalPlaces;
    char* p = last;

    *--p = (char) ('0' + digits % 10);
    digits /= 10;

    while (p > d)
    {
        const auto pair = (size_t) (digits % 100) * 2;
        digits /= 100;
        *--p = digitPairs[pair + 1];
        *--p = digitPairs[pair];
    }

    while (last > d + 1 && last[-1] == '0')
        --last;

    return last;
}

/*  Writes a finite double into d (room for maxDoubleChars) and returns the end. Each
    branch gives the bytes the framework gets from its String (double, places, scientific),
    i.e. printf's "%.*e" / "%.*f" through a classic-locale stream, after its shortening.
*/
char* printFiniteDouble (char* d, double value) noexcept
{
    const auto magnitude = std::abs (value);

    if (magnitude >= 1.0e6 || magnitude <= 1.0e-5)
    {
        const auto result = std::to_chars (d, d + maxDoubleChars, value, std::chars_format::scientific, maxDecimalPlaces);
        return d + reduceLengthOfFloatText (d, (size_t) (result.ptr - d));
    }

    const auto whole = (int) value;

    if ((double) whole == value)
    {
        d = std::to_chars (d, d + maxDoubleChars, whole).ptr;
        *d++ = '.';
        *d++ = '0';
        return d;
    }

    return printFixed (d, value);
}

void putDouble (Sink& sink, double value)
{
    if (! std::isfinite (value))
    {
        sink.put ("null");
        return;
    }

    sink.commit (printFiniteDouble (sink.reserve (maxDoubleChars), value));
}

template <typename Integer>
void putInteger (Sink& sink, Integer value)
{
    auto* d = sink.reserve (24);
    sink.commit (std::to_chars (d, d + 24, value).ptr);
}

//==============================================================================
class TreeWriter
{
public:
    TreeWriter (Sink& s, Layout l) noexcept  : sink (s), layout (l) {}

    void value (const juce::var& v, size_t indent)
    {
        if (v.isString())
        {
            putString (sink, v.toString());
        }
        else if (v.isDouble())
        {
            putDouble (sink, (double) v);
        }
        else if (v.isInt())
        {
            putInteger (sink, (int) v);
        }
        else if (v.isArray())
        {
            writeArray (*v.getArray(), indent);
        }
        else if (v.isObject())
        {
            if (auto* packed = PackedPoints::of (v))
                writePoints (*packed, indent);
            else if (auto* dynamicObject = asDynamicObject (v))
                writeObject (*dynamicObject, indent);
            else
                sink.put ("null");
        }
        else if (v.isBool())
        {
            sink.put ((bool) v ? "true" : "false", (bool) v ? 4 : 5);
        }
        else if (v.isInt64())
        {
            putInteger (sink, (juce::int64) v);
        }
        else
        {
            // void, undefined, binary data and methods
            sink.put ("null");
        }
    }

private:
    // A plain DynamicObject is recognised without the cost of a dynamic_cast.
    static juce::DynamicObject* asDynamicObject (const juce::var& v) noexcept
    {
        auto* object = v.getObject();

        if (object != nullptr && typeid (*object) == typeid (juce::DynamicObject))
            return static_cast<juce::DynamicObject*> (object);

        return dynamic_cast<juce::DynamicObject*> (object);
    }

    void writeArray (const juce::Array<juce::var>& items, size_t indent)
    {
        writeElements (items.size(), indent, [&] (int i, size_t inner) { value (items.getReference (i), inner); });
    }

    /** "[", count elements laid out at indent, "]". */
    template <typename WriteElement>
    void writeElements (int count, size_t indent, WriteElement&& writeElement)
    {
        sink.put ('[');

        if (count > 0)
        {
            const auto inner = indent + indentSize;
            openBlock (inner);

            for (int i = 0; i < count; ++i)
            {
                if (i > 0)
                    separator (inner);

                writeElement (i, inner);
            }

            closeBlock (indent);
        }

        sink.put (']');
    }

    void writeObject (juce::DynamicObject& dynamicObject, size_t indent)
    {
        const auto& properties = dynamicObject.getProperties();

        sink.put ('{');

        if (properties.isEmpty())
        {
            // The framework breaks the line after "{" even when no property follows
            // (but not after the "[" of an empty array).
            if (layout == Layout::multiLine)
            {
                sink.put ("\r\n");
                sink.spaces (indent);
            }
        }
        else
        {
            const auto inner = indent + indentSize;
            openBlock (inner);
            bool first = true;

            for (const auto& property : properties)
            {
                if (! first)
                    separator (inner);

                first = false;
                putString (sink, property.name.toString());

                if (layout == Layout::compact)
                    sink.put (':');
                else
                    sink.put (": ");

                value (property.value, inner);
            }

            closeBlock (indent);
        }

        sink.put ('}');
    }

    /** Lane points held as numbers, written as the array of objects they were read from. */
    void writePoints (const PackedPoints& points, size_t indent)
    {
        writeElements (points.size(), indent, [&] (int i, size_t inner) { writePoint (points[i], inner); });
    }

    void writePoint (const PackedPoints::Point& point, size_t indent)
    {
        const auto inner = indent + indentSize;

        sink.put ('{');
        openBlock (inner);

        if (point.valueFirst)
        {
            member ("value");
            number (point.value());
            separator (inner);
        }

        member ("position");
        writePosition (point, inner);

        if (! point.valueFirst)
        {
            separator (inner);
            member ("value");
            number (point.value());
        }

        closeBlock (indent);
        sink.put ('}');
    }

    void writePosition (const PackedPoints::Point& point, size_t indent)
    {
        const auto first = point.millisFirst ? point.millis() : point.ticks();
        const auto second = point.millisFirst ? point.ticks() : point.millis();
        const char* firstName = point.millisFirst ? "millis" : "ticks";
        const char* secondName = point.millisFirst ? "ticks" : "millis";

        sink.put ('{');

        if (! first.isPresent() && ! second.isPresent())
        {
            // As an empty object is written: its line break kept.
            if (layout == Layout::multiLine)
            {
                sink.put ("\r\n");
                sink.spaces (indent);
            }

            sink.put ('}');
            return;
        }

        const auto inner = indent + indentSize;
        openBlock (inner);
        bool written = false;

        for (const auto& [name, n] : { std::pair<const char*, const PackedPoints::Number*> { firstName, &first }, { secondName, &second } })
        {
            if (! n->isPresent())
                continue;

            if (written)
                separator (inner);

            member (name);
            number (*n);
            written = true;
        }

        closeBlock (indent);
        sink.put ('}');
    }

    void member (const char* name)
    {
        sink.put ('"');
        sink.put (name, std::strlen (name));

        if (layout == Layout::compact)
            sink.put ("\":");
        else
            sink.put ("\": ");
    }

    void number (const PackedPoints::Number& n)
    {
        switch (n.kind)
        {
            case PackedPoints::Kind::int32:     putInteger (sink, (int) n.integer); break;
            case PackedPoints::Kind::int64:     putInteger (sink, n.integer); break;
            case PackedPoints::Kind::real:      putDouble (sink, n.real); break;
            case PackedPoints::Kind::absent:    sink.put ("null"); break;
        }
    }

    void openBlock (size_t inner)
    {
        if (layout == Layout::multiLine)
        {
            sink.put ("\r\n");
            sink.spaces (inner);
        }
    }

    void separator (size_t inner)
    {
        switch (layout)
        {
            case Layout::multiLine:     sink.put (",\r\n"); sink.spaces (inner); break;
            case Layout::singleLine:    sink.put (", "); break;
            case Layout::compact:       sink.put (','); break;
        }
    }

    void closeBlock (size_t indent)
    {
        if (layout == Layout::multiLine)
        {
            sink.put ("\r\n");
            sink.spaces (indent);
        }
    }

    static constexpr size_t indentSize = 2;

    Sink& sink;
    const Layout layout;
};

} // namespace

//==============================================================================
void write (std::string& out, const juce::var& value, Layout layout)
{
    Sink sink (out);
    TreeWriter (sink, layout).value (value, 0);
}

std::string toStdString (const juce::var& value, Layout layout)
{
    std::string text;
    write (text, value, layout);
    return text;
}

juce::String toString (const juce::var& value, Layout layout)
{
    const auto text = toStdString (value, layout);
    return juce::String (juce::CharPointer_UTF8 (text.data()),
                         juce::CharPointer_UTF8 (text.data() + text.size()));
}

std::string formatDouble (double value)
{
    if (! std::isfinite (value))
        return "null";

    char buffer[maxDoubleChars];
    return { buffer, printFiniteDouble (buffer, value) };
}

void appendQuoted (std::string& out, const juce::String& text)
{
    Sink sink (out);
    putString (sink, text);
}

void appendQuoted (std::string& out, std::string_view utf8)
{
    Sink sink (out);
    putString (sink, utf8);
}

size_t utf8ByteSize (const juce::String& text) noexcept
{
    const auto* p = text.getCharPointer().getAddress();
    const auto* end = p + std::strlen (p);
    size_t count = 0;

    while (p < end)
    {
        if ((unsigned char) *p < 0x80)
        {
            ++p;
            ++count;
            continue;
        }

        const auto c = decodeMultiByte<true> (p, end);

        if (c == 0)
            break;

        count += encodedSize (c);
    }

    return count;
}

} // namespace ostrevane::json
