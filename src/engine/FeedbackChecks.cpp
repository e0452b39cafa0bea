/*
 * Works out whether audio leaving one track can arrive at another, and words the refusal for an
 * input choice that would loop. TrackIdIndex turns stored ids into tracks; FeedbackGraph uses it
 * in its constructor to link each source track to the tracks that take it as input. reaches() then
 * walks those links together with track outputs, sends and, if asked, key inputs. The graph keeps
 * raw track pointers and fills two caches from const methods without a lock, so use it on one
 * thread and drop it once the Edit changes.
 */
#include "engine/FeedbackChecks.h"

#include "engine/EngineManager.h"
#include "engine/ProgramIdentifiers.h"
#include "engine/TrackIdentity.h"
#include "te/devices/InputDevice.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace ostrevane::engine
{

juce::String describeInputFeedback (const juce::String& trackName, const juce::String& sourceName,
                                    bool forRecording, const juce::String& route)
{
    // The route brings its own commas, so it is joined on without a space: "Bass already feeds
    // Drums, through its output or a send, so the audio would feed back on itself."
    return trackName + " can't take " + sourceName + " as its input: " + trackName + " already feeds " + sourceName + route
           + " so the audio would feed back on itself. "
           + (forRecording ? "Remove that route or choose another input, then press Record again."
                           : "Remove that route, or choose another input.");
}

bool isHardwareMidiSource (const te::InputDevice& device)
{
    switch (device.getDeviceType())
    {
        case te::InputDevice::physicalMidiDevice:  return true;
        case te::InputDevice::virtualMidiDevice:   return device.getName() == "all_midi_in";
        default:                                   return false;
    }
}

namespace routing
{
    TrackIdIndex::TrackIdIndex (EngineManager& manager)
    {
        auto* edit = manager.getEdit();
        if (edit == nullptr)
            return;

        const auto tracks = te::getAudioTracks (*edit);
        byId.reserve (static_cast<size_t> (tracks.size()));

        for (auto* track : tracks)
        {
            // emplace leaves an existing entry alone and hands back its slot, so a second, third
            // or later track with the same id blanks that slot. The key stays in the map with null
            // as its value, which find() returns just as it does for an unknown id.
            const auto [slot, added] = byId.emplace (manager.getAppTrackId (*track), track);

            // A shared id names no track, so that a command never acts on the wrong one.
            if (! added)
                slot->second = nullptr;
        }
    }

    TrackIdIndex::TrackIdIndex (std::function<te::AudioTrack* (const juce::String&)> keptIndex)
        : kept (std::move (keptIndex))
    {
    }

    te::AudioTrack* TrackIdIndex::find (const juce::String& id) const
    {
        // An index made from a function leaves byId empty, so the lookup must go to the function.
        // If that function is itself empty, the lookup falls through to the empty map and gives
        // null.
        if (kept != nullptr)
            return kept (id);

        const auto found = byId.find (id);
        return found != byId.end() ? found->second : nullptr;
    }

    te::AudioTrack* inputSourceOf (const juce::var& inputRouting, const TrackIdIndex& index)
    {
        const auto type = routingType (inputRouting);
        if (type != "bus" && type != "track")
            return nullptr;

        return index.find (routingSourceId (inputRouting));
    }

    //==============================================================================
    FeedbackGraph::FeedbackGraph (te::Edit& e, const std::map<std::string, juce::var>& inputRoutings,
                                  const TrackIdIndex& index, bool includeKeyInputs)
        : edit (e), keyInputs (includeKeyInputs)
    {
        // The stored routings by raw item id, so that no track's key is written out as
        // text to look it up (a key that is not an id's own text names no track).
        std::unordered_map<std::uint64_t, const juce::var*> inputsByRawId;
        // The values are pointers into inputRoutings, not copies; the map is local, so it ends
        // before the caller's routings can.
        inputsByRawId.reserve (inputRoutings.size());

        for (const auto& [key, routing] : inputRoutings)
            if (const auto id = te::EditItemID::fromString (juce::String (key)); id.isValid() && id.toString().toStdString() == key)
                inputsByRawId.emplace (id.getRawID(), &routing);

        if (inputsByRawId.empty())
            return;

        // Links run from source to taker, the way the audio flows, and takers are added in Edit
        // order. A track that names itself as its source gets no link.
        for (auto* track : te::getAudioTracks (edit))
            if (const auto stored = inputsByRawId.find (track->itemID.getRawID()); stored != inputsByRawId.end())
                if (auto* source = inputSourceOf (*stored->second, index); source != nullptr && source != track)
                    consumers[source->itemID].add (track);
    }

    // The map is created before the scan, so an Edit without any returns counts as read and is not
    // scanned again at each send.
    const FeedbackGraph::TracksByBus& FeedbackGraph::getReturnsByBus() const
    {
        if (! returnsByBus.has_value())
        {
            returnsByBus.emplace();

            for (auto* track : te::getAudioTracks (edit))
                for (auto* plugin : track->getPluginList())
                    if (auto* aux = dynamic_cast<te::AuxReturnPlugin*> (plugin))
                        (*returnsByBus)[aux->getBusNumber()].add (track);
        }

        return *returnsByBus;
    }

    // Keyed by the id of the source, with the tracks whose plug-ins listen to it as values. A
    // track with two plug-ins keyed from one source is listed twice, which the visited set in
    // reaches() absorbs.
    const FeedbackGraph::TracksByItem& FeedbackGraph::getKeyedFrom() const
    {
        if (! keyedFrom.has_value())
        {
            keyedFrom.emplace();

            for (auto* track : te::getAudioTracks (edit))
                for (auto* plugin : track->getPluginList())
                    if (const auto key = plugin->getSidechainSourceID(); key.isValid())
                        (*keyedFrom)[key].add (track);
        }

        return *keyedFrom;
    }

    // With no takers the shared empty member is returned, so the reference stays valid as long as
    // the graph does.
    const juce::Array<te::AudioTrack*>& FeedbackGraph::consumersOf (const te::AudioTrack& source) const
    {
        const auto found = consumers.find (source.itemID);
        return found != consumers.end() ? found->second : none;
    }

    // Depth-first search with its own stack. If A outputs into B, B sends to bus 3 and C holds a
    // return on bus 3, then A is popped and pushes B, B pushes C, and popping C answers true for a
    // question from A to C.
    bool FeedbackGraph::reaches (const te::AudioTrack& from, const te::AudioTrack& to) const
    {
        std::vector<const te::AudioTrack*> stack { &from };
        std::unordered_set<te::EditItemID> visited;

        const auto pushAll = [&stack] (const auto& map, const auto& key)
        {
            if (const auto found = map.find (key); found != map.end())
                for (auto* t : found->second)
                    stack.push_back (t);
        };

        while (! stack.empty())
        {
            const auto* track = stack.back();
            stack.pop_back();

            if (track == &to)
                return true;

            // Tracks are marked when popped, so one may wait on the stack twice but is expanded
            // once. This is what ends the walk when the routing already contains a loop.
            if (! visited.insert (track->itemID).second)
                continue;

            if (auto* destination = track->getOutput().getDestinationTrack())
                stack.push_back (destination);

            pushAll (consumers, track->itemID);

            // The cast serves only to read the plug-in list. A send counts whatever its level or
            // bypass state, since neither is looked at here.
            for (auto* plugin : const_cast<te::AudioTrack*> (track)->getPluginList())
                if (auto* send = dynamic_cast<te::AuxSendPlugin*> (plugin))
                    pushAll (getReturnsByBus(), send->getBusNumber());

            if (keyInputs)
                pushAll (getKeyedFrom(), track->itemID);
        }

        return false;
    }
}

} // namespace ostrevane::engine
