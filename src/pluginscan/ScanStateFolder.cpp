/*
 * Resolves where the scanner's state files live and reads and writes their text. Line and XML
 * writes both end in writeTextReplacing, which fills a temporary sibling and swaps it in only
 * after a successful write, so a failed write leaves the earlier file as it was. Paths are worked
 * out again at each call; nothing is cached here.
 */
#include "pluginscan/ScanStateFolder.h"

#include "base/KnownFolders.h"
#include "engine/OstrevanePropertyStorage.h"

namespace ostrevane::pluginscan
{

juce::File appDataFolder()
{
    return KnownFolders::fromProcessEnvironment().appDataFolder();
}

juce::File stateFolder()
{
    const auto base = appDataFolder();
    return settings::developmentBuildFlag ? base.getChildFile ("plugin-scan-dev") : base;
}

juce::File instantiatePedalFile()       { return stateFolder().getChildFile ("plugin-instantiate-pedal.txt"); }
juce::File pluginCacheFile()            { return stateFolder().getChildFile ("plugin-cache.xml"); }
juce::File pluginCacheStampsFile()      { return stateFolder().getChildFile ("plugin-cache-stamps.xml"); }
juce::File firstScanIncompleteFile()    { return stateFolder().getChildFile ("plugin-cache-first-scan-incomplete.txt"); }
juce::File failureMemoryFile()          { return stateFolder().getChildFile ("plugin-scan-failures.xml"); }
juce::File compatibilityFile()          { return stateFolder().getChildFile ("plugin-compat.xml"); }
juce::File crashBlockListFile()         { return stateFolder().getChildFile ("plugin-crash-blocklist.txt"); }
juce::File crashBlockCopiesFile()       { return stateFolder().getChildFile ("plugin-crash-blocklist-copies.txt"); }
juce::File playbackCrashListFile()      { return stateFolder().getChildFile ("plugin-playback-crash-list.txt"); }
juce::File editorPedalFile()            { return stateFolder().getChildFile ("plugin-editor-pedal.txt"); }
juce::File deadMansPedalFile()          { return stateFolder().getChildFile ("plugin-scan-deadmanspedal.txt"); }
// Lies one folder deeper than the others; asking for the path does not create that folder, but
// writeTextReplacing does.
juce::File manualRescanJournalFile()    { return stateFolder().getChildFile ("Diagnostics").getChildFile ("manual-plugin-rescan-in-progress.log"); }

bool writeTextReplacing (const juce::File& file, const juce::String& text)
{
    // The temporary file is opened beside the target, so the folder must exist first. An existing
    // folder counts as success.
    if (! file.getParentDirectory().createDirectory())
        return false;

    // Its destructor deletes the temporary file when a later step returns early.
    juce::TemporaryFile temp (file, juce::TemporaryFile::useHiddenFile);

    {
        // The inner scope closes the stream before the swap; on Windows an open handle can block
        // the rename.
        juce::FileOutputStream out (temp.getFile());
        if (! out.openedOk())
            return false;

        // The null line ending leaves the breaks in text as they are, so the CR LF from
        // writeLinesReplacing passes through unchanged.
        out.writeText (text, false, false, nullptr);
        // The stream buffers its data, so a write error such as a full disk may show only after
        // the flush; the status is read after it.
        out.flush();
        if (out.getStatus().failed())
            return false;
    }

    return temp.overwriteTargetFileWithTemporary();
}

bool writeLinesReplacing (const juce::File& file, const juce::StringArray& lines)
{
    return writeTextReplacing (file, lines.joinIntoString ("\r\n"));
}

juce::StringArray readLines (const juce::File& file, bool trimAndDropEmpty)
{
    if (! file.existsAsFile())
        return {};

    // CR LF is folded first; replacing single CRs first would turn each CR LF into two breaks and
    // add empty lines.
    auto text = file.loadFileAsString().replace ("\r\n", "\n").replaceCharacter ('\r', '\n');
    juce::StringArray lines;
    lines.addTokens (text, "\n", {});

    if (trimAndDropEmpty)
    {
        lines.trim();
        lines.removeEmptyStrings();
    }
    else if (lines.size() > 0 && lines[lines.size() - 1].isEmpty() && text.endsWithChar ('\n'))
    {
        // A final line end leaves one empty token that is not a line: "a\nb\n" splits into a, b
        // and an empty string, and two lines remain. Only one is dropped, so blank lines before it
        // survive.
        lines.remove (lines.size() - 1);
    }

    return lines;
}

bool writeXmlToFile (const juce::XmlElement& element, const juce::File& file)
{
    return writeTextReplacing (file, element.toString());
}

juce::String newScanId()
{
    return juce::Uuid().toString().toLowerCase();
}

juce::String isoNow()
{
    return juce::Time::getCurrentTime().toISO8601 (true);
}

} // namespace ostrevane::pluginscan
