/*
 * Pins down what the JSON reader accepts, which value types it yields and how it fails, mostly
 * through tables of literal texts. A successful parse fills the value. A failed one leaves it
 * void, names the failure and byte position, and, for excessive nesting or an empty member name,
 * still offers the readable part. Ordinary documents are held against JUCE's own parser. The last
 * tests turn on packing of automation lane points and compare each result with the plain reader's,
 * which must match in text and in errors.
 */
#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "base/PackedPoints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace json = ostrevane::json;

namespace
{

// Trees are compared through their text because two JUCE object values are equal only when they
// refer to the same object. Expected texts must therefore be written without spaces, in member
// order.
std::string compact (const juce::var& v)    { return json::toStdString (v, json::Layout::compact); }

// Passing the size explicitly lets texts with a NUL byte inside reach the reader whole.
json::ParseOutcome parseBytes (const std::string& text)   { return json::parse (text.data(), text.size()); }

// Builds deep or long inputs from a small unit; reserving first avoids regrowing the string for
// inputs of 100000 levels.
std::string repeated (const std::string& unit, size_t times)
{
    std::string text;
    text.reserve (unit.size() * times);

    for (size_t i = 0; i < times; ++i)
        text += unit;

    return text;
}

/** depth arrays nested inside each other: "[[...]]". */
std::string nestedArrays (size_t depth)     { return repeated ("[", depth) + repeated ("]", depth); }

std::string utf8Of (const juce::var& v)     { return v.toString().toStdString(); }

// U+FFFD, the replacement character, in its three UTF-8 bytes.
const std::string replacement = "\xef\xbf\xbd";

} // namespace

//==============================================================================
TEST (JsonReader, OrdinaryDocumentsGiveTheFrameworksTree)
{
    // What the rest of the program was built against: the same var tree, member order,
    // number types and repeated names as juce::JSON::parse.
    const char* documents[] = {
        R"({"method":"tracks.getAll","id":"abc","params":{"a":1}})",
        R"({"a": 1, "b": [true, false, null], "c": "x", "d": {}, "e": []})",
        R"({"b":1,"a":2,"b":3})",
        R"([1, -7, 0, -0, 2147483647, 2147483648, -2147483647, -2147483648, 9007199254740993])",
        R"([9223372036854775807, -9223372036854775807, 0.5, -0.0, 1e3, 1E-3, 2.5e+2, 48000.0])",
        R"([0.1, 0.333333333333333, 123456.789, 1.7976931348623157e308, 2.2250738585072014e-308])",
        "  {\"text\" :\t\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\" }\r\n",
        R"(["a\"b", "\\", "\/", "\b\f\n\r\t", "\u00e9\u20ac", "\u001f"])",
        R"([[[[{"deep": [[{"x": null}]]}]]]])",
    };

    for (const auto* text : documents)
    {
        SCOPED_TRACE (text);
        // fromUTF8 is needed for the document with accented letters and an emoji, as a JUCE string
        // built from a plain char pointer expects ASCII.
        const auto outcome = json::parse (juce::String::fromUTF8 (text));
        ASSERT_TRUE (outcome.ok()) << outcome.error;
        EXPECT_TRUE (outcome.error.isEmpty());
        EXPECT_EQ (compact (outcome.value), compact (juce::JSON::parse (juce::String::fromUTF8 (text))));
    }
}

