/*
 * Checks the small rules the bridge applies around its commands: shortening oversized insert
 * failure events, telling passive methods apart, scaling window areas, counting renderer deaths
 * and following the status of an insert's creation. The functions are called directly, mostly from
 * tables whose rows sit on either side of a limit. Compaction works in place on the payload it is
 * given. The death count and the creation status depend on earlier calls, so the order of those
 * calls is part of what is tested.
 */
#include "bridge/BridgeBookkeeping.h"
#include "bridge/InsertCreationStatus.h"

#include "base/JsonWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge = ostrevane::bridge;
namespace json = ostrevane::json;

namespace
{
    // One character but three bytes in UTF-8. The limits below count characters, so it adds 1 to a
    // length.
    const juce::String ellipsis { juce::CharPointer_UTF8 ("\xe2\x80\xa6") };

    // The length counts repeats of the unit, so a two-byte letter gives that many characters and
    // twice as many bytes.
    juce::String text (int length, const char* unit = "a")
    {
        return juce::String::repeatedString (juce::CharPointer_UTF8 (unit), length);
    }

    juce::var texts (int count, int length)
    {
        juce::Array<juce::var> items;
        for (int i = 0; i < count; ++i)
            items.add (text (length));
        return items;
    }

    /** An "insertCreationFailed" payload in its event order. */
    juce::var failure (juce::var message, juce::var attempts, juce::var pluginName = "Synth")
    {
        // The order of these calls matters, because the last-resort test compares the whole text
        // with its keys in this order.
        auto* o = new juce::DynamicObject();
        o->setProperty ("insertId", "insert-1");
        o->setProperty ("status", "failed");
        o->setProperty ("pluginType", "vst3");
        o->setProperty ("message", message);
        o->setProperty ("failureKind", "internal");
        o->setProperty ("pluginName", pluginName);
        o->setProperty ("requestedPluginId", "id");
        o->setProperty ("attempts", attempts);
        // The var shares ownership of the object, which is freed with the last var that refers to
        // it.
        return juce::var (o);
    }

    // Gives the size in UTF-8 bytes, the unit of the 16128 limit, and not in characters.
    size_t singleLineSize (const juce::var& v)    { return json::toStdString (v, json::Layout::singleLine).size(); }
} // namespace

