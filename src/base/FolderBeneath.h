#pragma once

#include "base/RegularFile.h"

namespace ostrevane::files
{

/** Opens a folder that must lie beneath a root, resolving the way between them on the
    kernel's side, so that a link swapped in after a check cannot carry the use out of
    the root: openat2() with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel
    has it, else a walk of O_NOFOLLOW opens one folder at a time from the opened root.

    root and folder are canonical paths (paths::canonicalPath) taken when the caller
    checked that the folder lies inside the root: no link is left on the way between
    them, so any link met now was put there since, and the open fails (ELOOP or EXDEV
    in error). With createMissing, folders missing on the way are made (mode 0777 less
    the umask) the same way. folder may be the root itself. Invalid on failure, with
    error holding the errno. */
UniqueFd openFolderBeneath (const juce::String& root, const juce::String& folder, bool createMissing, int& error);

/** Reads a whole regular file beneath a root as readRegularFile() does, its folder
    opened with openFolderBeneath() and the file itself opened without following a
    link. file and root are canonical paths, as above. */
ReadOutcome readRegularFileBeneath (const juce::String& root, const juce::String& file, juce::int64 maxBytes, juce::MemoryBlock& bytes);

} // namespace ostrevane::files
