/*
 * Keeps the plug-in search folders in step between the settings, the scanner and the description
 * given to callers. Removal edits a copy of the scanner's list, stores it, hands it back to the
 * scanner and then describes the scanner afresh, so the answer shows the list the scanner now
 * holds. When no folder matches, nothing is stored or handed over.
 */
#include "pluginscan/PluginSearchFolders.h"

#include "base/AppSettings.h"
#include "base/PathPolicy.h"

namespace ostrevane::pluginscan
{

bool savePluginSearchFolders (const juce::StringArray& folders)
{
    auto settings = openAppSettings();

    if (folders.isEmpty())
        settings->removeValue ("pluginSearchFolders");
    else
        settings->setValue ("pluginSearchFolders", folders.joinIntoString ("\n"));

    return settings->saveIfNeeded();
}

juce::var describePluginSearchFolders (const PluginScanner& scanner)
{
    const auto folders = scanner.getSearchFolders();

    juce::Array<juce::var> described;
    for (auto& path : folders)
    {
        // The var made from this pointer shares ownership by reference count, so the object needs
        // no delete.
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("path", path);
        // juce::File expects an absolute path, so that test comes first; a relative entry is
        // listed with exists false and no disk access.
        entry->setProperty ("exists", paths::isAbsolute (path) && juce::File (path).isDirectory());
        described.add (juce::var (entry));
    }

    juce::Array<juce::var> standard;
    for (auto& path : PluginScanner::getDefaultSearchFolders())
        standard.add (path);

    auto* result = new juce::DynamicObject();
    result->setProperty ("folders", described);
    result->setProperty ("standardFolders", standard);
    result->setProperty ("formats", juce::Array<juce::var> { "VST3", "VST" });
    return juce::var (result);
}

juce::var removePluginSearchFolder (PluginScanner& scanner, const juce::String& path)
{
    auto folders = scanner.getSearchFolders();
    bool removed = false;

    if (paths::isAbsolute (path))
    {
        for (int i = 0; i < folders.size(); ++i)
        {
            // Stored entries may be relative as well; samePath is asked only about two absolute
            // paths.
            if (paths::isAbsolute (folders[i]) && paths::samePath (folders[i], path))
            {
                folders.remove (i);
                removed = true;
                // Removing shifts the later entries down, so the loop ends here instead of
                // stepping over the one now at i.
                break;
            }
        }
    }

    if (removed)
    {
        savePluginSearchFolders (folders);
        scanner.setSearchFolders (folders);
    }

    auto result = describePluginSearchFolders (scanner);
    result.getDynamicObject()->setProperty ("removed", removed);
    return result;
}

} // namespace ostrevane::pluginscan
