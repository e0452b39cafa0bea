#include "bridge/commands/MidiRegionCommands.h"

#include "bridge/BridgeMessages.h"
#include "bridge/PositionParams.h"
#include "regions/ClipProperties.h"

namespace ostrevane::bridge
{

std::optional<juce::var> dispatchMidiRegionCommand (RegionCommandContext& ctx, const juce::String& method, const juce::var& params)
{
    auto& regions = ctx.regions;
    const auto push = [&] { ctx.pusher.pushRegionList (false); };
    const auto regionId = params.getProperty ("regionId", {}).toString();

    if (method == "regions.createMidi")
    {
        const auto* tempo = ctx.tempo();
        const auto start = readNumberParam (params, "startTicks", "startMillis", tempo);
        const auto end = readNumberParam (params, "endTicks", "endMillis", tempo);
        const auto offset = readNumberParam (params, "clipStartOffsetTicks", "clipStartOffsetMillis", tempo);
        const auto omit = static_cast<bool> (params.getProperty ("omitMidiContentInResult", false));
        const auto muted = static_cast<bool> (params.getProperty ("muted", false));
        const auto realTime = params.getProperty ("realTimeProperties", {});
        const auto activeTake = static_cast<int> (params.getProperty ("activeMidiTake", -1));
        const auto takes = params.getProperty ("midiTakes", {});
        const auto linkGroup = params.getProperty ("linkGroupId", {}).toString();
        const auto controllers = params.getProperty ("midiControllers", {});
        const auto loopMillis = static_cast<double> (params.getProperty ("loopLengthMillis", 0.0));
        const auto loopTicks = static_cast<double> (params.getProperty ("loopLengthTicks", 0.0));
        const auto loopEnabled = static_cast<bool> (params.getProperty ("loopEnabled", false));
        const auto notes = params.getProperty ("midiNotes", {});
        const auto color = params.getProperty ("color", {}).toString();
        const auto trackId = params.getProperty ("trackId", {}).toString();

        auto result = regions.createMidiRegion (trackId, start, end, color, notes, regionId, loopEnabled, loopTicks, loopMillis,
                                                controllers, linkGroup, takes, activeTake, realTime, muted, offset, omit);
        push();
        return result;
    }

    if (method == "regions.setRealTimeProperties")
    {
        juce::var result;

        if (auto* midi = dynamic_cast<te::MidiClip*> (regions.findClip (regionId)))
        {
            regions::applyRealTimeProperties (midi->state, params.getProperty ("realTimeProperties", {}));
            result = regions.regionToVar (*midi);
        }

        push();
        return makeNotFoundResult (result, "MIDI region");
    }

    if (method == "regions.setPlaybackMidi")
    {
        auto result = regions.setPlaybackMidi (params.getProperty ("ops", {}));
        push();
        return result;
    }

    if (method == "regions.selectMidiTake")
    {
        const auto takeIndex = static_cast<int> (params.getProperty ("takeIndex", -1));
        auto* midi = dynamic_cast<te::MidiClip*> (regions.findClip (regionId));

        if (midi == nullptr)
            return makeBridgeError ("NOT_FOUND", "MIDI region not found");

        const auto count = midi->hasAnyTakes() ? midi->getNumTakes (true) : 1;

        if (static_cast<unsigned int> (takeIndex) >= static_cast<unsigned int> (count))
            return makeBridgeError ("VALIDATION", "No such MIDI take");

        if (midi->hasAnyTakes())
            midi->setCurrentTake (takeIndex);

        auto result = regions.regionToVar (*midi);
        push();
        return result;
    }

    using Edit = juce::var (regions::RegionManager::*) (const juce::String&, const juce::var&);
    static const std::pair<const char*, std::pair<Edit, const char*>> noteEdits[] {
        { "regions.setMidiControllers", { &regions::RegionManager::setMidiControllers, "midiControllers" } },
        { "regions.setMidiNotes",       { &regions::RegionManager::setMidiNotes,       "midiNotes" } },
        { "regions.appendMidiNotes",    { &regions::RegionManager::appendMidiNotes,    "midiNotes" } },
        { "regions.upsertMidiNotes",    { &regions::RegionManager::upsertMidiNotes,    "midiNotes" } },
        { "regions.deleteMidiNotes",    { &regions::RegionManager::deleteMidiNotes,    "noteKeys" } },
    };

    for (const auto& [name, edit] : noteEdits)
    {
        if (method != name)
            continue;

        auto result = (regions.*(edit.first)) (regionId, params.getProperty (edit.second, {}));
        push();
        return makeNotFoundResult (result, "MIDI region");
    }

    return std::nullopt;
}

} // namespace ostrevane::bridge
