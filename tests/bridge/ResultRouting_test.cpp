/*
 * Tests which bridge results travel inside the reply and which are put in a snapshot store,
 * leaving a small reference in their place. The choice depends on the method's name and on the
 * size of the result written as JSON, and a table of rows covers both around the 15360-byte limit.
 * A stored result is read back through the path in its reference and compared with the JSON text
 * of the original; an inline result must come back untouched and leave the store empty.
 */
#include "bridge/ResultRouting.h"

#include "base/JsonWriter.h"
#include "bridge/BridgeMessages.h"

#include <gtest/gtest.h>

#include <string>

namespace bridge = ostrevane::bridge;
namespace json = ostrevane::json;

namespace
{
    /** A text result whose JSON text (with its quotes) has exactly the given size. */
    juce::var textResultOfSize (size_t jsonBytes)
    {
        // The two quotes take 2 of the bytes and each letter takes one, so 15360 gives 15358
        // letters. The size must be at least 2, or the unsigned subtraction wraps.
        return juce::String (std::string (jsonBytes - 2, 'a'));
    }

    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        auto* o = new juce::DynamicObject();
        for (const auto& [name, value] : properties)
            o->setProperty (name, value);
        // The var takes over the object by reference counting, so nothing here deletes it.
        return juce::var (o);
    }

    juce::var trackOfAbout300Bytes()
    {
        return object ({ { "id", "track-1" }, { "name", juce::String::repeatedString ("Lead ", 50) }, { "gain", 0.5 } });
    }

    /** An array of texts whose JSON text has exactly the given size, with a line break
        every 100 bytes or so: at the inline size it still fits the reply, indented. */
    juce::var textsOfSizeWithLines (size_t jsonBytes)
    {
        juce::Array<juce::var> lines;
        // One more text adds 100 letters, two quotes and a separator, which the margin of 110
        // covers, so the loop ends before the target is passed.
        while (json::toStdString (juce::var (lines)).size() + 110 < jsonBytes)
            lines.add (juce::String (std::string (100, 'a')));

        // An empty text goes in first so that its quotes and separator are part of the measured
        // size; then each letter put into it adds exactly one byte.
        lines.add (juce::String());
        const auto size = json::toStdString (juce::var (lines)).size();
        lines.set (lines.size() - 1, juce::String (std::string (jsonBytes - size, 'a')));
        return lines;
    }

    /** Well under the inline size as its own text, too large once indented in the reply. */
    juce::var manyShortLines()
    {
        juce::Array<juce::var> values;
        for (int i = 0; i < 2500; ++i)
            values.add (i % 10);
        return values;
    }

    // Exactly three properties are required, so an object that merely carries a resourcePath next
    // to its content does not pass for a reference.
    bool isReference (const juce::var& routed)
    {
        return routed.isObject() && routed.getDynamicObject()->getProperties().size() == 3
            && routed.hasProperty ("resourcePath") && routed.hasProperty ("byteSize") && routed.hasProperty ("sequence");
    }
} // namespace

