/*
 * Exercises the paged parameter schema that the bridge answers for a loaded external insert. The
 * fixture puts the insert "many" on track "1"; a test sends a request, gets totals, limits, a
 * revision and a resource path back, and then reads the page itself from the window under that
 * path. Reading a page uses it up, and an unread page keeps its place in a cache of limited size.
 * Which answers a test fetches, and in what order, therefore decides what the next request
 * returns.
 */
#include "engine/EngineManager.h"
#include "inserts/InsertManager.h"
#include "support/SessionBridge.h"
#include "support/TestPlugins.h"

#include "te/Engine.h"
#include "te/plugins/PluginManager.h"

#include <gtest/gtest.h>

using namespace ostrevane;

namespace
{
    /** A track with the 1200-parameter test plug-in loaded as "many". */
    struct ParameterSchemaBridge : test::SessionBridge
    {
        ParameterSchemaBridge()
        {
            // The plug-in is made known before the insert is created, since the insert names it
            // only by its identifier string.
            auto& plugins = bridge.window().getWorkstation().getEngineManager().getEngine().getPluginManager();
            description = test::addKnownPlugin (plugins, test::scanTestPluginBundle ("OvTestGain"));
            bridge.window().getWorkstation().getEngineManager().createTrack ("audio", "A", 0, "1", {}, {}, 2);

            // If the scan found nothing, no insert is made. A constructor cannot use the ASSERT
            // macros, so the tests check the description themselves before they rely on "many".
            if (description.has_value())
                bridge.window().getWorkstation().getInsertManager().createInsert ("1", description->createIdentifierString(), -1, "many",
                                                                  {}, {}, nullptr, {});
        }

        juce::var rawCall (const juce::String& method, const juce::String& params)
        {
            // A refusal comes back inside "result" as well, under "error", which is where error()
            // looks for it.
            return juce::JSON::parse (bridge.call (test::BridgeHarness::request (method, "s", json (params))))["result"];
        }

        /** The stored page; void once it was served. */
        juce::var fetch (const juce::var& answer)
        {
            const auto resource = bridge.window().getResource ("/" + answer["resourcePath"].toString());
            if (! resource.has_value())
                return {};
            // Taken from the raw data before parsing, to be compared with the "byteSize" of the
            // answer. A fetch that finds nothing returns earlier and leaves the previous count in
            // place.
            lastFetchedBytes = (juce::int64) resource->data.getSize();
            return juce::JSON::parse (resource->data.toString());
        }

        std::optional<juce::PluginDescription> description;
        // Stays at -1, which no real page size equals, until a page has been served.
        juce::int64 lastFetchedBytes = -1;
    };

    juce::String error (const juce::var& result)
    {
        // Joins code and message with one space. A result without an error gives just that space,
        // so it cannot match an expected refusal.
        return result["error"]["code"].toString() + " " + result["error"]["message"].toString();
    }
} // namespace

TEST_F (ParameterSchemaBridge, PagesOfTheSchemaAreClampedAndServedOnce)
{
    ASSERT_TRUE (description.has_value());
    ASSERT_NE (bridge.window().getWorkstation().getInsertManager().findInsert ("many"), nullptr);

    struct Case { const char* params; int offset, limit, shown; };
    // Of 1200 parameters, offset 1000 leaves 200 to show although the limit is 500. Offset -5
    // becomes 0, a limit of 0 or none becomes 100, and 10000 is cut to 500. An offset past the end
    // is kept as it is and gives an empty page, not an error.
    const Case cases[] = {
        { R"({"insertId": "many", "offset": 1000, "limit": 500})",   1000, 500, 200 },
        { R"({"insertId": "many", "offset": -5, "limit": 0})",       0,    100, 100 },
        { R"({"insertId": "many", "limit": 10000})",                 0,    500, 500 },
        { R"({"insertId": "many", "offset": 5000})",                 5000, 100, 0 },
    };

    juce::String revision;

    for (const auto& c : cases)
    {
        const auto answer = rawCall ("inserts.getParameterSchema", c.params);
        EXPECT_EQ ((int) answer["total"], 1200) << c.params;
        EXPECT_EQ ((int) answer["offset"], c.offset) << c.params;
        EXPECT_EQ ((int) answer["limit"], c.limit) << c.params;
        EXPECT_TRUE (answer["resourcePath"].toString().startsWith ("ostrevane/plugin-parameter-schema/schema-")) << c.params;

        // The first fetch must come before the "served once" check below, because it is the one
        // that uses the page up.
        const auto page = fetch (answer);
        ASSERT_TRUE (page.isObject()) << c.params;
        EXPECT_EQ (page["parameters"].size(), c.shown) << c.params;
        EXPECT_EQ ((juce::int64) answer["byteSize"], lastFetchedBytes) << c.params;
        EXPECT_FALSE (fetch (answer).isObject()) << "served once";

        // The revision covers every parameter, not the page.
        const auto rev = answer["schemaRevision"].toString();
        EXPECT_EQ (rev.length(), 64);
        EXPECT_TRUE (rev.containsOnly ("0123456789abcdef"));
        // The first case has nothing to compare with; each later one is held against the case
        // before it, so all four must agree.
        if (revision.isNotEmpty())
        {
            EXPECT_EQ (rev, revision);
        }
        revision = rev;
    }

    // Moving a value leaves the revision as it was.
    bridge.window().getWorkstation().getInsertManager().setParameter ("many", "0", 0.25);
    // The revision is part of the answer itself, so this last page need not be fetched.
    EXPECT_EQ (rawCall ("inserts.getParameterSchema", R"({"insertId": "many"})")["schemaRevision"].toString(), revision);
}

