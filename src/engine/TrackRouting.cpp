/*
 * Sorts the type text of an output routing into four kinds. The match is exact and case-sensitive,
 * so "Master" is unknown, and followsDefaultOutput then answers false for it just as it does for a
 * track or no output.
 */
#include "engine/TrackRouting.h"

#include "engine/TrackIdentity.h"

namespace ostrevane::engine
{
namespace routing
{
    OutputKind classifyOutputType (const juce::String& type)
    {
        if (type.isEmpty() || type == "master" || type == "device")
            return OutputKind::defaultOutput;

        if (type == "track" || type == "bus")
            return OutputKind::track;

        if (type == "none" || type == "disconnected")
            return OutputKind::none;

        return OutputKind::unknown;
    }

    bool followsDefaultOutput (const juce::var& outputRouting)
    {
        return classifyOutputType (routingType (outputRouting)) == OutputKind::defaultOutput;
    }
}

} // namespace ostrevane::engine