TEST (ResultRouting, ListedMethodsAndLargeResultsBecomeSnapshots)
{
    const auto bigObjectWithPath = object ({ { "resourcePath", "ostrevane/x.json" },
                                             { "content", juce::String (std::string (20000, 'z')) } });

    struct Row { const char* name; const char* method; juce::var result; bool stored; };

    // A listed method is stored whatever the size of its result, even a void one, unless that
    // result already names a resource path and is small. Other methods are stored only when too
    // large for the reply, 15360 bytes still being inline.
    const Row rows[] = {
        { "listed family, small object",       "tracks.setGain",         trackOfAbout300Bytes(),                      true },
        { "listed family, refusal",            "regions.split",          bridge::makeBridgeError ("VALIDATION", "x"), true },
        { "listed family, void result",        "automation.getLanes",    juce::var(),                                 true },
        { "listed method, empty list",         "inserts.getAll",         juce::Array<juce::var>(),                    true },
        { "listed method",                     "inserts.getById",        trackOfAbout300Bytes(),                      true },
        { "listed method",                     "fs.readFile",            "text",                                      true },
        { "excepted from its family",          "tracks.delete",          true,                                        false },
        { "excepted from its family",          "regions.delete",         true,                                        false },
        { "not a family prefix",               "tracksExtra.get",        true,                                        false },
        { "case matters",                      "Tracks.setGain",         true,                                        false },
        { "unlisted, small",                   "inserts.getCreateStatus", trackOfAbout300Bytes(),                     false },
        { "unlisted, exactly the inline size", "tempo.analyzeKey",       textResultOfSize (15360),                    false },
        { "unlisted, one byte more",           "tempo.analyzeKey",       textResultOfSize (15361),                    true },
        { "unlisted, many lines",              "tempo.analyzeKey",       manyShortLines(),                            true },
        { "own text 15357 bytes, with lines",  "tempo.analyzeKey",       textsOfSizeWithLines (15357),               false },
        { "own text 15360 bytes, with lines",  "tempo.analyzeKey",       textsOfSizeWithLines (15360),               false },
        { "own text 15361 bytes, with lines",  "tempo.analyzeKey",       textsOfSizeWithLines (15361),               true },
        { "already stored, small",             "tracks.getAll",          object ({ { "resourcePath", "p" }, { "byteSize", 3 } }), false },
        { "already stored but too large",      "tracks.getAll",          bigObjectWithPath,                           true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.name) + ": " + row.method);
        // A fresh store for each row, so that a size of 0 speaks for that row alone.
        bridge::BridgeSnapshotStore store;

        // These rows carry their expected size in the name: the number after "text " is read out
        // and checked, so renaming a row changes the check.
        if (juce::String (row.name).startsWith ("own text"))
        {
            ASSERT_EQ (json::toStdString (row.result).size(), (size_t) juce::String (row.name).fromFirstOccurrenceOf ("text ", false, false).getIntValue());
        }

        const auto routed = bridge::routeBridgeResult (row.method, row.result, store);

        if (row.stored)
        {
            ASSERT_TRUE (isReference (routed));
            const auto text = store.read (routed["resourcePath"].toString());
            ASSERT_TRUE (text.has_value());
            EXPECT_EQ (*text, json::toStdString (row.result));
            EXPECT_EQ ((juce::int64) routed["byteSize"], (juce::int64) text->size());
        }
        else
        {
            EXPECT_EQ (store.size(), 0u);
            EXPECT_TRUE (routed == row.result);
            // Objects must be the very same instance, not an equal copy; for results that are no
            // objects both pointers are null.
            EXPECT_EQ (routed.getDynamicObject(), row.result.getDynamicObject());
        }

        // Whatever the route, the reply fits.
        EXPECT_FALSE (bridge::makeBridgeReply ("42", routed).contains ("PAYLOAD_TOO_LARGE"));
    }
}

TEST (ResultRouting, LargeUnlistedResultParsesBackFromItsSnapshot)
{
    bridge::BridgeSnapshotStore store;
    juce::Array<juce::var> keys;
    for (int i = 0; i < 400; ++i)
        keys.add (object ({ { "key", "C# minor" }, { "confidence", i / 400.0 }, { "label", "\xc3\xa9t\xc3\xa9" } }));
    const juce::var result (keys);
    // An unlisted method is stored only when its result is large, so a smaller one would leave no
    // path to read back below.
    ASSERT_GT (json::toStdString (result).size(), bridge::maxInlineResultBytes);

    const auto routed = bridge::routeBridgeResult ("tempo.analyzeKey", result, store);

    const auto text = store.read (routed["resourcePath"].toString());
    ASSERT_TRUE (text.has_value());
    const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (text->data(), (int) text->size()));
    // Compared as text because juce::var treats two separately built objects as unequal even when
    // their properties match.
    EXPECT_EQ (json::toStdString (parsed), json::toStdString (result));
}
