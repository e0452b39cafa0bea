#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <mutex>

namespace ostrevane::services
{

/** The folders outside the program's own roots where the file service has made
    temporary siblings, kept on disk so that the next start can sweep what a write cut
    short by a kill left there (the program's own roots are swept whole at every start).

    The record is a JSON array of full paths, replaced atomically each time a folder
    is added; a folder is written down before the first sibling is made in it. It holds
    the folders of earlier runs until they have been swept, then only this run's.
    At most maxFolders entries are kept, the most recent ones. Thread-safe. */
class WrittenFolders
{
public:
    static constexpr int maxFolders = 256;
    static constexpr juce::int64 maxRecordBytes = 1024 * 1024;

    /** Reads the record left by earlier runs. isSweptAnyway(folder) is true for folders
        the start-up sweep covers in any case; they are never written down. */
    WrittenFolders (const juce::File& recordFile, std::function<bool (const juce::File&)> isSweptAnyway);

    /** Writes the folder down unless it is known already; before a sibling is made in it. */
    void remember (const juce::File& folder);

    /** The folders earlier runs wrote down. */
    juce::Array<juce::File> earlierRuns() const;

    /** The earlier runs' folders have been swept: the record keeps only this run's. */
    void earlierRunsSwept();

private:
    void writeRecord();   // under lock

    const juce::File record;
    const std::function<bool (const juce::File&)> isSweptAnyway;
    mutable std::mutex lock;
    juce::StringArray fromEarlierRuns, fromThisRun;

    JUCE_DECLARE_NON_COPYABLE (WrittenFolders)
};

} // namespace ostrevane::services