// A literal without fraction or exponent becomes an int up to 2147483647 either way, then an
// int64, then a double once it no longer fits. A fraction or exponent always gives a double, so
// 1e3 is real although it is whole. The int range is symmetric: -2147483648 would fit an int but
// is held as an int64, as JUCE does.
TEST (JsonReader, NumbersKeepTheirTypeAndAreNeverWrapped)
{
    enum class Kind { integer, int64, real };
    constexpr auto infinity = std::numeric_limits<double>::infinity();

    struct Case { const char* literal; Kind kind; double value; };

    // Several literals are chosen to expose wrapping. 18446744073709551706 is 2^64 + 90 and would
    // come out as 90. The exponent 4294967298 is 2^32 + 2, so a 32-bit counter would read
    // 12e4294967298 as 1200 instead of infinity. 0.000000000000000000001e330 equals 1e309, just
    // above the largest double, so the exponent and the position of the digits must be weighed
    // together; 0.0000000001e-330 is the same test at the small end.
    const Case cases[] = {
        { "0",                          Kind::integer,  0.0 },
        { "-0",                         Kind::integer,  0.0 },
        { "2147483647",                 Kind::integer,  2147483647.0 },
        { "-2147483647",                Kind::integer,  -2147483647.0 },
        { "2147483648",                 Kind::int64,    2147483648.0 },
        { "-2147483648",                Kind::int64,    -2147483648.0 },
        { "9223372036854775807",        Kind::int64,    9223372036854775807.0 },
        { "-9223372036854775808",       Kind::int64,    -9223372036854775808.0 },
        { "9223372036854775808",        Kind::real,     9223372036854775808.0 },
        { "18446744073709551706",       Kind::real,     18446744073709551706.0 },
        { "-18446744073709551706",      Kind::real,     -18446744073709551706.0 },
        { "123456789012345678901234567890", Kind::real, 123456789012345678901234567890.0 },
        { "1.5",                        Kind::real,     1.5 },
        { "4.9e-324",                   Kind::real,     std::numeric_limits<double>::denorm_min() },
        { "2.2250738585072014e-308",    Kind::real,     std::numeric_limits<double>::min() },
        { "1.7976931348623157e308",     Kind::real,     std::numeric_limits<double>::max() },
        { "1e3",                        Kind::real,     1000.0 },
        { "12e4294967298",              Kind::real,     infinity },
        { "12e-4294967298",             Kind::real,     0.0 },
        { "1e999",                      Kind::real,     infinity },
        { "-1e999",                     Kind::real,     -infinity },
        { "1e-999",                     Kind::real,     0.0 },
        { "0.000000000000000000001e330", Kind::real,    infinity },
        { "0.0000000001e-330",          Kind::real,     0.0 },
        { "1e99999999999999999999999",  Kind::real,     infinity },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.literal);
        // Wrapped in an array so that the number is ended by a bracket and not by the end of the
        // text.
        const auto outcome = parseBytes (std::string ("[") + c.literal + "]");
        ASSERT_TRUE (outcome.ok()) << outcome.error;
        const auto& v = outcome.value[0];

        switch (c.kind)
        {
            case Kind::integer: EXPECT_TRUE (v.isInt()); break;
            case Kind::int64:   EXPECT_TRUE (v.isInt64()); break;
            case Kind::real:    EXPECT_TRUE (v.isDouble()); break;
        }

        // The comparison is exact, which demands correct rounding at the edges of the double
        // range. It cannot see the sign of a zero, since 0.0 equals -0.0.
        EXPECT_EQ (static_cast<double> (v), c.value);
    }

    // Through a double, 9223372036854775807 and 9223372036854775808 look the same, so the table
    // cannot prove the last digits. These checks read the integers directly; 9007199254740993 is
    // 2^53 + 1, the first whole number a double cannot hold.
    EXPECT_EQ (static_cast<juce::int64> (parseBytes ("[-9223372036854775808]").value[0]), std::numeric_limits<juce::int64>::min());
    EXPECT_EQ (static_cast<juce::int64> (parseBytes ("[9223372036854775807]").value[0]), std::numeric_limits<juce::int64>::max());
    EXPECT_EQ (static_cast<juce::int64> (parseBytes ("[9007199254740993]").value[0]), 9007199254740993);
    // The value underflows to zero but keeps its minus sign.
    EXPECT_TRUE (std::signbit (static_cast<double> (parseBytes ("[-1e-999]").value[0])));
}

