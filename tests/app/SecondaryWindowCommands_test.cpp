/*
 * Drives the MIDI editor, MIDI tool and automation windows through the bridge harness, sending
 * JSON calls as one page or another and comparing replies and pushed events as exact text. A call
 * carries the page it comes from as its origin, empty for the main page, and the lines written in
 * answer gather in harness.lines until takeEvents removes one window's events. Taking events
 * discards them, which the tests also use to clear what their setup produced. Rows of the call
 * tables share one Pages, so each row depends on the state left by those above it.
 */
#include "support/BridgeHarness.h"

#include <gtest/gtest.h>

using ostrevane::test::BridgeHarness;

namespace
{
    // These names serve both as the origin of a call and as the "window" value of an output line,
    // so one constant can send as a page and read what that page was sent. The tool page carries
    // its tool's name after the colon.
    const juce::String editorPage = "#midi-editor-window";
    const juce::String toolPage = "#midi-tool-window:eventList";
    const juce::String automationPage = "#automation-window";
    // takeEvents reports only the names listed here. An event missing from the list is dropped
    // without a trace, so a test for a new window event needs its name added first.
    const juce::StringArray windowEvents { "midiEditorWindowEvent", "midiToolWindowEvent", "midiEditorContext", "midiToolWindowState",
                                           "automationWindowEvent", "automationWindowState", "automationWindowDismissMenus", "regionList" };

    /** The harness with the calls these tests make: results parsed, events and
        navigations read from the page's output, snapshot references fetched. */
    struct Pages
    {
        Pages()
        {
            // Goes out before any call of the test itself and takes id 1.
            call ("app.frontendReady", "{}");
        }

        /** The result of one call (a bridge error is {"error": {...}}). */
        juce::var call (const juce::String& method, const juce::String& params, const juce::String& origin = {})
        {
            // The id is raised before each request, so no two calls made through here share one.
            const auto reply = harness.call (BridgeHarness::request (method, ++id, juce::JSON::parse (params)), origin);
            return juce::JSON::parse (reply)["result"];
        }

        // One-line JSON keeps properties in the order they were set, with a space after each colon
        // and comma. The expected texts therefore pin the order of properties as well as their
        // values.
        juce::String callText (const juce::String& method, const juce::String& params, const juce::String& origin = {})
        {
            return juce::JSON::toString (call (method, params, origin), true);
        }

        /** The events pushed to a window since the last take, as "event data" texts (data
            compact; snapshot references replaced by the text they name). */
        juce::StringArray takeEvents (const juce::String& window)
        {
            juce::StringArray found;
            // The lines are moved out before the loop because resolved() sends a fetch and then
            // adds to and erases from harness.lines, which would invalidate an iteration over that
            // same vector.
            const auto lines = std::exchange (harness.lines, {});

            for (const auto& line : lines)
                if (line.hasProperty ("event") && line["window"].toString() == window)
                {
                    // Only the windows' own events: the state every page mirrors is not watched here.
                    const auto envelope = juce::JSON::parse (line["event"].toString());
                    // An event for this window that is not in windowEvents is neither returned nor
                    // kept, so it is gone after this call.
                    if (windowEvents.contains (envelope["event"].toString()))
                        found.add (envelope["event"].toString() + " " + resolved (envelope["data"]));
                }
                else if (! line.hasProperty ("event"))
                    kept.push_back (line);

            // A second pass keeps the events of the other windows, so the main page's events can
            // be taken first and the editor's afterwards from the same output. Kept lines end up
            // with the non-event lines first and these events behind them; order holds only within
            // each group.
            for (const auto& line : lines)
                if (line.hasProperty ("event") && line["window"].toString() != window)
                    kept.push_back (line);

            // Puts back what was not taken and leaves kept empty for the next call.
            harness.lines = std::exchange (kept, {});
            return found;
        }

        // Counts without removing. takeEvents keeps navigation lines, so the number covers the
        // whole test so far unless the harness lines were cleared.
        int navigations (const juce::String& window) const
        {
            int count = 0;
            for (const auto& line : harness.lines)
                if (line.hasProperty ("navigate") && line["window"].toString() == window)
                    ++count;
            return count;
        }

