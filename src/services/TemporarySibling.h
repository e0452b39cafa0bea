#pragma once

#include "base/RegularFile.h"

#include <juce_core/juce_core.h>

namespace ostrevane::services
{

/** A new, empty file beside a target that receives the target's next content, and the
    step that puts it in the target's place.

    The name is the target's name without extension, "_temp", a random lower-case
    hexadecimal number of eight digits and the target's extension, with a leading "."
    when hidden; a counter is appended while the name is taken. A sibling left behind
    by a run that was killed is swept at the next start (sweepTemporarySiblings).
    The file is created exclusively, so two writers never share one.
*/
class TemporarySibling
{
public:
    /** Creates the file (mode 0666 less the umask; a replaced file's bits are copied
        over at replace time). On failure, isValid() is false and errorText() holds the
        system's message for the failed create. */
    TemporarySibling (const juce::File& target, bool hidden);

    /** The same in the target's folder already opened (files::openFolderBeneath): the
        sibling is made, and later renamed over the target, through that descriptor, so
        that a link swapped into the target's path meanwhile changes nothing. */
    TemporarySibling (files::UniqueFd targetFolder, const juce::File& target, bool hidden);

    /** Closes the descriptor and deletes the file unless it was moved into place. */
    ~TemporarySibling();

    bool isValid() const noexcept               { return fd >= 0; }
    const juce::String& errorText() const       { return error; }
    const juce::File& getFile() const noexcept  { return file; }
    int descriptor() const noexcept             { return fd; }

    /** Writes all bytes at an offset; false on any failure (errno says which). */
    bool writeAt (juce::int64 offset, const void* data, size_t numBytes);

    /** Flushes the content to disk (fsync). */
    bool sync();

    /** The size and SHA-256 of what the open descriptor holds (-1 and the unreadable
        digest once it is closed). */
    juce::int64 sizeOnDisk() const;
    juce::String sha256OnDisk() const;

    /** Closes the descriptor; the file stays until replaceTarget() or destruction. */
    bool close();

    /** Renames the file over the target in the same folder (five attempts 100 ms apart,
        then the folder is flushed), copying instead when the two lie on different
        devices (a bind mount over the target). An existing
        target's permission bits are kept. Returns "" on success, else "Failed to
        atomically replace target file <target>: <OS error>". */
    juce::String replaceTarget (const juce::File& target);

    /** Deletes the file now, up to five attempts 50 ms apart. */
    void remove();

private:
    void create (const juce::File& target, bool hidden);

    files::UniqueFd folder;
    juce::String name;
    juce::File file;
    int fd = -1;
    juce::String error;
    bool moved = false;

    JUCE_DECLARE_NON_COPYABLE (TemporarySibling)
};

} // namespace ostrevane::services
