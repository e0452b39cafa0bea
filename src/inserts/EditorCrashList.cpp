/*
 * Remembers across runs which plug-ins had an editor opening under way when the program ended.
 * beginOpening records the opening in the pedal file, and endOpening or a long enough survival
 * takes it out. What the pedal file still holds at the next start moves to the crash list, which
 * contains() consults. promotePedalAtStartup has to run before the first beginOpening, whose save
 * rewrites the pedal file and would lose the earlier run's entries.
 */
#include "inserts/EditorCrashList.h"

#include "base/AtomicReplace.h"

namespace ostrevane::inserts
{

namespace
{
    void writeEntries (const juce::File& file, const juce::Array<EditorCrashList::Entry>& list)
    {
        // An empty list is stored as no file at all, which both loading paths read as no entries.
        if (list.isEmpty())
        {
            file.deleteFile();
            return;
        }

        file.getParentDirectory().createDirectory();
        const auto text = EditorCrashList::formatEntries (list).toStdString();
        files::replaceFileAtomically (file, text.data(), text.size());
    }
}

EditorCrashList::EditorCrashList (juce::File pedal, juce::File crashList)
    : pedalFile (std::move (pedal)), crashListFile (std::move (crashList))
{
}

juce::String EditorCrashList::normaliseId (const juce::String& text)
{
    // Tabs and line breaks separate fields and entries in the files, so identifiers are written
    // and compared with spaces in their place.
    return text.replaceCharacter ('\t', ' ').replaceCharacter ('\r', ' ').replaceCharacter ('\n', ' ').trim();
}

juce::Array<EditorCrashList::Entry> EditorCrashList::parseEntries (const juce::String& text)
{
    juce::Array<Entry> list;

    for (auto line : juce::StringArray::fromLines (text.replace ("\r\n", "\n").replaceCharacter ('\r', '\n')))
    {
        line = line.trim();
        if (line.isEmpty())
            continue;

        const auto tab = line.indexOfChar ('\t');
        const auto identifier = (tab < 0 ? line : line.substring (0, tab)).trim();
        auto name = tab < 0 ? juce::String() : line.substring (tab + 1).trim();

        if (identifier.isEmpty())
            continue;

        // A line without a name uses its identifier for both fields.
        list.add ({ identifier, name.isNotEmpty() ? name : identifier });
    }

    return list;
}

juce::String EditorCrashList::formatEntries (const juce::Array<Entry>& list)
{
    juce::String text;

    // A tab or line break inside either field would split the entry when read back.
    for (const auto& e : list)
        text << normaliseId (e.identifier) << "\t" << normaliseId (e.name) << "\r\n";

    return text;
}

bool EditorCrashList::listed (const juce::String& identifier) const
{
    const auto wanted = normaliseId (identifier);

    for (const auto& e : entries)
        if (normaliseId (e.identifier) == wanted)
            return true;

    return false;
}

void EditorCrashList::ensureLoaded()
{
    if (loaded)
        return;

    // Set before reading, so a missing file also counts as loaded; from then on the list in memory
    // is the one that gets saved.
    loaded = true;
    entries.clear();

    if (crashListFile.existsAsFile())
        entries = parseEntries (crashListFile.loadFileAsString());
}

bool EditorCrashList::contains (const juce::String& identifier)
{
    ensureLoaded();
    return listed (identifier);
}

juce::Array<EditorCrashList::Entry> EditorCrashList::promotePedalAtStartup()
{
    ensureLoaded();

    juce::Array<Entry> added;
    if (! pedalFile.existsAsFile())
        return added;

    for (const auto& e : parseEntries (pedalFile.loadFileAsString()))
    {
        // The list grows inside this loop, so a plug-in that was opening in two inserts is added
        // once.
        if (listed (e.identifier))
            continue;

        entries.add (e);
        added.add (e);
    }

    if (! added.isEmpty())
        saveCrashList();

    // The pedal file goes only after the crash list is saved. If the program ends in between, the
    // next start reads the same entries again and skips those already listed.
    pedalFile.deleteFile();
    return added;
}

void EditorCrashList::beginOpening (const juce::String& insertId, const juce::String& identifier, const juce::String& name, double startMs)
{
    if (insertId.isEmpty() || identifier.isEmpty())
        return;

    // Openings are keyed by insert, so one plug-in can be opening in several; a second call for
    // the same insert replaces the first and its start time.
    openings[insertId] = { identifier, name.isNotEmpty() ? name : identifier, startMs };
    savePedal();
}

void EditorCrashList::endOpening (const juce::String& insertId)
{
    if (openings.erase (insertId) > 0)
        savePedal();
}

void EditorCrashList::settleSurvivedOpenings (double nowMs)
{
    ensureLoaded();

    bool openingRemoved = false, entryRemoved = false;

    for (auto it = openings.begin(); it != openings.end();)
    {
        if (nowMs - it->second.startMs < survivalMs)
        {
            ++it;
            continue;
        }

        // Lasting survivalMs clears the plug-in itself, so its entry from an earlier run leaves
        // the crash list too.
        const auto survivor = normaliseId (it->second.identifier);

        // Counting down keeps the remaining indexes valid while entries are removed.
        for (int i = entries.size(); --i >= 0;)
        {
            if (normaliseId (entries.getReference (i).identifier) == survivor)
            {
                entries.remove (i);
                entryRemoved = true;
            }
        }

        // Erasing invalidates the iterator, so the loop goes on from the one returned.
        it = openings.erase (it);
        openingRemoved = true;
    }

    if (openingRemoved)
        savePedal();

    if (entryRemoved)
        saveCrashList();
}

void EditorCrashList::savePedal()
{
    juce::Array<Entry> list;
    for (const auto& [insertId, opening] : openings)
        list.add ({ opening.identifier, opening.name });

    writeEntries (pedalFile, list);
}

void EditorCrashList::saveCrashList()
{
    writeEntries (crashListFile, entries);
}

} // namespace ostrevane::inserts
