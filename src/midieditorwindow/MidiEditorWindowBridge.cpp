/*
 * Answers the commands of the main page, the editor page and the tool pages, and turns them into
 * state changes, host calls and events. Opening a window records its track ids, focus wish and
 * context, and later commands from the editor and tool pages are checked against that record
 * before they run. Requests and keys then leave through relayToMainPage and the event sender,
 * while messages from a tool reach the editor page through the host. The closing paths drop a
 * window from the state before they ask the host to close it, so a close reported twice finds
 * nothing left to do and sends no second event.
 */
#include "midieditorwindow/MidiEditorWindowBridge.h"
#include "base/ValueReading.h"

#include "bridge/BridgeMessages.h"

namespace ostrevane
{

namespace
{
    juce::String textOf (const juce::var& params, const char* key)
    {
        const auto value = params.getProperty (key, {});
        return json::textOf (value);
    }

    /** "trackId" first, then each further non-empty id once. */
    juce::StringArray trackIdList (const juce::String& first, const juce::var& others)
    {
        juce::StringArray ids { first };

        // Anything but an array, a missing member included, leaves just the first id. With "a"
        // first and the array ["b", "a", "b"] the result is "a", "b".
        if (auto* array = others.getArray())
            for (const auto& id : *array)
                if (const auto text = json::textOf (id); text.isNotEmpty())
                    ids.addIfNotAlreadyThere (text);

        return ids;
    }

    /** Bounds only from an object whose four members are all numbers. */
    std::optional<juce::Rectangle<int>> requestedBounds (const juce::var& bounds)
    {
        if (! json::isObject (bounds))
            return std::nullopt;

        int values[4] {};
        const char* keys[] { "x", "y", "width", "height" };

        for (int i = 0; i < 4; ++i)
        {
            // A missing member reads as void and fails the number test, so a partial rectangle is
            // refused as a whole and the host falls back to its default placement. Fractions are
            // rounded: 600.6 becomes 601.
            const auto value = bounds.getProperty (keys[i], {});
            if (! (value.isInt() || value.isInt64() || value.isDouble()))
                return std::nullopt;
            values[i] = juce::roundToInt ((double) value);
        }

        return juce::Rectangle<int> (values[0], values[1], values[2], values[3]);
    }

    // The host's own table decides, so a tool is listed as open here only if the host has a title
    // and sizes for it.
    bool isKnownTool (const juce::String& tool)
    {
        return midieditorwindow::findMidiTool (tool) != nullptr;
    }

    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
    {
        // The var takes shared ownership of the new object, so nothing has to delete it. Copies of
        // the var refer to the same object.
        auto* data = new juce::DynamicObject();
        for (const auto& [key, value] : members)
            data->setProperty (key, value);
        return juce::var (data);
    }