// Bad input inside a string is repaired, not refused: the parse succeeds and U+FFFD takes the
// place of what cannot be represented.
TEST (JsonReader, StringsAreValidUtf8WithoutNul)
{
    // The name labels a failing case, since the literal itself may hold bytes that cannot be
    // printed.
    struct Case { const char* name; std::string literal; std::string expected; };

    // A surrogate pair is joined: D83C and DFB9 give 0x10000 + 0x3C * 0x400 + 0x3B9 = U+1F3B9. For
    // raw bytes, a sequence that starts validly but is cut short costs one replacement, as with E2
    // 82, while bytes that cannot form a valid start cost one each: ED A0 80 gives three and F4 90
    // 80 80 gives four. The literal split before "a" keeps the compiler from reading that letter
    // as another digit of the hex escape.
    const Case cases[] = {
        { "escaped NUL",                    R"("a\u0000b")",            "a" + replacement + "b" },
        { "surrogate pair",                 R"("\ud83c\udfb9")",        "\xf0\x9f\x8e\xb9" },
        { "upper-case pair",                R"("\uD83C\uDFB9!")",       "\xf0\x9f\x8e\xb9!" },
        { "lone high surrogate",            R"("\ud800x")",             replacement + "x" },
        { "high surrogate at the end",      R"("x\ud800")",             "x" + replacement },
        { "lone low surrogate",             R"("\udc00")",              replacement },
        { "pair in the wrong order",        R"("\udfb9\ud83c")",        replacement + replacement },
        { "two high surrogates",            R"("\ud800\ud800")",        replacement + replacement },
        { "high surrogate then a letter",   R"("\ud800\u0041")",        replacement + "A" },
        { "BMP escapes",                    R"("\u00e9\u20ac\uffff")",  "\xc3\xa9\xe2\x82\xac\xef\xbf\xbf" },
        { "raw UTF-8 is kept",              "\"\xc3\xa9\xf4\x8f\xbf\xbf\"", "\xc3\xa9\xf4\x8f\xbf\xbf" },
        { "overlong NUL",                   "\"a\xc0\x80z\"",           "a" + replacement + replacement + "z" },
        { "encoded surrogate",              "\"\xed\xa0\x80\"",         replacement + replacement + replacement },
        { "beyond U+10FFFF",                "\"\xf4\x90\x80\x80\"",     repeated (replacement, 4) },
        { "cut-short sequence",             "\"\xe2\x82\"",             replacement },
        { "cut short before a letter",      "\"\xf0\x9f\x8e" "a\"",     replacement + "a" },
        { "stray continuation byte",        "\"\x80\"",                 replacement },
        { "byte FF",                        "\"\xff\"",                 replacement },
        { "invalid byte after an escape",   "\"\\n\xff\"",              "\n" + replacement },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto outcome = parseBytes ("[" + c.literal + "]");
        ASSERT_TRUE (outcome.ok()) << outcome.error;
        EXPECT_EQ (utf8Of (outcome.value[0]), c.expected);
        EXPECT_TRUE (json::isValidUtf8 (utf8Of (outcome.value[0])));

        // The same text as a member name.
        const auto named = parseBytes ("{" + c.literal + ": 1}");
        // Member names go through the same repairs as values, so a bad name is still usable as a
        // key.
        ASSERT_TRUE (named.ok()) << named.error;
        ASSERT_EQ (named.value.getDynamicObject()->getProperties().size(), 1);
        EXPECT_EQ (named.value.getDynamicObject()->getProperties().getName (0).toString().toStdString(), c.expected);
    }
}

