#include "bridge/WindowGates.h"

#include "bridge/BridgeMessages.h"

#include <string_view>
#include <unordered_set>

namespace ostrevane::bridge
{

namespace
{
    using MethodSet = std::unordered_set<juce::String>;

    constexpr std::string_view midiToolPrefix { "#midi-tool-window:" };

    juce::String afterMidiToolPrefix (const juce::String& origin)
    {
        return origin.substring ((int) midiToolPrefix.size());
    }

    juce::String trackTestMessage (const juce::var& params, const juce::StringArray& windowTrackIds)
    {
        const auto trackId = textOfRequestValue (params.getProperty ("trackId", {}));

        if (trackId.isNotEmpty() && windowTrackIds.contains (trackId, false))
            return {};

        return "trackId must name the MIDI editor window's own track";
    }

    bool isMidiEditorTrackBound (const juce::String& method)
    {
        return method.startsWith ("midiEditorWindow.")
            || method == "midi.previewNote"
            || method == "midi.previewNoteOn"
            || method == "midi.previewNoteOff";
    }

    bool isMidiToolTrackBound (const juce::String& method)
    {
        return method == "midiToolWindow.request" || method == "midiToolWindow.forwardKey";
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
    return origin.startsWith (midiToolPrefix.data())
        && isKnownMidiToolName (afterMidiToolPrefix (origin));
}

juce::String midiToolNameFromOrigin (const juce::String& origin)
{
    return isMidiToolWindowOrigin (origin) ? afterMidiToolPrefix (origin) : juce::String();
}

//==============================================================================
bool isMidiEditorWindowCommand (const juce::String& method)
{
    static const MethodSet methods {
        "midiEditorWindow.getContext", "midiEditorWindow.ready", "midiEditorWindow.close",
        "midiEditorWindow.beginDrag", "midiEditorWindow.beginResize", "midiEditorWindow.request",
        "midiEditorWindow.forwardKey", "midiEditorWindow.openTool", "midiEditorWindow.closeTool",
        "midi.previewNote", "midi.previewNoteOn", "midi.previewNoteOff",
        "tracks.getAll", "regions.getAll", "transport.getState", "getCapabilities",
        "app.log", "app.getResourceProviderRoot", "bridge.writeRequestResource", "bridge.dispatchResource"
    };

    return methods.count (method) != 0;
}

bool isMidiToolWindowCommand (const juce::String& method)
{
    static const MethodSet methods {
        "midiToolWindow.getState", "midiToolWindow.ready", "midiToolWindow.close",
        "midiToolWindow.beginDrag", "midiToolWindow.beginResize", "midiToolWindow.request",
        "midiToolWindow.toEditor", "midiToolWindow.forwardKey",
        "tracks.getAll", "regions.getAll", "transport.getState", "getCapabilities",
        "app.log", "app.getResourceProviderRoot", "bridge.writeRequestResource", "bridge.dispatchResource"
    };

    return methods.count (method) != 0;
}

bool isAutomationWindowCommand (const juce::String& method)
{
    static const MethodSet methods {
        "automationWindowPage.getState", "automationWindowPage.ready", "automationWindowPage.close",
        "automationWindowPage.beginDrag", "automationWindowPage.setContentSize", "automationWindowPage.focus",
        "automationWindowPage.action", "automationWindowPage.forwardKey", "app.log"
    };

    return methods.count (method) != 0;
}

bool isPluginWindowCommand (const juce::String& method)
{
    static const MethodSet methods {
        "pluginWindow.close", "pluginWindow.beginDrag", "pluginWindow.beginResize", "pluginWindow.ready",
        "pluginWindow.presentReady", "app.log", "pluginWindow.openAnyway", "pluginWindow.forwardKey",
        "auth.getStoredState", "app.getResourceProviderRoot",
        "bridge.dispatchResource", "bridge.writeRequestResource", "bridge.beginRequestResource",
        "bridge.appendRequestResourceChunk", "bridge.commitRequestResource", "bridge.abortRequestResource",
        "tracks.getAll", "transport.getState", "inserts.getAll", "sends.getAll",
        "inserts.getAvailablePluginsPage", "inserts.getParameterSchema", "inserts.setBypass", "inserts.setParameter",
        "ostrevaneFx.getChain", "inserts.setAutomationEnabledParams", "inserts.automationRequest",
        "inserts.subscribeTelemetry", "inserts.unsubscribeTelemetry", "getCapabilities",
        "ostrevaneFx.setChain", "ostrevaneFx.getChat", "ostrevaneFx.setChat",
        "clipboard.getText", "clipboard.setText",
        "midi.previewNote", "midi.previewNoteOn", "midi.previewNoteOff", "instruments.contentStatus"
    };

    return methods.count (method) != 0;
}

//==============================================================================
juce::String checkMidiEditorWindowTrack (const juce::String& method, const juce::var& params,
                                         const juce::StringArray& windowTrackIds)
{
    return isMidiEditorTrackBound (method) ? trackTestMessage (params, windowTrackIds) : juce::String();
}

juce::var checkMidiEditorWindowCommand (const juce::String& method, const juce::var& params,
                                        const juce::StringArray& windowTrackIds)
{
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

    if (isMidiToolTrackBound (method))
        if (const auto message = trackTestMessage (params, windowTrackIds); message.isNotEmpty())
            return makeBridgeError ("VALIDATION", message);

    return {};
}

juce::var checkWindowCommand (const juce::String& origin, const juce::String& method,
                              const juce::var& params, const juce::StringArray& midiEditorTrackIds)
{
    if (origin.isEmpty())
        return {};

    if (isMidiEditorWindowOrigin (origin))
        return checkMidiEditorWindowCommand (method, params, midiEditorTrackIds);

    if (isMidiToolWindowOrigin (origin))
        return checkMidiToolWindowCommand (method, params, midiEditorTrackIds);

    if (isAutomationWindowOrigin (origin))
        return isAutomationWindowCommand (method) ? juce::var()
                                                  : unsupported ("This command is not available from the Automation window.");

    return isPluginWindowCommand (method) ? juce::var()
                                          : unsupported ("This command is not available from a plugin window.");
}

//==============================================================================
bool mustWaitForExternalEditorCall (const juce::String& method)
{
    static const MethodSet methods {
        "session.hydrate", "session.reset", "app.enterPicker", "bridge.dispatchResource",
        "tracks.delete", "buses.delete", "inserts.create", "inserts.delete", "inserts.move", "inserts.transfer"
    };

    return methods.count (method) != 0;
}

} // namespace ostrevane::bridge
