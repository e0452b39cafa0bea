/*
 * Pins down, character for character, the text that the JSON writer makes from juce::var trees,
 * juce::String values and raw bytes. Small helpers build the input values. Most expected texts are
 * written out in tables, while doubles are compared with a local rebuild of the framework's
 * notation and random trees with the output of juce::JSON::toString. The randomised tests use
 * fixed seeds, and the tests share no mutable state, so they can run in any order.
 */
#include "base/JsonWriter.h"
#include "base/JsonReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace json = ostrevane::json;

namespace
{

// The bytes are decoded as UTF-8 explicitly, because juce::String's plain const char* constructor
// is meant for ASCII text. Literals holding bytes above 0x7f have to go through here.
juce::String utf8 (const char* text)    { return juce::String (juce::CharPointer_UTF8 (text)); }

// Properties are set in list order, which the object keeps, so the list also fixes the member
// order in the written text. A repeated name would replace the earlier value instead of adding a
// second member.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();

    for (const auto& [name, value] : properties)
        o->setProperty (name, value);

    // DynamicObject is reference counted: the var takes the reference that keeps the new object
    // alive and deletes it when the last var lets go.
    return juce::var (o);
}

juce::var array (std::initializer_list<juce::var> items)
{
    // The Array is built explicitly so that an empty list gives a var holding an empty array, not
    // a void var, which would be written as null.
    return juce::var (juce::Array<juce::var> (items));
}

std::string compactText (const juce::var& v)    { return json::toStdString (v, json::Layout::compact); }

//==============================================================================
// The framework's double notation, built the way the framework builds it: its own
// String (double, places, scientific) for the digits, then its shortening of the text
// (copied here, since the framework keeps it private), with 15 decimal places as the
// most that the JSON texts carry.
juce::String frameworkReduceLengthOfFloatString (const juce::String& input)
{
    // Two ranges are marked for removal: trimStart to trimEnd covers the trailing zeros of the
    // digits, exponentTrimStart to exponentTrimEnd the plus sign and leading zeros of the
    // exponent. Both begin empty at the end of the text. For 1.000000000000000e-07 the first range
    // covers fourteen zeros and the second the 0 before the 7, which leaves 1.0e-7.
    const auto start = input.getCharPointer();
    const auto end = start + (int) input.length();
    auto trimStart = end;
    auto trimEnd = trimStart;
    auto exponentTrimStart = end;
    auto exponentTrimEnd = exponentTrimStart;

    decltype (*start) currentChar = '\0';

    for (auto c = end - 1; c > start; --c)
    {
        currentChar = *c;

        if (currentChar == '0' && c + 1 == trimStart)
        {
            --trimStart;
        }
        else if (currentChar == '.')
        {
            // One zero stays after the point, so 48.000 becomes 48.0 and not 48. The test against
            // end comes before the dereference because a text ending in the point has no digit to
            // look at.
            if (trimStart == c + 1 && trimStart != end && *trimStart == '0')
                ++trimStart;

            break;
        }
        else if (currentChar == 'e' || currentChar == 'E')
        {
            auto cNext = c + 1;

            if (cNext != end)
            {
                if (*cNext == '-')
                    ++cNext;

                // A minus sign has been stepped over and is kept, while a plus sign falls inside
                // the removed range: e+20 becomes e20, but e-07 becomes e-7.
                exponentTrimStart = cNext;

                if (cNext != end && *cNext == '+')
                    ++cNext;

                exponentTrimEnd = cNext;
            }

            // cNext moves on even when the test fails, so the end of the range is updated only
            // after a zero was seen. With 07 it stops at the 7.
            while (cNext != end && *cNext++ == '0')
                exponentTrimEnd = cNext;

            // An exponent of nothing but zeros is dropped together with its e. Zero takes this
            // path: 0.000000000000000e+00 becomes 0.0.
            if (exponentTrimEnd == end)
                exponentTrimStart = c;

            // Zeros at the end of the exponent, such as the one in e+20, were counted as trailing
            // zeros on the way here. Restarting the range at the e forgets them, so that only
            // zeros of the digits before it are trimmed.
            trimStart = c;
            trimEnd = trimStart;
        }
    }

    // Trailing zeros may go only if the scan stopped at a decimal point. In a whole number such as
    // 1500 they carry value, and the text is returned as it came.
    if ((trimStart != trimEnd && currentChar == '.') || exponentTrimStart != exponentTrimEnd)
    {
        if (trimStart == trimEnd)
            return juce::String (start, exponentTrimStart) + juce::String (exponentTrimEnd, end);

        if (exponentTrimStart == exponentTrimEnd)
            return juce::String (start, trimStart) + juce::String (trimEnd, end);

        // The two ranges touch when the whole exponent is dropped, so there is nothing to keep
        // between them.
        if (trimEnd == exponentTrimStart)
            return juce::String (start, trimStart) + juce::String (exponentTrimEnd, end);

        return juce::String (start, trimStart) + juce::String (trimEnd, exponentTrimStart) + juce::String (exponentTrimEnd, end);
    }

    return input;
}

