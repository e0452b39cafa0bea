#pragma once

#include <juce_core/juce_core.h>
#include <vector>

namespace ostrevane::engine
{

class EngineManager;

/** One named position on the timeline. */
struct Marker
{
    juce::String id, name;
    double positionTicks = 0;
};

/** The session's markers, kept natively outside the Edit (the engine never sees them)
    in the order they were added. Ids the list makes are "marker-" and a number that
    keeps counting across clear(), so an id is never made twice in a run. Ids given by
    the page are used as they are and need not be unique. Message thread only. */
class MarkerList
{
public:
    explicit MarkerList (EngineManager&);

    /** {"id", "name", "position": {"ticks", "millis"}}; millis through the open Edit's
        tempo map (0 without an Edit). */
    juce::var toVar (const Marker&) const;
    juce::var getAll() const;

    juce::var add (const juce::String& name, double positionTicks, const juce::String& id);

    /** Changes the first marker with the id: "name" and "positionTicks" when the params
        have them. Void when no marker has the id. */
    juce::var update (const juce::String& id, const juce::var& params);

    /** Removes every marker with the id; false when none had it. */
    bool remove (const juce::String& id);

    void clear()                                    { markers.clear(); }

    const std::vector<Marker>& getMarkers() const noexcept  { return markers; }

private:
    EngineManager& engine;
    std::vector<Marker> markers;
    int nextIdNumber = 1;
};

} // namespace ostrevane::engine
