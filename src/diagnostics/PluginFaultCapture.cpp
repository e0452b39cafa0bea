#include "diagnostics/PluginFaultCapture.h"

#include <mutex>

namespace ostrevane::diagnostics
{
namespace
{
    std::mutex captureLock;
    juce::File& captureFolder()
    {
        static juce::File folder;
        return folder;
    }
}

void installPluginFaultCapture (const juce::File& stateFolder)
{
    // Only the folder is kept for now: the crash handlers that read it come with the
    // plug-in crash memory.
    const std::lock_guard guard (captureLock);
    captureFolder() = stateFolder;
}

juce::File pluginFaultCaptureFolder()
{
    const std::lock_guard guard (captureLock);
    return captureFolder();
}

} // namespace ostrevane::diagnostics
