#pragma once

#include <juce_core/juce_core.h>

/** Which commands each kind of window may send over the bridge.

    Every web view tags its calls with an origin:
    - ""                                  the main window (no allow-list)
    - "#midi-editor-window"               the MIDI editor window
    - "#midi-tool-window:" + tool name    a MIDI tool window, for a known tool name only
    - "#automation-window"                the Automation window
    - anything else                       a plug-in editor window (its insert id); this
                                          includes a MIDI tool tag with an unknown name

    The MIDI editor and MIDI tool windows may only drive tracks that the MIDI editor
    window shows: their track-bound methods must carry a "trackId" among that window's
    track ids (an empty list while the window is closed).

    All functions are pure and thread-safe; method names compare case-sensitively.
*/
namespace ostrevane::bridge
{

//==============================================================================
bool isMidiEditorWindowOrigin (const juce::String& origin);
bool isAutomationWindowOrigin (const juce::String& origin);

/** True for "#midi-tool-window:" followed by a known tool name. */
bool isMidiToolWindowOrigin (const juce::String& origin);

/** "eventOperations", "eventList" or "notationTrackSettings". */
bool isKnownMidiToolName (const juce::String& toolName);

/** The tool name of a MIDI tool window origin; "" for every other origin. */
juce::String midiToolNameFromOrigin (const juce::String& origin);

//==============================================================================
/** Whether a secondary window kind may call a method (its row says so). */
bool isMidiEditorWindowCommand (const juce::String& method);
bool isMidiToolWindowCommand (const juce::String& method);
bool isAutomationWindowCommand (const juce::String& method);
bool isPluginWindowCommand (const juce::String& method);

/** The track test of the MIDI editor window: "" when it passes or the method is not
    track-bound there (the "midiEditorWindow." family and the three note previews), else
    "trackId must name the MIDI editor window's own track". */
juce::String checkMidiEditorWindowTrack (const juce::String& method, const juce::var& params,
                                         const juce::StringArray& windowTrackIds);

/** Void when a MIDI editor window command may proceed, else an "UNSUPPORTED" or
    "VALIDATION" error object. */
juce::var checkMidiEditorWindowCommand (const juce::String& method, const juce::var& params,
                                        const juce::StringArray& windowTrackIds);

/** Void when a MIDI tool window command may proceed, else an "UNSUPPORTED" or
    "VALIDATION" error object. "midiToolWindow.request" and "midiToolWindow.forwardKey"
    are tested against the MIDI editor window's track ids. */
juce::var checkMidiToolWindowCommand (const juce::String& method, const juce::var& params,
                                      const juce::StringArray& windowTrackIds);

/** The own-insert test of a plug-in window (its origin is its insert id): void when the
    method is not bound to an insert there or names the window's own insert in
    "insertId", else the "VALIDATION" error "insertId must name the plug-in window's own
    insert". A window may change only the insert it was opened for. */
juce::var checkPluginWindowInsert (const juce::String& origin, const juce::String& method, const juce::var& params);

/** The whole window gate for one request: picks the check for the origin's window kind.
    Void when the command may proceed (always for the main window), else the error
    object to answer with. */
juce::var checkWindowCommand (const juce::String& origin, const juce::String& method,
                              const juce::var& params, const juce::StringArray& midiEditorTrackIds);

//==============================================================================
/** The methods that must wait while a native plug-in editor call is on the stack
    (their rows say so): session and insert topology changes, track and bus deletion,
    the picker and resource dispatch. */
bool mustWaitForExternalEditorCall (const juce::String& method);

} // namespace ostrevane::bridge
