/*
 * Checks which bridge commands a window may call, judged by the origin string it sends. The origin
 * first settles the kind of window; that kind's allow list then decides on the method, and for
 * some methods the parameters must also name the window's own track or insert. A void result lets
 * the command through, while a refusal is an object holding an error code and message. The tables
 * run the combined gate, and later tests call the tool window and editor track checks directly.
 */
#include "bridge/WindowGates.h"

#include "base/JsonWriter.h"

#include <gtest/gtest.h>

namespace bridge = ostrevane::bridge;

namespace
{
    constexpr const char* editor           = "#midi-editor-window";
    constexpr const char* eventList        = "#midi-tool-window:eventList";
    constexpr const char* bogusTool        = "#midi-tool-window:bogus";
    constexpr const char* automationOrigin = "#automation-window";
    // An origin without the leading "#" is taken as an insert's id. The gate compares it with the
    // insertId parameter, so from this origin "insert-17" passes and "insert-18" is refused.
    constexpr const char* plugin           = "insert-17";

    constexpr const char* editorRefusal     = "This command is not available from the MIDI editor window.";
    constexpr const char* toolRefusal       = "This command is not available from a MIDI tool window.";
    constexpr const char* automationRefusal = "This command is not available from the Automation window.";
    constexpr const char* pluginRefusal     = "This command is not available from a plugin window.";
    constexpr const char* foreignTrack      = "trackId must name the MIDI editor window's own track";

    // Turns the table's JSON text into the value a gate receives. "null" becomes a void var, which
    // stands for a call without parameters.
    juce::var gateParams (const char* json)    { return juce::JSON::parse (json); }
} // namespace

// Matching is exact and case-sensitive: one extra character, other capitals or text before the "#"
// leave an origin with no special kind. A tool window also needs a known name after the colon, so
// "eventList" counts while "eventListX", "bogus" and an empty name do not, and the tool name then
// comes back empty.
TEST (WindowGates, OriginKinds)
{
    struct Row { const char* origin; bool editorWindow; bool automationWindow; bool toolWindow; const char* toolName; };

    const Row rows[] = {
        { "",                                        false, false, false, "" },
        { "#midi-editor-window",                     true,  false, false, "" },
        { "#midi-editor-window2",                    false, false, false, "" },
        { "#MIDI-editor-window",                     false, false, false, "" },
        { "#automation-window",                      false, true,  false, "" },
        { "#midi-tool-window:eventOperations",       false, false, true,  "eventOperations" },
        { "#midi-tool-window:eventList",             false, false, true,  "eventList" },
        { "#midi-tool-window:notationTrackSettings", false, false, true,  "notationTrackSettings" },
        { "#midi-tool-window:bogus",                 false, false, false, "" },
        { "#midi-tool-window:",                      false, false, false, "" },
        { "#midi-tool-window:eventListX",            false, false, false, "" },
        { "x#midi-tool-window:eventList",            false, false, false, "" },
        { "insert-17",                               false, false, false, "" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.origin);
        EXPECT_EQ (bridge::isMidiEditorWindowOrigin (row.origin), row.editorWindow);
        EXPECT_EQ (bridge::isAutomationWindowOrigin (row.origin), row.automationWindow);
        EXPECT_EQ (bridge::isMidiToolWindowOrigin (row.origin), row.toolWindow);
        EXPECT_EQ (bridge::midiToolNameFromOrigin (row.origin), row.toolName);
    }
}

