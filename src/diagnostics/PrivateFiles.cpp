#include "diagnostics/PrivateFiles.h"

#include <sys/stat.h>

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

} // namespace ostrevane::diagnostics
