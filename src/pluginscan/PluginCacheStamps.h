#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <unordered_map>

namespace ostrevane::pluginscan
{

/** The content stamp of each plug-in file at the time its scan result was saved
    ("plugin-cache-stamps.xml"): a bundle whose stamp changed is scanned again. Any
    thread; saves are serialised. */
class PluginCacheStamps
{
public:
    explicit PluginCacheStamps (juce::File stampsFile) : file (std::move (stampsFile)) {}

    void load();
    bool save();

    void setStamp (const juce::String& pluginFile, const juce::String& stamp);
    std::optional<juce::String> findStamp (const juce::String& pluginFile) const;

private:
    const juce::File file;
    mutable juce::CriticalSection mapLock, saveLock;
    std::unordered_map<juce::String, juce::String> map;
    bool dirty = false;
};

} // namespace ostrevane::pluginscan