// Two refusals are told apart here. UNSUPPORTED means the method is not on that window's list, and
// holds even when the trackId is one of the window's own. VALIDATION means the method is listed
// but its trackId or insertId is absent or foreign.
TEST (WindowGates, EachWindowKindHasItsAllowListAndTrackTest)
{
    // "5" is here so that a numeric trackId can be tried: the row with {"trackId":5} passes, so
    // the number is matched by its text. Matching keeps case, so "T1" does not stand for "t1".
    const juce::StringArray windowTracks { "t1", "t2", "5" };

    // An empty code marks a call that must be allowed; the message is then not looked at.
    struct Row { const char* origin; const char* method; const char* params; const char* code; const char* message; };

    // Two rows traced: from the editor, midi.previewNoteOn with "t9" is a listed method, but t9 is
    // not among t1, t2 and 5, so the answer is VALIDATION. From the same window inserts.getAll is
    // not listed, so it gets UNSUPPORTED with the editor's own wording.
    const Row rows[] = {
        // The main window has no gate.
        { "",         "tracks.delete",                  "null",               "", "" },
        { "",         "no.suchMethod",                  "null",               "", "" },

        // MIDI editor window: non-track-bound methods pass without a trackId.
        { editor,     "tracks.getAll",                  "null",               "", "" },
        { editor,     "bridge.dispatchResource",        "null",               "", "" },
        { editor,     "midi.previewNoteOn",             R"({"trackId":"t1"})", "", "" },
        { editor,     "midi.previewNote",               R"({"trackId":5})",   "", "" },
        { editor,     "midiEditorWindow.close",         R"({"trackId":"t2"})", "", "" },
        { editor,     "midi.previewNoteOn",             R"({"trackId":"t9"})", "VALIDATION", foreignTrack },
        { editor,     "midiEditorWindow.ready",         "null",               "VALIDATION", foreignTrack },
        { editor,     "midiEditorWindow.ready",         R"({"trackId":""})",  "VALIDATION", foreignTrack },
        { editor,     "midiEditorWindow.ready",         R"({"trackId":"T1"})", "VALIDATION", foreignTrack },
        { editor,     "inserts.getAll",                 "null",               "UNSUPPORTED", editorRefusal },
        { editor,     "Tracks.getAll",                  "null",               "UNSUPPORTED", editorRefusal },
        { editor,     "midiToolWindow.request",         R"({"trackId":"t1"})", "UNSUPPORTED", editorRefusal },

        // MIDI tool window: only request and forwardKey are track-bound.
        { eventList,  "midiToolWindow.getState",        "null",               "", "" },
        { eventList,  "midiToolWindow.toEditor",        "null",               "", "" },
        { eventList,  "midiToolWindow.request",         R"({"trackId":"t2"})", "", "" },
        { eventList,  "midiToolWindow.forwardKey",      R"({"trackId":"t9"})", "VALIDATION", foreignTrack },
        { eventList,  "midiToolWindow.request",         "null",               "VALIDATION", foreignTrack },
        { eventList,  "midiEditorWindow.ready",         R"({"trackId":"t1"})", "UNSUPPORTED", toolRefusal },
        { eventList,  "midi.previewNoteOn",             R"({"trackId":"t1"})", "UNSUPPORTED", toolRefusal },

        // An unknown tool name is a plug-in window.
        { bogusTool,  "app.log",                        "null",               "", "" },
        { bogusTool,  "midiToolWindow.getState",        "null",               "UNSUPPORTED", pluginRefusal },

        { automationOrigin, "automationWindowPage.close",     "null",               "", "" },
        { automationOrigin, "app.log",                        "null",               "", "" },
        { automationOrigin, "tracks.getAll",                  "null",               "UNSUPPORTED", automationRefusal },

        { plugin,     "inserts.setParameter",           R"({"insertId": "insert-17"})", "", "" },
        { plugin,     "inserts.setParameter",           R"({"insertId": "insert-18"})", "VALIDATION", "insertId must name the plug-in window's own insert" },
        { plugin,     "inserts.setBypass",              "null",               "VALIDATION", "insertId must name the plug-in window's own insert" },
        { plugin,     "ostrevaneFx.getChain",           R"({"insertId": "insert-17"})", "", "" },
        { plugin,     "ostrevaneFx.getChain",           R"({"insertId": "insert-18"})", "VALIDATION", "insertId must name the plug-in window's own insert" },
        { plugin,     "ostrevaneFx.setChain",           R"({"insertId": "insert-18"})", "VALIDATION", "insertId must name the plug-in window's own insert" },
        { plugin,     "ostrevaneFx.getChat",            "null",               "VALIDATION", "insertId must name the plug-in window's own insert" },
        { plugin,     "ostrevaneFx.setChat",            R"({"insertId": "insert-18"})", "VALIDATION", "insertId must name the plug-in window's own insert" },
        { plugin,     "instruments.contentStatus",      "null",               "", "" },
        { plugin,     "bridge.appendRequestResourceChunk", "null",            "", "" },
        { plugin,     "tracks.delete",                  "null",               "UNSUPPORTED", pluginRefusal },
        { plugin,     "automationWindowPage.close",     "null",               "UNSUPPORTED", pluginRefusal },
    };

    for (const auto& row : rows)
    {
        // Many rows share an origin or a method, so the trace joins origin, method and parameters
        // to tell which row failed.
        SCOPED_TRACE (juce::String (row.origin) + " " + row.method + " " + row.params);
        const auto error = bridge::checkWindowCommand (row.origin, row.method, gateParams (row.params), windowTracks);

        // Looks at the first character, which is the terminator when the expected code is empty.
        if (*row.code == 0)
        {
            EXPECT_TRUE (error.isVoid()) << ostrevane::json::toStdString (error);
        }
        else
        {
            // Indexing a void var gives another void var, so a command that was wrongly allowed
            // shows up here as an empty code and fails the comparison without crashing.
            EXPECT_EQ (error["error"]["code"].toString(), row.code);
            EXPECT_EQ (error["error"]["message"].toString(), row.message);
        }
    }
}