        /** The text a snapshot reference names; anything else as compact JSON. */
        juce::String resolved (const juce::var& value)
        {
            // Small values come inline and need no fetch, so callers can pass either form.
            if (! value.hasProperty ("resourcePath"))
                return juce::JSON::toString (value, true);

            // The var built from this pointer below takes shared ownership of the object, so
            // nothing has to delete it.
            auto* fetch = new juce::DynamicObject();
            fetch->setProperty ("fetch", value["resourcePath"]);
            // Remembers where the answer can first appear, so the search below looks only at lines
            // written after the fetch.
            const auto before = harness.lines.size();
            harness.sendLine (juce::var (fetch));
            harness.pumpUntilLines (before + 1);

            for (auto i = before; i < harness.lines.size(); ++i)
                if (harness.lines[i].hasProperty ("resource"))
                {
                    const auto body = harness.lines[i]["body"].toString();
                    // The answer is removed so that it does not stay among the lines a test reads
                    // later. Erasing invalidates the iteration, which is why the function returns
                    // right after it.
                    harness.lines.erase (harness.lines.begin() + (long) i);
                    // Parsing and writing the body again gives it the same spacing as inline
                    // values, so both compare against one expected text.
                    return juce::JSON::toString (juce::JSON::parse (body), true);
                }

            // Matches no expected JSON, so a missing snapshot shows up in the failure message
            // instead of as an empty string.
            return "<no resource>";
        }

        BridgeHarness harness;
        // Holds lines only while takeEvents runs; between calls it is empty.
        std::vector<juce::var> kept;
        int id = 0;
    };

    // Builds the text callText gives for a failed call. Neither argument is escaped, so a code or
    // message containing a quote would not match.
    juce::String error (const juce::String& code, const juce::String& message)
    {
        return R"({"error": {"code": ")" + code + R"(", "message": ")" + message + R"("}})";
    }

    // Shared by the tests that name a track the window does not hold and those that call from the
    // editor page after its window has closed.
    const juce::String ownTrack = error ("VALIDATION", "trackId must name the MIDI editor window's own track");
}

