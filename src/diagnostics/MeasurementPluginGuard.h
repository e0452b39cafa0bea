#pragma once

#include <juce_core/juce_core.h>
#include <mutex>

namespace ostrevane
{

/** Remembers plug-ins that crashed the process while a loudness or spectrum
    measurement ran them, and keeps them out of later measurements.

    Its state lives in the plug-in scan state folder. Measurements come with the
    metering commands; until then no measurement can have crashed, so recovering
    finds nothing and the block list stays empty.
*/
class MeasurementPluginGuard
{
public:
    struct BlockedPlugin
    {
        juce::String identifier, name, format;
    };

    explicit MeasurementPluginGuard (const juce::File& stateFolder) : folder (stateFolder) {}

    /** Run once at window construction. */
    void recoverFromCrashedMeasurement()
    {
        const std::lock_guard guard (lock);
        recovered = true;
    }

    /** The notices raised while recovering, taken once. */
    juce::var takeStartupNotices()
    {
        const std::lock_guard guard (lock);
        juce::var notices;
        std::swap (notices, startupNotices);
        return notices.isArray() ? notices : juce::var (juce::Array<juce::var>());
    }

    /** Removes the matching entries; answers whether anything was removed. */
    bool unblock (const juce::String& identifier)
    {
        const std::lock_guard guard (lock);
        const auto before = blocklist.size();
        blocklist.removeIf ([&] (const BlockedPlugin& entry) { return entry.identifier == identifier; });
        return blocklist.size() != before;
    }

    /** The plug-ins blocked from measurements, in the order they were blocked. */
    juce::Array<BlockedPlugin> getBlocklist() const
    {
        const std::lock_guard guard (lock);
        return blocklist;
    }

    bool hasRecovered() const
    {
        const std::lock_guard guard (lock);
        return recovered;
    }

    const juce::File& getStateFolder() const noexcept { return folder; }

private:
    mutable std::mutex lock;
    const juce::File folder;
    juce::Array<BlockedPlugin> blocklist;
    juce::var startupNotices;
    bool recovered = false;
};

} // namespace ostrevane
