#pragma once

#include "te/Engine.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace ostrevane
{

/** Finds the installed plug-ins, keeps the known-plug-in cache and remembers the
    plug-ins that crashed while being scanned. */
class PluginScanner
{
public:
    using ProgressCallback = std::function<void (const juce::String& pluginName, int current, int total)>;
    using CompletionCallback = std::function<void()>;
    using ItemCallback = std::function<void (const juce::String& fileName, double durationMs, const juce::String& status)>;

    explicit PluginScanner (te::Engine&);
    ~PluginScanner();

    bool hasCompletedFirstScan() const;

    /** Collects the files that need scanning; answers how many. */
    int prepareScanCandidates();

    /** Runs the prepared scan on the scanner's thread. */
    void runPreparedScan (ProgressCallback, CompletionCallback, ItemCallback);

    /** Moves a running splash scan to the background; false when it has just ended. */
    bool continueInBackground (ProgressCallback, CompletionCallback);

    /** Files skipped because they crashed a scan before, with their display names. */
    std::pair<juce::StringArray, juce::StringArray> getSkippedKnownBad() const;

    /** The default locations of the hosted formats. */
    static juce::StringArray getDefaultSearchFolders();

    juce::StringArray getSearchFolders() const;
    void setSearchFolders (const juce::StringArray& folders);

    /** A plug-in kept out of scans: its identifier (file path or "AudioUnit:" id), why
        (a text and a code) and the name shown. */
    struct BlockedPluginRow
    {
        juce::String identifier, reasonText, reasonCode, name;
    };

    /** The blocked rows in display order (none are kept yet). */
    std::vector<BlockedPluginRow> getBlockedPluginRows() const;

    /** Gathers the blocked rows off the message thread and hands them to completion on
        the message thread, once. */
    void requestBlockedPluginRows (std::function<void (std::vector<BlockedPluginRow>)> completion);

    /** The start-up notices not yet taken (an array; none are queued yet); empties the queue. */
    juce::var takeStartupNotices();

    std::atomic<bool> scanRunning { false };

private:
    te::Engine& engine;
    mutable std::mutex folderLock, skippedLock;
    juce::StringArray searchFolders;
    juce::StringArray skippedFiles, skippedNames;

    JUCE_DECLARE_NON_COPYABLE (PluginScanner)
};

} // namespace ostrevane