TEST (JsonReader, TextThatIsNotJsonIsASyntaxError)
{
    // The two strings built with a length carry a NUL byte, after the array and inside a string;
    // without the length they would end there. A byte order mark and a form feed are refused as
    // well, as neither is JSON white space. The last three entries go past the nesting limit and
    // are also malformed: 599 opening brackets meet 600 closing ones, for example. Syntax takes
    // precedence, so the reader has to check the text to its end before it may report excessive
    // depth.
    const std::string texts[] = {
        "", "   ", "{", "}", "[", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{a:1}", "{\"a\" 1}",
        "[01]", "[1.]", "[.5]", "[+1]", "[1e]", "[1e+]", "[-]", "[--1]", "[0x10]", "[NaN]", "[Infinity]",
        "['x']", "[tru]", "[nul]", "[True]", "[\"a\tb\"]", "[\"a\nb\"]", "[\"\\x\"]", "[\"\\'\"]",
        "[\"\\u12G4\"]", "[\"\\u12\"]", "[\"abc", "[\"abc\\", "[1] x", "[1][2]", "[true false]", "{\"a\":1 \"b\":2}",
        "[1}", "{\"a\":1]", std::string ("[1]\0", 4), std::string ("[\"a\0b\"]", 7), "\xef\xbb\xbf[1]",
        "[1]\f", "[\x01]",
        nestedArrays (600).substr (1),                         // one "]" too many
        repeated ("[", 100000),                                // never closed
        "[" + nestedArrays (600) + ",]",                       // deep, then broken
    };

    for (const auto& text : texts)
    {
        SCOPED_TRACE (text.substr (0, 40));
        const auto outcome = parseBytes (text);
        EXPECT_EQ (outcome.failure, json::ReadFailure::syntax);
        EXPECT_FALSE (outcome.ok());
        EXPECT_TRUE (outcome.value.isVoid());
        // Unlike the other failures, broken text yields no partial tree at all.
        EXPECT_TRUE (outcome.readablePart.isVoid());
        EXPECT_TRUE (outcome.error.startsWith ("JSON syntax error at byte ")) << outcome.error;
    }
}

TEST (JsonReader, NestingIsBoundedAndTheRestIsStillRead)
{
    // The readable part keeps everything down to the bound: the value that would open
    // level 513 is what is left out.
    struct Case { const char* name; std::string text; json::ReadFailure failure; std::string readable; };

    // Each array or object counts as one level. An outer object uses up the first, so of the
    // 100000 arrays under "params" only 511 remain, and the members after them are read as usual.
    // In the object cases the innermost "{}" adds a level: 512 openings plus it make 513, and the
    // parent of the dropped value stays as an empty object. The unit with brackets in strings
    // opens two levels each time, giving more than 1200 in total, and its quoted "]" and "}" must
    // not be counted while the deep part is skipped.
    const Case cases[] = {
        { "512 arrays",                 nestedArrays (512),                                 json::ReadFailure::none,    {} },
        { "513 arrays",                 nestedArrays (513),                                 json::ReadFailure::tooDeep, nestedArrays (512) },
        { "100000 arrays",              nestedArrays (100000),                              json::ReadFailure::tooDeep, nestedArrays (512) },
        { "512 objects",                repeated ("{\"a\":", 511) + "{}" + repeated ("}", 511), json::ReadFailure::none, {} },
        { "513 objects",                repeated ("{\"a\":", 512) + "{}" + repeated ("}", 512),
                                        json::ReadFailure::tooDeep, repeated ("{\"a\":", 511) + "{}" + repeated ("}", 511) },
        { "members after a deep one",   "{\"params\":" + nestedArrays (100000) + ",\"id\":\"x\",\"z\":[1]}",
                                        json::ReadFailure::tooDeep, "{\"params\":" + nestedArrays (511) + ",\"id\":\"x\",\"z\":[1]}" },
        { "elements after a deep one",  "[1," + nestedArrays (1000) + ",2]",               json::ReadFailure::tooDeep, "[1," + nestedArrays (511) + ",2]" },
        { "brackets inside strings",    "{\"p\":" + repeated ("{\"]\":[\"}\",", 600) + "0" + repeated ("]}", 600) + ",\"id\":7}",
                                        json::ReadFailure::tooDeep, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto outcome = parseBytes (c.text);
        EXPECT_EQ (outcome.failure, c.failure) << outcome.error;

        if (c.failure == json::ReadFailure::none)
        {
            EXPECT_EQ (compact (outcome.value), c.text);
            continue;
        }

        EXPECT_TRUE (outcome.value.isVoid());
        EXPECT_TRUE (outcome.error.startsWith ("JSON nesting deeper than 512 levels at byte ")) << outcome.error;

        // An empty expectation means that the readable part is not compared here; the case with
        // brackets inside strings is checked after the loop.
        if (! c.readable.empty())
        {
            EXPECT_EQ (compact (outcome.readablePart), c.readable);
        }
    }

    // Finding "id" shows that skipping ended at the right bracket. Had a quoted bracket been
    // counted, this member would have been lost or read at the wrong level.
    EXPECT_EQ (parseBytes ("{\"p\":" + repeated ("{\"]\":[\"}\",", 600) + "0" + repeated ("]}", 600) + ",\"id\":7}").readablePart["id"],
               juce::var (7));
}

TEST (JsonReader, AnEmptyMemberNameIsRefusedAndLeftOut)
{
    struct Case { const char* text; const char* readable; };

    // Only the nameless member goes, together with its whole value: "params" keeps "a", and the
    // object that held nothing else stays in its array as "{}".
    const Case cases[] = {
        { R"({"": ""})",                                    "{}" },
        { R"({"id":"7","params":{"":1,"a":2}})",            R"({"id":"7","params":{"a":2}})" },
        { R"({"":{"deep":[1]},"id":"8"})",                  R"({"id":"8"})" },
        { R"([{"a":1},{"":2}])",                            R"([{"a":1},{}])" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto outcome = parseBytes (c.text);
        EXPECT_EQ (outcome.failure, json::ReadFailure::emptyName);
        // The whole value is withheld even though the text is otherwise well formed, so a caller
        // must turn to the readable part on purpose.
        EXPECT_TRUE (outcome.value.isVoid());
        EXPECT_EQ (compact (outcome.readablePart), c.readable);
        EXPECT_TRUE (outcome.error.startsWith ("JSON member with an empty name at byte ")) << outcome.error;
    }

    // "\u0000" alone is a name that can be held: it becomes U+FFFD.
    EXPECT_TRUE (parseBytes (R"({"\u0000": 1})").ok());
}

TEST (JsonReader, MemberNamesAreReadExactlyWhateverWasReadBefore)
{
    // Names that share a start, that differ only in their last byte, around the length
    // the reader remembers recent names up to, and many more than it remembers.
    std::vector<std::string> names { "a", "ab", "abc", "abd", "b", "id", "method", "params", "\xc3\xa9",
                                     std::string (31, 'x'), std::string (32, 'x'), std::string (33, 'x'),
                                     std::string (32, 'x') + "y", std::string (32, 'y') };

    for (int i = 0; i < 1000; ++i)
        names.push_back ("name" + std::to_string (i));

    // A longer name just read must never stand in for a shorter one that it starts with.
    for (int i = 0; i < 1000; ++i)
    {
        // The short name is read straight after each longer one, such as "a0" or "a999", so a
        // lookup that compared only the shared start would return the longer name.
        const auto longer = "a" + std::to_string (i);
        ASSERT_EQ (parseBytes ("{\"" + longer + "\":1}").value.getDynamicObject()->getProperties().getName (0).toString().toStdString(), longer);
        ASSERT_EQ (parseBytes ("{\"a\":1}").value.getDynamicObject()->getProperties().getName (0).toString().toStdString(), "a");
    }

    // The second pass meets the same names after all the others have gone by, so both fresh and
    // previously seen names are covered.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (size_t i = 0; i < names.size(); ++i)
        {
            const auto& name = names[i];
            // There are 1014 names and 7919 shares no factor with that, so the partners run
            // through the whole list once per pass: index 1 is paired with 7919 % 1014 = 821,
            // which is "name807".
            const auto& other = names[(i * 7919) % names.size()];
            const auto outcome = parseBytes ("{\"" + name + "\":1,\"" + other + "\":2}");
            ASSERT_TRUE (outcome.ok()) << outcome.error;

            const auto& members = outcome.value.getDynamicObject()->getProperties();
            ASSERT_EQ (members.getName (0).toString().toStdString(), name);
            // Counted from the end because at index 0 a name is paired with itself, and the
            // repeated member leaves the object with a single entry.
            ASSERT_EQ (members.getName (members.size() - 1).toString().toStdString(), other);
        }
    }
}

TEST (JsonReader, TopLevelScalarsAndJuceStrings)
{
    EXPECT_EQ (compact (parseBytes ("42").value), "42");
    EXPECT_EQ (compact (parseBytes (" \"x\" ").value), "\"x\"");
    EXPECT_TRUE (parseBytes ("null").ok());
    // A parsed null is void, just like the value of a failed parse, so only ok() tells the two
    // apart.
    EXPECT_TRUE (parseBytes ("null").value.isVoid());

    EXPECT_EQ (compact (json::parse (juce::String (R"({"a":[1,2]})")).value), R"({"a":[1,2]})");
    EXPECT_EQ (json::parse (juce::String()).failure, json::ReadFailure::syntax);
    // A null pointer is allowed with size zero and counts as empty text.
    EXPECT_EQ (json::parse (nullptr, 0).failure, json::ReadFailure::syntax);
}

TEST (JsonReader, Utf8Validation)
{
    struct Case { std::string bytes; bool valid; };

    // The valid cases include both neighbours of the surrogate range, U+D7FF and U+E000, and the
    // last code point U+10FFFF. A NUL byte passes this check although the reader replaces it in
    // strings. The refused ones are overlong forms such as C0 80, an encoded surrogate, values
    // beyond the range, stray bytes and sequences cut short.
    const Case cases[] = {
        { "", true }, { "ascii", true }, { "\xc3\xa9", true }, { "\xe2\x82\xac", true }, { "\xf0\x9f\x8e\xb5", true },
        { "\xf4\x8f\xbf\xbf", true }, { "\xed\x9f\xbf", true }, { "\xee\x80\x80", true }, { std::string ("a\0b", 3), true },
        { "\xc0\x80", false }, { "\xc1\xbf", false }, { "\xe0\x80\x80", false }, { "\xed\xa0\x80", false },
        { "\xf0\x80\x80\x80", false }, { "\xf4\x90\x80\x80", false }, { "\xf5\x80\x80\x80", false }, { "\xff", false },
        { "\x80", false }, { "\xe2\x82", false }, { "\xc3", false }, { "a\xc3z", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (json::isValidUtf8 (c.bytes), c.valid) << juce::String::toHexString (c.bytes.data(), (int) c.bytes.size());
}

//==============================================================================
namespace
{
    /** A session document whose first track's first lane has these points. */
    std::string documentWithPoints (const std::string& points)
    {
        // The points text is pasted in unchecked, so a case can supply any value, broken text, or
        // even further members after the array.
        return R"({"tempo": 120, "tracks": [{"id": "1", "automationLanes": [{"id": "l", "trackId": "1", "points": )" + points
             + R"(, "bypassed": false}]}], "inserts": []})";
    }

    const juce::var& firstLanePoints (const juce::var& document)
    {
        // The result refers into the document, which must outlive it.
        return document["tracks"][0]["automationLanes"][0]["points"];
    }

    json::ParseOutcome parsePacked (const std::string& text)
    {
        return json::parse (text.data(), text.size(), json::ParseOptions { .packLanePoints = true });
    }
}

TEST (JsonReader, LanePointsOfASessionDocumentAreHeldAsNumbersAndWrittenAsRead)
{
    struct Case { const char* points; bool packed; };

    // An array is packed only if it is not empty and every point fits: a numeric "value" and a
    // "position" object holding at most "ticks" and "millis", each numeric, with no name repeated,
    // added or written with an escape. Member order and white space are free, and an empty
    // position is accepted. One misfit, like the 7 after a good point, sends the whole array back
    // to objects. The large, infinite and negative zero numbers check that packing keeps each
    // number's type and sign when written.
    const Case cases[] = {
        // The page's forms: held as numbers.
        { R"([{"position": {"ticks": 960}, "value": 0.5}, {"position": {"ticks": 0}, "value": -6}])", true },
        { R"([{"value": 1, "position": {"millis": 250.5, "ticks": 480}}])", true },
        { R"([{"position": {"ticks": 1920, "millis": 1000}, "value": 0.333333333333333}])", true },
        { R"([{"position": {}, "value": 2}])", true },
        { " [ { \"position\" :\t{ \"ticks\" : 3 } ,\r\n \"value\" : 4 } , {\"position\":{\"ticks\":5},\"value\":6} ] ", true },
        { R"([{"position": {"ticks": 9223372036854775807}, "value": 2147483648}, {"position": {"ticks": -0.0}, "value": 1e3}])", true },
        { R"([{"position": {"ticks": 1e999}, "value": -1e-999}, {"position": {"millis": 48000.0}, "value": 12345678901234567890}])", true },

        // Anything else: the array of objects, as before.
        { R"([])", false },
        { R"([{"position": {"ticks": 1}, "value": 1, "curve": 0.5}])", false },
        { R"([{"position": {"ticks": 1}}])", false },
        { R"([{"value": null, "position": {"ticks": 1}}])", false },
        { R"([{"position": {"ticks": "96"}, "value": 1}])", false },
        { R"([{"position": {"ticks": 1, "ticks": 2}, "value": 1}])", false },
        { R"([{"position": {"ticks": 1}, "value": 1, "value": 2}])", false },
        { R"([{"position": {"ticks": 1, "beats": 2}, "value": 1}])", false },
        { R"([{"\u0070osition": {"ticks": 1}, "value": 1}])", false },
        { R"([{"position": [1], "value": 1}])", false },
        { R"([{"position": {"ticks": 1}, "value": 1}, 7])", false },
        { R"({"a": 1})", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.points);
        const auto text = documentWithPoints (c.points);
        const auto packed = parsePacked (text);
        const auto plain = parseBytes (text);

        ASSERT_TRUE (packed.ok()) << packed.error;
        // PackedPoints::of gives null for an ordinary value, which is how the two forms are told
        // apart.
        EXPECT_EQ (json::PackedPoints::of (firstLanePoints (packed.value)) != nullptr, c.packed);

        // Whatever form it takes, it is written as the objects would be, in every layout.
        for (const auto layout : { json::Layout::compact, json::Layout::singleLine, json::Layout::multiLine })
            EXPECT_EQ (json::toStdString (packed.value, layout), json::toStdString (plain.value, layout));

        // And reads back as the same objects.
        if (const auto* points = json::PackedPoints::of (firstLanePoints (packed.value)))
        {
            // Each point is also rebuilt as an object by itself, as code that reads single points
            // would need.
            for (int i = 0; i < points->size(); ++i)
                EXPECT_EQ (compact (points->toVar (i)), compact (firstLanePoints (plain.value)[i]));
        }
    }

    // Only a lane's points, and only with the option.
    const std::string elsewhere = R"({"points": [{"position": {"ticks": 1}, "value": 1}],
        "inserts": [{"automationLanes": [{"points": [{"position": {"ticks": 1}, "value": 1}]}]}],
        "tracks": [{"sends": [{"points": [{"position": {"ticks": 1}, "value": 1}]}]}]})";
    // The match depends on the full path, tracks then automationLanes then points: lanes under
    // "inserts" and points under "sends" stay plain arrays although their inner shape fits.
    const auto notLanes = parsePacked (elsewhere).value;
    EXPECT_TRUE (notLanes["points"].isArray());
    EXPECT_TRUE (notLanes["inserts"][0]["automationLanes"][0]["points"].isArray());
    EXPECT_TRUE (notLanes["tracks"][0]["sends"][0]["points"].isArray());
    EXPECT_TRUE (firstLanePoints (parseBytes (documentWithPoints (R"([{"position": {"ticks": 1}, "value": 1}])")).value).isArray());
}

// Packing has to give way without a trace, since a problem may show up only after some points were
// already taken in as numbers.
TEST (JsonReader, HostileLanePointsGetTheAnswerTheyGetWithoutPacking)
{
    // Broken text, nesting beyond the limit and empty names inside or beside the points:
    // the same failure, message and readable part as the plain reader gives.
    const std::string cases[] = {
        documentWithPoints (R"([{"position": {"ticks": 01}, "value": 1}])"),
        documentWithPoints (R"([{"position": {"ticks": 1}, "value": 1.}])"),
        documentWithPoints (R"([{"position": {"ticks": 1}, "value": 1},])"),
        documentWithPoints (R"([{"position": {"ticks": 1}, "value": 1})"),
        documentWithPoints (R"([{"position": {"ticks": 1}, "value": 1}, {"": 2}])"),
        documentWithPoints (R"([{"position": {"ticks": 1}, "value": 1}], "x": )" + nestedArrays (600)),
        documentWithPoints (R"([{"position": {"ticks": 1}, "value": 1}, )" + nestedArrays (600) + "]"),
        documentWithPoints (R"([{"position": {"ticks": 1}, "value": 1}, {"position": {"ticks": 2}, "value": tru}])"),
        R"({"tracks": [{"automationLanes": [{"points": [{"position": {"ticks": 1}, "value": 1})",
    };

    for (const auto& text : cases)
    {
        SCOPED_TRACE (text.substr (0, 160));
        const auto packed = parsePacked (text);
        const auto plain = parseBytes (text);

        EXPECT_FALSE (plain.ok());
        EXPECT_EQ (packed.failure, plain.failure);
        // The message includes the byte position, so this also shows that trying the packed form
        // does not shift where an error is reported.
        EXPECT_EQ (packed.error, plain.error);
        EXPECT_TRUE (packed.value.isVoid());
        // Compared as text because the readable part may hold packed points on one side and
        // objects on the other; for syntax errors both are void.
        EXPECT_EQ (compact (packed.readablePart), compact (plain.readablePart));
    }
}
