/*
 * Decides whether a request from a given window may proceed, using its origin tag and the traits
 * on the method's row. checkWindowCommand() sorts the origin into a window kind, asks whether that
 * kind may call the method, and then tests that bound methods name the window's own track or
 * insert. Void means go on; a refusal is an "UNSUPPORTED" error for the wrong window or a
 * "VALIDATION" error for the wrong id. No state is kept here: the caller passes in the MIDI editor
 * window's track ids with each request.
 */
#include "bridge/WindowGates.h"
#include "base/ValueReading.h"

#include "bridge/BridgeMessages.h"
#include "bridge/MethodRegistry.h"

#include <string_view>

namespace ostrevane::bridge
{

namespace
{
    constexpr std::string_view midiToolPrefix { "#midi-tool-window:" };

    // The caller must have matched the prefix first, because this cuts by length alone. The prefix
    // has 18 characters, so "#midi-tool-window:eventList" gives "eventList".
    juce::String afterMidiToolPrefix (const juce::String& origin)
    {
        return origin.substring ((int) midiToolPrefix.size());
    }

    juce::String trackTestMessage (const juce::var& params, const juce::StringArray& windowTrackIds)
    {
        const auto trackId = textOfRequestValue (params.getProperty ("trackId", {}));

        // The match is exact, including case. With window ids "12" and "15", a trackId of "12"
        // passes and "13" gets the message. A missing or empty trackId fails, and so does any id
        // while the list is empty.
        if (trackId.isNotEmpty() && windowTrackIds.contains (trackId, false))
            return {};

        return "trackId must name the MIDI editor window's own track";
    }

    /** The row's window may call it and its "trackId" is tested: every verb of the
        "midiEditorWindow." family, and the rows marked track-bound. */
    bool isTrackBoundFrom (const juce::String& method, Trait window)
    {
        const auto* row = findMethodRow (method);
        return row != nullptr && row->has (window | trackBound);
    }

    bool isMidiEditorTrackBound (const juce::String& method)
    {
        // The name prefix alone binds a method here, whether or not it has a row; other methods
        // need the trait on their row.
        return method.startsWith ("midiEditorWindow.") || isTrackBoundFrom (method, fromMidiEditorWindow);
    }

    bool isMidiToolTrackBound (const juce::String& method)
    {
        return isTrackBoundFrom (method, fromMidiToolWindow);
    }

    bool mayCall (const juce::String& method, Trait window)
    {
        const auto* row = findMethodRow (method);
        // A method without a row is refused for the window kinds that ask here, so a new command
        // stays closed to them until its row grants the trait.
        return row != nullptr && row->has (window);
    }

