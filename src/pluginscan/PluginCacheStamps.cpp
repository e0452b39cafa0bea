/*
 * Keeps a map from plug-in file to stamp in memory and mirrors it to an XML file. Loading replaces
 * the whole map, setStamp marks it dirty on a real change, and save writes only while it is dirty.
 * mapLock covers the map and the flag but not the disk work, so lookups do not wait for a write.
 */
#include "pluginscan/PluginCacheStamps.h"

#include "pluginscan/ScanStateFolder.h"

namespace ostrevane::pluginscan
{

void PluginCacheStamps::load()
{
    // A missing or unparsable file leaves this empty, and the swap below then clears the stamps
    // held before.
    std::unordered_map<juce::String, juce::String> read;

    if (const auto root = file.existsAsFile() ? juce::parseXML (file) : nullptr)
    {
        for (auto* e : root->getChildWithTagNameIterator ("FILE"))
        {
            const auto path = e->getStringAttribute ("file");
            if (path.isNotEmpty())
                read[path] = e->getStringAttribute ("stamp");
        }
    }

    const juce::ScopedLock sl (mapLock);
    map = std::move (read);
    dirty = false;
}

bool PluginCacheStamps::save()
{
    const juce::ScopedLock saving (saveLock);
    juce::XmlElement root ("PLUGIN_CACHE_STAMPS");

    {
        const juce::ScopedLock sl (mapLock);
        if (! dirty)
            return true;

        // Cleared while the entries are copied, not after the write: a setStamp arriving during
        // the write sets it again, and the next save picks that up.
        dirty = false;
        root.setAttribute ("version", "1");
        for (auto& [path, stamp] : map)
        {
            auto* e = root.createNewChildElement ("FILE");
            e->setAttribute ("file", path);
            e->setAttribute ("stamp", stamp);
        }
    }

    if (writeXmlToFile (root, file))
        return true;

    const juce::ScopedLock sl (mapLock);
    dirty = true;
    return false;
}

void PluginCacheStamps::setStamp (const juce::String& pluginFile, const juce::String& stamp)
{
    const juce::ScopedLock sl (mapLock);
    auto [it, inserted] = map.try_emplace (pluginFile, stamp);

    if (inserted)
        dirty = true;
    else if (it->second != stamp)
    {
        it->second = stamp;
        dirty = true;
    }
}

std::optional<juce::String> PluginCacheStamps::findStamp (const juce::String& pluginFile) const
{
    const juce::ScopedLock sl (mapLock);
    if (const auto it = map.find (pluginFile); it != map.end())
        return it->second;
    return std::nullopt;
}

} // namespace ostrevane::pluginscan
