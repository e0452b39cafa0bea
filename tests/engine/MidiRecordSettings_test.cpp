/*
 * Checks how recording settings are read from JSON parameters, written back, and applied as an
 * input filter. Parsing takes the current settings and returns new ones in which only the keys it
 * understands have changed, so the tests run it both from defaults and from settings that differ
 * from them. Results are compared as compact JSON or as whole structs, so a field changed by
 * mistake shows up as well.
 */
#include "base/JsonWriter.h"
#include "engine/MidiRecordSettings.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::InputFilterMode, ostrevane::engine::MergeReleaseMode, ostrevane::engine::MidiRecordEventType, ostrevane::engine::MidiRecordInputFilter, ostrevane::engine::MidiRecordSettings, ostrevane::engine::parseMidiRecordSettings;

namespace
{
    // Comparing the whole text pins down the order and spelling of the keys along with the values.
    juce::String compact (const MidiRecordSettings& settings)
    {
        return json::toString (settings.toVar(), json::Layout::compact);
    }

    MidiRecordSettings parsed (const MidiRecordSettings& current, const char* paramsJson)
    {
        return parseMidiRecordSettings (current, juce::JSON::parse (paramsJson));
    }

    // Each field differs from its default, so a key that was wrongly reset instead of kept cannot
    // go unnoticed.
    MidiRecordSettings nonDefault()
    {
        MidiRecordSettings s;
        s.merge = true;
        s.mergeReleaseMode = MergeReleaseMode::latch;
        s.waitForNote = true;
        s.inputFilter.mode = InputFilterMode::allExcept;
        s.inputFilter.types = { MidiRecordEventType::pitchBend };
        return s;
    }
}

TEST (MidiRecordSettings, DefaultsAnswerInKeyOrder)
{
    EXPECT_EQ (compact (MidiRecordSettings {}),
               R"({"merge":false,"mergeReleaseMode":"touch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})");
}

TEST (MidiRecordSettings, ParsingTakesOnlyWhatItUnderstands)
{
    struct Case { const char* params; const char* expected; };
    // Each key is judged by itself, and so is each name in a list. With mode "ALL" and types
    // "Notes" and "controllers", the mode stays "all" because the spelling is not known, "Notes"
    // is dropped for its capital, and "controllers" is still taken. A number is fine for a truth
    // value, so 1 gives true, but it is not taken as an index into the mode names.
    const Case cases[] = {
        // Nothing named, or not an object: nothing changes.
        { "{}", R"({"merge":false,"mergeReleaseMode":"touch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})" },
        { "[1,2]", R"({"merge":false,"mergeReleaseMode":"touch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})" },
        { "\"merge\"", R"({"merge":false,"mergeReleaseMode":"touch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})" },
        // Truth values.
        { R"({"merge":1})", R"({"merge":true,"mergeReleaseMode":"touch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})" },
        { R"({"merge":true,"waitForNote":true})", R"({"merge":true,"mergeReleaseMode":"touch","waitForNote":true,"inputFilter":{"mode":"all","types":[]}})" },
        // Mode names are compared exactly.
        { R"({"mergeReleaseMode":"Latch"})", R"({"merge":false,"mergeReleaseMode":"touch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})" },
        { R"({"mergeReleaseMode":"latch"})", R"({"merge":false,"mergeReleaseMode":"latch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})" },
        { R"({"mergeReleaseMode":"latchUntilNextEvent"})", R"({"merge":false,"mergeReleaseMode":"latchUntilNextEvent","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})" },
        { R"({"mergeReleaseMode":2})", R"({"merge":false,"mergeReleaseMode":"touch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})" },
        // Types: deduplicated, unknown names dropped, answered in table order; the mode kept.
        { R"({"inputFilter":{"types":["programChange","notes","notes","sysex"]}})",
          R"({"merge":false,"mergeReleaseMode":"touch","waitForNote":false,"inputFilter":{"mode":"all","types":["notes","programChange"]}})" },
        { R"({"inputFilter":{"mode":"only","types":[]}})",
          R"({"merge":false,"mergeReleaseMode":"touch","waitForNote":false,"inputFilter":{"mode":"only","types":[]}})" },
        { R"({"inputFilter":{"mode":"ALL","types":["Notes","controllers"]}})",
          R"({"merge":false,"mergeReleaseMode":"touch","waitForNote":false,"inputFilter":{"mode":"all","types":["controllers"]}})" },
        { R"({"inputFilter":"only"})", R"({"merge":false,"mergeReleaseMode":"touch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})" },
    };

    // Every row starts from default settings, so no row depends on another.
    for (const auto& c : cases)
        EXPECT_EQ (compact (parsed ({}, c.params)), c.expected) << c.params;
}

