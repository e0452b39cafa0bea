#pragma once

#include "base/RegularFile.h"

#include <juce_core/juce_core.h>

namespace ostrevane::files
{

/** What a file operation ended with. On failure, osError is the errno of the call
    that failed and errorText says what failed, ending with describeOsError(). */
struct Outcome
{
    int osError = 0;
    juce::String errorText;

    bool wasOk() const noexcept     { return osError == 0 && errorText.isEmpty(); }

    static Outcome ok()             { return {}; }
    static Outcome fail (int error, const juce::String& what);
};

/** The system's message for an errno value followed by " (OS error N)". */
juce::String describeOsError (int error);

/** Writes every byte to the descriptor, continuing partial and interrupted writes.
    False on any other error. */
bool writeAll (int fd, const void* data, size_t numBytes);

/** Replaces the target's content so that readers see either the old file or the new
    one, never a mixture, even across a power cut.

    The bytes go to a hidden sibling (".name.<random>.tmp" in the target's folder),
    which is flushed to disk and then renamed over the target (up to five attempts,
    100 ms apart); finally the folder itself is flushed. The new file keeps the old
    one's permission bits. A target that is a link is replaced by the file, not
    written through. On failure the sibling is removed and the target is untouched. */
Outcome replaceFileAtomically (const juce::File& target, const void* data, size_t numBytes);
Outcome replaceFileAtomically (const juce::File& target, const juce::MemoryBlock& bytes);

/** The rename step of replaceFileAtomically() for a file written elsewhere: renames
    source over target (same file system), retrying as above, then flushes the
    target's folder. The failure text is "Failed to atomically replace target file "
    + target + ": " + describeOsError(). */
Outcome renameOver (const juce::File& source, const juce::File& target);

/** Moves a file or folder to a name that must not exist yet, in one step: nothing
    that appears at the target in the meantime is ever overwritten. Fails with EEXIST
    when the target exists (also when it is the source itself). Where the file system
    cannot do this in one call, a file is hard-linked to the target and then unlinked
    from the source. */
Outcome moveWithoutReplacing (const juce::File& from, const juce::File& to);

/** Copies a file, overwriting an existing target file. A target that is a link is
    removed first, so the copy never writes through it into the linked file; the
    source is read as usual. */
Outcome copyFile (const juce::File& from, const juce::File& to);

} // namespace ostrevane::files
