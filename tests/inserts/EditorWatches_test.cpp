/*
 * Covers how edits made inside a hosted plug-in's own editor are told apart from changes the host
 * makes, and how editor windows open and close. The change watch compares state digests and uses
 * the time of the last reported change and a hold-off to decide whether a difference is an editor
 * edit. The gesture relay turns parameter callbacks into begin, change and end records, which
 * arrive through the message loop, so tests pump it before comparing. The fixture gives each test
 * an engine, one track and a loaded plug-in double as insert "k".
 */
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "inserts/EditorCrashList.h"
#include "inserts/GestureRelay.h"
#include "inserts/InsertManager.h"
#include "inserts/PluginEditorChangeWatch.h"
#include "inserts/PluginEditorWindow.h"
#include "midieditorwindow/PluginEditorFloatingWindow.h"
#include "pluginscan/ScanStateFolder.h"
#include "support/SecondaryWindowTestSupport.h"
#include "support/InstanceDouble.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include "te/Engine.h"
#include "te/hosting/ExternalPlugin.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::inserts;
using ostrevane::engine::EngineManager;

//==============================================================================
TEST (PluginEditorChangeWatch, OutcomesOfOneComparison)
{
    using O = PluginEditorChangeWatch::Outcome;
    using R = PluginEditorChangeWatchReading;

    struct Case { const char* why; R stored; R current; double now, holdUntil; O outcome; };
    // A reading holds digest, validity and time of the last reported change. A report explains a
    // moved digest for up to 2000 ms inclusive: at 5000 a report from 3000 makes it an editor
    // edit, one from 2999 does not. A hold-off ending later than now silences even a fresh report.
    // The invalid reading has the same digest as the stored one and still counts as moved.
    const Case cases[] = {
        { "same digest, nothing reported",       { 1, true }, { 1, true, -1 },    5000, -1e300, O::unchanged },
        { "same digest, reported 2000 ms ago",   { 1, true }, { 1, true, 3000 },  5000, -1e300, O::notifiedUnchanged },
        { "moved and reported: an editor edit",  { 1, true }, { 2, true, 3000 },  5000, -1e300, O::editorEdit },
        { "moved, reported 2001 ms ago",         { 1, true }, { 2, true, 2999 },  5000, -1e300, O::unexplainedChange },
        { "moved while held off",                { 1, true }, { 2, true, 4999 },  5000, 5001,   O::heldOffChange },
        { "same while held off",                 { 1, true }, { 1, true, 4999 },  5000, 5001,   O::unchanged },
        { "an invalid reading counts as moved",  { 1, true }, { 1, false, 4999 }, 5000, -1e300, O::editorEdit },
    };

    for (const auto& c : cases)
    {
        PluginEditorChangeWatch watch;
        std::optional<O> seen;
        watch.onOutcome = [&] (const juce::String&, O outcome, const char*) { seen = outcome; };

        PluginEditorChangeWatch::Entry entry { c.stored.digest, c.stored.valid, c.holdUntil };
        // evaluate returns true for an editor edit alone; the other outcomes are visible only
        // through the callback.
        EXPECT_EQ (watch.evaluate ("x", entry, c.current, c.now, "check"), c.outcome == O::editorEdit) << c.why;
        ASSERT_TRUE (seen.has_value()) << c.why;
        EXPECT_EQ ((int) *seen, (int) c.outcome) << c.why;
        // The entry takes over the new digest whatever the outcome, so one change is not judged
        // again at the next check.
        EXPECT_EQ (entry.digest, c.current.digest) << c.why;
    }
}

TEST (PluginEditorChangeWatch, HostChangesCloseAndChecks)
{
    PluginEditorChangeWatch watch;
    juce::uint64 digest = 1;
    double changed = -1;
    // Captures by reference, so setting digest and changed below is what moves the watched
    // plug-in's state.
    auto read = [&] (const juce::String&) { return PluginEditorChangeWatchReading { digest, true, changed }; };

    EXPECT_FALSE (watch.checkAll (0, read)) << "nothing watched";

    watch.watch ("a", read ("a"));
    EXPECT_TRUE (watch.isWatching ("a"));

    // An edit in the editor just before a host change is still reported.
    digest = 2; changed = 1000;
    // Digest 1 became 2 with a report 100 ms old, so this evaluation finds an editor edit and
    // keeps a notice of it. The host's own change to 3 then falls under the hold-off. The check at
    // 1200 returns true because of the notice, and the one at 1300 returns false because the
    // notice is spent and 3 is already stored.
    watch.noteHostSet ("a", read ("a"), 1100);
    watch.holdOff ("a", 1100);
    digest = 3;
    EXPECT_TRUE (watch.checkAll (1200, read)) << "the host-set evaluation saw the edit; the held-off change is silent";
    EXPECT_FALSE (watch.checkAll (1300, read));

    // An unexplained change is never reported.
    digest = 4;
    // The last report is still the one from 1000, now 4000 ms old and too old to explain the move
    // to 4.
    EXPECT_FALSE (watch.checkAll (5000, read));

    // Closing right after an edit reports it at the next check; a session load drops it.
    digest = 5; changed = 6000;
    // The final comparison happens here, while the entry still exists. Its notice must outlive the
    // entry, since the next check no longer has "a" to look at.
    watch.endWatch ("a", read ("a"), 6000);
    EXPECT_FALSE (watch.isWatching ("a"));
    EXPECT_TRUE (watch.checkAll (6100, read));

    watch.watch ("a", read ("a"));
    digest = 6; changed = 7000;
    watch.endWatch ("a", read ("a"), 7000);
    watch.dropNotices();
    EXPECT_FALSE (watch.checkAll (7100, read));
}

