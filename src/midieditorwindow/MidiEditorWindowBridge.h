#pragma once

#include "midieditorwindow/MidiEditorWindowHost.h"

namespace ostrevane
{

/** {"kind", "trackId"} */
juce::var makeMidiWindowEvent (const juce::String& kind, const juce::String& trackId);

/** The main window's side of the MIDI editor window: its open state, its tracks and
    context, its tool windows, and the events the main page hears about them. Starts
    closed. Message thread. */
class MidiEditorWindowBridge
{
public:
    using EventSender = std::function<void (const juce::String& event, const juce::var& data)>;
    using SnapshotFunction = std::function<juce::var (const juce::var& result)>;

    MidiEditorWindowBridge (midieditorwindow::MidiEditorWindowHost& hostToUse, EventSender sender, SnapshotFunction snapshot)
        : host (hostToUse), sendEvent (std::move (sender)), snapshotResult (std::move (snapshot)) {}

    /** Closes the tool windows and the editor window when open, and tells the page. */
    void closeWindow();
    void closeAllToolWindows();

    /** The user closed the editor window, or one tool window, from the window itself:
        the host has already closed it, so only the state and the page are brought up to
        date. A tool the bridge does not list sends nothing. */
    void windowClosedByUser();
    void toolWindowClosedByUser (const juce::String& tool);

    void emitEditorEvent (const juce::var& payload);
    void emitToolWindowEvent (const juce::String& tool, const juce::String& kind);
    void emitBoundsChanged (juce::Rectangle<int> bounds);

    bool open = false;
    juce::String trackId;
    juce::StringArray trackIds;
    juce::var context;
    juce::StringArray openToolIds;
    juce::var toolStates;

private:
    midieditorwindow::MidiEditorWindowHost& host;
    EventSender sendEvent;
    SnapshotFunction snapshotResult;
};

} // namespace ostrevane
