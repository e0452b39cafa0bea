#include "diagnostics/PrivateFiles.h"

#include <cerrno>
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

    const char* data = text.toRawUTF8();
    auto left = text.getNumBytesAsUTF8();
    bool ok = true;

    while (left > 0)
    {
        const auto written = ::write (fd, data, left);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
        {
            ok = false;
            break;
        }

        data += written;
        left -= (size_t) written;
    }

    ok = ::close (fd) == 0 && ok;

    if (! ok)
        ::unlink (path.toRawUTF8());

    return ok;
}

} // namespace ostrevane::diagnostics
