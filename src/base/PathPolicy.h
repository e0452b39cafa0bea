#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string_view>

namespace ostrevane::paths
{

/** How the program reads path texts that come from the page, settings or session files.

    Paths are POSIX: "/" is the only separator and "\" is an ordinary file-name
    character. Path identity (same, inside, parent) is case-sensitive; tests of
    extensions and fixed file names are not, so "TAKE.WAV" is still a wave file.
*/

/** True when the bytes are well-formed UTF-8: no overlong forms (C0 80 is not a NUL),
    no surrogates, nothing past U+10FFFF, no cut-off sequence. A NUL byte is well-formed. */
bool isWellFormedUtf8 (std::string_view bytes) noexcept;

/** Bytes from outside the program (a file name read from disk, a decoded address, a
    link's target) as text, converted with their exact length. Bytes that are not
    well-formed UTF-8, or that hold a NUL, have no text: nullopt. */
std::optional<juce::String> textFromBytes (std::string_view bytes);

/** Bytes from outside as text, every byte that does not belong to a well-formed
    sequence (and every NUL) replaced by U+FFFD. */
juce::String textReplacingInvalidUtf8 (std::string_view bytes);

/** The names in a folder, without "." and "..", in the order the system lists them.
    A name that is not well-formed UTF-8 is left out: no text can stand for it, and
    the framework's own folder listing would read past its end. Empty when the folder
    cannot be opened. */
juce::StringArray namesInFolder (const juce::File& folder);

/** True when the text can name a file: it holds no NUL and no U+FFFD, the character a
    request reader puts where the sender's text held a NUL or bytes that were not UTF-8.
    Such a text would name another file than the one meant, so every function below
    treats it as no path at all (fullPath() gives ""). */
bool canNameAFile (const juce::String& text);

/** True when the text begins with "/". "~/x", "C:\x", "\x", "a/b" and "" are not absolute:
    a path from outside is never expanded against the home or the current folder by
    accident. */
bool isAbsolute (const juce::String& text);

/** The text as a normalised absolute path: repeated "/" collapse, "." segments go,
    ".." removes the segment before it ("/.." is "/"), a trailing "/" is dropped.
    This is purely textual; links are not looked at. Text that is not absolute is
    taken relative to the current working folder, without "~" expansion. An empty
    text, and a text that cannot name a file (see canNameAFile()), gives an empty result. */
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
    for empty text, a text that cannot name a file, when links loop, or when a link
    leads to a name that is not well-formed UTF-8. */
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