// With no editor open the track list is empty, so no trackId can match it and even a well-formed
// "t1" is refused. A method that is not track-bound, such as getState, still passes, here with
// void parameters.
TEST (WindowGates, ClosedMidiEditorRefusesEveryTrackBoundToolRequest)
{
    const juce::StringArray noTracks;

    for (const auto* method : { "midiToolWindow.request", "midiToolWindow.forwardKey" })
    {
        SCOPED_TRACE (method);
        const auto error = bridge::checkMidiToolWindowCommand (method, gateParams (R"({"trackId":"t1"})"), noTracks);
        EXPECT_EQ (error["error"]["code"].toString(), "VALIDATION");
    }

    EXPECT_TRUE (bridge::checkMidiToolWindowCommand ("midiToolWindow.getState", {}, noTracks).isVoid());
}

// Calls the track test without the allow list in front of it. It returns a message, empty when the
// track is acceptable. That is why midiToolWindow.request passes here although the full gate
// refuses it from the editor: this step leaves methods that are not track-bound alone.
TEST (WindowGates, TrackTestAppliesOnlyToTheEditorsTrackBoundMethods)
{
    const juce::StringArray windowTracks { "t1" };

    struct Row { const char* method; const char* params; const char* message; };

    // "midiEditorWindow.anything" is not a method listed elsewhere in these tables, yet it is
    // treated as track-bound, and an array has no trackId to offer, so it is refused. For
    // midi.previewNoteOff the outcome turns on the track alone: t1 is in the list, t2 is not.
    const Row rows[] = {
        { "tracks.getAll",             "null",                "" },
        { "midiToolWindow.request",    "null",                "" },
        { "midi.previewNoteOff",       R"({"trackId":"t1"})", "" },
        { "midi.previewNoteOff",       R"({"trackId":"t2"})", foreignTrack },
        { "midiEditorWindow.anything", "[]",                  foreignTrack },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.method);
        EXPECT_EQ (bridge::checkMidiEditorWindowTrack (row.method, gateParams (row.params), windowTracks), row.message);
    }
}

TEST (WindowGates, MethodsThatWaitForAnExternalEditorCall)
{
    struct Row { const char* method; bool waits; };

    const Row rows[] = {
        { "session.hydrate", true },  { "session.reset", true },    { "app.enterPicker", true },
        { "bridge.dispatchResource", true }, { "tracks.delete", true }, { "buses.delete", true },
        { "inserts.create", true },   { "inserts.delete", true },   { "inserts.move", true },
        { "inserts.transfer", true },
        { "inserts.getAll", false },  { "tracks.create", false },   { "Session.reset", false }, { "", false },
    };

    for (const auto& row : rows)
        EXPECT_EQ (bridge::mustWaitForExternalEditorCall (row.method), row.waits) << row.method;
}
