/*
 * Writes text files for the owner alone, either by replacing a file and setting its mode
 * afterwards, or by creating a new one with mode 0600 from the start.
 */
#include "diagnostics/PrivateFiles.h"

#include "base/AtomicReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane::diagnostics
{

void restrictToOwner (const juce::File& file)
{
    ::chmod (file.getFullPathName().toRawUTF8(), file.isDirectory() ? 0700 : 0600);
}

bool writePrivateText (const juce::File& file, const juce::String& text)
{
    const bool ok = file.replaceWithText (text, false, false, nullptr);

    if (ok)
        restrictToOwner (file);

    return ok;
}

bool writeNewPrivateText (const juce::File& file, const juce::String& text)
{
    const auto path = file.getFullPathName();
    const int fd = ::open (path.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);

    if (fd < 0)
        return false;

    const bool written = files::writeAll (fd, text.toRawUTF8(), text.getNumBytesAsUTF8());
    const bool ok = ::close (fd) == 0 && written;

    // Only a file made by this call can be removed here, as O_EXCL makes the open fail on an
    // existing path.
    if (! ok)
        ::unlink (path.toRawUTF8());

    return ok;
}

} // namespace ostrevane::diagnostics