// The expected values are the published ones for 64-bit FNV-1a, which XORs each byte in before
// multiplying. Swapping those two steps would give FNV-1 and fail here.
TEST (PluginEditorChangeWatch, TheDigestIsFnv1a)
{
    EXPECT_EQ (fnv1a ("", 0), 14695981039346656037ull);
    EXPECT_EQ (fnv1a ("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ (fnv1a ("foobar", 6), 0x85944171f73967e8ull);
}

//==============================================================================
namespace
{
    struct EditorWatches : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<InsertManager> inserts;
        std::unique_ptr<test::InstanceDoubleHook> hook;
        juce::PluginDescription description = test::describeDouble ("Knobs", "VST3", "/d/Knobs.vst3", 21);

        EditorWatches()
        {
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            inserts = std::make_unique<InsertManager> (*engine);
            engine->createTrack ("audio", "A", 0, "1", {}, {}, 2);
            hook = std::make_unique<test::InstanceDoubleHook> (engine->getEngine().getPluginManager());
            hook->add (description, test::DoubleOutcome::load);
            inserts->createInsert ("1", description.createIdentifierString(), -1, "k", {}, {}, nullptr, {});
        }

        // Members would otherwise go in reverse order of declaration, the hook before the inserts.
        // Resetting by hand lets the insert manager go while the hook is still in place, and both
        // go while the engine and its plug-in manager exist.
        ~EditorWatches() override
        {
            inserts.reset();
            hook.reset();
            engine->getEngine().getPluginManager().knownPluginList.clear();
        }

        // Takes it that insert "k" exists and is hosted: the cast result is dereferenced
        // unchecked, so a test that replaces the manager must not call this in between.
        te::ExternalPlugin& plugin()                { return *dynamic_cast<te::ExternalPlugin*> (inserts->findInsert ("k")); }
        // Reaches the parameter of the hosted instance itself, so a change made through it looks
        // like one from the plug-in's editor and not like a host write.
        juce::AudioProcessorParameter& own()        { return *plugin().getAudioPluginInstance()->getParameters()[0]; }

        juce::StringArray records;
        // The relay's clock. It moves only when a test changes it, which makes the quiet time
        // exact.
        double nowMs = 10000;

        std::unique_ptr<ExternalParameterGestureRelay> makeRelay()
        {
            // Flattens each record to one line, such as "gestureBegin p0 0.60 prev 0.50", so a
            // whole sequence can be compared at once. The previous value is added only where the
            // record has one.
            return std::make_unique<ExternalParameterGestureRelay> (plugin(), "k", [this] (const juce::var& r)
            {
                auto text = r["kind"].toString() + " " + r["parameterId"].toString() + " " + juce::String ((double) r["value"], 2);
                if (r.hasProperty ("previousValue"))
                    text << " prev " << juce::String ((double) r["previousValue"], 2);
                records.add (text);
            }, &inserts->hostSetDepth, [this] { return nowMs; });
        }

        bool waitForRecords (int count)     { return test::pumpUntil ([&] { return records.size() >= count; }); }

        static juce::var json (const juce::String& text)     { return juce::JSON::parse (text); }
    };
} // namespace

TEST_F (EditorWatches, AnAnnouncedDragIsBeginChangesAndEnd)
{
    ASSERT_NE (inserts->findInsert ("k"), nullptr);
    auto relay = makeRelay();

    own().beginChangeGesture();
    own().setValueNotifyingHost (0.7f);
    own().endChangeGesture();

    ASSERT_TRUE (waitForRecords (3));
    // Nothing has moved when the gesture is announced, so its begin record carries 0.50 both as
    // value and as previous value.
    EXPECT_EQ (records, juce::StringArray ({ "gestureBegin p0 0.50 prev 0.50", "gestureChange p0 0.70", "gestureEnd p0 0.70" }));
}

TEST_F (EditorWatches, ChangesWithoutGesturesAreGesturesOfTheirOwn)
{
    auto relay = makeRelay();

    own().setValueNotifyingHost (0.6f);
    ASSERT_TRUE (waitForRecords (1));
    own().setValueNotifyingHost (0.65f);
    ASSERT_TRUE (waitForRecords (2));

    // The last change came at 10000, so 10399 is still within the gesture and 10400 ends it. Both
    // changes were awaited before the clock moves. The begin record already carries the first new
    // value, 0.60, so that change gets no record of its own.
    nowMs += 399;
    relay->endQuietSynthesisedGestures();
    EXPECT_EQ (records.size(), 2) << "399 ms after the last change the gesture goes on";

    nowMs += 1;
    relay->endQuietSynthesisedGestures();
    EXPECT_EQ (records, juce::StringArray ({ "gestureBegin p0 0.60 prev 0.50", "gestureChange p0 0.65", "gestureEnd p0 0.65" }));
    EXPECT_FALSE (relay->hasSynthesisedGestures());
}

TEST_F (EditorWatches, TheHostsOwnWritesStaySilent)
{
    auto relay = makeRelay();
    const auto id = plugin().getAutomatableParameters()[0]->paramID;

    inserts->setParameter ("k", id, 0.2);
    bool later = false;
    // The absence of a record can only be shown by waiting, so messages are pumped for 50 ms, time
    // in which a wrong record could arrive.
    juce::Timer::callAfterDelay (50, [&later] { later = true; });
    ASSERT_TRUE (test::pumpUntil ([&] { return later; }));
    EXPECT_TRUE (records.isEmpty()) << records.joinIntoString (" | ");
}

TEST_F (EditorWatches, AGestureStillOpenWhenTheRelayGoesIsEnded)
{
    auto relay = makeRelay();

    own().beginChangeGesture();
    own().setValueNotifyingHost (0.8f);
    ASSERT_TRUE (waitForRecords (2));

    // Destroying the relay must send the missing end record with the last value, or a listener
    // would be left with an open gesture.
    relay.reset();
    EXPECT_EQ (records, juce::StringArray ({ "gestureBegin p0 0.50 prev 0.50", "gestureChange p0 0.80", "gestureEnd p0 0.80" }));

    // A synthesised gesture the same.
    records.clear();
    // A new relay starts from the parameter's present value, which is why the next begin record
    // says "prev 0.80" and not 0.50.
    relay = makeRelay();
    own().setValueNotifyingHost (0.3f);
    ASSERT_TRUE (waitForRecords (1));
    relay.reset();
    EXPECT_EQ (records, juce::StringArray ({ "gestureBegin p0 0.30 prev 0.80", "gestureEnd p0 0.30" }));
}

//==============================================================================
TEST_F (EditorWatches, AnEditorThatTookARunDownOpensOnlyOnOpenAnyway)
{
    // Has to be read before the manager is reset, because plugin() looks the insert up through it.
    // The insert itself stays in the edit, where the new manager finds it.
    const auto identifier = plugin().getPluginDescription().createIdentifierString();

    // The last run ended while this editor was opening: the next manager lists it.
    inserts.reset();
    ASSERT_TRUE (pluginscan::editorPedalFile().replaceWithText (identifier + "\tKnobs\r\n"));
    inserts = std::make_unique<InsertManager> (*engine);
    ASSERT_TRUE (inserts->getEditorCrashList().contains (identifier));

    test::TestWindowServices env;
    InsertManager::EditorWindowHost host;
    // The factory and the windows it makes refer to env, a local of this test, while the manager
    // belongs to the fixture and lives longer. The windows therefore have to be closed before the
    // test ends.
    host.makeWindow = [&env] (const juce::String& id, const juce::String& title, bool external)
        -> std::unique_ptr<InsertManager::PluginEditorWindow>
    {
        return std::make_unique<midieditorwindow::PluginEditorFloatingWindow> (id, title, external, env.views (id), "p.html", nullptr, env.services);
    };
    inserts->setEditorWindowHost (host);

    ASSERT_TRUE (inserts->openInsertEditor ("k"));
    auto* window = dynamic_cast<midieditorwindow::PluginEditorFloatingWindow*> (inserts->findEditorWindow ("k"));
    ASSERT_NE (window, nullptr);

    ASSERT_TRUE (inserts->handlePluginWindowCommand ("k", "pluginWindow.ready", {}));
    ASSERT_TRUE (test::pumpUntil ([&] { return window->status == "editorCrashed"; }));
    EXPECT_EQ (window->message, "Knobs");
    EXPECT_FALSE (window->hasNativeEditor());

    // The notice shows once the page asks; its ready only sizes the window.
    ASSERT_TRUE (inserts->handlePluginWindowCommand ("k", "pluginWindow.presentReady", {}));
    EXPECT_TRUE (window->isRevealed());
    // Counting the pushes before and after shows that this ready message sent nothing to the page.
    const auto pushes = env.made["k"]->pushes.size();
    ASSERT_TRUE (inserts->handlePluginWindowCommand ("k", "pluginWindow.ready", json (R"({"contentWidth": 500, "contentHeight": 300})")));
    EXPECT_EQ (env.made["k"]->pushes.size(), pushes) << "the status is not sent again";

    // Open Anyway: the opening is recorded like any other, and survives.
    ASSERT_TRUE (inserts->handlePluginWindowCommand ("k", "pluginWindow.openAnyway", {}));
    EXPECT_EQ (window->status, "loading");
    // The command only sets "loading"; the native editor is made in a later pass of the message
    // loop.
    ASSERT_TRUE (test::pumpUntil ([&] { return window->hasNativeEditor(); }));
    EXPECT_EQ (window->status, "ready");
    EXPECT_TRUE (pluginscan::editorPedalFile().loadFileAsString().contains (identifier));
    EXPECT_TRUE (inserts->getEditorCrashList().contains (identifier));

    // Passing a time 3 s ahead stands in for waiting. Until an opening has been settled like this,
    // the plug-in stays on the crash list.
    inserts->getEditorCrashList().settleSurvivedOpenings (juce::Time::getMillisecondCounterHiRes() + 3000.0);
    EXPECT_FALSE (inserts->getEditorCrashList().contains (identifier));

    inserts->closeAllEditorWindows();
}

//==============================================================================
TEST_F (EditorWatches, DisplayTextsAreConvertedByTheHostedPluginItself)
{
    const auto id = plugin().getAutomatableParameters()[0]->paramID;
    ASSERT_EQ (id, "p0");

    struct Case { const char* why; juce::var value; bool answered; float expected; };
    // Each case expects a value other than the one before it, from 0.5 through 0.25, 0.75 and 1 to
    // 0, so a write that did nothing would be noticed.
    const Case cases[] = {
        { "text with spaces around it",  juce::var (" 0.25 "), true,  0.25f },
        { "a plain number",              juce::var (0.75),     true,  0.75f },
        { "text past the range clamps",  juce::var ("3"),      true,  1.0f },
        { "a number past the range",     juce::var (-2.0),     true,  0.0f },
    };

    for (const auto& c : cases)
    {
        const auto reply = inserts->setParameter ("k", id, c.value);
        EXPECT_EQ (reply.isObject(), c.answered) << c.why;
        EXPECT_NEAR (own().getValue(), c.expected, 1.0e-6f) << c.why;
    }

    EXPECT_TRUE (inserts->setParameter ("k", "nope", "0.5").isVoid()) << "no such parameter on a hosted plug-in";
    // The depth must be back at 0 after the refused call too, since gesture relays are given a
    // pointer to this same counter.
    EXPECT_EQ (inserts->hostSetDepth, 0);
}

TEST_F (EditorWatches, AudioUnitsAreNeverAskedToConvertText)
{
    auto au = test::describeDouble ("Tones", "AudioUnit", "/d/Tones.component", 31);
    hook->add (au, test::DoubleOutcome::load);
    const auto created = inserts->createInsert ("1", au.createIdentifierString(), -1, "au", {}, {}, nullptr, {});
    auto* external = dynamic_cast<te::ExternalPlugin*> (inserts->findInsert ("au"));
    // Whether the double can load as an Audio Unit depends on the formats the build hosts, so the
    // test is skipped where it cannot.
    if (external == nullptr || external->getAudioPluginInstance() == nullptr)
        GTEST_SKIP() << "this build hosts no Audio Units: " << juce::JSON::toString (created);

    EXPECT_TRUE (inserts->setParameter ("au", "p0", "0.25").isVoid());
    EXPECT_TRUE (inserts->setParameter ("au", "p0", 0.25).isObject()) << "numbers still reach it";
}

TEST_F (EditorWatches, AHostSetBracketsOnlyTheInsertItChanges)
{
    auto& watch = inserts->getChangeWatch();
    const auto before = watch.onOutcome;
    juce::StringArray seen;
    watch.onOutcome = [&] (const juce::String& id, PluginEditorChangeWatch::Outcome o, const char* reason)
    {
        seen.add (id + " " + reason + " " + juce::String ((int) o));
        if (before != nullptr)
            before (id, o, reason);
    };

    watch.watch ("k", inserts->readPluginState ("k"));
    // Has no insert behind it and serves as a control: a host set that evaluated every watched
    // entry would add a second line to seen.
    watch.watch ("other", { 7, true, -1 });

    ASSERT_TRUE (inserts->setParameter ("k", "p0", 0.9).isObject());
    ASSERT_EQ (seen.size(), 1) << seen.joinIntoString (" | ");
    EXPECT_TRUE (seen[0].startsWith ("k host-set ")) << "read before the change, only for the changed insert: " << seen[0];
    EXPECT_NE (seen[0], "k host-set " + juce::String ((int) PluginEditorChangeWatch::Outcome::editorEdit));

    // The change itself is held off, so the next check does not take it for an edit in the editor.
    seen.clear();
    EXPECT_FALSE (inserts->checkPluginEditorChanges (juce::Time::getMillisecondCounterHiRes()));
    EXPECT_TRUE (seen.contains ("k check " + juce::String ((int) PluginEditorChangeWatch::Outcome::heldOffChange))) << seen.joinIntoString (" | ");

    // The lambda refers to locals of this test, but the watch belongs to the fixture's manager and
    // outlives them, so the old handler goes back.
    watch.onOutcome = before;
}

TEST_F (EditorWatches, DescriptionXmlOnlyForALoadedHostedInsert)
{
    const auto xml = inserts->getPluginDescriptionXml ("k");
    EXPECT_TRUE (xml.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n")) << xml;
    EXPECT_TRUE (xml.contains ("name=\"Knobs\"")) << xml;

    if (auto parsed = juce::parseXML (xml))
        EXPECT_EQ (parsed->getTagName(), "PLUGIN");
    else
        ADD_FAILURE() << xml;

    inserts->createInsert ("1", "EQ", -1, "eq", {}, {}, nullptr, {});
    ASSERT_NE (inserts->findInsert ("eq"), nullptr);
    EXPECT_EQ (inserts->getPluginDescriptionXml ("eq"), "") << "a built-in";
    EXPECT_EQ (inserts->getPluginDescriptionXml ("nope"), "");
}

TEST_F (EditorWatches, ATracksEditorsCloseWithItAndOrphansWithAnyTrack)
{
    engine->createTrack ("audio", "B", 1, "2", {}, {}, 2);
    inserts->createInsert ("2", "EQ", -1, "eq2", {}, {}, nullptr, {});
    inserts->createInsert ("1", "EQ", -1, "eq1", {}, {}, nullptr, {});
    ASSERT_NE (inserts->findInsert ("eq2"), nullptr);

    test::TestWindowServices env;
    InsertManager::EditorWindowHost host;
    host.makeWindow = [&env] (const juce::String& id, const juce::String& title, bool external)
        -> std::unique_ptr<InsertManager::PluginEditorWindow>
    {
        return std::make_unique<midieditorwindow::PluginEditorFloatingWindow> (id, title, external, env.views (id), "p.html", nullptr, env.services);
    };
    inserts->setEditorWindowHost (host);

    for (auto id : { "k", "eq1", "eq2" })
        ASSERT_TRUE (inserts->openInsertEditor (id)) << id;

    // Asks for the ids in a fixed order, so the result can be compared as a list whatever order
    // the windows were opened or closed in.
    auto open = [&]
    {
        juce::StringArray ids;
        for (auto id : { "k", "eq1", "eq2" })
            if (inserts->findEditorWindow (id) != nullptr)
                ids.add (id);
        return ids;
    };

    inserts->closeEditorsForTrack ("424242");
    EXPECT_EQ (open(), juce::StringArray ({ "k", "eq1", "eq2" })) << "an unknown track closes only orphans";

    // The insert goes behind the manager's back: its window is an orphan now.
    inserts->findInsert ("eq1")->deleteFromParent();
    // The same call as before now closes "eq1", although that insert was on track 1: its id no
    // longer leads to an insert, so any track's closing takes the window along.
    inserts->closeEditorsForTrack ("424242");
    EXPECT_EQ (open(), juce::StringArray ({ "k", "eq2" }));

    inserts->closeEditorsForTrack ("2");
    EXPECT_EQ (open(), juce::StringArray ({ "k" }));

    // "k" is the last window, so after this none is left that refers to the local env.
    inserts->closeEditorsForTrack ("1");
    EXPECT_EQ (open(), juce::StringArray());
}
