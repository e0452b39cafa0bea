#include "support/HeadlessPageProgram.h"
#include "support/TestPlugins.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

using namespace ostrevane::test;

/** The workstation driven through its headless page with an LV2 plug-in whose
    instantiate does not return until the test lets it go, and a short load time-out. */
namespace
{
    // Long enough that a plug-in that loads as plug-ins do is never given up on by a busy
    // machine; the stuck one is given up on after it whatever the machine does.
    constexpr int loadTimeoutMs = 4500;
    constexpr const char* mdaDelay = "http://drobilla.net/plugins/mda/Delay";

    struct StuckPluginPage
    {
        StuckPluginPage()
        {
            plugins.createDirectory();
            EXPECT_TRUE (stuckLv2PluginBundle().copyDirectoryTo (bundle));

            // A plug-in that loads as plug-ins do, where Debian's mda-lv2 is installed.
            const auto mda = juce::File ("/usr/lib/lv2/mda.lv2");
            hasGoodPlugin = mda.isDirectory() && mda.createSymbolicLink (plugins.getChildFile ("mda.lv2"), true);

            page.start ({ "OSTREVANE_TEST_PLUGIN_DIRS=" + plugins.getFullPathName(),
                          "OSTREVANE_TEST_PLUGIN_LOAD_TIMEOUT_MS=" + juce::String (loadTimeoutMs) });
            page.call ("plugins.scan", "scan");
            EXPECT_TRUE (waitForEvent ("pluginScanComplete").isObject()) << page.program->output();
            page.call ("tracks.create", "track", R"({"type": "audio", "name": "A", "id": "1"})");
            page.result ("track");
        }

        ~StuckPluginPage()
        {
            // Whatever happened, the plug-in's thread is let go.
            bundle.getChildFile ("release").create();
        }

        /** The data of the first event of that name whose "insertId" is id (any when empty). */
        juce::var waitForEvent (const juce::String& name, const juce::String& insertId = {})
        {
            const auto line = page.waitForLine ([&] (const juce::var& l)
            {
                const auto envelope = juce::JSON::parse (l["event"].toString());
                return envelope["event"].toString() == name && (insertId.isEmpty() || envelope["data"]["insertId"].toString() == insertId);
            });
            return juce::JSON::parse (line["event"].toString())["data"];
        }

        juce::var insert (const juce::String& id, const juce::String& call)
        {
            page.call ("inserts.getById", call, R"({"insertId": ")" + id + "\"}");
            return page.result (call);
        }

        bool pluginEntered() const     { return bundle.getChildFile ("instantiating").existsAsFile(); }

        HeadlessPageProgram page;
        juce::File plugins { page.home.scratch.file ("plugins") };
        juce::File bundle { plugins.getChildFile ("OstrevaneTestStuck.lv2") };
        bool hasGoodPlugin = false;
    };

    juce::String jsonOf (const juce::var& v)   { return juce::JSON::toString (v, true); }
}

// An insert whose plug-in never returns from instantiate: the request is answered, the
// program goes on answering while the plug-in is stuck (and makes other plug-ins), the
// insert becomes a placeholder that says why after the time-out, a second try does not
// wait for it again, and the program quits cleanly with the plug-in still stuck.
TEST (StuckPluginCreation, TheInsertBecomesAPlaceholderAndTheProgramGoesOn)
{
    StuckPluginPage p;
    auto& page = p.page;

    // The good plug-in's library and bundle are read once before anything is stuck, so
    // making it again while the other is stuck costs what a second instance costs.
    if (p.hasGoodPlugin)
    {
        page.call ("tracks.create", "warmTrack", R"({"type": "audio", "name": "B", "id": "2"})");
        page.result ("warmTrack");
        page.call ("inserts.create", "first", R"({"trackId": "2", "insertId": "delay0", "pluginType": ")" + juce::String (mdaDelay) + "\"}");
        page.result ("first");
        EXPECT_TRUE (p.waitForEvent ("insertCreationSucceeded", "delay0").isObject()) << page.program->output();
    }

    page.call ("inserts.create", "create", R"({"trackId": "1", "insertId": "stuck", "pluginType": ")" + juce::String (stuckLv2Uri) + "\"}");
    EXPECT_EQ (jsonOf (page.result ("create")), R"({"loading": true, "pluginType": ")" + juce::String (stuckLv2Uri) + R"(", "insertId": "stuck"})");
    ASSERT_TRUE (waitUntil ([&] { return p.pluginEntered(); })) << page.program->output();

    // The plug-in is inside its instantiate now, and stays there until the test ends.
    page.call ("inserts.getCreateStatus", "status", R"({"insertId": "stuck"})");
    EXPECT_EQ (page.result ("status")["insertId"].toString(), "stuck") << page.program->output();

    if (p.hasGoodPlugin)
    {
        page.call ("inserts.create", "good", R"({"trackId": "1", "insertId": "delay", "pluginType": ")" + juce::String (mdaDelay) + "\"}");
        page.result ("good");
        EXPECT_TRUE (p.waitForEvent ("insertCreationSucceeded", "delay").isObject()) << page.program->output();
        const auto delay = p.insert ("delay", "delayRecord");
        EXPECT_FALSE (delay.hasProperty ("unavailable")) << jsonOf (delay);
        EXPECT_GT (delay["parameters"].getDynamicObject()->getProperties().size(), 0) << jsonOf (delay);
    }

    const auto announced = p.waitForEvent ("insertCreationSucceeded", "stuck");
    EXPECT_EQ (jsonOf (announced), R"({"insertId": "stuck", "status": "created"})") << page.program->output();

    const auto record = p.insert ("stuck", "record");
    EXPECT_EQ (jsonOf (record["unavailable"]), R"({"reason": "failed_to_load", "detail": "did not finish loading within )"
                                                   + juce::String (loadTimeoutMs) + R"( ms"})") << jsonOf (record);
    EXPECT_EQ (record["trackId"].toString(), "1");
    EXPECT_EQ ((int) record["slotIndex"], 0) << jsonOf (record);

    // Failed in this run: not tried again, so nothing else waits for it.
    page.call ("inserts.create", "again", R"({"trackId": "1", "insertId": "stuck2", "pluginType": ")" + juce::String (stuckLv2Uri) + "\"}");
    page.result ("again");
    const auto refused = p.waitForEvent ("insertCreationFailed", "stuck2");
    EXPECT_TRUE (refused["message"].toString().contains ("LV2: unavailable or blocked")) << jsonOf (refused);

    EXPECT_EQ (page.quit(), 0) << page.program->output();
}