std::string frameworkDoubleText (double input)
{
    constexpr int maxDecimalPlaces = 15;

    // This check has to come first: NaN fails both range comparisons below and would reach the
    // cast to int, which is undefined for it.
    if (! std::isfinite (input))
        return "null";

    const auto absInput = std::abs (input);

    // Both limits are inclusive, so 1.0e6 and 1.0e-5 themselves are scientific. Zero also falls
    // under the lower limit and loses its exponent in the shortening.
    if (absInput >= 1.0e6 || absInput <= 1.0e-5)
        return frameworkReduceLengthOfFloatString (juce::String (input, maxDecimalPlaces, true)).toStdString();

    // Only magnitudes below a million get here, so the cast to int cannot overflow. Whole values
    // take one decimal place, as in 48000.0, which keeps them recognisable as doubles when read
    // back.
    if ((double) (int) input == input)
        return juce::String (input, 1).toStdString();

    return frameworkReduceLengthOfFloatString (juce::String (input, maxDecimalPlaces)).toStdString();
}

} // namespace

//==============================================================================
TEST (JsonWriter, StringsAreEscapedAndKeepTheirUtf8)
{
    struct Case { const char* name; juce::String text; std::string expected; };

    const Case cases[] = {
        { "plain",            "abc /<>'",                  "\"abc /<>'\"" },
        { "quote",            "say \"hi\"",                "\"say \\\"hi\\\"\"" },
        { "backslash",        "C:\\dir",                   "\"C:\\\\dir\"" },
        { "newline and tab",  "a\nb\tc",                   "\"a\\nb\\tc\"" },
        { "return",           "a\r\n",                     "\"a\\r\\n\"" },
        { "backspace, feed",  "\b\f",                      "\"\\b\\f\"" },
        { "bell",             "\a",                        "\"\\u0007\"" },
        { "0x01",             "\x01",                      "\"\\u0001\"" },
        { "vertical tab",     "\x0b",                      "\"\\u000b\"" },
        { "0x1f",             "\x1f",                      "\"\\u001f\"" },
        { "DEL stays raw",    "\x7f",                      "\"\x7f\"" },
        { "e acute",          utf8 ("caf\xc3\xa9"),        "\"caf\xc3\xa9\"" },
        { "3-byte char",      utf8 ("\xe2\x82\xac"),       "\"\xe2\x82\xac\"" },
        { "emoji",            utf8 ("\xf0\x9f\x8e\xb5!"),  "\"\xf0\x9f\x8e\xb5!\"" },
        { "empty",            "",                          "\"\"" },
    };

    // Each text goes through both entry points, as a whole value and through appendQuoted, since
    // the two must agree.
    for (const auto& c : cases)
    {
        EXPECT_EQ (compactText (c.text), c.expected) << c.name;

        std::string quoted;
        json::appendQuoted (quoted, c.text);
        EXPECT_EQ (quoted, c.expected) << c.name;
    }

    EXPECT_EQ (compactText (utf8 ("\xf0\x9f\x8e\xb5")).size(), 6u) << "an emoji is 4 bytes plus the quotes";
}

