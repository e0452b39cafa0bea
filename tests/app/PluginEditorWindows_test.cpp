/*
 * Drives plug-in editor windows through the headless bridge, from opening and page readiness to
 * presenting and closing. Calls go in with the insert id of the sending page as their origin, and
 * the effects are read back from the lines the bridge collects. That log is shared by all helpers,
 * so a test clears it before a step whose output it wants to see alone. Much of the work is posted
 * to the message loop, so tests pump until a condition holds instead of checking straight after
 * the call. Built-in inserts serve the first tests; later ones use doubles of hosted plug-ins, one
 * of which runs a message loop while its editor is being built.
 */
#include "engine/EngineManager.h"
#include "inserts/InsertManager.h"
#include "inserts/PluginEditorWindow.h"
#include "inserts/InsertEditorWindows.h"
#include "support/SessionBridge.h"
#include "support/TestPlugins.h"
#include "support/Waiting.h"
#include "support/InstanceDouble.h"
#include "inserts/EditorCrashList.h"
#include "inserts/PluginEditorChangeWatch.h"
#include "te/hosting/ExternalPlugin.h"

#include "te/Engine.h"
#include "te/plugins/PluginManager.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::inserts::InsertManager;

namespace
{
    /** A headless main window whose plug-in windows' pages are secondary pages of the
        headless page, tagged with their insert ids. */
    struct PluginWindows : test::SessionBridge
    {
        PluginWindows()
        {
            call ("app.frontendReady", json ("{}"));
            bridge.window().getWorkstation().getEngineManager().createTrack ("audio", "A", 0, "1", {}, {}, 2);
        }

        InsertManager& inserts()   { return bridge.window().getWorkstation().getInsertManager(); }

        juce::var create (const juce::String& type, const juce::String& insertId)
        {
            // Inserts go on track "1", which the constructor has made. The result is passed on
            // unchecked; tests that need the insert assert that it is an object.
            return inserts().createInsert ("1", type, -1, insertId, {}, {}, nullptr, {});
        }

        /** A call from a page and its parsed result ({"error"} for a bridge error). */
        juce::var callFrom (const juce::String& origin, const juce::String& method, const juce::String& params)
        {
            // An empty origin stands for the main page. Every call made here has the id "w", so a
            // test that lists reply ids has to leave that one out.
            const auto reply = bridge.call (test::BridgeHarness::request (method, "w", json (params)), origin);
            return juce::JSON::parse (reply)["result"];
        }

        // Written on one line, so results can be compared with literal JSON texts, spaces
        // included.
        juce::String text (const juce::var& v)     { return juce::JSON::toString (v, true); }

        /** The events pushed to a window's page, as "event data" texts. */
        juce::StringArray windowEvents (const juce::String& window, const juce::String& only = {})
        {
            // An event line holds its envelope as a text, which has to be parsed a second time. An
            // empty window name selects the main page, whose lines carry no window, and an empty
            // "only" keeps every kind of event.
            juce::StringArray found;
            for (const auto& line : bridge.lines)
                if (line.hasProperty ("event") && line["window"].toString() == window)
                {
                    const auto envelope = juce::JSON::parse (line["event"].toString());
                    if (only.isEmpty() || envelope["event"].toString() == only)
                        found.add (envelope["event"].toString() + " " + text (envelope["data"]));
                }
            return found;
        }

        /** The {"floatingWindow"} lines of one origin, as "state w h" texts. */
        juce::StringArray windowStates (const juce::String& origin)
        {
            juce::StringArray found;
            // Only entries 2 and 3 of the bounds, the width and height, go into the text, so the
            // comparisons do not depend on where the window was placed.
            for (const auto& line : bridge.lines)
                if (line["floatingWindow"].toString() == origin)
                    found.add (line["state"].toString() + " " + line["bounds"][2].toString() + " " + line["bounds"][3].toString());
            return found;
        }
    };

    // Spelled exactly as text() writes it, since the two are compared as strings.
    juce::String notFound()     { return R"({"error": {"code": "NOT_FOUND", "message": "Plugin window not found"}})"; }
} // namespace