    juce::var unsupported (const char* message)
    {
        return makeBridgeError ("UNSUPPORTED", message);
    }
} // namespace

//==============================================================================
bool isMidiEditorWindowOrigin (const juce::String& origin)    { return origin == "#midi-editor-window"; }
bool isAutomationWindowOrigin (const juce::String& origin)    { return origin == "#automation-window"; }

bool isKnownMidiToolName (const juce::String& toolName)
{
    return toolName == "eventOperations" || toolName == "eventList" || toolName == "notationTrackSettings";
}

bool isMidiToolWindowOrigin (const juce::String& origin)
{
    // The name must be a known one as well: "#midi-tool-window:other" answers false, and
    // checkWindowCommand() then handles it as a plug-in window.
    return origin.startsWith (midiToolPrefix.data())
        && isKnownMidiToolName (afterMidiToolPrefix (origin));
}

juce::String midiToolNameFromOrigin (const juce::String& origin)
{
    // The origin test has to come first, since cutting 18 characters from another kind of origin
    // would return a meaningless remainder.
    return isMidiToolWindowOrigin (origin) ? afterMidiToolPrefix (origin) : juce::String();
}

//==============================================================================
bool isMidiEditorWindowCommand (const juce::String& method)   { return mayCall (method, fromMidiEditorWindow); }
bool isMidiToolWindowCommand (const juce::String& method)     { return mayCall (method, fromMidiToolWindow); }
bool isAutomationWindowCommand (const juce::String& method)   { return mayCall (method, fromAutomationWindow); }
bool isPluginWindowCommand (const juce::String& method)       { return mayCall (method, fromPluginWindow); }

//==============================================================================
juce::String checkMidiEditorWindowTrack (const juce::String& method, const juce::var& params,
                                         const juce::StringArray& windowTrackIds)
{
    return isMidiEditorTrackBound (method) ? trackTestMessage (params, windowTrackIds) : juce::String();
}

juce::var checkMidiEditorWindowCommand (const juce::String& method, const juce::var& params,
                                        const juce::StringArray& windowTrackIds)
{
    // Permission is tested before the track, so a method this window may not call answers
    // "UNSUPPORTED" even when its trackId is wrong too.
    if (! isMidiEditorWindowCommand (method))
        return unsupported ("This command is not available from the MIDI editor window.");

    if (const auto message = checkMidiEditorWindowTrack (method, params, windowTrackIds); message.isNotEmpty())
        return makeBridgeError ("VALIDATION", message);

    return {};
}

juce::var checkMidiToolWindowCommand (const juce::String& method, const juce::var& params,
                                      const juce::StringArray& windowTrackIds)
{
    if (! isMidiToolWindowCommand (method))
        return unsupported ("This command is not available from a MIDI tool window.");

    // Unlike the MIDI editor window's test, this goes by the row alone and no method name prefix
    // counts.
    if (isMidiToolTrackBound (method))
        if (const auto message = trackTestMessage (params, windowTrackIds); message.isNotEmpty())
            return makeBridgeError ("VALIDATION", message);

    return {};
}

juce::var checkWindowCommand (const juce::String& origin, const juce::String& method,
                              const juce::var& params, const juce::StringArray& midiEditorTrackIds)
{
    // An empty origin must leave here, before the plug-in fallback below would take it for an
    // insert id.
    if (origin.isEmpty())
        return {};

    if (isMidiEditorWindowOrigin (origin))
        return checkMidiEditorWindowCommand (method, params, midiEditorTrackIds);

    if (isMidiToolWindowOrigin (origin))
        return checkMidiToolWindowCommand (method, params, midiEditorTrackIds);

    if (isAutomationWindowOrigin (origin))
        return isAutomationWindowCommand (method) ? juce::var()
                                                  : unsupported ("This command is not available from the Automation window.");

    // The fallback for whatever origin is left, so a new window kind needs its own branch above
    // this point; otherwise its tag would be compared as an insert id.
    if (! isPluginWindowCommand (method))
        return unsupported ("This command is not available from a plugin window.");

    return checkPluginWindowInsert (origin, method, params);
}

juce::var checkPluginWindowInsert (const juce::String& origin, const juce::String& method, const juce::var& params)
{
    const auto* row = findMethodRow (method);

    // A method without a row passes this test, so it does not replace the permission test that
    // checkWindowCommand() makes first.
    if (row == nullptr || ! row->has (ownInsertBound))
        return {};

    // Params that are not an object count as having no insertId, which the next test refuses.
    const auto insertId = json::isObject (params) ? json::textOf (params["insertId"]) : juce::String();
    // The origin is itself the insert id: a window with origin "7" may send insertId "7" but not
    // "8". The emptiness test keeps a missing id from matching an empty origin.
    return insertId.isNotEmpty() && insertId == origin
              ? juce::var()
              : makeBridgeError ("VALIDATION", "insertId must name the plug-in window's own insert");
}

//==============================================================================
bool mustWaitForExternalEditorCall (const juce::String& method)
{
    const auto* row = findMethodRow (method);
    // A method without a row does not wait.
    return row != nullptr && row->has (waitsForEditorCall);
}

} // namespace ostrevane::bridge