// A session whose document holds such a plug-in among others: the hydration is answered,
// the other inserts are all there, the stuck one stands as a placeholder that keeps its
// slot and saved identity, and the hydration finishes.
TEST (StuckPluginCreation, AHydratedSessionKeepsItsOtherInserts)
{
    StuckPluginPage p;
    auto& page = p.page;
    const juce::String uri (stuckLv2Uri);

    page.call ("tracks.getAll", "tracks");
    const auto tracks = page.result ("tracks");

    const auto document = R"({"tracks": )" + jsonOf (tracks) + R"(, "inserts": [
        {"id": "eq", "trackId": "1", "pluginType": "EQ", "slotIndex": 0},
        {"id": "stuck", "trackId": "1", "pluginType": ")" + uri + R"(", "slotIndex": 1, "bypassed": true,
         "keepWhenUnavailable": {"pluginType": ")" + uri + R"(", "isExternal": true, "pluginName": "OstrevaneTestStuck",
                                 "format": "LV2", "pluginPath": ")" + uri + R"("}},
        {"id": "comp", "trackId": "1", "pluginType": "COMPRESSOR", "slotIndex": 2}]})";

    page.call ("session.hydrate", "hydrate", document);
    EXPECT_EQ (jsonOf (page.result ("hydrate")), R"({"success": true, "hydrationGeneration": 1})") << page.program->output();

    // Finished once the plug-in has been given up on.
    juce::var finalized;
    for (int attempt = 0; attempt < 6000 && ! (finalized.isObject() && ! (bool) finalized["pending"]); ++attempt)
    {
        const auto call = "finalize" + juce::String (attempt);
        page.call ("session.hydrateFinalize", call, R"({"generation": 1})");
        finalized = page.result (call);
        page.program->readMore (20);
    }
    EXPECT_FALSE ((bool) finalized["pending"]) << jsonOf (finalized);
    EXPECT_TRUE (p.pluginEntered());

    page.call ("inserts.getAll", "all");
    const auto all = page.result ("all");
    ASSERT_EQ (all.size(), 3) << jsonOf (all);
    EXPECT_EQ (all[0]["id"].toString(), "eq");
    EXPECT_EQ (all[1]["id"].toString(), "stuck");
    EXPECT_EQ (all[2]["id"].toString(), "comp");
    EXPECT_FALSE (all[0].hasProperty ("unavailable"));
    EXPECT_FALSE (all[2].hasProperty ("unavailable"));
    EXPECT_EQ (all[1]["unavailable"]["reason"].toString(), "failed_to_load") << jsonOf (all[1]);
    EXPECT_EQ ((int) all[1]["slotIndex"], 1);
    EXPECT_TRUE ((bool) all[1]["bypassed"]) << jsonOf (all[1]);
    EXPECT_EQ (all[1]["pluginName"].toString(), "OstrevaneTestStuck") << jsonOf (all[1]);

    EXPECT_EQ (page.quit(), 0) << page.program->output();
}