TEST (JsonWriter, MalformedUtf8IsReadAsTheFrameworkReadsIt)
{
    struct Case { const char* name; std::string bytes; std::string expected; };

    // The expected texts follow from how the lead byte is masked. The stray byte 0xa2 loses its
    // top bit and becomes 0x22, a quote, which must then be escaped. The overlong pair c1 bf gives
    // 1 * 64 + 63 = 0x7f. In the cut-short case e2 leaves 2 and the byte 82 adds 2, so 2 * 64 + 2
    // = 0x82, which is encoded again as c2 82. The NUL case gives its length because the
    // constructor would otherwise stop at the NUL.
    const Case cases[] = {
        { "valid text is copied",           "a\xc3\xa9z",        "\"a\xc3\xa9z\"" },
        { "overlong form re-encoded",       "a\xc1\xbfz",        "\"a\x7fz\"" },
        { "decodes to a quote",             "\xa2",              "\"\\\"\"" },
        { "decodes to a control character", "\x85",              "\"\\u0005\"" },
        { "decodes to 0: the text ends",    "a\x80z",            "\"a\"" },
        { "NUL ends the text",              std::string ("a\0z", 3), "\"a\"" },
        { "cut short by the end",           "a\xe2\x82",         "\"a\xc2\x82\"" },
    };

    for (const auto& c : cases)
    {
        std::string quoted;
        json::appendQuoted (quoted, std::string_view (c.bytes));
        EXPECT_EQ (quoted, c.expected) << c.name;
    }
}

