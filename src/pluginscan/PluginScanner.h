#pragma once

#include "te/Engine.h"

#include <atomic>
#include <functional>
#include <mutex>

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

    std::atomic<bool> scanRunning { false };

private:
    te::Engine& engine;
    mutable std::mutex folderLock, skippedLock;
    juce::StringArray searchFolders;
    juce::StringArray skippedFiles, skippedNames;

    JUCE_DECLARE_NON_COPYABLE (PluginScanner)
};

} // namespace ostrevane
