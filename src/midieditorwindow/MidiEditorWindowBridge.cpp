#include "midieditorwindow/MidiEditorWindowBridge.h"

namespace ostrevane
{

juce::var makeMidiWindowEvent (const juce::String& kind, const juce::String& trackId)
{
    auto* data = new juce::DynamicObject();
    data->setProperty ("kind", kind);
    data->setProperty ("trackId", trackId);
    return juce::var (data);
}

void MidiEditorWindowBridge::closeWindow()
{
    if (! open)
        return;

    closeAllToolWindows();
    const auto closedTrackId = trackId;
    trackId.clear();
    open = false;
    trackIds.clear();
    context = juce::var();
    host.closeWindow();
    emitEditorEvent (makeMidiWindowEvent ("closed", closedTrackId));
}

void MidiEditorWindowBridge::closeAllToolWindows()
{
    for (const auto& tool : openToolIds)
        host.closeToolWindow (tool);
    openToolIds.clear();
}

void MidiEditorWindowBridge::windowClosedByUser()
{
    if (! open)
        return;

    closeAllToolWindows();
    const auto closedTrackId = trackId;
    trackId.clear();
    open = false;
    trackIds.clear();
    context = juce::var();
    emitEditorEvent (makeMidiWindowEvent ("closed", closedTrackId));
}

void MidiEditorWindowBridge::toolWindowClosedByUser (const juce::String& tool)
{
    if (! openToolIds.contains (tool))
        return;

    openToolIds.removeString (tool);
    if (auto* states = toolStates.getDynamicObject())
        states->removeProperty (tool);

    emitToolWindowEvent (tool, "closed");
}

void MidiEditorWindowBridge::emitEditorEvent (const juce::var& payload)
{
    if (sendEvent != nullptr)
        sendEvent ("midiEditorWindowEvent", payload);
}

void MidiEditorWindowBridge::emitToolWindowEvent (const juce::String& tool, const juce::String& kind)
{
    auto* data = new juce::DynamicObject();
    data->setProperty ("kind", kind);
    data->setProperty ("tool", tool);

    if (sendEvent != nullptr)
        sendEvent ("midiToolWindowEvent", juce::var (data));
}

void MidiEditorWindowBridge::emitBoundsChanged (juce::Rectangle<int> bounds)
{
    auto* data = new juce::DynamicObject();
    data->setProperty ("kind", "bounds");
    data->setProperty ("width", bounds.getWidth());
    data->setProperty ("height", bounds.getHeight());
    emitEditorEvent (juce::var (data));
}

} // namespace ostrevane
