#include "bridge/commands/BusCommands.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandChain.h"
#include "bridge/commands/TrackCommands.h"

#include <locale>
#include <sstream>

namespace ostrevane::bridge
{

juce::String formatRefusedNumber (double value)
{
    std::ostringstream text;
    text.imbue (std::locale::classic());
    text << value;
    return text.str();
}

juce::var dispatchBusCommand (const juce::String& method, const juce::var& params,
                              EngineManager& engine, StatePushes& pushes, const SessionCommandHooks& hooks)
{
    if (method == "buses.getAll")
        return engine.getBusesVar();

    if (method == "buses.create")
    {
        const auto result = engine.createBus (readTextParam (params, "name"), readTextParam (params, "busId"),
                                              readIntParam (params, "channelCount", 2));
        pushes.pushTrackList();
        return result;
    }

    if (method == "buses.delete")
    {
        const auto trackId = readTextParam (params, "trackId");

        // Editors go first: their plug-ins are about to go with the track.
        if (hooks.closeEditorsForTrack != nullptr)
            hooks.closeEditorsForTrack (trackId);

        if (! engine.deleteTrack (trackId))
            return makeBridgeError ("NOT_FOUND", "Bus not found: " + trackId);

        return finishTrackDeletion (trackId, true, pushes, hooks);
    }

    if (method == "buses.rename")
    {
        const auto result = engine.setTrackName (readTextParam (params, "trackId"), readTextParam (params, "name"));
        pushes.pushTrackList();
        return makeNotFoundResult (result, "Bus");
    }

    return unknownMethodText (CommandFamily::buses, method);
}

juce::var dispatchPanDepthCommand (const juce::var& params, EngineManager& engine, const std::function<void()>& reapplySendPans)
{
    const auto depth = readDoubleParam (params, "depthDb", -3.0);

    if (! engine.setPanDepth (depth))
        return makeBridgeError ("VALIDATION", "Unknown pan depth: " + formatRefusedNumber (depth) + " dB");

    if (reapplySendPans != nullptr)
        reapplySendPans();

    auto* result = new juce::DynamicObject();
    result->setProperty ("depthDb", engine.getPanDepth());
    return juce::var (result);
}

} // namespace ostrevane::bridge
