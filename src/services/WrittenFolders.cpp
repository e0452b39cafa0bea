/*
 * Keeps a record of folder paths on disk, split in memory into those of earlier runs and those of
 * this run. The constructor loads the first list, remember() adds to the second, and
 * earlierRunsSwept() empties the first; both of these rewrite the whole record from the two lists.
 */
#include "services/WrittenFolders.h"

#include "base/AtomicReplace.h"
#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "base/RegularFile.h"

namespace ostrevane::services
{

WrittenFolders::WrittenFolders (const juce::File& recordFile, std::function<bool (const juce::File&)> sweptAnyway)
    : record (recordFile), isSweptAnyway (std::move (sweptAnyway))
{
    const auto text = files::readRegularText (record, maxRecordBytes);

    if (! text.has_value())
        return;

    if (const auto parsed = json::parse (*text).value; parsed.isArray())
        for (auto& entry : *parsed.getArray())
            if (const auto path = entry.toString(); entry.isString() && juce::File::isAbsolutePath (path))
                fromEarlierRuns.addIfNotAlreadyThere (path);

    // With 300 entries the first 44 go; with 10 the count is negative and nothing is removed.
    fromEarlierRuns.removeRange (0, fromEarlierRuns.size() - maxFolders);
}

void WrittenFolders::remember (const juce::File& folder)
{
    const auto path = folder.getFullPathName();

    if (path.isEmpty() || (isSweptAnyway != nullptr && isSweptAnyway (folder)))
        return;

    const std::lock_guard guard (lock);

    // Only this run's list is asked: a folder known from an earlier run is added too, so that it
    // stays recorded after earlierRunsSwept().
    if (fromThisRun.contains (path))
        return;

    fromThisRun.add (path);
    writeRecord();
}

juce::Array<juce::File> WrittenFolders::earlierRuns() const
{
    const std::lock_guard guard (lock);
    juce::Array<juce::File> folders;

    for (auto& path : fromEarlierRuns)
        folders.add (juce::File (path));

    return folders;
}

void WrittenFolders::earlierRunsSwept()
{
    const std::lock_guard guard (lock);

    if (fromEarlierRuns.isEmpty())
        return;

    fromEarlierRuns.clear();
    writeRecord();
}

void WrittenFolders::writeRecord()
{
    juce::StringArray all (fromEarlierRuns);

    for (auto& path : fromThisRun)
        all.addIfNotAlreadyThere (path);

    // Earlier runs' paths stand first, so trimming from the front starts with the oldest.
    all.removeRange (0, all.size() - maxFolders);

    if (all.isEmpty())
    {
        record.deleteFile();
        return;
    }

    juce::Array<juce::var> entries;

    for (auto& path : all)
        entries.add (path);

    // A record that cannot be written costs only the next start's sweep of these folders.
    const auto text = json::toStdString (juce::var (entries), json::Layout::compact);
    record.getParentDirectory().createDirectory();
    files::replaceFileAtomically (record, text.data(), text.size());
}

} // namespace ostrevane::services