TEST (BridgeBookkeeping, CompactionCutsMessageAndSummarisesAttempts)
{
    struct Row
    {
        const char* name;
        juce::var message;
        juce::var attempts;
        juce::String expectedMessage;
        std::vector<int> expectedAttemptLengths;   // in characters; the summary is checked apart
        juce::String expectedSummary;
    };

    // Imitates a payload that was compacted before: eight attempts and a summary. The summary must
    // not be counted as a ninth attempt, which would turn "and 4 more" into "and 1 more".
    auto eightAndSummary = texts (8, 300);
    eightAndSummary.append (ellipsis + " and 4 more");
    // The counterpart of the row above: here the ninth entry is an ordinary attempt, so it is
    // replaced by "and 1 more".
    auto ninePlain = texts (9, 3000);

    // Eight entries of 500 kept characters plus the ellipsis. The parentheses matter, since braces
    // would make a vector of the two values 8 and 501.
    const std::vector<int> eightOf501 (8, 501);
    // Attempts of 300 characters are under the cut and keep their length.
    const std::vector<int> eightOf300 (8, 300);

    // Twelve attempts become eight and a summary of the other four. A message of 2000 characters
    // stays whole, while 2001 become 2000 plus the ellipsis. The e-acute row has 2001 characters
    // in 4002 bytes and is still cut after 2000 characters.
    const Row rows[] = {
        { "12 long attempts",                "short",      texts (12, 3000), "short",                  eightOf501, ellipsis + " and 4 more" },
        { "message of exactly the limit",    text (2000),  texts (12, 3000), text (2000),              eightOf501, ellipsis + " and 4 more" },
        { "message one over the limit",      text (2001),  texts (12, 3000), text (2000) + ellipsis,   eightOf501, ellipsis + " and 4 more" },
        { "limit counts characters",         text (2001, "\xc3\xa9"), texts (12, 3000),
                                             text (2000, "\xc3\xa9") + ellipsis,                       eightOf501, ellipsis + " and 4 more" },
        { "summary survives a second pass",  text (20000), eightAndSummary,  text (2000) + ellipsis,   eightOf300, ellipsis + " and 4 more" },
        { "nine plain attempts",             "short",      ninePlain,        "short",                  eightOf501, ellipsis + " and 1 more" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        auto payload = failure (row.message, row.attempts);
        // A payload within the limit is left as it is, so a row that started smaller would test
        // nothing.
        ASSERT_GT (singleLineSize (payload), 16128u);

        bridge::compactInsertCreationEvent (payload);

        EXPECT_LE (singleLineSize (payload), 16128u);
        EXPECT_EQ (payload["message"].toString(), row.expectedMessage);

        const auto* attempts = payload["attempts"].getArray();
        ASSERT_NE (attempts, nullptr);
        // The extra entry is the summary, which makes nine in all.
        ASSERT_EQ (attempts->size(), (int) row.expectedAttemptLengths.size() + 1);

        for (size_t i = 0; i < row.expectedAttemptLengths.size(); ++i)
            EXPECT_EQ (attempts->getReference ((int) i).toString().length(), row.expectedAttemptLengths[i]);

        EXPECT_EQ (attempts->getLast().toString(), row.expectedSummary);
    }
}

TEST (BridgeBookkeeping, CompactionLastResortKeepsKeyOrder)
{
    // Nothing the passes shorten can bring this under the limit.
    auto payload = failure (text (5000), texts (3, 100), text (20000));

    // The plug-in name alone has 20000 characters, so cutting the message and the attempts is not
    // enough. The fallback removes the attempts, cuts the message to 120 characters and the name
    // to 200, each with an ellipsis, and leaves the other members in place.
    bridge::compactInsertCreationEvent (payload);

    EXPECT_EQ (json::toStdString (payload, json::Layout::compact),
               R"({"insertId":"insert-1","status":"failed","pluginType":"vst3","message":")"
                   + (text (120) + ellipsis).toStdString()
                   + R"(","failureKind":"internal","pluginName":")" + (text (200) + ellipsis).toStdString()
                   + R"(","requestedPluginId":"id"})");
}

TEST (BridgeBookkeeping, CompactionLeavesSmallAndNonObjectPayloadsAlone)
{
    // About 5000 bytes, well under the limit. The message is over 2000 characters and there are
    // more than eight attempts, so this shows that the total size alone starts the cutting.
    auto small = failure (text (3000), texts (20, 100));
    const auto before = json::toStdString (small);
    bridge::compactInsertCreationEvent (small);
    EXPECT_EQ (json::toStdString (small), before);

    // Over the limit in size, but a plain text has no members to shorten.
    juce::var notAnObject (text (20000));
    bridge::compactInsertCreationEvent (notAnObject);
    EXPECT_EQ (notAnObject.toString().length(), 20000);
}

TEST (BridgeBookkeeping, PassiveMethods)
{
    struct Row { const char* method; bool passive; };

    // Case counts in both halves of a name: app.log is passive and App.log is not, and GetAll does
    // not pass for a get verb. A passive method need not be a read, as tracks.create and
    // fs.writeFileAtomic show.
    const Row rows[] = {
        { "regions.getWaveformPeaks", true },  { "fs.writeFileAtomic", true }, { "plugins.getBlocked", true },
        { "app.log", true },                   { "getCapabilities", true },    { "tracks.create", true },
        { "engine.endBulkEdit", true },        { "diagnostics.breadcrumb", true },
        { "a.b.getX", false },                 // the verb is "b.getX"
        { "tracks.setGain", false },           { "App.log", false },           { "tracks.GetAll", false },
        { "FS.readFile", false },              { "engine.beginBulkEditX", false }, { "", false },
    };

    for (const auto& row : rows)
        EXPECT_EQ (bridge::isPassiveBridgeMethod (row.method), row.passive) << row.method;
}

