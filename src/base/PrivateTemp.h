#pragma once

#include "base/KnownFolders.h"

namespace ostrevane
{

/** The program's temporary folder: private to the user, never a shared name in /tmp.

    The folder is "tmp" inside the "Ostrevane Pro" cache folder (by default
    ~/.cache/Ostrevane Pro/tmp), created with mode 0700. At every start it must be a
    real folder (not a link) owned by the user; a folder of ours with looser bits is
    set back to 0700. Anything else is refused with a line on standard output, and
    that run uses a fresh mkdtemp folder "/tmp/ostrevane-XXXXXX" instead (mode 0700,
    left in place when the run ends).
*/
class PrivateTemp
{
public:
    /** Chooses the folder as described above, remembers it for folder(), and points
        TMPDIR at it so that JUCE's tempDirectory, juce::TemporaryFile and child
        processes use the same folder.

        Call it from main() before any thread exists: setenv is not thread-safe.
        Returns an empty File only when no private folder could be made at all; TMPDIR
        is then left alone. */
    static juce::File prepareAtStartup (const KnownFolders& folders);

    /** The folder chosen by prepareAtStartup(); before that, JUCE's tempDirectory. */
    static juce::File folder();

    /** The choice itself, without remembering it or touching TMPDIR. */
    static juce::File chooseFolder (const KnownFolders& folders);

    /** The preferred folder for these known folders (whether usable or not). */
    static juce::File preferredFolder (const KnownFolders& folders);
};

} // namespace ostrevane