TEST (MidiRecordSettings, MissingOrMistypedKeysLeaveStoredValues)
{
    const auto current = nonDefault();
    // Parameters that are no object, values of the wrong type, a mode name in the wrong case and
    // an unknown key. The stored release mode is latch, so reading "TOUCH" as touch would be
    // noticed.
    const char* keeping[] = { "{}", "null", "7", R"({"inputFilter":[]})", R"({"inputFilter":{"types":"notes"}})",
                              R"({"inputFilter":{"mode":7}})", R"({"mergeReleaseMode":"TOUCH"})", R"({"unknown":true})" };

    for (const auto* params : keeping)
        EXPECT_EQ (parsed (current, params), current) << params;

    // An empty list is a value of its own, unlike a missing key: it clears the stored types, while
    // the mode, which is not named, stays.
    const auto emptied = parsed (current, R"({"inputFilter":{"types":[]}})");
    EXPECT_TRUE (emptied.inputFilter.types.empty());
    EXPECT_EQ (emptied.inputFilter.mode, InputFilterMode::allExcept);

    // Both flags are stored as true, so this shows that a given false is told apart from an absent
    // key, and that 0 counts as false.
    const auto cleared = parsed (current, R"({"merge":0,"waitForNote":false})");
    EXPECT_FALSE (cleared.merge);
    EXPECT_FALSE (cleared.waitForNote);
}

TEST (MidiRecordSettings, TypesKeepTheOrderFirstGiven)
{
    // The struct keeps the names as they first came, here programChange, notes, pitchBend, with
    // the second notes dropped. Only the JSON answer sorts them into table order, so the two
    // orders must not be confused when comparing.
    const auto s = parsed ({}, R"({"inputFilter":{"types":["programChange","notes","pitchBend","notes"]}})");
    const std::vector<MidiRecordEventType> expected { MidiRecordEventType::programChange, MidiRecordEventType::notes,
                                                      MidiRecordEventType::pitchBend };
    EXPECT_EQ (s.inputFilter.types, expected);
}

TEST (MidiRecordSettings, OutOfRangeModesAnswerTheFallbackNames)
{
    MidiRecordSettings s;
    // An unknown release mode is written as "latch", which is not the default "touch"; an unknown
    // filter mode is written as "all", which is the default.
    s.mergeReleaseMode = static_cast<MergeReleaseMode> (7);
    s.inputFilter.mode = static_cast<InputFilterMode> (-1);
    EXPECT_EQ (compact (s), R"({"merge":false,"mergeReleaseMode":"latch","waitForNote":false,"inputFilter":{"mode":"all","types":[]}})");
}

TEST (MidiRecordSettings, InputFilterKeepsAndDrops)
{
    using T = MidiRecordEventType;
    using M = InputFilterMode;
    struct Case { M mode; std::vector<T> types; const char* kind; bool kept; };
    // The kinds are strings matched exactly: "cc" and "controllers" both fall under the
    // controllers type, while "CC" is unknown. An unknown kind is kept in every mode tried, so
    // "sysex" passes even an empty only list. "notes" passes it too, since this method does not
    // decide about notes.
    const Case cases[] = {
        { M::all, {}, "cc", true },                    { M::all, { T::controllers }, "pitchBend", true },
        { M::only, { T::controllers }, "cc", true },   { M::only, { T::controllers }, "pitchBend", false },
        { M::only, {}, "cc", false },                  { M::only, {}, "programChange", false },
        { M::only, {}, "channelPressure", false },     { M::only, {}, "polyPressure", false },
        { M::only, {}, "sysex", true },                { M::only, {}, "notes", true },
        { M::allExcept, { T::pitchBend }, "pitchBend", false },
        { M::allExcept, { T::pitchBend }, "cc", true },
        { M::allExcept, { T::controllers }, "controllers", false },
        { M::allExcept, { T::controllers }, "CC", true },
    };

    for (const auto& c : cases)
    {
        MidiRecordInputFilter filter { c.mode, c.types };
        EXPECT_EQ (filter.keepsControllerKind (c.kind), c.kept) << c.kind << " mode " << int (c.mode);
    }

    struct NoteCase { M mode; std::vector<T> types; bool kept; };
    // Notes are asked about by type through keeps, and here an empty only list does drop them, in
    // contrast to the kind "notes" above.
    const NoteCase noteCases[] = {
        { M::all, {}, true }, { M::only, {}, false }, { M::only, { T::notes }, true },
        { M::allExcept, { T::notes }, false }, { M::allExcept, { T::controllers }, true },
    };

    // The extra parentheses keep the comma inside the braces from being read as a separator of the
    // macro's arguments.
    for (const auto& c : noteCases)
        EXPECT_EQ ((MidiRecordInputFilter { c.mode, c.types }.keeps (T::notes)), c.kept) << int (c.mode);
}
