#include "app/StartupSweeps.h"

#include "render/TempRenders.h"

namespace ostrevane
{

bool isBridgeRequestFileName (const juce::String& fileName)
{
    return fileName.length() == 45
        && fileName.startsWith ("request-")
        && fileName.endsWith (".json")
        && fileName.substring (8, 40).containsOnly ("0123456789abcdefABCDEF");
}

bool isTemporaryBounceFileName (const juce::String& fileName)
{
    if (! fileName.startsWith ("ostrevane_bounce_") || ! fileName.endsWith (".wav"))
        return false;

    const auto digits = fileName.substring (17, fileName.length() - 4);
    return digits.isNotEmpty() && digits.containsOnly ("0123456789");
}

void sweepBridgeRequestFiles (const juce::File& folder, juce::Time cutoff)
{
    if (! folder.isDirectory())
        return;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "request-*.json", juce::File::findFiles))
    {
        const auto file = entry.getFile();

        if (isBridgeRequestFileName (file.getFileName()) && temprender::lastWriteMs (file) < cutoff.toMilliseconds())
            file.deleteFile();
    }
}

void sweepOldRenders (const juce::File& rendersFolder, const juce::File& temporaryFolder, juce::int64 cutoffMs)
{
    int deleted = 0, failed = 0;
    temprender::sweepRenders (rendersFolder, &temprender::isRenderFileName, cutoffMs, deleted, failed);
    temprender::sweepRenders (temporaryFolder, &isTemporaryBounceFileName, cutoffMs, deleted, failed);
}

} // namespace ostrevane
