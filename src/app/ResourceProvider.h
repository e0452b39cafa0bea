#pragma once

#include "bridge/BridgeSnapshotStore.h"
#include "jobs/MeterFramePublisher.h"
#include "platform/webview/WebView.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace ostrevane
{

/** The resource provider of every page: the embedded front end, bridge snapshots and
    the latest meter frame, the plug-in catalogue page, one-shot parameter-schema pages,
    waveform peak files, and local JSON, audio and MIDI files within their roots (the
    application data and documents folders, and what the user handed over in this run).

    Thread-safe: pages read resources on any thread while the message thread adds.
*/
class ResourceProvider
{
public:
    /** startupProjectPath answers the project the program was started with, if any: it
        may be read as local JSON wherever it lies. */
    ResourceProvider (bridge::BridgeSnapshotStore& snapshots, jobs::MeterFramePublisher& meterFrames,
                      std::function<std::optional<juce::String>()> startupProjectPath);

    std::optional<platform::WebView::Resource> getResource (const juce::String& path);

    /** Files and folders the user handed over in this run (never removed during it). */
    void grantLocalPath (const juce::String& path);

    /** MIDI files the user handed over in this run. */
    void addSelectedMidiFile (const juce::String& path);

    /** The selected MIDI files, replaced whole (the latest MIDI import dialog's). */
    void replaceSelectedMidiFiles (const juce::StringArray& paths);
    juce::StringArray getSelectedMidiFiles();

    /** A MIDI file dropped on the page: like a selected one, but only the 64 latest
        drops and selections are kept. */
    void addDroppedMidiFile (const juce::String& path);

    /** The current plug-in catalogue page and its path. */
    void setPluginCatalog (const juce::String& path, std::string json);

    /** A one-shot parameter-schema page; at most 24 pages and 8 MiB are held, the
        oldest going first (the newest always stays). */
    void addParameterSchemaPage (const juce::String& path, std::string json);

    /** Stores a one-shot parameter-schema page unless the store already holds 24 pages
        or the page would take it over 8 MiB: then it refuses (false) and keeps all it has. */
    bool tryAddParameterSchemaPage (const juce::String& path, std::string json);

    /** Forgets every parameter-schema page (a session reset). */
    void clearParameterSchemaPages();

private:
    std::optional<platform::WebView::Resource> pluginCatalogPage (const juce::String& path);
    std::optional<platform::WebView::Resource> parameterSchemaPage (const juce::String& path);
    std::optional<platform::WebView::Resource> snapshot (const juce::String& path);
    std::optional<platform::WebView::Resource> peaksFile (const juce::String& path, const juce::File& documents);
    std::optional<platform::WebView::Resource> localJson (const juce::String& path, const juce::File& appData, const juce::File& documents);
    std::optional<platform::WebView::Resource> selectedMidi (const juce::String& path);

    bridge::BridgeSnapshotStore& snapshotStore;
    jobs::MeterFramePublisher& meterFramePublisher;
    std::function<std::optional<juce::String>()> startupProjectPath;

    std::mutex grantedLock, midiLock, catalogLock, schemaLock;
    juce::StringArray grantedLocalPaths, selectedMidiFiles;
    juce::String pluginCatalogPath;
    std::string pluginCatalogJson;
    std::map<juce::String, std::string> schemaPages;
    juce::StringArray schemaOrder;
    size_t schemaBytes = 0;
};

} // namespace ostrevane