TEST_F (PluginWindows, ABuiltInWindowOpensOnceAndIsReadyWhenItsPageIs)
{
    ASSERT_TRUE (create ("EQ", "eq-1").isObject());

    EXPECT_EQ (text (call ("inserts.openEditor", json (R"({"insertId": "eq-1"})"))), R"({"opened": true})");
    EXPECT_EQ (windowStates ("eq-1"), juce::StringArray ({ "opened 640 360" }));

    // Until its page says it is ready, the window stays transparent.
    auto* window = inserts().findEditorWindow ("eq-1");
    ASSERT_NE (window, nullptr);
    EXPECT_FALSE (window->webSurfaceReady);

    // Drops the "opened" line, so that the checks below see only what the page's ready call
    // causes.
    bridge.clearLines();
    EXPECT_EQ (text (callFrom ("eq-1", "pluginWindow.ready", R"({"contentWidth": 0, "contentHeight": 0})")), "true");
    EXPECT_EQ (windowEvents ("eq-1", "pluginWindowState"), juce::StringArray ({ R"(pluginWindowState {"insertId": "eq-1", "status": "ready"})" }));
    // A content size of 0 by 0 asks for no particular size: the window is presented with the 640
    // by 360 it was opened with.
    EXPECT_EQ (windowStates ("eq-1"), juce::StringArray ({ "presented 640 360" }));

    // A second open brings the same window forward.
    bridge.clearLines();
    EXPECT_EQ (text (call ("inserts.openEditor", json (R"({"insertId": "eq-1"})"))), R"({"opened": true})");
    // The reply is the same as for the first open, so the absence of a window line is what shows
    // that no second window was made.
    EXPECT_TRUE (windowStates ("eq-1").isEmpty());

    struct Case { const char* insertId; };
    // An unknown or empty insert id is answered with "opened": false and not with an error.
    for (const auto& c : { Case { "nope" }, Case { "" } })
        EXPECT_EQ (text (call ("inserts.openEditor", json (juce::String (R"({"insertId": ")") + c.insertId + "\"}"))), R"({"opened": false})") << c.insertId;
}

TEST_F (PluginWindows, APlaceholderOrAnyInsertBeforeAHostGetsNoWindow)
{
    auto keep = json (R"({"isExternal": false, "pluginName": "Gone"})");
    inserts().createInsert ("1", "NO_SUCH_TYPE", -1, "gone", {}, {}, nullptr, keep);
    // The type is unknown, yet the insert exists as a placeholder. The refusal below is therefore
    // about what kind of insert it is, not about a missing one.
    ASSERT_NE (inserts().findInsert ("gone"), nullptr);
    EXPECT_FALSE (inserts().openInsertEditor ("gone"));

    ASSERT_TRUE (create ("EQ", "eq-1").isObject());
    // An empty host takes the existing one away. The EQ would otherwise get a window, and the
    // failed open must leave no window entry behind.
    inserts().setEditorWindowHost ({});
    EXPECT_FALSE (inserts().openInsertEditor ("eq-1"));
    EXPECT_EQ (inserts().findEditorWindow ("eq-1"), nullptr);
}

