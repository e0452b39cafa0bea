/*
 * Checks the text and number rules behind parameter queries, and how an editor is fitted to the
 * space available. A query is split into tokens, the tokens are matched against a descriptor's
 * JSON text, and the offset, limit and id list are brought within bounds. The functions are called
 * directly on tables of values, so no engine or Edit is needed.
 */
#include "inserts/ParameterSchema.h"
#include "midieditorwindow/PluginEditorFloatingWindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ostrevane;
using namespace ostrevane::inserts;

TEST (ParameterSchemaRules, QueryTokensSplitOutsideQuotesOnly)
{
    struct Case { const char* query; juce::StringArray expected; };
    // Whitespace, comma, bar and slash separate tokens, and runs of them give no empty ones.
    // Quotes stay in the token, because matching relies on them. A quote may open in the middle of
    // a token, and one never closed runs to the end of the query. Case is kept here.
    const Case cases[] = {
        { "",                              {} },
        { "  \t\r\n ,|/ ",                 {} },
        { "gain,FREQ|mix/q",               { "gain", "FREQ", "mix", "q" } },
        { "\"Low Cut\" hz",                { "\"Low Cut\"", "hz" } },
        { "'a b'/c",                       { "'a b'", "c" } },
        { "\"open quote, never closed",    { "\"open quote, never closed" } },
        { "x\"y z\"w",                     { "x\"y z\"w" } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (schema::tokeniseQuery (c.query), c.expected) << c.query;
}

TEST (ParameterSchemaRules, NumbersAsAUserReadsThemAndAsTheSignatureWritesThem)
{
    struct Case { double value; const char* display; const char* signature; };
    // The display form rounds to six decimals and drops trailing zeros, so 1.0e-7 shows as 0. The
    // signature form keeps nine decimals, so the same value stays distinct from zero.
    const Case cases[] = {
        { 0.5,       "0.5",       "0.500000000" },
        { 100.0,     "100",       "100.000000000" },
        { 20.0,      "20",        "20.000000000" },
        { -0.25,     "-0.25",     "-0.250000000" },
        { 1.0e-7,    "0",         "0.000000100" },
        { 1.2345678, "1.234568",  "1.234567800" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (schema::formatDisplayNumber (c.value), c.display) << c.value;
        EXPECT_EQ (schema::formatSignatureNumber (c.value), c.signature) << c.value;
    }

    EXPECT_EQ (schema::formatDisplayNumber (std::numeric_limits<double>::quiet_NaN()), "0");
    EXPECT_EQ (schema::formatDisplayNumber (std::numeric_limits<double>::infinity()), "0");
}

TEST (ParameterSchemaRules, OffsetLimitAndIdListBounds)
{
    struct Bound { int in, offset, limit; };
    // A limit of zero or less becomes 100, not 1, and a large one stops at 500. The offset is only
    // kept from going below zero: 10000 passes unchanged.
    for (const auto& b : { Bound { -5, 0, 100 }, Bound { 0, 0, 100 }, Bound { 1, 1, 1 }, Bound { 500, 500, 500 }, Bound { 10000, 10000, 500 } })
    {
        EXPECT_EQ (schema::clampOffset (b.in), b.offset) << b.in;
        EXPECT_EQ (schema::clampLimit (b.in), b.limit) << b.in;
    }

    juce::Array<juce::var> ids;
    for (int i = 0; i < 600; ++i)
        ids.add (juce::String (i));
    // The list now starts "0", "0", "", the long text, "1". The repeat and the empty entry are
    // dropped and the long one is cut to 500 characters. The bound of 500 counts ids kept, not
    // entries read, so the last is "498".
    ids.insert (1, "0");   // a repeat
    ids.insert (2, "");    // empty
    ids.insert (3, juce::String::repeatedString ("x", 700));

    const auto kept = schema::readParameterIds (ids);
    ASSERT_EQ (kept.size(), 500);
    EXPECT_EQ (kept[0], "0");
    EXPECT_EQ (kept[1].length(), 500);
    EXPECT_EQ (kept[2], "1");
    EXPECT_EQ (kept[499], "498");
    EXPECT_TRUE (schema::readParameterIds ("text").isEmpty());
}

TEST (ParameterSchemaRules, AQuotedTokenMatchesOnlyAWholeJsonString)
{
    const juce::String descriptor = R"({"name": "Gain", "unit": "dB"})";
    const juce::String longer = R"({"name": "Gain Trim", "unit": "dB"})";

    // The quotes are part of what is searched for, so "Gain Trim" fails: no quote follows Gain.
    // Case is ignored, and one matching token is enough.
    EXPECT_TRUE (schema::descriptorMatches (descriptor, { "\"gain\"" }));
    EXPECT_FALSE (schema::descriptorMatches (longer, { "\"gain\"" }));
    EXPECT_TRUE (schema::descriptorMatches (longer, { "nothing", "TRIM" }));
    EXPECT_TRUE (schema::descriptorMatches (longer, { "name" })) << "keys count too";
}

TEST (PluginEditorWindowFit, ScaleAndShrinkForTheWorkArea)
{
    // A 1920 x 1040 work area leaves 1896 x 940 for the editor.
    struct Scale { int w, h; double expected; };
    const Scale scales[] = {
        { 3000, 2000, 0.469 },   // 939 / 2000, the smaller quotient, rounded down
        { 12000, 8000, 0.25 },   // at least a quarter
        { 100, 100, 1.0 },       // never above one
        { 0, 100, 1.0 },         // no size
    };
    for (const auto& s : scales)
        EXPECT_DOUBLE_EQ (midieditorwindow::editorScaleForWorkArea (1896, 940, s.w, s.h), s.expected) << s.w << "x" << s.h;

    struct Shrink { int aw, ah, w, h; juce::Point<int> expected; };
    // The tighter side sets the scale and the other follows in proportion: 940 / 2000 is 0.47, and
    // 3000 times that is 1410. In the second case 1000 / 3000 of 1000 is 333.3, cut to 333.
    const Shrink shrinks[] = {
        { 1896, 940, 3000, 2000, { 1410, 940 } },   // height bound
        { 1000, 940, 3000, 1000, { 1000, 333 } },   // width bound
        { 0, 940, 3000, 2000, { 3000, 2000 } },     // nothing available: the editor's own
    };
    for (const auto& s : shrinks)
        EXPECT_EQ (midieditorwindow::shrunkenEditorSize (s.aw, s.ah, s.w, s.h), s.expected) << s.w << "x" << s.h;
}