TEST (BridgeBookkeeping, ScaleRectangle)
{
    using R = juce::Rectangle<int>;

    struct Row { R area; int fromW, fromH, toW, toH; R expected; };

    // The first row scales x by 150/100 and y by 50/100, so 10, 20, 30, 40 becomes 15, 10, 45, 20.
    // A zero source side or a negative target side returns the area unchanged. Edges are rounded
    // outwards, not the sizes: in the last row top and bottom go from -1 and 1 to -1.5 and 1.5,
    // then to -2 and 2, which gives height 4.
    const Row rows[] = {
        { { 10, 20, 30, 40 },  100, 100, 150, 50,  { 15, 10, 45, 20 } },
        { { 10, 20, 30, 40 },    0, 100, 150, 50,  { 10, 20, 30, 40 } },
        { { 10, 20, 30, 40 },  100, 100, 150, -1,  { 10, 20, 30, 40 } },
        { { 10, 20, 30, 40 },  100, 100, 100, 100, { 10, 20, 30, 40 } },
        { {  1,  1,  1,  1 },    3,   3,   1,   1, {  0,  0,  1,  1 } },   // grows outwards to whole pixels
        { {  3,  3,  3,  3 },  300, 300, 100, 100, {  1,  1,  1,  1 } },   // exact thirds do not grow
        { { -10, -1, 20, 2 },  100, 100, 150, 150, { -15, -2, 30, 4 } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.area.toString());
        EXPECT_EQ (bridge::scaleRectangle (row.area, row.fromW, row.fromH, row.toW, row.toH), row.expected);
    }
}

TEST (BridgeBookkeeping, RendererDeathsAskTheUserOnTheFourthWithinTwoMinutes)
{
    struct Row { const char* name; std::vector<juce::int64> times; std::vector<bool> reload; };

    // True means reload without asking. With deaths at 0, 1000, 2000 and 120001 the first is too
    // old at the last call, so three count and the page reloads. At 120000 the first still counts,
    // which makes four. A fifth quick death still finds at least four in the window.
    const Row rows[] = {
        { "four quick deaths",             { 0, 1000, 2000, 3000 },        { true, true, true, false } },
        { "first just left the window",    { 0, 1000, 2000, 120001 },      { true, true, true, true } },
        { "first exactly 120000 ms old",   { 0, 1000, 2000, 120000 },      { true, true, true, false } },
        { "spread out",                    { 0, 130000, 260000, 390000 },  { true, true, true, true } },
        { "asks again on the fifth",       { 0, 1, 2, 3, 4 },              { true, true, true, false, false } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // The record of earlier deaths belongs to the caller, so each row starts with an empty
        // one.
        std::deque<juce::int64> deaths;

        for (size_t i = 0; i < row.times.size(); ++i)
            EXPECT_EQ (bridge::recordRendererDeath (deaths, row.times[i]), row.reload[i]) << "death " << i;
    }
}

TEST (BridgeBookkeeping, InsertCreationStatusFollowsOneCreation)
{
    bridge::InsertCreationStatus status;

    EXPECT_EQ (status.insertCreationStatusOf ("i1"), "none");

    status.markInsertCreationStarted ("i1");   // not pending: stays unknown
    EXPECT_EQ (status.insertCreationStatusOf ("i1"), "none");

    // An empty id is not recorded.
    status.markInsertCreationQueued ("");
    EXPECT_EQ (status.insertCreationStatusOf (""), "none");

    status.markInsertCreationQueued ("i1");
    // The second insert shows that starting or erasing i1 leaves the state of others alone.
    status.markInsertCreationQueued ("i2");
    EXPECT_EQ (status.insertCreationStatusOf ("i1"), "queued");

    status.markInsertCreationStarted ("i1");
    EXPECT_EQ (status.insertCreationStatusOf ("i1"), "creating");
    EXPECT_EQ (status.insertCreationStatusOf ("i2"), "queued");

    status.eraseInsertCreationStatus ("i1");
    EXPECT_EQ (status.insertCreationStatusOf ("i1"), "none");
    // Ids are compared with case: i2 is still queued here, but I2 is unknown.
    EXPECT_EQ (status.insertCreationStatusOf ("I2"), "none");
}