TEST_F (PluginWindows, WindowCommandsAreForTheSendingPagesOwnWindow)
{
    ASSERT_TRUE (create ("EQ", "eq-1").isObject());
    // This insert exists but its window is never opened, so the refusal of its "ready" call below
    // comes from the missing window.
    ASSERT_TRUE (create ("COMPRESSOR", "comp-1").isObject());
    ASSERT_TRUE (inserts().openInsertEditor ("eq-1"));

    struct Case { const char* origin; const char* method; const char* params; juce::String expected; };
    // The origin decides which window is meant, and an insert id in the parameters may be left out
    // but must not name another insert. The first three cases are refused; the last four are
    // accepted for a built-in window, and the checks after the loop show that they neither closed
    // it nor recorded a present request.
    const Case cases[] = {
        { "",       "pluginWindow.close",        R"({"insertId": "eq-1"})",      notFound() },   // the main page
        { "eq-1",   "pluginWindow.close",        R"({"insertId": "comp-1"})",    notFound() },   // another insert
        { "comp-1", "pluginWindow.ready",        R"({})",                        notFound() },   // no window
        { "eq-1",   "pluginWindow.beginResize",  R"({"direction": "left"})",     "true" },       // built-in: nothing
        { "eq-1",   "pluginWindow.presentReady", R"({})",                        "true" },
        { "eq-1",   "pluginWindow.beginDrag",    R"({})",                        "true" },
        { "eq-1",   "pluginWindow.openAnyway",   R"({"insertId": "eq-1"})",      "true" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (text (callFrom (c.origin, c.method, c.params)), c.expected) << c.origin << " " << c.method;

    EXPECT_NE (inserts().findEditorWindow ("eq-1"), nullptr) << "nothing closed it";
    EXPECT_FALSE (inserts().findEditorWindow ("eq-1")->presentReady) << "a built-in window has no present request";

    bridge.clearLines();
    // Without an insert id, the command applies to the window of the page that sent it.
    EXPECT_EQ (text (callFrom ("eq-1", "pluginWindow.close", "{}")), "true");
    // The command is answered before the window goes, because the close itself is posted. The pump
    // lets it arrive.
    ASSERT_TRUE (test::pumpUntil ([&] { return inserts().findEditorWindow ("eq-1") == nullptr; }));
    EXPECT_EQ (windowStates ("eq-1"), juce::StringArray ({ "closed 640 360" }));
}

TEST_F (PluginWindows, ABuiltInPageSizesItsWindowOnceReady)
{
    ASSERT_TRUE (create ("EQ", "eq-1").isObject());
    ASSERT_TRUE (inserts().openInsertEditor ("eq-1"));
    auto* window = inserts().findEditorWindow ("eq-1");

    // Without a display there is no work area: the window keeps its size.
    callFrom ("eq-1", "pluginWindow.ready", R"({"contentWidth": 500, "contentHeight": 400})");
    // The page asked for a width of 500, so 640 shows that its request was not applied.
    EXPECT_EQ (window->getWindowBounds().getWidth(), 640);
    // The window counts as ready even though the requested size was left unused.
    EXPECT_TRUE (window->webSurfaceReady);
}

TEST_F (PluginWindows, ACloseThatArrivesAfterAReopenLeavesTheNewWindowOpen)
{
    ASSERT_TRUE (create ("EQ", "eq-1").isObject());
    ASSERT_TRUE (inserts().openInsertEditor ("eq-1"));

    // The close request is posted; the window is replaced before it is delivered.
    ASSERT_TRUE (inserts().handlePluginWindowCommand ("eq-1", "pluginWindow.close", json ("{}")));
    // These are direct calls on the manager with no pumping in between, so the posted request is
    // still queued when the second window takes the place of the first.
    inserts().closeEditorWindow ("eq-1");
    ASSERT_TRUE (inserts().openInsertEditor ("eq-1"));
    auto* reopened = inserts().findEditorWindow ("eq-1");

    // Posted after the close request, so delivered after it.
    bool later = false;
    juce::MessageManager::callAsync ([&later] { later = true; });
    // Messages are delivered in the order they were posted. Once this marker has run, the old
    // close request has been handled too, which a fixed waiting time could not guarantee.
    ASSERT_TRUE (test::pumpUntil ([&] { return later; }));
    // Compared with the pointer of the second window, so finding just any window under this id is
    // not enough.
    EXPECT_EQ (inserts().findEditorWindow ("eq-1"), reopened);
}

TEST_F (PluginWindows, DeletingTransferringAndResettingCloseWindows)
{
    // The second track is where insert "b" is moved to further down.
    bridge.window().getWorkstation().getEngineManager().createTrack ("audio", "B", 1, "2", {}, {}, 2);
    for (auto* id : { "a", "b", "c" })
    {
        ASSERT_TRUE (create ("EQ", id).isObject());
        ASSERT_TRUE (inserts().openInsertEditor (id));
    }

    call ("inserts.delete", json (R"({"insertId": "a"})"));
    EXPECT_EQ (inserts().findEditorWindow ("a"), nullptr);

    call ("inserts.transfer", json (R"({"insertId": "b", "newTrackId": "2", "newSlotIndex": 0})"));
    EXPECT_EQ (inserts().findEditorWindow ("b"), nullptr);
    // Window "c" was not touched by the delete or the transfer. It also has to be open here, so
    // that the reset below has a window to close.
    EXPECT_NE (inserts().findEditorWindow ("c"), nullptr);

    call ("session.reset", json ("{}"));
    EXPECT_TRUE (inserts().getEditorWindowIds().empty());

    // Going back to the session picker closes them too.
    bridge.window().getWorkstation().getEngineManager().createTrack ("audio", "A", 0, "1", {}, {}, 2);
    // The track was made again after the reset, because the new insert needs a track "1" to go on.
    ASSERT_TRUE (create ("EQ", "d").isObject());
    ASSERT_TRUE (inserts().openInsertEditor ("d"));
    call ("app.enterPicker", json ("{}"));
    EXPECT_TRUE (inserts().getEditorWindowIds().empty());
}

TEST_F (PluginWindows, EventsReachOpenWindowsAndTelemetryEndsWithItsWindow)
{
    ASSERT_TRUE (create ("EQ", "eq-1").isObject());
    ASSERT_TRUE (inserts().openInsertEditor ("eq-1"));

    // A page that subscribes from its window gets its frames there.
    const auto subscription = callFrom ("eq-1", "inserts.subscribeTelemetry", R"({"insertId": "eq-1", "kinds": ["levels"]})");
    ASSERT_TRUE (subscription["subscriptionId"].isString()) << text (subscription);

    // Only frames sent from here on count, and they must be tagged with the window's id to be
    // found.
    bridge.clearLines();
    ASSERT_TRUE (test::pumpUntil ([&] { return ! windowEvents ("eq-1", "insertTelemetry").isEmpty(); }));

    // An envelope above 16384 bytes is dropped; one within the bound arrives.
    auto* window = inserts().findEditorWindow ("eq-1");
    bridge.clearLines();
    // The text alone has 16384 characters, so the event name and the JSON around it push the
    // envelope over the bound.
    window->pushEvent ("big", juce::String::repeatedString ("x", 16384));
    window->pushEvent ("small", "x");
    EXPECT_EQ (windowEvents ("eq-1", "big").size(), 0);
    // The small event is pushed after the large one. Its arrival shows that the window still takes
    // events, so only the size explains the missing one.
    EXPECT_EQ (windowEvents ("eq-1", "small").size(), 1);

    // The main page's own subscription shows the ticks going on.
    ASSERT_TRUE (call ("inserts.subscribeTelemetry", json (R"({"insertId": "eq-1", "kinds": ["levels"]})"))["subscriptionId"].isString());
    // The lines are cleared after closing, so a frame tagged "eq-1" that turns up later must have
    // been sent after the window had gone.
    inserts().closeEditorWindow ("eq-1");
    bridge.clearLines();

    auto mainFrames = [&] { return windowEvents ({}, "insertTelemetry").size(); };
    // Waiting for two frames on the main page proves that telemetry kept ticking; otherwise the
    // empty result for the closed window would prove nothing.
    ASSERT_TRUE (test::pumpUntil ([&] { return mainFrames() >= 2; }));
    EXPECT_TRUE (windowEvents ("eq-1", "insertTelemetry").isEmpty());
}

TEST_F (PluginWindows, APageWhoseWebProcessDiesFourTimesClosesItsWindow)
{
    ASSERT_TRUE (create ("EQ", "eq-1").isObject());
    ASSERT_TRUE (inserts().openInsertEditor ("eq-1"));
    // Removes the navigation that belongs to opening the window, so the count below starts at 0.
    bridge.clearLines();

    auto navigations = [&]
    {
        int n = 0;
        // The condition operator binds more loosely than &&, so a line adds 1 only when it is a
        // navigation and belongs to this window.
        for (const auto& line : bridge.lines)
            n += line["navigate"].isString() && line["window"].toString() == "eq-1" ? 1 : 0;
        return n;
    };

    auto terminate = [&]
    {
        // The var made from this object below shares its ownership by reference count, so it is
        // not deleted here.
        auto* line = new juce::DynamicObject();
        line->setProperty ("page", "eq-1");
        line->setProperty ("terminated", "crashed");
        bridge.sendLine (juce::var (line));
    };

    // Each of the first three deaths must lead to exactly one new navigation. Waiting for it
    // before the next death keeps the reloads from overlapping and the count exact.
    for (int death = 1; death <= 3; ++death)
    {
        terminate();
        ASSERT_TRUE (test::pumpUntil ([&] { return navigations() == death; })) << death;
    }

    terminate();
    ASSERT_TRUE (test::pumpUntil ([&] { return inserts().findEditorWindow ("eq-1") == nullptr; }));
    // The fourth death closes the window instead of loading the page again, so the count stays at
    // 3.
    EXPECT_EQ (navigations(), 3);
}

TEST_F (PluginWindows, WorkThatChangesTheEditWaitsForAnEditorCall)
{
    ASSERT_TRUE (create ("EQ", "eq-1").isObject());
    bridge.clearLines();
    // Stands in for a call into a plug-in's editor that has not returned yet. Until the matching
    // end call, requests that change the Edit are held back.
    inserts().editorWindows().beginExternalEditorCall();

    auto send = [&] (const juce::String& method, const juce::String& id, const juce::String& params)
    {
        // Sent without using a returned reply, since the answer to a held request does not come
        // until the editor call has ended. replied() finds it in the lines by its id.
        bridge.sendCall (test::BridgeHarness::request (method, id, json (params)));
    };

    auto replied = [&] (const juce::String& id)
    {
        for (const auto& line : bridge.lines)
            if (line.hasProperty ("reply") && juce::JSON::parse (line["reply"].toString())["id"].toString() == id)
                return true;
        return false;
    };

    // The delete goes out first. A reply to "g1" while "d1" has none shows that the later request
    // went past it and was not merely quicker.
    send ("inserts.delete", "d1", R"({"insertId": "eq-1"})");
    send ("inserts.getAll", "g1", "{}");
    ASSERT_TRUE (test::pumpUntil ([&] { return replied ("g1"); })) << "other methods are answered at once";
    EXPECT_FALSE (replied ("d1"));
    EXPECT_NE (inserts().findInsert ("eq-1"), nullptr);

    inserts().endExternalEditorCall();
    EXPECT_NE (inserts().findInsert ("eq-1"), nullptr) << "posted, not run inside the returning editor call";
    // The held delete runs from the message loop, so it needs pumping after the end call.
    ASSERT_TRUE (test::pumpUntil ([&] { return replied ("d1"); }));
    EXPECT_EQ (inserts().findInsert ("eq-1"), nullptr);
}

//==============================================================================
namespace
{
    /** A hosted plug-in double "k" (no editor of its own: the generic editor stands in). */
    struct HostedPluginWindows : PluginWindows
    {
        HostedPluginWindows()
            : hook (bridge.window().getWorkstation().getEngineManager().getEngine().getPluginManager())
        {
            // The hook has to know the description and its outcome before the insert is created,
            // because creating the insert is what loads the instance.
            hook.add (description, test::DoubleOutcome::load);
            create (description.createIdentifierString(), "k");
        }

        ~HostedPluginWindows() override
        {
            // This body runs before the hook and the bridge of the base class are destroyed, so
            // the windows close while the plug-in instances and the engine still exist.
            inserts().closeAllEditorWindows();
            bridge.window().getWorkstation().getEngineManager().getEngine().getPluginManager().knownPluginList.clear();
        }

        juce::StringArray statuses()
        {
            juce::StringArray found;
            // Each entry is the event name, a space and the data. The data contains spaces of its
            // own, so the cut must be made at the first one.
            for (const auto& e : windowEvents ("k", "pluginWindowState"))
                found.add (juce::JSON::parse (e.fromFirstOccurrenceOf (" ", false, false))["status"].toString());
            return found;
        }

        test::InstanceDoubleHook hook;
        juce::PluginDescription description = test::describeDouble ("Knobs", "VST3", "/d/Knobs.vst3", 21);
    };
} // namespace

TEST_F (HostedPluginWindows, TheEditorAttachesOnceThePageIsReadyAndShowsWhenAskedTo)
{
    ASSERT_NE (inserts().findInsert ("k"), nullptr);
    ASSERT_TRUE (inserts().openInsertEditor ("k"));
    auto* window = inserts().findEditorWindow ("k");
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (window->isExternal);
    // Opening only announces that loading has begun; the native editor waits for the page.
    EXPECT_EQ (statuses(), juce::StringArray ({ "loading" }));

    callFrom ("k", "pluginWindow.ready", R"({"contentWidth": 0, "contentHeight": 0})");
    ASSERT_TRUE (test::pumpUntil ([&] { return window->hasNativeEditor(); }));
    // The second "loading" is sent after the page reports ready, because the first went out before
    // that. "ready" follows once the editor is attached.
    EXPECT_EQ (statuses(), juce::StringArray ({ "loading", "loading", "ready" }));
    EXPECT_TRUE (windowStates ("k").contains ("opened 640 360"));
    EXPECT_FALSE (windowStates ("k").joinIntoString (",").contains ("presented")) << "not before the page asks";

    // What an attached editor registers.
    EXPECT_NE (inserts().editorWindows().getEditorStateProbe ("k"), nullptr);
    EXPECT_TRUE (inserts().getChangeWatch().isWatching ("k"));
    EXPECT_EQ (inserts().getEditorCrashList().getNumOpenings(), 1) << "until it has stayed open 3000 ms";

    callFrom ("k", "pluginWindow.presentReady", "{}");
    // For a hosted editor, attaching and showing are separate steps: the window appears only after
    // this request from its page.
    EXPECT_TRUE (windowStates ("k").joinIntoString (",").contains ("presented"));

    // A resize from the page goes to the window only for a resizable editor.
    EXPECT_EQ (text (callFrom ("k", "pluginWindow.beginResize", R"({"direction": "left"})")), "true");

    inserts().closeEditorWindow ("k");
    // Closing undoes everything the attach registered. The opening leaves the crash list as well,
    // although the 3000 ms have not passed, so an ordinary early close is not left standing as an
    // unfinished opening.
    EXPECT_EQ (inserts().editorWindows().getEditorStateProbe ("k"), nullptr);
    EXPECT_FALSE (inserts().getChangeWatch().isWatching ("k"));
    EXPECT_EQ (inserts().getEditorCrashList().getNumOpenings(), 0);
}

TEST_F (HostedPluginWindows, ClosingInTheMiddleOfADragEndsTheGesture)
{
    ASSERT_TRUE (inserts().openInsertEditor ("k"));
    auto* window = inserts().findEditorWindow ("k");
    callFrom ("k", "pluginWindow.ready", "{}");
    ASSERT_TRUE (test::pumpUntil ([&] { return window->hasNativeEditor(); }));

    // The gesture is made on the plug-in's own parameter, as a control in its editor would do it,
    // and not through a bridge request.
    auto* instance = dynamic_cast<te::ExternalPlugin*> (inserts().findInsert ("k"))->getAudioPluginInstance();
    auto& parameter = *instance->getParameters()[0];

    bridge.clearLines();
    // No matching end call follows in this test, so the "gestureEnd" expected below has to come
    // from closing the window.
    parameter.beginChangeGesture();
    parameter.setValueNotifyingHost (0.9f);

    auto kinds = [&]
    {
        juce::StringArray found;
        // Automation requests go to the main page, so only event lines without a window name are
        // looked at.
        for (const auto& line : bridge.lines)
            if (line.hasProperty ("event") && line["window"].toString().isEmpty())
            {
                const auto envelope = juce::JSON::parse (line["event"].toString());
                if (envelope["event"].toString() == "insertAutomationRequest")
                    found.add (envelope["data"]["kind"].toString());
            }
        return found;
    };

    // The begin and the change must both have arrived before the close, or the order checked below
    // would be left to timing.
    ASSERT_TRUE (test::pumpUntil ([&] { return kinds().size() >= 2; }));
    inserts().closeEditorWindow ("k");
    // There is no pumping after the close: the end of the gesture must be sent before
    // closeEditorWindow returns.
    EXPECT_EQ (kinds(), juce::StringArray ({ "gestureBegin", "gestureChange", "gestureEnd" }));
}

TEST_F (HostedPluginWindows, AnInstanceThatFailedShowsItsErrorAndLeavesNoOpening)
{
    const auto failing = test::describeDouble ("Broken", "VST3", "/d/Broken.vst3", 22);
    // Makes loading this plug-in fail. The state passed along with the insert lets it stay in the
    // track as a placeholder.
    hook.add (failing, test::DoubleOutcome::loadError);
    auto keep = json (R"({"isExternal": true, "pluginName": "Broken"})");
    inserts().createInsert ("1", failing.createIdentifierString(), -1, "b", {}, {}, nullptr, keep);

    // A placeholder gets no window at all.
    EXPECT_FALSE (inserts().openInsertEditor ("b"));

    // The insert of "k" goes while its window waits for the page: the attach finds it gone.
    ASSERT_TRUE (inserts().openInsertEditor ("k"));
    auto* window = inserts().findEditorWindow ("k");
    // Removes the plug-in directly. The bridge's delete request would close the window too, and
    // the attach would never meet a missing insert.
    dynamic_cast<te::ExternalPlugin*> (inserts().findInsert ("k"))->deleteFromParent();
    callFrom ("k", "pluginWindow.ready", "{}");
    ASSERT_TRUE (test::pumpUntil ([&] { return window->status == "error"; }));
    EXPECT_EQ (window->message, "The plugin was removed before its editor loaded.");
    // An attach that fails must not leave an opening behind, or it would look like an editor that
    // never finished opening.
    EXPECT_EQ (inserts().getEditorCrashList().getNumOpenings(), 0);
}

//==============================================================================
namespace
{
    /** A hosted double whose editor's constructor runs a message loop of its own, as a
        plug-in that shows a dialog while it builds its editor does. */
    class NestedLoopDouble final : public test::InstanceDouble
    {
    public:
        // The loop is handed in by the test and run by the editor's constructor, so the test
        // decides what happens in the middle of the attach.
        NestedLoopDouble (const juce::PluginDescription& d, std::function<void()> loop)
            : InstanceDouble (d), whileConstructing (std::move (loop)) {}

        // Makes the host call createEditor() below, where the plain double is shown with the
        // generic editor.
        bool hasEditor() const override   { return true; }

        juce::AudioProcessorEditor* createEditor() override
        {
            struct Editor final : juce::AudioProcessorEditor
            {
                Editor (juce::AudioProcessor& p, const std::function<void()>& loop) : juce::AudioProcessorEditor (p)
                {
                    // JUCE expects an editor to set its size in its constructor. It is done before
                    // the loop, so the editor already has one while messages are delivered.
                    setSize (300, 150);
                    // Messages handled here run while createEditor() is still on the stack and its
                    // caller has no editor pointer yet.
                    loop();
                }
            };

            // The caller takes ownership of the returned editor, as JUCE requires.
            return new Editor (*this, whileConstructing);
        }

    private:
        std::function<void()> whileConstructing;
    };
} // namespace

// Requests that change the Edit and arrive while the editor's constructor runs a nested
// loop wait until the attach has returned, then run in arrival order; the others are
// answered inside the loop.
TEST_F (PluginWindows, AnEditorsNestedLoopHoldsEditsUntilTheAttachReturns)
{
    auto& plugins = bridge.window().getWorkstation().getEngineManager().getEngine().getPluginManager();
    const auto description = test::describeDouble ("Loopy", "VST3", "/d/Loopy.vst3", 41);
    // Listed as known, so that the identifier string given to createInsert below can be resolved
    // to this description.
    plugins.knownPluginList.addType (description);

    // Both results are recorded inside the nested loop and checked after the attach, since the
    // state within the loop can no longer be observed then.
    juce::StringArray repliedInsideLoop;
    bool eqStillThereInsideLoop = false;

    auto send = [&] (const juce::String& method, const juce::String& id, const juce::String& params)
    {
        bridge.sendCall (test::BridgeHarness::request (method, id, json (params)));
    };

    // Lists the reply ids in the order the replies were written, which is what the final
    // comparison relies on.
    auto replies = [&]
    {
        juce::StringArray ids;
        for (const auto& line : bridge.lines)
            if (line.hasProperty ("reply"))
                ids.add (juce::JSON::parse (line["reply"].toString())["id"].toString());
        return ids;
    };

    auto loop = [&]
    {
        // Three requests that change the Edit go out before one that only reads. When "g1" is
        // answered, the others have had their chance to run, and their missing replies show that
        // they were held.
        send ("inserts.create", "c1", R"({"trackId": "1", "pluginType": "COMPRESSOR", "insertId": "comp-1"})");
        send ("inserts.delete", "d1", R"({"insertId": "eq-1"})");
        send ("tracks.delete", "t1", R"({"trackId": "2"})");
        send ("inserts.getAll", "g1", "{}");
        test::pumpUntil ([&] { return replies().contains ("g1"); });
        // A copy, because the log goes on growing once the loop has returned.
        repliedInsideLoop = replies();
        eqStillThereInsideLoop = inserts().findInsert ("eq-1") != nullptr;
    };

    // Kept for two purposes: other plug-ins are still created through it, and it is put back at
    // the end. The replacement refers to local variables of this test and must not outlive them.
    const auto original = plugins.createPluginInstance;
    plugins.createPluginInstance = [&] (const juce::PluginDescription& d, double rate, int block, juce::String& error)
        -> std::unique_ptr<juce::AudioPluginInstance>
    {
        // Only "Loopy" becomes the double with the nested loop. Other descriptions go to the
        // previous function or, if none was set, to the format manager.
        if (d.createIdentifierString() == description.createIdentifierString())
            return std::make_unique<NestedLoopDouble> (d, loop);
        return original != nullptr ? original (d, rate, block, error)
                                   : plugins.pluginFormatManager.createPluginInstance (d, rate, block, error);
    };

    // Track "2" exists only to be deleted by request "t1".
    bridge.window().getWorkstation().getEngineManager().createTrack ("audio", "B", 1, "2", {}, {}, 2);
    ASSERT_TRUE (create ("EQ", "eq-1").isObject());
    inserts().createInsert ("1", description.createIdentifierString(), -1, "loopy", {}, {}, nullptr, {});
    ASSERT_TRUE (inserts().openInsertEditor ("loopy"));
    auto* window = inserts().findEditorWindow ("loopy");
    ASSERT_NE (window, nullptr);

    bridge.clearLines();
    callFrom ("loopy", "pluginWindow.ready", "{}");
    // The attach, and with it the whole nested loop, runs inside this pump.
    ASSERT_TRUE (test::pumpUntil ([&] { return window->hasNativeEditor(); }));

    EXPECT_TRUE (repliedInsideLoop.contains ("g1")) << "other methods are answered at once";
    for (const auto* held : { "c1", "d1", "t1" })
        EXPECT_FALSE (repliedInsideLoop.contains (held)) << held;
    EXPECT_TRUE (eqStillThereInsideLoop);

    // "t1" was sent last, so its reply means that the two held requests before it are finished as
    // well, provided the order is kept.
    ASSERT_TRUE (test::pumpUntil ([&] { return replies().contains ("t1"); }));
    auto held = replies();
    // Takes out the reply given inside the loop and the one to the page's own ready call. What
    // remains are the held requests, compared in order.
    held.removeString ("g1");
    held.removeString ("w");
    EXPECT_EQ (held, juce::StringArray ({ "c1", "d1", "t1" })) << "in arrival order, after the attach";
    EXPECT_EQ (inserts().findInsert ("eq-1"), nullptr);
    // Pumped for and not read at once, so the check also passes if the new insert appears only
    // after its reply.
    EXPECT_TRUE (test::pumpUntil ([&] { return inserts().findInsert ("comp-1") != nullptr; }));

    // The window goes first, while the double and the loop its editor was given still exist; then
    // the creation function and the plug-in list are put back.
    inserts().closeAllEditorWindows();
    plugins.createPluginInstance = original;
    plugins.knownPluginList.clear();
}
