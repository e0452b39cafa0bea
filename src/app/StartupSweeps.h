#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::services { class FileService; }

namespace ostrevane
{

/** "request-" + 32 hexadecimal digits + ".json": a bridge request file. */
bool isBridgeRequestFileName (const juce::String& fileName);

/** "ostrevane_bounce_" + one or more digits + ".wav": a bounce left in the temporary folder. */
bool isTemporaryBounceFileName (const juce::String& fileName);

/** Deletes the bridge request files in folder last written before cutoff: files of an
    earlier run that nobody will read. Failures are left alone. */
void sweepBridgeRequestFiles (const juce::File& folder, juce::Time cutoff);

/** Deletes renders and temporary bounces last written before cutoffMs (ms since 1970):
    first in the renders folder, then in temporaryFolder itself. */
void sweepOldRenders (const juce::File& rendersFolder, const juce::File& temporaryFolder, juce::int64 cutoffMs);

/** True for a name that the program's own atomic writes give their temporary files:
    - a TemporarySibling: an optional ".", the target's name without extension, "_temp",
      8 lower-case hexadecimal digits, an optional counter (1 to 999) and the target's
      extension ("Song_temp0a1b2c3d.ovs", ".notes_temp0000ffff2.txt");
    - a files::replaceFileAtomically sibling: ".", the target's name, ".", 16 lower-case
      hexadecimal digits and ".tmp".
    Shorter numbers ("Song_temp2.ovs") are names a person may choose: never matched. */
bool isTemporarySiblingName (const juce::String& fileName);

/** The wall-clock time at which this process started running its code. */
juce::Time processStartTime();

/** Deletes, in each folder and every folder below it, the regular files whose name
    isTemporarySiblingName() and that were last written before cutoff: what a write
    cut short in an earlier run left behind. Links are never followed, neither to
    folders (a folder given here that is a link is not entered) nor to files; a
    failure is left alone. Folders more than maxDepth levels below a given one are not
    entered (0: only the given folders themselves). Returns the number of files deleted. */
int sweepTemporarySiblings (const juce::Array<juce::File>& folders, juce::Time cutoff, int maxDepth = 64);

/** Sweeps what killed writes of earlier runs left: sweepTemporarySiblings() over the
    file service's roots (whole) and over the folders outside them that earlier runs
    wrote down before writing there (those folders only), then lets the record forget
    the earlier runs. Runs on the file service's lane, before any write of this run.
    In the roots, other threads of this run may already be writing and file times lag
    the clock by a few milliseconds: only files written a second before processStart
    go. The written-down folders see no write of this run before this sweep: whatever
    was written there before processStart goes. Returns the number of files deleted. */
int sweepLeftoverTemporaries (services::FileService& files, juce::Time processStart);

} // namespace ostrevane