    const char* const ownTrackMessage = "trackId must name the MIDI editor window's own track";
    const char* const notFromEditorMessage = "This command is not available from the MIDI editor window.";
    const char* const notFromToolMessage = "This command is not available from a MIDI tool window.";
} // namespace

// The base of the events for the main page. Callers may add members to the returned object before
// they send it, as emitBoundsChanged and relayToMainPage do.
juce::var makeMidiWindowEvent (const juce::String& kind, const juce::String& trackId)
{
    return object ({ { "kind", kind }, { "trackId", trackId } });
}

//==============================================================================
juce::var MidiEditorWindowBridge::handleMainCommand (const juce::String& method, const juce::var& params)
{
    // Tested first so that the main page gets a precise answer for the editor page's family. The
    // names handled below start with "midiEditor." and don't match this prefix.
    if (method.startsWith ("midiEditorWindow."))
        return bridge::makeBridgeError ("UNSUPPORTED", "This command is only available from the MIDI editor window.");

    if (method == "midiEditor.openWindow")
        return openWindow (params);

    if (method == "midiEditor.closeWindow")
    {
        closeWindow();
        return true;
    }

    if (method == "midiEditor.setKeepOnTop")
    {
        const auto value = params.getProperty ("keepOnTop", {});
        // Strict on purpose of the type: a number or a text is refused, not converted, and leaves
        // both the state and the host untouched.
        if (! value.isBool())
            return bridge::makeBridgeError ("VALIDATION", "keepOnTop must be true or false");

        keepOnTop = (bool) value;
        host.setKeepOnTop (keepOnTop);
        return object ({ { "keepOnTop", keepOnTop } });
    }

    if (method == "midiEditor.getWindowState")
        return windowState();

    if (method == "midiEditor.setWindowContext")
        return setWindowContext (params);

    return bridge::makeBridgeError ("UNSUPPORTED", "Unknown MIDI editor command: " + method);
}

juce::var MidiEditorWindowBridge::openWindow (const juce::var& params)
{
    const auto id = textOf (params, "trackId");
    if (id.isEmpty())
        return bridge::makeBridgeError ("VALIDATION", "trackId is required");

    const auto title = textOf (params, "title");
    const bool shouldFocus = (bool) params.getProperty ("focus", false);

    // Must come before the window is opened, because the host picks the layer of a new window from
    // the setting it holds at that moment. A missing or non-boolean value keeps the present
    // setting.
    if (const auto keep = params.getProperty ("keepOnTop", {}); keep.isBool() && (bool) keep != keepOnTop)
    {
        keepOnTop = (bool) keep;
        host.setKeepOnTop (keepOnTop);
    }

    const auto ids = trackIdList (id, params.getProperty ("trackIds", {}));

    if (open)
    {
        // Another track's editor: the context belonged to the one before.
        if (id != trackId)
            context = juce::var();

        trackId = id;
        trackIds = ids;
        // Kept for a page that is not ready yet: its "ready" command hands this value to the host.
        // A window already revealed is focused by the raise below.
        focus = shouldFocus;
        host.raise (id, title, shouldFocus);
    }
    else
    {
        // The state is complete before the host is called, so a command that arrives while the
        // window is being made is already checked against the new track.
        open = true;
        trackId = id;
        trackIds = ids;
        focus = shouldFocus;
        context = juce::var();
        host.openWindow (id, title, requestedBounds (params.getProperty ("bounds", {})), shouldFocus);
    }

    return object ({ { "opened", true }, { "trackId", id } });
}

juce::var MidiEditorWindowBridge::windowState() const
{
    auto* state = new juce::DynamicObject();
    state->setProperty ("open", open);

    if (open)
    {
        state->setProperty ("trackId", trackId);

        // The list is sent only when the editor shows more than one track; for a single track
        // "trackId" says it all.
        if (trackIds.size() > 1)
        {
            juce::Array<juce::var> ids;
            for (const auto& id : trackIds)
                ids.add (id);
            state->setProperty ("trackIds", ids);
        }

        // A window kept on top counts as frontmost without asking the host.
        state->setProperty ("frontmost", keepOnTop || host.isFrontmost());
    }

    return juce::var (state);
}

juce::var MidiEditorWindowBridge::setWindowContext (const juce::var& params)
{
    const auto id = textOf (params, "trackId");
    // Only the first track's id counts here, not the others in trackIds. A context sent late for a
    // track the editor has since left is thus dropped, and the answer says so.
    const bool delivered = open && id.isNotEmpty() && id == trackId;

    if (delivered)
    {
        // The raw context is kept, and pageContext makes a new snapshot from it whenever a page
        // asks later.
        context = params.getProperty ("context", {});

        // One snapshot for every page.
        const auto forPages = pageContext();
        host.pushToEditor ("midiEditorContext", forPages);

        for (const auto& tool : toolIds)
            host.pushToToolWindow (tool, "midiEditorContext", forPages);
    }

    return object ({ { "delivered", delivered } });
}

juce::var MidiEditorWindowBridge::pageContext() const
{
    // Without a snapshot function the pages get the stored context itself.
    return snapshotContext != nullptr ? snapshotContext (context) : context;
}

//==============================================================================
juce::var MidiEditorWindowBridge::handleEditorWindowCommand (const juce::String& method, const juce::var& params)
{
    if (! method.startsWith ("midiEditorWindow."))
        return bridge::makeBridgeError ("UNSUPPORTED", notFromEditorMessage);

    // Any track the editor shows may be named, not just the first. While closed the list is empty,
    // so this also turns away a page that outlives its window for a moment.
    if (! getWindowTrackIds().contains (textOf (params, "trackId")) || ! open)
        return bridge::makeBridgeError ("VALIDATION", ownTrackMessage);

    if (method == "midiEditorWindow.ready")
        host.focusEditor (focus);
    else if (method == "midiEditorWindow.close")
        closeWindow();
    else if (method == "midiEditorWindow.beginDrag")
        host.beginEditorDrag();
    else if (method == "midiEditorWindow.beginResize")
        host.beginEditorResize (textOf (params, "direction"));
    else if (method == "midiEditorWindow.request")
        relayToMainPage ("request", "request", params.getProperty ("request", {}));
    else if (method == "midiEditorWindow.forwardKey")
        relayToMainPage ("key", "key", params.getProperty ("key", {}));
    else if (method == "midiEditorWindow.getContext")
        return context.isVoid() ? object ({ { "context", juce::var() } }) : pageContext();
    else if (method == "midiEditorWindow.openTool")
        return openTool (params);
    else if (method == "midiEditorWindow.closeTool")
    {
        // The editor page asked for this itself, so it gets no "closed" event, unlike when a tool
        // page closes. A tool that is not open is ignored and still answered with true.
        if (const auto tool = textOf (params, "tool"); toolIds.contains (tool))
        {
            toolIds.removeString (tool);
            toolParams.remove (tool);
            host.closeToolWindow (tool);
        }
    }
    else
        return bridge::makeBridgeError ("UNSUPPORTED", notFromEditorMessage);

    return true;
}

juce::var MidiEditorWindowBridge::openTool (const juce::var& params)
{
    const auto tool = textOf (params, "tool");
    if (! isKnownTool (tool))
        return bridge::makeBridgeError ("VALIDATION", "Unknown MIDI tool window: " + tool);

    const auto given = params.getProperty ("params", {});
    // Pages can rely on an object: missing or malformed parameters become an empty one.
    const auto toolParameters = json::isObject (given) ? given : juce::var (new juce::DynamicObject());
    // Stored before the window is opened, so the new page finds them when it asks for its state.
    toolParams.set (tool, toolParameters);

    // A page that is already open has read its parameters, so the new ones are pushed to it. A
    // tool not yet listed is only added, since its page fetches them with
    // "midiToolWindow.getState".
    if (toolIds.contains (tool))
        host.pushToToolWindow (tool, "midiToolWindowState", object ({ { "params", toolParameters } }));
    else
        toolIds.add (tool);

    // Called for an open tool as well: the host then brings the existing window forward and makes
    // no second one.
    host.openToolWindow (tool, trackId);
    return true;
}

//==============================================================================
juce::var MidiEditorWindowBridge::handleToolWindowCommand (const juce::String& tool, const juce::String& method, const juce::var& params)
{
    if (! method.startsWith ("midiToolWindow."))
        return bridge::makeBridgeError ("UNSUPPORTED", notFromToolMessage);

    // A tool page may still send commands after its tool was closed; the list, not the existence
    // of the page, decides whether they count.
    if (! open || ! toolIds.contains (tool))
        return bridge::makeBridgeError ("VALIDATION", "The MIDI tool window is not open.");

    if (method == "midiToolWindow.getState")
        return toolWindowState (tool);

    if (method == "midiToolWindow.ready")
        host.focusToolWindow (tool);
    else if (method == "midiToolWindow.close")
    {
        toolIds.removeString (tool);
        toolParams.remove (tool);
        host.closeToolWindow (tool);
        emitToolWindowEvent (tool, "closed");
    }
    else if (method == "midiToolWindow.beginDrag")
        host.beginToolDrag (tool);
    else if (method == "midiToolWindow.beginResize")
        host.beginToolResize (tool, textOf (params, "direction"));
    else if (method == "midiToolWindow.request" || method == "midiToolWindow.forwardKey")
    {
        // The page must name a track of the editor, but the relayed event carries the editor's
        // first track. With tracks "a" and "b", a request naming "b" arrives at the main page
        // under "a".
        if (! trackIds.contains (textOf (params, "trackId")))
            return bridge::makeBridgeError ("VALIDATION", ownTrackMessage);

        // The same word serves as the kind of the event, the member read from the parameters and
        // the member written to the event.
        const bool request = method == "midiToolWindow.request";
        const char* key = request ? "request" : "key";
        relayToMainPage (key, key, params.getProperty (key, {}));
    }
    else if (method == "midiToolWindow.toEditor")
        host.pushToEditor ("midiToolWindowEvent", object ({ { "kind", "message" }, { "tool", tool },
                                                            { "message", params.getProperty ("message", {}) } }));
    else
        return bridge::makeBridgeError ("UNSUPPORTED", notFromToolMessage);

    return true;
}

juce::var MidiEditorWindowBridge::toolWindowState (const juce::String& tool) const
{
    const auto* stored = toolParams.getVarPointer (tool);
    return object ({ { "context", context.isVoid() ? juce::var() : pageContext() },
                     { "params", stored != nullptr ? *stored : juce::var (new juce::DynamicObject()) } });
}

//==============================================================================
void MidiEditorWindowBridge::closeAllToolWindows()
{
    // Works on a copy with the state already cleared, so a close reported back by the host during
    // the loop finds its tool unlisted and sends nothing.
    const auto tools = toolIds;
    toolIds.clear();
    toolParams.clear();

    for (const auto& tool : tools)
        host.closeToolWindow (tool);
}

void MidiEditorWindowBridge::forgetWindow()
{
    // Has to run while the editor window still exists in closeWindow, so the tool windows it owns
    // go first. keepOnTop and focus survive: the first applies to the next window too, the second
    // is set again on opening.
    closeAllToolWindows();
    open = false;
    trackId.clear();
    trackIds.clear();
    context = juce::var();
}

void MidiEditorWindowBridge::closeWindow()
{
    if (! open)
        return;

    // Copied because forgetWindow clears it and the event needs it.
    const auto closedTrackId = trackId;
    forgetWindow();
    host.closeWindow();
    emitEditorEvent (makeMidiWindowEvent ("closed", closedTrackId));
}

void MidiEditorWindowBridge::onEditorWindowClosed()
{
    if (! open)
        return;

    // The host has let go of the editor window by now, but not of its tool windows; forgetWindow
    // still closes those through it.
    const auto closedTrackId = trackId;
    forgetWindow();
    emitEditorEvent (makeMidiWindowEvent ("closed", closedTrackId));
}

void MidiEditorWindowBridge::onToolWindowClosed (const juce::String& tool)
{
    // Covers a close that the bridge started itself: the tool was removed beforehand, so the
    // editor page is not told twice.
    if (! toolIds.contains (tool))
        return;

    toolIds.removeString (tool);
    toolParams.remove (tool);
    emitToolWindowEvent (tool, "closed");
}

void MidiEditorWindowBridge::emitToolWindowEvent (const juce::String& tool, const juce::String& kind)
{
    host.pushToEditor ("midiToolWindowEvent", object ({ { "kind", kind }, { "tool", tool } }));
}

void MidiEditorWindowBridge::emitBoundsChanged (juce::Rectangle<int> bounds)
{
    if (! open)
        return;

    auto event = makeMidiWindowEvent ("bounds", trackId);
    // Adds to the event in place; makeMidiWindowEvent always returns an object, so the pointer is
    // never null.
    event.getDynamicObject()->setProperty ("bounds", object ({ { "x", bounds.getX() }, { "y", bounds.getY() },
                                                               { "width", bounds.getWidth() }, { "height", bounds.getHeight() } }));
    emitEditorEvent (event);
}

void MidiEditorWindowBridge::pushToWindows (const juce::String& event, const juce::var& data)
{
    if (! open)
        return;

    host.pushToEditor (event, data);

    for (const auto& tool : toolIds)
        host.pushToToolWindow (tool, event, data);
}

void MidiEditorWindowBridge::relayToMainPage (const juce::String& kind, const juce::String& key, const juce::var& value)
{
    // The editor's own track, whichever of its tracks the page named.
    auto event = makeMidiWindowEvent (kind, trackId);
    event.getDynamicObject()->setProperty (key, value);
    emitEditorEvent (event);
}

void MidiEditorWindowBridge::emitEditorEvent (const juce::var& event)
{
    if (eventSender != nullptr)
        eventSender ("midiEditorWindowEvent", event);
}

} // namespace ostrevane
