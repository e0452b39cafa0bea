/*
 * Checks the functions that read a parsed JSON value as text, bool, number or object, whatever
 * kind the value has. One table sends each value through the whole set of readers, so the
 * conversions can be compared side by side. A second test covers member lookup, which yields a
 * void value when there is nothing to find.
 */
#include "base/JsonReader.h"
#include "base/ValueReading.h"

#include <gtest/gtest.h>

#include <limits>

using namespace ostrevane;

namespace
{
    juce::var read (const char* text)   { return json::parse (juce::String (text)).value; }
}

TEST (ValueReading, EveryKindReadsAsTextBoolAndNumberByOneRule)
{
    // A null text means that the wording is not checked, as for the two infinities.
    struct Case { const char* json; const char* text; bool flag; int integer; double number; bool object; };

    // Text is read by its leading number, so "12.5 dB" gives 12.5 and 12, while "true" is a true
    // flag with number 0. Integers drop the fraction towards zero (-2.5 gives -2) and stop at the
    // int range: 8589934592 gives 2147483647.
    const Case cases[] = {
        { R"("name")",      "name",  false, 0,       0.0,     false },
        { R"("12.5 dB")",   "12.5 dB", true, 12,     12.5,    false },
        { R"("true")",      "true",  true,  0,       0.0,     false },
        { "7",              "7",     true,  7,       7.0,     false },
        { "-2.5",           "-2.5",  true,  -2,      -2.5,    false },
        { "0",              "0",     false, 0,       0.0,     false },
        { "true",           "1",     true,  1,       1.0,     false },
        { "false",          "0",     false, 0,       0.0,     false },
        { "null",           "",      false, 0,       0.0,     false },
        { "{}",             "",      false, 0,       0.0,     true  },
        { R"({"a": 1})",    "",      false, 0,       0.0,     true  },
        { "[]",             "",      false, 0,       0.0,     false },
        { "[1, 2]",         "",      false, 0,       0.0,     false },
        { "1e999",          nullptr, true,  2147483647, std::numeric_limits<double>::infinity(), false },
        { "-1e999",         nullptr, true,  -2147483647 - 1, -std::numeric_limits<double>::infinity(), false },
        { "8589934592",     "8589934592", true, 2147483647, 8589934592.0, false },
        { R"("99999999999")", "99999999999", true, 2147483647, 99999999999.0, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        const auto value = read (c.json);

        if (c.text != nullptr)
        {
            EXPECT_EQ (json::textOf (value), juce::String (c.text));
        }

        EXPECT_FALSE (json::textOf (value).contains ("Object")) << "no address or framework text";
        EXPECT_FALSE (json::textOf (value).contains ("[Array]"));
        EXPECT_EQ (json::boolOf (value), c.flag);
        EXPECT_EQ (json::intOf (value), c.integer);
        EXPECT_EQ (json::doubleOf (value), c.number);
        EXPECT_EQ (json::isObject (value), c.object);
    }
}

TEST (ValueReading, AMemberIsReadOnlyFromAnObject)
{
    EXPECT_EQ (json::textOf (json::memberOf (read (R"({"id": "t1"})"), "id")), "t1");
    EXPECT_TRUE (json::memberOf (read (R"({"id": "t1"})"), "name").isVoid());
    // The element inside the array has an id, but the lookup does not descend into arrays.
    EXPECT_TRUE (json::memberOf (read (R"([{"id": "t1"}])"), "id").isVoid());
    EXPECT_TRUE (json::memberOf (read ("7"), "id").isVoid());
    // This is two to the power 33, which intOf would clamp. The 64-bit reader keeps it whole.
    EXPECT_EQ (json::int64Of (read ("8589934592")), 8589934592LL);
}
