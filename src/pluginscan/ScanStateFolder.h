#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::pluginscan
{

/** "Ostrevane Pro" in the user's roaming application-data folder. */
juce::File appDataFolder();

/** The folder of the scanner's state files (pedal files, crash lists): the
    application's data folder, or its "plugin-scan-dev" child in development builds so
    that a development build never marks the installed product's plug-ins. */
juce::File stateFolder();

/** "plugin-instantiate-pedal.txt" in the state folder: present while a plug-in is
    being instantiated. */
juce::File instantiatePedalFile();

// The other state files, each resolved against the state folder when asked for.
juce::File pluginCacheFile();             ///< "plugin-cache.xml"
juce::File pluginCacheStampsFile();       ///< "plugin-cache-stamps.xml"
juce::File firstScanIncompleteFile();     ///< "plugin-cache-first-scan-incomplete.txt"
juce::File failureMemoryFile();           ///< "plugin-scan-failures.xml"
juce::File compatibilityFile();           ///< "plugin-compat.xml"
juce::File crashBlockListFile();          ///< "plugin-crash-blocklist.txt"
juce::File crashBlockCopiesFile();        ///< "plugin-crash-blocklist-copies.txt"
juce::File playbackCrashListFile();       ///< "plugin-playback-crash-list.txt"
juce::File editorPedalFile();             ///< "plugin-editor-pedal.txt"
juce::File deadMansPedalFile();           ///< "plugin-scan-deadmanspedal.txt"
juce::File manualRescanJournalFile();     ///< "Diagnostics/manual-plugin-rescan-in-progress.log"

/** Replaces file with lines joined by CR LF, UTF-8 without a byte-order mark and no
    line end after the last line, through a sibling that is renamed over it. */
bool writeLinesReplacing (const juce::File& file, const juce::StringArray& lines);

/** The lines of a text file split at CR, LF or CR LF; trimmed and without empty lines
    when asked. A missing file has none. */
juce::StringArray readLines (const juce::File& file, bool trimAndDropEmpty);

/** Writes an element in the framework's default XML format through a sibling that
    replaces the target, creating the parent folder first. */
bool writeXmlToFile (const juce::XmlElement& element, const juce::File& file);

/** Writes text exactly through a sibling that replaces the target. */
bool writeTextReplacing (const juce::File& file, const juce::String& text);

/** A random version-4 id as 32 lower-case hexadecimal digits. */
juce::String newScanId();

/** Local time in ISO 8601 with milliseconds and the UTC offset. */
juce::String isoNow();

} // namespace ostrevane::pluginscan
