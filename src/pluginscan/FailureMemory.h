#pragma once

#include "base/StringKeys.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>
#include <unordered_map>

/** The scan failures remembered across runs ("plugin-scan-failures.xml"), the
    background re-check that tells the message thread, without touching the disk,
    whether a remembered failure still applies, and the user texts of every skip and
    failure code. */
namespace ostrevane::pluginscan
{

enum class FailureReason { timeout = 0, crashed = 1, noTypes = 2 };

std::optional<FailureReason> parseFailureReason (const juce::String& text);
juce::String failureReasonName (FailureReason);

/** The user text of a skip or failure code; empty for any other text. */
juce::String describeSkipReason (const juce::String& code);

/** "<version>|x64" (or "|arm64"): remembered failures of another build are dropped. */
juce::String hostIdentity();

/** One id per process: 32 lower-case hexadecimal digits. */
juce::String currentRunId();

juce::PluginDescription makeStampDescription (const juce::String& format, const juce::String& file);
bool stampsMatch (const juce::PluginDescription& a, const juce::PluginDescription& b);

struct FailureRecord
{
    juce::String format, file;
    FailureReason reason = FailureReason::timeout;
    juce::PluginDescription stampDescription;
    juce::String stamp, failedAt;
    int failedRuns = 1;
    juce::String lastFailedRunId, reasonCode, name;

    /** Whether the file on disk is still the one that failed (reads the disk). */
    bool stillMatchesFile() const;
};

juce::String failureFingerprint (const FailureRecord&);

/** Any thread. */
class FailureMemory
{
public:
    explicit FailureMemory (juce::File failuresFile) : file (std::move (failuresFile)) {}

    void load();
    bool save();

    void recordFailure (const juce::String& format, const juce::String& pluginFile, FailureReason, const juce::String& name);

    /** Removes every record of the file; true when one was removed. */
    bool forget (const juce::String& pluginFile);

    /** The file's record, shared rather than copied: lookups are frequent during scan
        preparation. Null when the file has no record. */
    std::shared_ptr<const FailureRecord> find (const juce::String& pluginFile) const;
    juce::Array<FailureRecord> getAll() const;

    bool isDirty() const;

private:
    const juce::File file;
    mutable juce::CriticalSection recordsLock, saveLock;
    std::vector<std::shared_ptr<const FailureRecord>> records;
    std::unordered_map<juce::String, int, Utf8KeyHash, Utf8KeyEqual> index;
    bool dirty = false;

    void rebuildIndex();
    std::unique_ptr<juce::XmlElement> createXml() const;
};

/** Whether remembered failures still apply, checked off the message thread. */
class FailureCheckSnapshot
{
public:
    struct Entry
    {
        juce::String fingerprint;
        bool stillApplies = true;
        juce::int64 generation = 0;
    };

    /** Re-checks every known-failed record against the disk; answers those that still apply. */
    juce::Array<FailureRecord> refresh (const FailureMemory&);

    /** From memory only. */
    bool stillApplies (const FailureRecord&) const;

    /** Checks on a thread of its own; requests made meanwhile coalesce into one more check. */
    static void refreshInBackground (std::shared_ptr<FailureCheckSnapshot>, std::shared_ptr<const FailureMemory>);

    /** Background checks started so far (tests). */
    int getNumChecksRun() const;

private:
    mutable juce::CriticalSection lock;
    std::unordered_map<juce::String, Entry> entries;
    juce::int64 generationCounter = 0;
    bool running = false, rerun = false;
    int checksRun = 0;
};

} // namespace ostrevane::pluginscan
