#pragma once

#include "bridge/WindowCommandTargets.h"
#include "midieditorwindow/MidiEditorWindowHost.h"

namespace ostrevane
{

/** {"kind", "trackId"} */
juce::var makeMidiWindowEvent (const juce::String& kind, const juce::String& trackId);

/** The main window's side of the MIDI editor window: which track the editor shows, its
    context, which tool windows are open with which parameters. It answers the
    "midiEditor." family of the main page, the "midiEditorWindow." family of the editor
    page and the "midiToolWindow." family of the tool pages, and relays what the pages
    say to each other as events. Starts closed. Message thread. */
class MidiEditorWindowBridge final : public bridge::MidiEditorCommandTarget
{
public:
    using EventSender = std::function<void (const juce::String& event, const juce::var& data)>;
    using SnapshotFunction = std::function<juce::var (const juce::var& result)>;

    MidiEditorWindowBridge (midieditorwindow::MidiEditorWindowHost& hostToUse, EventSender sender, SnapshotFunction snapshot)
        : host (hostToUse), eventSender (std::move (sender)), snapshotContext (std::move (snapshot)) {}

    juce::var handleMainCommand (const juce::String& method, const juce::var& params) override;
    juce::var handleEditorWindowCommand (const juce::String& method, const juce::var& params) override;
    juce::var handleToolWindowCommand (const juce::String& tool, const juce::String& method, const juce::var& params) override;

    /** Closes the tool windows and the editor window when open, and tells the main page. */
    void closeWindow();

    /** While open: the event goes to the editor page and to every open tool page. */
    void pushToWindows (const juce::String& event, const juce::var& data);

    /** The track ids the pages may name while open; empty while closed. */
    juce::StringArray getWindowTrackIds() const      { return open ? trackIds : juce::StringArray(); }

    /** The editor window, or one tool window, closed itself: the host has already
        disposed of it, so only the state and the pages are brought up to date. A tool
        the bridge does not list sends nothing. */
    void onEditorWindowClosed();
    void onToolWindowClosed (const juce::String& tool);

    /** The editor window's bounds settled (while open). */
    void emitBoundsChanged (juce::Rectangle<int> bounds);

    /** "midiEditorWindowEvent" with this payload to the main page. */
    void emitEditorEvent (const juce::var& payload);

    /** "midiToolWindowEvent" {"kind", "tool"} to the editor page. */
    void emitToolWindowEvent (const juce::String& tool, const juce::String& kind);

    /** Closes every open tool window through the host, without events. */
    void closeAllToolWindows();

    bool open = false;
    bool keepOnTop = false;
    juce::String trackId;
    juce::StringArray trackIds;
    bool focus = false;
    juce::var context;
    juce::StringArray toolIds;
    juce::NamedValueSet toolParams;

private:
    juce::var openWindow (const juce::var& params);
    juce::var setWindowContext (const juce::var& params);
    juce::var openTool (const juce::var& params);
    juce::var windowState() const;
    juce::var toolWindowState (const juce::String& tool) const;
    juce::var pageContext() const;
    void forgetWindow();
    void relayToMainPage (const juce::String& kind, const juce::String& key, const juce::var& value);

    midieditorwindow::MidiEditorWindowHost& host;
    EventSender eventSender;
    SnapshotFunction snapshotContext;
};

} // namespace ostrevane