TEST (MidiEditorCommands, OpenQueryAndKeepOnTopFromTheMainPage)
{
    Pages p;

    struct Case { const char* method; const char* params; juce::String expected; };
    // The list "1", "2", "", "2" comes back as "1", "2": blanks and repeats are dropped. The
    // rejected "yes" leaves frontmost false, and only the real boolean turns it on. The last open
    // passes no trackIds, so the state reported after it has none, while frontmost stays true.
    const Case cases[] = {
        { "midiEditor.getWindowState", "{}", R"({"open": false})" },
        { "midiEditor.openWindow", "{}", error ("VALIDATION", "trackId is required") },
        { "midiEditor.openWindow", R"({"trackId": "1", "title": "Bass", "trackIds": ["1", "2", "", "2"]})", R"({"opened": true, "trackId": "1"})" },
        { "midiEditor.setKeepOnTop", R"({"keepOnTop": "yes"})", error ("VALIDATION", "keepOnTop must be true or false") },
        { "midiEditor.getWindowState", "{}", R"({"open": true, "trackId": "1", "trackIds": ["1", "2"], "frontmost": false})" },
        { "midiEditor.setKeepOnTop", R"({"keepOnTop": true})", R"({"keepOnTop": true})" },
        { "midiEditor.getWindowState", "{}", R"({"open": true, "trackId": "1", "trackIds": ["1", "2"], "frontmost": true})" },
        { "midiEditor.foo", "{}", error ("UNSUPPORTED", "Unknown MIDI editor command: midiEditor.foo") },
        { "midiEditorWindow.ready", R"({"trackId": "1"})", error ("UNSUPPORTED", "This command is only available from the MIDI editor window.") },
        { "midiEditor.openWindow", R"({"trackId": "1"})", R"({"opened": true, "trackId": "1"})" },
        { "midiEditor.getWindowState", "{}", R"({"open": true, "trackId": "1", "frontmost": true})" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (p.callText (c.method, c.params), c.expected) << c.method << " " << c.params;

    // Two of the opens above succeeded for track 1, yet only the first one navigated.
    EXPECT_EQ (p.navigations (editorPage), 1) << "the editor's page loads once";
}

TEST (MidiEditorCommands, TheEditorPageRelaysAndIsHeldToItsTracks)
{
    Pages p;
    p.call ("midiEditor.openWindow", R"({"trackId": "1", "title": "Bass", "trackIds": ["1", "2"]})");
    // Clears the main page's events from opening, so that the first row is compared with its own
    // events alone.
    p.takeEvents ({});

    struct Case { const char* method; const char* params; juce::String expected; const char* mainEvents; };
    // The request names track 2, which is in the window's list and so is accepted, but the event
    // sent on names track 1, the track the window was opened for. Track 9 is outside the list and
    // is refused, which also leaves the window open for the rows after it. Closing a tool that was
    // never opened succeeds and sends nothing.
    const Case cases[] = {
        { "midiEditorWindow.getContext", R"({"trackId": "1"})", R"({"context": null})", "" },
        { "midiEditorWindow.request", R"({"trackId": "2", "request": {"op": "x"}})", "true",
          R"(midiEditorWindowEvent {"kind": "request", "trackId": "1", "request": {"op": "x"}})" },
        { "midiEditorWindow.forwardKey", R"({"trackId": "1", "key": {"key": "z"}})", "true",
          R"(midiEditorWindowEvent {"kind": "key", "trackId": "1", "key": {"key": "z"}})" },
        { "midiEditorWindow.close", R"({"trackId": "9"})", ownTrack, "" },
        { "midiEditorWindow.openTool", R"({"trackId": "1", "tool": "pianoRoll"})", error ("VALIDATION", "Unknown MIDI tool window: pianoRoll"), "" },
        { "midiEditorWindow.closeTool", R"({"trackId": "1", "tool": "eventList"})", "true", "" },
        { "tracks.setGain", R"({"trackId": "1"})", error ("UNSUPPORTED", "This command is not available from the MIDI editor window."), "" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (p.callText (c.method, c.params, editorPage), c.expected) << c.method;
        // With no events the joined text is empty, so a row with "" also proves that nothing was
        // sent.
        EXPECT_EQ (p.takeEvents ({}).joinIntoString ("\n"), c.mainEvents) << c.method;
        EXPECT_TRUE (p.takeEvents (editorPage).isEmpty()) << c.method;
    }
}

TEST (MidiEditorCommands, ContextsAndToolsTravelBetweenThePages)
{
    Pages p;
    p.call ("midiEditor.openWindow", R"({"trackId": "1", "title": "Bass", "trackIds": ["1", "2"]})");

    // Being in trackIds is not enough here: the window shows track 1, so a context for track 2 is
    // turned away and no event reaches the page.
    EXPECT_EQ (p.callText ("midiEditor.setWindowContext", R"({"trackId": "2", "context": {"a": 1}})"), R"({"delivered": false})");
    EXPECT_TRUE (p.takeEvents (editorPage).isEmpty());
    EXPECT_EQ (p.callText ("midiEditor.setWindowContext", R"({"trackId": "1", "context": {"a": 1}})"), R"({"delivered": true})");
    EXPECT_EQ (p.takeEvents (editorPage), juce::StringArray { R"(midiEditorContext {"a": 1})" });

    // Each fetch of the context is a snapshot of its own.
    const auto first = p.call ("midiEditorWindow.getContext", R"({"trackId": "1"})", editorPage);
    const auto second = p.call ("midiEditorWindow.getContext", R"({"trackId": "1"})", editorPage);
    // The first snapshot is read after the second was made, so a newer one must not make the older
    // reference unreadable.
    EXPECT_EQ (p.resolved (first), R"({"a": 1})");
    EXPECT_EQ (p.resolved (second), R"({"a": 1})");
    EXPECT_NE (first["sequence"], second["sequence"]);

    // Asked before any tool is open, to show that the later answer comes from openTool.
    EXPECT_EQ (p.callText ("midiToolWindow.getState", "{}", toolPage), error ("VALIDATION", "The MIDI tool window is not open."));
    EXPECT_EQ (p.callText ("midiEditorWindow.openTool", R"({"trackId": "1", "tool": "eventList", "params": {"f": 2}})", editorPage), "true");
    EXPECT_EQ (p.navigations (toolPage), 1);

    // The tool gets the context set earlier for the editor, as a snapshot reference, and the
    // params given to openTool inline.
    const auto state = p.call ("midiToolWindow.getState", "{}", toolPage);
    EXPECT_EQ (p.resolved (state["context"]), R"({"a": 1})");
    EXPECT_EQ (juce::JSON::toString (state["params"], true), R"({"f": 2})");

    EXPECT_EQ (p.callText ("midiToolWindow.toEditor", R"({"message": "hi"})", toolPage), "true");
    EXPECT_EQ (p.takeEvents (editorPage), juce::StringArray { R"(midiToolWindowEvent {"kind": "message", "tool": "eventList", "message": "hi"})" });

    // Opening a tool that is already open sends its page the new params alone, without the
    // context.
    EXPECT_EQ (p.callText ("midiEditorWindow.openTool", R"({"trackId": "1", "tool": "eventList", "params": {"f": 3}})", editorPage), "true");
    EXPECT_EQ (p.takeEvents (toolPage), juce::StringArray { R"(midiToolWindowState {"params": {"f": 3}})" });

    p.takeEvents ({});
    // As with the editor's own requests, the tool may name track 2, but the main page is told the
    // window's track, 1.
    EXPECT_EQ (p.callText ("midiToolWindow.request", R"({"trackId": "2", "request": 1})", toolPage), "true");
    EXPECT_EQ (p.takeEvents ({}), juce::StringArray { R"(midiEditorWindowEvent {"kind": "request", "trackId": "1", "request": 1})" });

    // A tool page is held to its own commands and cannot use those of the editor, even for the
    // right track.
    EXPECT_EQ (p.callText ("midiEditorWindow.ready", R"({"trackId": "1"})", toolPage),
               error ("UNSUPPORTED", "This command is not available from a MIDI tool window."));

    EXPECT_EQ (p.callText ("midiToolWindow.close", "{}", toolPage), "true");
    EXPECT_EQ (p.takeEvents (editorPage), juce::StringArray { R"(midiToolWindowEvent {"kind": "closed", "tool": "eventList"})" });
}

// Each way of closing runs against a fresh Pages and must leave the same result: one closed event
// to the main page, the tool gone with the editor, and both pages refused afterwards.
TEST (MidiEditorCommands, EveryWayToCloseSendsOneClosedEvent)
{
    struct Case { const char* name; std::function<void (Pages&)> close; };
    const Case cases[] = {
        { "main page",     [] (Pages& p) { EXPECT_EQ (p.callText ("midiEditor.closeWindow", "{}"), "true"); } },
        { "editor page",   [] (Pages& p) { EXPECT_EQ (p.callText ("midiEditorWindow.close", R"({"trackId": "1"})", editorPage), "true"); } },
        { "window itself", [] (Pages& p) { p.harness.sendLine (juce::JSON::parse (R"({"page": "#midi-editor-window", "terminated": "render_process_exited"})"));
                                           // The termination is reported several times over; the
                                           // exact event list checked after closing fails if more
                                           // than one closed event comes of it.
                                           for (int i = 0; i < 3; ++i)
                                               p.harness.sendLine (juce::JSON::parse (R"({"pageEvent": "#midi-editor-window", "terminated": "render_process_exited"})"));
                                           // No call asked for this close, so there is no reply to
                                           // wait on and the state is polled until it reports
                                           // closed. A failed ASSERT leaves only this lambda, and
                                           // the checks after it still run.
                                           ASSERT_TRUE (BridgeHarness::pumpUntil ([&p] { return p.callText ("midiEditor.getWindowState", "{}") == R"({"open": false})"; })); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Pages p;
        // Set while no window is open, so it must be remembered rather than applied to a window.
        p.call ("midiEditor.setKeepOnTop", R"({"keepOnTop": true})");
        p.call ("midiEditor.openWindow", R"({"trackId": "1", "title": "Bass"})");
        p.call ("midiEditorWindow.openTool", R"({"trackId": "1", "tool": "eventList"})", editorPage);
        // Both pages' events from opening are dropped, so what is read after closing was caused by
        // closing.
        p.takeEvents ({});
        p.takeEvents (editorPage);

        c.close (p);

        EXPECT_EQ (p.takeEvents ({}), juce::StringArray { R"(midiEditorWindowEvent {"kind": "closed", "trackId": "1"})" });
        // The tool closes too, but the editor page is not told, unlike when a tool is closed by
        // itself.
        EXPECT_TRUE (p.takeEvents (editorPage).isEmpty());
        EXPECT_EQ (p.callText ("midiEditor.getWindowState", "{}"), R"({"open": false})");
        // No call here closed the tool: it went with the editor.
        EXPECT_EQ (p.callText ("midiToolWindow.getState", "{}", toolPage), error ("VALIDATION", "The MIDI tool window is not open."));
        EXPECT_EQ (p.callText ("midiEditorWindow.getContext", R"({"trackId": "1"})", editorPage), ownTrack);

        // Keep on top outlives the window.
        p.call ("midiEditor.openWindow", R"({"trackId": "1"})");
        EXPECT_EQ (p.call ("midiEditor.getWindowState", "{}")["frontmost"], juce::var (true));
    }
}

// Switching from track 1 to track 2 reuses the open window. The context was set for track 1, so
// track 2 must start with null rather than inherit {"a": 1}.
TEST (MidiEditorCommands, OpeningAnotherTrackKeepsTheWindowAndDropsTheContext)
{
    Pages p;
    p.call ("midiEditor.openWindow", R"({"trackId": "1", "title": "Bass"})");
    p.call ("midiEditor.setWindowContext", R"({"trackId": "1", "context": {"a": 1}})");
    p.takeEvents ({});

    EXPECT_EQ (p.callText ("midiEditor.openWindow", R"({"trackId": "2", "title": "Drums"})"), R"({"opened": true, "trackId": "2"})");
    EXPECT_TRUE (p.takeEvents ({}).isEmpty()) << "no closed event";
    EXPECT_EQ (p.navigations (editorPage), 1) << "the page is not navigated again";
    EXPECT_EQ (p.callText ("midiEditorWindow.getContext", R"({"trackId": "2"})", editorPage), R"({"context": null})");
}

TEST (AutomationWindowCommands, TheMainPageAndTheAutomationPage)
{
    Pages p;

    struct Case { const char* method; const char* params; const juce::String origin; juce::String expected; const char* mainEvents; const char* pageEvents; };
    // State set while the window is closed is not delivered but is kept, and the first open pushes
    // it to the page. Sizes must be numbers above zero: 0 and the text "320" are refused, while
    // the fractions 320.6 and 199.4 pass. Closing drops the state, so the page reads null after
    // the last open.
    const Case cases[] = {
        { "automationWindow.getState", "{}", {}, R"({"open": false})", "", "" },
        { "automationWindow.setState", R"({"state": 5})", {}, error ("VALIDATION", "state must be an object"), "", "" },
        { "automationWindow.setState", R"({"state": {"lane": "vol"}})", {}, R"({"delivered": false})", "", "" },
        { "automationWindow.open", "{}", {}, R"({"opened": true})", "", R"(automationWindowState {"lane": "vol"})" },
        { "automationWindowPage.getState", "{}", automationPage, R"({"state": {"lane": "vol"}})", "", "" },
        { "automationWindowPage.action", R"({"action": 3})", automationPage, error ("VALIDATION", "action must be an object"), "", "" },
        { "automationWindowPage.action", R"({"action": {"t": 1}})", automationPage, "true", R"(automationWindowEvent {"kind": "action", "action": {"t": 1}})", "" },
        { "automationWindowPage.forwardKey", R"({"key": "k"})", automationPage, error ("VALIDATION", "key must be an object"), "", "" },
        { "automationWindowPage.setContentSize", R"({"width": 0, "height": 10})", automationPage, error ("VALIDATION", "width and height must be positive numbers"), "", "" },
        { "automationWindowPage.setContentSize", R"({"width": "320", "height": 10})", automationPage, error ("VALIDATION", "width and height must be positive numbers"), "", "" },
        { "automationWindowPage.setContentSize", R"({"width": 320.6, "height": 199.4})", automationPage, "true", "", "" },
        { "tracks.getAll", "{}", automationPage, error ("UNSUPPORTED", "This command is not available from the Automation window."), "", "" },
        { "automationWindowPage.ready", "{}", {}, error ("UNSUPPORTED", "This command is only available from the Automation window."), "", "" },
        { "automationWindow.bogus", "{}", {}, error ("UNSUPPORTED", "Unknown Automation window command: automationWindow.bogus"), "", "" },
        { "automationWindow.open", "{}", {}, R"({"opened": true})", "", "" },
        { "automationWindow.close", "{}", {}, "true", R"(automationWindowEvent {"kind": "closed"})", "" },
        { "automationWindowPage.getState", "{}", automationPage, error ("VALIDATION", "The Automation window is not open."), "", "" },
        { "automationWindow.open", "{}", {}, R"({"opened": true})", "", "" },
        { "automationWindowPage.getState", "{}", automationPage, R"({"state": null})", "", "" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (p.callText (c.method, c.params, c.origin), c.expected) << c.method << " " << c.params;
        // Taking the main page's events leaves the automation page's in place for the next line.
        EXPECT_EQ (p.takeEvents ({}).joinIntoString ("\n"), c.mainEvents) << c.method;
        EXPECT_EQ (p.takeEvents (automationPage).joinIntoString ("\n"), c.pageEvents) << c.method;
    }

    // Three opens succeed in the table, but the second finds the window already open and loads
    // nothing.
    EXPECT_EQ (p.navigations (automationPage), 2) << "opened twice; the open while open only raised it";
    EXPECT_TRUE (p.call ("automationWindow.getState", "{}").hasProperty ("frontmost"));
}

TEST (AutomationWindowCommands, ADeadPageIsNotAnsweredUntilItComesBack)
{
    Pages p;
    p.call ("automationWindow.open", "{}");

    p.harness.sendLine (juce::JSON::parse (R"({"page": "#automation-window", "alive": false})"));
    p.harness.clearLines();
    // Sent raw because call() reads a reply, and here none may come.
    p.harness.sendCall (BridgeHarness::request ("automationWindowPage.getState", 1, juce::JSON::parse ("{}")), automationPage);
    // Lets the messages already posted run first; without this the absence of a reply would prove
    // nothing.
    ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar());

    for (const auto& written : p.harness.lines)
        EXPECT_FALSE (written.hasProperty ("reply")) << juce::JSON::toString (written, true);

    p.harness.sendLine (juce::JSON::parse (R"({"page": "#automation-window", "alive": true})"));
    // A null state, not the "not open" error, shows that the window stayed open while its page was
    // dead.
    EXPECT_EQ (p.callText ("automationWindowPage.getState", "{}", automationPage), R"({"state": null})");
}

TEST (SecondaryWindows, TheSessionResetAndThePickerCloseBothWindows)
{
    Pages p;
    p.call ("midiEditor.openWindow", R"({"trackId": "1"})");
    p.call ("automationWindow.open", "{}");
    p.takeEvents ({});

    p.call ("app.enterPicker", "{}");
    // Taken once into a variable, since a second take would find nothing. Both closed events are
    // looked up by content, so their order does not matter.
    const auto events = p.takeEvents ({});
    EXPECT_TRUE (events.contains (R"(midiEditorWindowEvent {"kind": "closed", "trackId": "1"})")) << events.joinIntoString ("\n");
    EXPECT_TRUE (events.contains (R"(automationWindowEvent {"kind": "closed"})")) << events.joinIntoString ("\n");
    EXPECT_EQ (p.callText ("midiEditor.getWindowState", "{}"), R"({"open": false})");
    EXPECT_EQ (p.callText ("automationWindow.getState", "{}"), R"({"open": false})");
}
