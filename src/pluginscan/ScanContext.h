#pragma once

#include "pluginscan/PluginScanner.h"

/** The scanner's private working state shared with its scan thread. */
namespace ostrevane::pluginscan
{

    /** The test folders that replace every format's default locations, when the
        headless program was started with them. */
    std::optional<juce::StringArray> testFolderOverride();

/** One format's files to examine, examined from the last to the first as the
    framework's directory scanner does, with its dead-man's pedal and failed files;
    unlike that scanner it can pass over a file without examining it. */
struct PluginScanner::ScanCandidate
{
    juce::AudioPluginFormat* format = nullptr;    // owned by the context's formats
    juce::StringArray files;
    int remaining = 0;
    int nextIndex = 0;
    juce::StringArray failedFiles;

    juce::String getNextPluginFileThatWillBeScanned() const;
    bool scanNextFile (juce::KnownPluginList&, const juce::File& pedal, juce::String& reportedName);

    /** Passes over the next file; answers whether more follow. */
    bool skipNextFile();
};

/** Lives as long as the scanner or its scan thread, whichever ends last: a thread
    abandoned at shutdown keeps it and touches nothing else once scannerAlive is false. */
struct PluginScanner::ScanContext
{
    std::mutex guard;                // held by the scan thread whenever it touches the scanner
    bool scannerAlive = true;        // under guard

    juce::CriticalSection pluginListLock;

    std::vector<std::unique_ptr<juce::AudioPluginFormat>> formats;
    std::vector<std::unique_ptr<ScanCandidate>> candidates;

    std::atomic<int> nextCandidate { 0 }, filesDone { 0 }, filesTotal { 0 };
    std::atomic<bool> stopRequested { false }, allCandidatesAttempted { false }, outOfProcessScanActive { false };

    juce::CriticalSection progressLock;
    juce::String lastReportedName, currentIdentifier, currentFormat, currentStartedAt;
    juce::int64 currentStart = 0;
    int progressIndex = 0;
    juce::String phase, phaseStartedAt;
    juce::int64 phaseStart = 0;
    juce::StringPairArray skipReasonTexts;
    juce::StringArray skippedArchFiles, skippedArchNames, skippedArchReasons;
    juce::StringArray skippedBadFiles, skippedBadNames;

    void setPhase (const juce::String& name)
    {
        phase = name;
        phaseStartedAt = juce::Time::getCurrentTime().toISO8601 (true);
        phaseStart = juce::Time::currentTimeMillis();
    }
};

} // namespace ostrevane::pluginscan
