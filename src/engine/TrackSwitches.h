#pragma once

#include <map>
#include <string>

namespace ostrevane::engine
{

//==============================================================================
/** Which tracks are armed and which monitor their input, by the track's item-id key.
    The engine's input assignments follow these switches; a track the page never set a
    switch for has none (it is neither armed nor monitoring).

    Message thread only.
*/
class TrackSwitches
{
public:
    bool isArmed (const std::string& key) const noexcept                { return isOn (armed, key); }
    bool isMonitoring (const std::string& key) const noexcept           { return isOn (monitoring, key); }

    /** Whether the page has set the track's monitoring at all, on or off. */
    bool hasMonitoringSetting (const std::string& key) const noexcept   { return monitoring.count (key) > 0; }

    void setArmed (const std::string& key, bool on)                     { armed[key] = on; }
    void setMonitoring (const std::string& key, bool on)                { monitoring[key] = on; }

    /** Disarms a track that has an arming switch; one without stays without. */
    void disarm (const std::string& key) noexcept
    {
        if (const auto found = armed.find (key); found != armed.end())
            found->second = false;
    }

    /** Drops a deleted track's switches. */
    void forget (const std::string& key)                                { armed.erase (key); monitoring.erase (key); }
    void clear() noexcept                                               { armed.clear(); monitoring.clear(); }

private:
    std::map<std::string, bool> armed, monitoring;

    static bool isOn (const std::map<std::string, bool>& switches, const std::string& key) noexcept
    {
        const auto found = switches.find (key);
        return found != switches.end() && found->second;
    }
};

} // namespace ostrevane::engine
