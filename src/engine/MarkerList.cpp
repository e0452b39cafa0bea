/*
 * Keeps markers in a plain vector and hands them out as JSON-like objects. Adding, updating and
 * listing all answer through toVar, so a caller sees one shape everywhere. Only ticks are stored;
 * the milliseconds are worked out from the engine at each call, so they follow the tempo map of
 * that moment.
 */
#include "engine/MarkerList.h"
#include "base/ValueReading.h"

#include "engine/EngineManager.h"

namespace ostrevane::engine
{

MarkerList::MarkerList (EngineManager& e) : engine (e) {}

juce::var MarkerList::toVar (const Marker& marker) const
{
    auto* position = new juce::DynamicObject();
    position->setProperty ("ticks", marker.positionTicks);
    position->setProperty ("millis", engine.ticksToTime (marker.positionTicks) * 1000.0);

    auto* object = new juce::DynamicObject();
    object->setProperty ("id", marker.id);
    object->setProperty ("name", marker.name);
    object->setProperty ("position", juce::var (position));
    return juce::var (object);
}

juce::var MarkerList::getAll() const
{
    juce::Array<juce::var> all;
    for (const auto& marker : markers)
        all.add (toVar (marker));

    return all;
}

juce::var MarkerList::add (const juce::String& name, double positionTicks, const juce::String& id)
{
    Marker marker;
    // The counter moves on only when no id was given: an empty id, then "x", then an empty id give
    // "marker-1", "x" and "marker-2".
    marker.id = id.isNotEmpty() ? id : "marker-" + juce::String (nextIdNumber++);
    marker.name = name;
    marker.positionTicks = positionTicks;
    markers.push_back (marker);
    return toVar (marker);
}

juce::var MarkerList::update (const juce::String& id, const juce::var& params)
{
    for (auto& marker : markers)
    {
        if (marker.id != id)
            continue;

        // A key that is absent leaves its field as it was, so a rename alone cannot move the
        // marker.
        if (params.hasProperty ("name"))
            marker.name = json::textOf (params["name"]);

        if (params.hasProperty ("positionTicks"))
            marker.positionTicks = static_cast<double> (params["positionTicks"]);

        return toVar (marker);
    }

    return {};
}

bool MarkerList::remove (const juce::String& id)
{
    const auto before = markers.size();
    // Unlike update, this takes out duplicates too; the markers that stay keep their order.
    markers.erase (std::remove_if (markers.begin(), markers.end(), [&id] (const Marker& m) { return m.id == id; }), markers.end());
    return markers.size() != before;
}

} // namespace ostrevane::engine