TEST (JsonWriter, CharactersWithoutAUtf8FormAreWrittenAsTheReplacementCharacter)
{
    // Such text reaches the writer from names stored by older builds and from the
    // framework's own parser; written as decoded it would be text no JSON reader accepts.
    struct Case { const char* name; std::string bytes; std::string expected; };

    // The cases sit on both sides of each limit: U+D7FF and U+E000 enclose the surrogates, and f4
    // 90 80 80 is U+110000, one past the last code point. In the CESU-8 pair each half is replaced
    // by itself; the two are not joined into one character.
    const Case cases[] = {
        { "encoded high surrogate",         "\xed\xa0\x80x",             "\"\xef\xbf\xbdx\"" },
        { "encoded low surrogate",          "\xed\xbf\xbf",              "\"\xef\xbf\xbd\"" },
        { "CESU-8 pair",                    "\xed\xa0\xbc\xed\xbe\xb9",   "\"\xef\xbf\xbd\xef\xbf\xbd\"" },
        { "beyond U+10FFFF",                "\xf4\x90\x80\x80",          "\"\xef\xbf\xbd\"" },
        { "largest four-byte form",         "\xf7\xbf\xbf\xbf",          "\"\xef\xbf\xbd\"" },
        { "U+10FFFF is kept",               "\xf4\x8f\xbf\xbf",          "\"\xf4\x8f\xbf\xbf\"" },
        { "U+D7FF is kept",                 "\xed\x9f\xbf",              "\"\xed\x9f\xbf\"" },
        { "U+E000 is kept",                 "\xee\x80\x80",              "\"\xee\x80\x80\"" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::string fromBytes;
        json::appendQuoted (fromBytes, std::string_view (c.bytes));
        EXPECT_EQ (fromBytes, c.expected);

        // A juce::String holding the same bytes, as a value and as a member name.
        const juce::String text (juce::CharPointer_UTF8 (c.bytes.data()), juce::CharPointer_UTF8 (c.bytes.data() + c.bytes.size()));
        EXPECT_EQ (compactText (juce::var (text)), c.expected);
        EXPECT_EQ (compactText (object ({ { "k", text } })), "{\"k\":" + c.expected + "}");

        // The object helper takes names as const char*, so the member is set by hand here to make
        // its Identifier from the decoded String.
        auto* named = new juce::DynamicObject();
        named->setProperty (juce::Identifier (text), 1);
        EXPECT_EQ (compactText (juce::var (named)), "{" + c.expected + ":1}");
    }
}

TEST (JsonWriter, AnyBytesAreWrittenAsValidUtf8)
{
    std::mt19937 random (12345);
    // Zero is left out of the byte range because a NUL ends the text and would hide the bytes
    // after it. A length of zero is allowed, which covers the empty string.
    std::uniform_int_distribution<int> byte (1, 255), length (0, 12);

    for (int i = 0; i < 20000; ++i)
    {
        std::string bytes;
        for (int n = length (random); --n >= 0;)
            bytes += (char) byte (random);

        std::string quoted;
        json::appendQuoted (quoted, std::string_view (bytes));
        // An assertion, not an expectation, so the run stops at the first bad input and shows its
        // bytes in hex.
        ASSERT_TRUE (json::isValidUtf8 (quoted)) << juce::String::toHexString (bytes.data(), (int) bytes.size());
    }
}

TEST (JsonWriter, Numbers)
{
    struct Case { const char* name; juce::var value; std::string expected; };

    // The rounding cases follow from the exact value of the double. 1/65536 is exactly
    // 0.0000152587890625, a tie at the 16th place, so the 15th digit stays at the even 2. 100.1 is
    // stored as 100.0999999999999943..., which 15 places make visible, while 0.1 + 0.2 is off only
    // in the 17th place and shortens to 0.3.
    const Case cases[] = {
        { "int",                    48000,                                  "48000" },
        { "negative int",           -7,                                     "-7" },
        { "int min",                std::numeric_limits<int>::min(),        "-2147483648" },
        { "int64 max",              std::numeric_limits<juce::int64>::max(), "9223372036854775807" },
        { "int64 min",              std::numeric_limits<juce::int64>::min(), "-9223372036854775808" },
        { "whole double",           48000.0,                                "48000.0" },
        { "whole negative double",  -10.0,                                  "-10.0" },
        { "tenth",                  0.1,                                    "0.1" },
        { "third: 15 decimals",     1.0 / 3.0,                              "0.333333333333333" },
        { "two thirds rounds",      2.0 / 3.0,                              "0.666666666666667" },
        { "0.1 + 0.2",              0.1 + 0.2,                              "0.3" },
        { "15 decimals above 10",   100.1,                                  "100.099999999999994" },
        { "exact tie rounds even",  1.0 / 65536.0,                          "0.000015258789062" },
        { "small: scientific",      1e-7,                                   "1.0e-7" },
        { "1e-5 is scientific",     1e-5,                                   "1.0e-5" },
        { "just above 1e-5",        0.00006,                                "0.00006" },
        { "large: scientific",      1e20,                                   "1.0e20" },
        { "1e6 is scientific",      1e6,                                    "1.0e6" },
        { "below 1e6",              192000.0,                               "192000.0" },
        { "scientific digits",      1234567.0,                              "1.234567e6" },
        { "scientific rounding",    -12345678901234567.0,                   "-1.234567890123457e16" },
        { "tiny",                   -3.7e-27,                               "-3.7e-27" },
        { "zero",                   0.0,                                    "0.0" },
        { "negative zero",          -0.0,                                   "-0.0" },
        { "NaN",                    std::numeric_limits<double>::quiet_NaN(), "null" },
        { "infinity",               std::numeric_limits<double>::infinity(),  "null" },
        { "minus infinity",         -std::numeric_limits<double>::infinity(), "null" },
        { "true",                   true,                                   "true" },
        { "false",                  false,                                  "false" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (compactText (c.value), c.expected) << c.name;

        // Integers and booleans are skipped, since converting them to double would give another
        // text, such as 48000.0 for 48000.
        if (c.value.isDouble())
        {
            EXPECT_EQ (json::formatDouble ((double) c.value), c.expected) << c.name;
        }
    }
}

TEST (JsonWriter, DoublesMatchTheFrameworkNotation)
{
    std::mt19937_64 random (20240611);
    std::uniform_real_distribution<double> mantissa (1.0, 10.0);
    std::uniform_int_distribution<int> exponent (-30, 30);
    std::uniform_int_distribution<std::uint64_t> bits;

    std::vector<double> values;

    for (int i = 0; i < 3000; ++i)
    {
        const auto sign = (i & 1) != 0 ? -1.0 : 1.0;
        values.push_back (sign * mantissa (random) * std::pow (10.0, exponent (random)));
    }

    // The fixed-point range, and fractions of powers of two, whose exact decimal
    // expansions often end in a tie at the 16th place.
    std::uniform_int_distribution<int> fixedExponent (-5, 5);
    std::uniform_int_distribution<int> shift (0, 40);

    for (int i = 0; i < 2000; ++i)
    {
        values.push_back (mantissa (random) * std::pow (10.0, fixedExponent (random)));
        // The numerator is below 2e12 and the divisor runs from 1 to 2 to the power 40, so the
        // results spread over both notations. An odd numerator over 2 to the power 16 has exactly
        // 16 decimals and ends in 5, which is a tie.
        values.push_back (-(double) (bits (random) % 2000000000000) / std::ldexp (1.0, shift (random)));
    }

    for (int i = 0; i < 1000; ++i)
    {
        double d;
        const auto b = bits (random);
        // Copying random bits into a double reaches the whole exponent range, subnormals included.
        // Infinities and NaNs are dropped here; the Numbers test covers them.
        std::memcpy (&d, &b, sizeof (d));

        if (std::isfinite (d))
            values.push_back (d);
    }

    // Exact decimal ties at the 16th place, whole numbers and the notation boundaries.
    for (int k = 1; k < 400; ++k)
    {
        values.push_back (k / 65536.0);
        values.push_back (k + k / 65536.0);
        // The largest product is 399 * 1237 = 493563, below a million, so these all take the
        // whole-number form with one decimal.
        values.push_back ((double) k * 1237.0);
        values.push_back (k / 8.0);
    }

    // Each boundary is tried with its direct neighbours on both sides. The double just below 1.0e6
    // must still be written in fixed notation, while 1.0e6 itself is scientific.
    for (double boundary : { 1.0e6, 1.0e-5, 1.0, 10.0, 0.1 })
    {
        values.push_back (std::nextafter (boundary, 0.0));
        values.push_back (boundary);
        values.push_back (std::nextafter (boundary, 1.0e300));
    }

    values.push_back (std::numeric_limits<double>::max());
    values.push_back (std::numeric_limits<double>::min());
    values.push_back (std::numeric_limits<double>::denorm_min());

    int mismatches = 0;

    for (auto d : values)
    {
        const auto expected = frameworkDoubleText (d);

        // The counter goes up only when the texts differ, because && skips it otherwise. It keeps
        // counting after ten while the messages stop, so a broad failure doesn't flood the log. A
        // value wrong both here and as a var counts twice.
        if (json::formatDouble (d) != expected && ++mismatches <= 10)
            ADD_FAILURE() << "value " << juce::String (d, 17, true) << ": got " << json::formatDouble (d)
                          << ", expected " << expected;

        if (compactText (d) != expected && ++mismatches <= 10)
            ADD_FAILURE() << "var value " << juce::String (d, 17, true);
    }

    EXPECT_EQ (mismatches, 0);
}

TEST (JsonWriter, NestedLayouts)
{
    // Keys deliberately out of alphabetical order: insertion order must survive.
    const auto tree = object ({
        { "zeta", "x" },
        { "list", array ({ 1, object ({ { "k", true } }), array ({}), object ({}) }) },
        { "alpha", object ({}) },
        { "n", juce::var() },
    });

    // Lines end in CRLF and each level indents by two spaces. An empty array stays on one line as
    // [], but an empty object still breaks between its braces.
    EXPECT_EQ (json::toStdString (tree, json::Layout::multiLine),
               "{\r\n"
               "  \"zeta\": \"x\",\r\n"
               "  \"list\": [\r\n"
               "    1,\r\n"
               "    {\r\n"
               "      \"k\": true\r\n"
               "    },\r\n"
               "    [],\r\n"
               "    {\r\n"
               "    }\r\n"
               "  ],\r\n"
               "  \"alpha\": {\r\n"
               "  },\r\n"
               "  \"n\": null\r\n"
               "}");

    EXPECT_EQ (json::toStdString (tree, json::Layout::singleLine),
               R"({"zeta": "x", "list": [1, {"k": true}, [], {}], "alpha": {}, "n": null})");

    EXPECT_EQ (json::toStdString (tree, json::Layout::compact),
               R"({"zeta":"x","list":[1,{"k":true},[],{}],"alpha":{},"n":null})");

    EXPECT_EQ (json::toStdString (object ({}), json::Layout::multiLine), "{\r\n}");
    EXPECT_EQ (json::toStdString (array ({}), json::Layout::multiLine), "[]");
    EXPECT_EQ (json::toStdString (array ({ array ({ 1 }) }), json::Layout::multiLine), "[\r\n  [\r\n    1\r\n  ]\r\n]");
}

TEST (JsonWriter, LayoutMatchesTheFrameworkWriterWhereTheyAgree)
{
    // The framework's own writer differs from ours only in strings outside printable
    // ASCII and in some doubles; for everything else the two layouts must match it.
    juce::Random random (7);

    // A std::function is used because the lambda has to call itself for the nested values. Doubles
    // are never generated, and the strings hold only printable ASCII, including the quote,
    // backslash and slash.
    std::function<juce::var (int)> makeValue = [&] (int depth) -> juce::var
    {
        // Beyond depth 3 only the five scalar cases can be drawn, which ends the recursion: with
        // the root at depth 0, the deepest values are at depth 4.
        switch (random.nextInt (depth > 3 ? 5 : 7))
        {
            case 0:  return {};
            case 1:  return random.nextInt();
            case 2:  return random.nextInt64();
            case 3:  return random.nextBool();
            case 4:  return juce::String ("s") + juce::String (random.nextInt (1000)) + "\"\\/";
            case 5:
            {
                juce::Array<juce::var> items;

                for (int i = random.nextInt (5); --i >= 0;)
                    items.add (makeValue (depth + 1));

                return items;
            }
            default:
            {
                auto* o = new juce::DynamicObject();

                // Up to four members are set, possibly none. Names come from only a hundred
                // values, so one may repeat and replace the earlier member.
                for (int i = random.nextInt (5); --i >= 0;)
                    o->setProperty ("p" + juce::String (random.nextInt (100)), makeValue (depth + 1));

                return o;
            }
        }
    };

    for (int i = 0; i < 200; ++i)
    {
        const auto v = makeValue (0);
        EXPECT_EQ (json::toStdString (v, json::Layout::multiLine), juce::JSON::toString (v, false).toStdString());
        EXPECT_EQ (json::toStdString (v, json::Layout::singleLine), juce::JSON::toString (v, true).toStdString());
    }
}

TEST (JsonWriter, ValuesJsonCannotHoldBecomeNull)
{
    // A var can hold any reference-counted object. This one is not a DynamicObject, so it has no
    // properties to write.
    struct NotADynamicObject : juce::ReferenceCountedObject {};

    const juce::var::NativeFunction method = [] (const juce::var::NativeFunctionArgs&) { return juce::var(); };

    const std::pair<const char*, juce::var> cases[] = {
        { "void",           juce::var() },
        { "undefined",      juce::var::undefined() },
        { "binary data",    juce::var (juce::MemoryBlock ("abc", 3)) },
        { "method",         juce::var (method) },
        { "other object",   juce::var (new NotADynamicObject()) },
    };

    // The value sits in an array with a 1 after it, which shows that null takes up the element's
    // place and that writing goes on behind it.
    for (const auto& [name, value] : cases)
        EXPECT_EQ (compactText (array ({ value, 1 })), "[null,1]") << name;
}

TEST (JsonWriter, TextRoundTripsThroughTheFrameworkParser)
{
    // The name literal is split before the e because a hex escape takes in every hex digit that
    // follows: \x9fe would be read as one escape. The value 1 << 40 needs more than 32 bits, so it
    // tests that int64 survives parsing.
    const auto tree = object ({
        { "name", utf8 ("Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x8e\xb5 \"q\" \\ \n\x01") },
        { "values", array ({ 0.25, -3, juce::int64 (1) << 40, false }) },
        { "nested", object ({ { "empty", object ({}) }, { "list", array ({}) } }) },
    });

    for (auto layout : { json::Layout::multiLine, json::Layout::singleLine, json::Layout::compact })
    {
        const auto text = json::toString (tree, layout);
        const auto parsed = juce::JSON::parse (text);
        // The test stops here if parsing failed, since the comparisons below need an object.
        ASSERT_TRUE (parsed.isObject()) << text;
        // Writing the parsed tree again must give the same text, which checks member order and
        // number types along with the values.
        EXPECT_EQ (json::toString (parsed, layout), text);
        EXPECT_EQ (parsed["name"].toString(), tree["name"].toString());
    }
}

TEST (JsonWriter, AppendsToWhatIsThere)
{
    std::string out = "prefix:";
    // Both calls add at the end of the string: the prefix stays, and no separator is put between
    // the two pieces.
    json::write (out, array ({ 1, 2 }), json::Layout::compact);
    json::appendQuoted (out, std::string_view ("key"));
    EXPECT_EQ (out, "prefix:[1,2]\"key\"");
}

TEST (JsonWriter, Utf8ByteSizeCountsBytes)
{
    juce::String accents;

    for (int i = 0; i < 8192; ++i)
        accents += utf8 ("\xc3\xa9");

    EXPECT_EQ (accents.length(), 8192);
    EXPECT_EQ (json::utf8ByteSize (accents), 16384u);

    // The last text has 3 characters in 3 + 4 + 1 = 8 bytes. The empty string must give 0, so no
    // terminator is counted.
    for (const auto& text : { juce::String(), juce::String ("ascii"), utf8 ("\xe2\x82\xac\xf0\x9f\x8e\xb5x") })
        EXPECT_EQ (json::utf8ByteSize (text), text.getNumBytesAsUTF8()) << text;

    // The size of a written text is the size of its bytes, not of its characters.
    const auto text = json::toString (accents, json::Layout::compact);
    // The 8192 two-byte characters make 16384 bytes, and the two quotes bring the written text to
    // 16386.
    EXPECT_EQ (json::utf8ByteSize (text), 16386u);
}
