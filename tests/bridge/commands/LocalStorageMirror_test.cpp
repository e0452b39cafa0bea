#include "bridge/commands/LocalStorageMirror.h"

#include "base/JsonWriter.h"

#include <gtest/gtest.h>

namespace
{
    juce::String contents (const ostrevane::bridge::LocalStorageMirror& mirror)
    {
        juce::StringArray pairs;
        for (auto& [key, value] : mirror.entries())
            pairs.add (key + "=" + value);
        return pairs.joinIntoString (",");
    }
} // namespace

TEST (LocalStorageMirror, AppliesReplaceThenSetOrNothingAtAll)
{
    const auto invalid = R"({"error":{"code":"VALIDATION","message":"replace or set must be an object of strings"}})";

    // Each request starts from the mirror {a=1, b=2}.
    const struct { const char* params; const char* answer; const char* after; } cases[] = {
        { R"({"replace": {}})",                          "true",  "" },
        { R"({"replace": {"z": "9", "c": "3"}})",        "true",  "c=3,z=9" },
        { R"({"set": {"a": null, "c": "3"}})",           "true",  "b=2,c=3" },
        { R"({"set": {"missing": null}})",               "true",  "a=1,b=2" },
        { R"({"replace": {"x": "1"}, "set": {"x": "2", "y": "3"}})", "true", "x=2,y=3" },
        { R"({"replace": {"a": "7"}, "set": 5})",        "true",  "a=7" },
        { R"({})",                                       invalid, "a=1,b=2" },
        { R"({"set": "x"})",                             invalid, "a=1,b=2" },
        { R"({"replace": []})",                          invalid, "a=1,b=2" },
        { R"({"replace": {"a": 1}})",                    invalid, "a=1,b=2" },
        { R"({"replace": {"a": null}})",                 invalid, "a=1,b=2" },
        { R"({"set": {"a": "x", "b": 2}})",              invalid, "a=1,b=2" },
        { R"({"set": {"a": {}}})",                       invalid, "a=1,b=2" },
        { R"({"replace": {"a": "x"}, "set": {"b": true}})", invalid, "a=1,b=2" },
    };

    for (auto& c : cases)
    {
        ostrevane::bridge::LocalStorageMirror mirror;
        ASSERT_TRUE (mirror.apply (juce::JSON::parse (R"({"replace": {"b": "2", "a": "1"}})")));

        const auto answer = mirror.handleCommand (juce::JSON::parse (c.params), {});
        EXPECT_EQ (ostrevane::json::toString (answer, ostrevane::json::Layout::compact), c.answer) << c.params;
        EXPECT_EQ (contents (mirror), c.after) << c.params;
    }
}

TEST (LocalStorageMirror, OnlyTheMainWindowMirrors)
{
    ostrevane::bridge::LocalStorageMirror mirror;
    const auto answer = mirror.handleCommand (juce::JSON::parse (R"({"replace": {"a": "1"}})"), "#midi-editor-window");
    EXPECT_EQ (ostrevane::json::toString (answer, ostrevane::json::Layout::compact),
               R"({"error":{"code":"UNSUPPORTED","message":"Only the main window mirrors its storage"}})");
    EXPECT_TRUE (mirror.entries().empty());
}
