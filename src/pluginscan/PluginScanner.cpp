#include "pluginscan/PluginScanner.h"

#include "base/AppSettings.h"
#include "profiling/PerformanceProfiler.h"

namespace ostrevane
{

PluginScanner::PluginScanner (te::Engine& e) : engine (e)
{
    const profiling::ScopedConstructionStep step ("plug-in scanner construction");

    auto settings = openAppSettings();
    auto folders = juce::StringArray::fromLines (settings->getValue ("pluginSearchFolders"));
    folders.removeEmptyStrings();
    searchFolders = folders;
}

PluginScanner::~PluginScanner() = default;

bool PluginScanner::hasCompletedFirstScan() const
{
    return true;
}

int PluginScanner::prepareScanCandidates()
{
    return 0;
}

void PluginScanner::runPreparedScan (ProgressCallback, CompletionCallback completion, ItemCallback)
{
    scanRunning = false;

    if (completion != nullptr)
        juce::MessageManager::callAsync (std::move (completion));
}

bool PluginScanner::continueInBackground (ProgressCallback, CompletionCallback)
{
    return false;
}

std::pair<juce::StringArray, juce::StringArray> PluginScanner::getSkippedKnownBad() const
{
    const std::lock_guard guard (skippedLock);
    return { skippedFiles, skippedNames };
}

juce::StringArray PluginScanner::getDefaultSearchFolders()
{
    return { "~/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3", "~/.vst", "/usr/lib/vst", "/usr/local/lib/vst" };
}

juce::StringArray PluginScanner::getSearchFolders() const
{
    const std::lock_guard guard (folderLock);
    return searchFolders;
}

void PluginScanner::setSearchFolders (const juce::StringArray& folders)
{
    const std::lock_guard guard (folderLock);
    searchFolders = folders;
}

std::vector<PluginScanner::BlockedPluginRow> PluginScanner::getBlockedPluginRows() const
{
    return {};
}

void PluginScanner::requestBlockedPluginRows (std::function<void (std::vector<BlockedPluginRow>)> completion)
{
    auto rows = getBlockedPluginRows();

    juce::Thread::launch ([r = std::move (rows), c = std::move (completion)]() mutable
    {
        juce::MessageManager::callAsync ([r2 = std::move (r), c2 = std::move (c)]() mutable { c2 (std::move (r2)); });
    });
}

juce::var PluginScanner::takeStartupNotices()
{
    return juce::var (juce::Array<juce::var>());
}

} // namespace ostrevane