TEST_F (ParameterSchemaBridge, DescriptorsOfEachKind)
{
    ASSERT_TRUE (description.has_value());
    // A limit of 5 returns just the parameters at index 0 to 4, which are the ones looked at
    // below.
    const auto page = fetch (rawCall ("inserts.getParameterSchema", R"({"insertId": "many", "limit": 5, "includePluginIdentity": true})"));
    ASSERT_TRUE (page.isObject());
    EXPECT_EQ (page["pluginIdentity"]["name"].toString(), "OvTestGain");

    const auto params = page["parameters"];
    ASSERT_EQ (params.size(), 5);

    EXPECT_EQ (params[0]["name"].toString(), "Gain");
    EXPECT_EQ (params[0]["kind"].toString(), "continuous");
    // The key is expected to be missing altogether, not present with an empty text.
    EXPECT_FALSE (params[0].hasProperty ("shortName"));
    EXPECT_EQ ((bool) params[0]["automatable"], true);

    // A VST3 host sees a switch as a choice of two steps, named by the plug-in.
    EXPECT_EQ (params[1]["kind"].toString(), "choice");
    EXPECT_EQ ((int) params[1]["stepCount"], 2);
    EXPECT_EQ (params[1]["choices"][1]["label"].toString(), "On");

    EXPECT_EQ (params[2]["kind"].toString(), "choice");
    EXPECT_EQ ((int) params[2]["stepCount"], 3);
    EXPECT_EQ (params[2]["choices"][0]["label"].toString(), "Clean");
    // The steps are spread evenly over 0 to 1: with three of them, the one at index 2 lies at 2 /
    // (3 - 1) = 1.0.
    EXPECT_EQ ((double) params[2]["choices"][2]["normalizedValue"], 1.0);

    // With 300 steps the descriptor still gives the count but leaves out the list of labels.
    EXPECT_EQ ((int) params[3]["stepCount"], 300);
    EXPECT_FALSE (params[3].hasProperty ("choices"));

    EXPECT_EQ (params[4]["unit"].toString(), "Hz");

    // Key order of a descriptor.
    juce::StringArray keys;
    // A DynamicObject keeps its properties in the order they were added, so the joined names show
    // the order in the JSON text.
    for (const auto& p : params[0].getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "id,index,name,kind,currentValue,normalizedValue,displayValue,acceptsDisplayText,"
                                          "defaultValue,min,max,automatable");

    // "includePluginIdentity" must be a boolean true.
    EXPECT_FALSE (fetch (rawCall ("inserts.getParameterSchema", R"({"insertId": "many", "limit": 1, "includePluginIdentity": 1})")).hasProperty ("pluginIdentity"));
}

TEST_F (ParameterSchemaBridge, QueriesAndIdListsNarrowTheList)
{
    ASSERT_TRUE (description.has_value());

    struct Case { const char* params; int total; };
    // Here the total counts what is left after narrowing, not 1200. Upper and lower case match
    // alike, and a bar separates alternatives. In the id list, "nope" and the empty id are skipped
    // and the second "3" is not counted again, so five entries give 2. A list of unknown ids gives
    // 0 and does not fall back to the full list.
    const Case cases[] = {
        { R"({"insertId": "many", "query": "cutoff"})",                                 1 },
        { R"({"insertId": "many", "query": "MODE|enabled"})",                           2 },
        { R"({"insertId": "many", "query": "\"Parameter 10\""})",                       1 },
        { R"({"insertId": "many", "parameterIds": ["0", "3", "nope", "3", ""]})",       2 },
        { R"({"insertId": "many", "parameterIds": ["nope"]})",                          0 },
    };

    // None of these five pages is fetched, which stays well below the number of unread pages the
    // cache holds.
    for (const auto& c : cases)
        EXPECT_EQ ((int) rawCall ("inserts.getParameterSchema", c.params)["total"], c.total) << c.params;
}

TEST_F (ParameterSchemaBridge, RefusalsAndTheBusyCache)
{
    ASSERT_TRUE (description.has_value());
    // A built-in insert does exist but has no external plug-in behind it, so it is refused with
    // the same text as an unknown or empty id.
    bridge.window().getWorkstation().getInsertManager().createInsert ("1", "EQ", -1, "eq-1", {}, {}, nullptr, {});

    for (auto* id : { "eq-1", "nope", "" })
    {
        const auto params = juce::String (R"({"insertId": ")") + id + "\"}";
        EXPECT_EQ (error (rawCall ("inserts.getParameterSchema", params)), "NOT_FOUND Loaded external insert not found") << id;
        EXPECT_EQ (error (rawCall ("inserts.getNoteNames", params)), "NOT_FOUND Loaded external insert not found") << id;
    }

    std::vector<juce::var> answers;
    // Each answer leaves one unread page behind. After 24 of them the cache is full, and request
    // 25 below is refused.
    for (int i = 0; i < 24; ++i)
        answers.push_back (rawCall ("inserts.getParameterSchema", R"({"insertId": "many", "limit": 1})"));

    EXPECT_EQ (error (rawCall ("inserts.getParameterSchema", R"({"insertId": "many", "limit": 1})")),
               "INVALID_STATE Parameter schema resource cache is busy");

    // Fetching one page frees its place, so the request that follows is accepted and fills the
    // cache again.
    EXPECT_TRUE (fetch (answers.front()).isObject());
    EXPECT_TRUE (rawCall ("inserts.getParameterSchema", R"({"insertId": "many", "limit": 1})")["resourcePath"].isString());

    // A session reset empties the cache.
    const auto last = answers.back();
    // The last answer was never fetched, so a void page afterwards can only come from the reset
    // and not from the page having been served already.
    call ("session.reset", json ("{}"));
    EXPECT_FALSE (fetch (last).isObject());
}
