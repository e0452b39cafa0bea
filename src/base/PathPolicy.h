#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::paths
{

/** How the program reads path texts that come from the page, settings or session files.

    Paths are POSIX: "/" is the only separator and "\" is an ordinary file-name
    character. Path identity (same, inside, parent) is case-sensitive; tests of
    extensions and fixed file names are not, so "TAKE.WAV" is still a wave file.
*/

/** True when the text begins with "/". "~/x", "C:\x", "\x", "a/b" and "" are not absolute:
    a path from outside is never expanded against the home or the current folder by
    accident. */
bool isAbsolute (const juce::String& text);

/** The text as a normalised absolute path: repeated "/" collapse, "." segments go,
    ".." removes the segment before it ("/.." is "/"), a trailing "/" is dropped.
    This is purely textual; links are not looked at. Text that is not absolute is
    taken relative to the current working folder, without "~" expansion. An empty
    text gives an empty result. */
juce::String fullPath (const juce::String& text);

/** fullPath() as a juce::File (an empty File for empty text). */
juce::File toFile (const juce::String& text);

/** The full path of the folder holding the path; "/" for "/" and for its children. */
juce::String parentOf (const juce::String& path);

/** The last segment of the full path ("" for "/"). */
juce::String fileNameOf (const juce::String& path);

/** True for the filesystem root "/". */
bool isFilesystemRoot (const juce::String& path);

/** True when both full paths are equal, letter case counting. Empty paths are
    never the same as anything. */
bool samePath (const juce::String& a, const juce::String& b);

/** True when the path lies below the folder by whole segments: "/a/b/c" is inside
    "/a/b", "/a/bc" is not, and a folder is not inside itself. Textual: use
    isInsideCanonical() where a link could lead out of the folder. */
bool isInside (const juce::String& path, const juce::String& folder);

/** The path with every existing link resolved, ".." applied after the link it
    follows, and the missing remainder normalised as text. Returns an empty string
    for empty text or when links loop. */
juce::String canonicalPath (const juce::String& text);

/** Like isInside(), but on canonical paths: a link inside the root that points out
    of it is not inside. Use this wherever a path must not escape a root. */
bool isInsideCanonical (const juce::String& path, const juce::String& root);

/** True when the file itself (not what it points to) is a symbolic link. */
bool isSymbolicLink (const juce::File& file);

/** True when the file name's extension equals the given one, ignoring case.
    The extension may be given with or without its dot ("wav" or ".wav"). */
bool hasExtensionIgnoringCase (const juce::String& path, const juce::String& extension);

/** True when the file name equals the given name, ignoring case. */
bool fileNameEqualsIgnoringCase (const juce::String& path, const juce::String& name);

/** True when the file name begins with the given prefix, ignoring case. */
bool fileNameStartsWithIgnoringCase (const juce::String& path, const juce::String& prefix);

} // namespace ostrevane::paths
