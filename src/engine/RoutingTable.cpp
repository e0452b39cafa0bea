/*
 * Stores each track's chosen input and output, refuses choices that would make audio feed back,
 * and carries the rest out on the engine's tracks. A setter checks first, then stores the routing
 * under the track's key, then asks for the outputs to be applied. That pass covers the whole edit,
 * because one track's input choice can decide where another track plays, and it ends by refreshing
 * the gating properties. Inside a batch the output pass and the input sync are only noted, and the
 * outermost endBatch runs each at most once.
 */
#include "engine/RoutingTable.h"
#include "base/ValueReading.h"

#include "engine/EngineErrors.h"
#include "engine/EngineManager.h"
#include "engine/FeedbackChecks.h"
#include "engine/ProgramIdentifiers.h"
#include "engine/TrackIdentity.h"
#include "engine/TrackRouting.h"
#include "te/DeviceManager.h"
#include "te/Identifiers.h"
#include "te/devices/EditInputDevices.h"

#include <unordered_set>

namespace ostrevane::engine
{
namespace
{
    /** The host's own id index: it is kept between calls, where one read here would
        walk every track for each question. */
    routing::TrackIdIndex indexOf (RoutingTable::Host& host)
    {
        return routing::TrackIdIndex ([&host] (const juce::String& id) { return host.findTrackById (id); });
    }

    // Void and undefined both mean "forget the stored choice", which differs from a stored routing
    // whose type is "none".
    bool isAbsent (const juce::var& routing)
    {
        return routing.isVoid() || routing.isUndefined();
    }

    /** Writes a gating property only when it changes (a void value removes it), so
        that a pass with nothing new asks for no graph rebuild. */
    bool writeGatingProperty (juce::ValueTree& state, const juce::Identifier& property, const juce::var& value)
    {
        if (value.isVoid())
        {
            if (! state.hasProperty (property))
                return false;

            state.removeProperty (property, nullptr);
            return true;
        }

        if (state.hasProperty (property) && state[property] == value)
            return false;

        state.setProperty (property, value, nullptr);
        return true;
    }
}

//==============================================================================
void RoutingTable::endBatch()
{
    // The first test stops an unmatched call from taking the depth below zero. With two nested
    // batches the inner call goes from 2 to 1 and returns; the outer one reaches 0 and does the
    // pending work.
    if (batchDepth <= 0 || --batchDepth > 0)
        return;

    // Outputs are applied before the inputs are synced, the same order setInputRouting uses
    // outside a batch. Each flag is cleared before its work starts.
    if (std::exchange (outputsPending, false))
        applyOutputRoutings();

    if (std::exchange (inputSyncPending, false))
        host.syncInputs (false);
}

void RoutingTable::applyOrDeferOutputRoutings()
{
    if (batchDepth > 0)
        outputsPending = true;
    else
        applyOutputRoutings();
}

void RoutingTable::syncOrDeferInputs()
{
    if (batchDepth > 0)
        inputSyncPending = true;
    else
        host.syncInputs (false);
}

//==============================================================================
juce::var RoutingTable::setOutputRouting (const juce::String& id, const juce::var& routing, Answer answer)
{
    auto* track = host.findTrackById (id);
    if (track == nullptr)
        return makeEngineError ("NOT_FOUND", "Track not found: " + id);

    const auto key = EngineManager::keyFor (*track);
    const auto name = track->getName();

    // With no stored entry the track counts as following the default, so the pass below may still
    // move it: into a track that takes it as input, or to no output if it is a bus that nobody
    // takes.
    if (isAbsent (routing))
    {
        outputs.erase (key);
        host.noteStateChanged();
        track->getOutput().setOutputToDefaultDevice();
        applyOrDeferOutputRoutings();
        return answer == Answer::track ? host.trackToVar (*track) : juce::var();
    }

    const auto type = routingType (routing);
    const auto kind = routing::classifyOutputType (type);

    switch (kind)
    {
        case routing::OutputKind::defaultOutput:
            track->getOutput().setOutputToDefaultDevice();
            break;

        case routing::OutputKind::track:
        {
            const auto targetId = routingTargetId (routing);
            auto* target = host.findTrackById (targetId);

            if (target == nullptr)
                return makeEngineError ("NOT_FOUND", "Routing target not found: " + targetId);

            // Tested apart from the general route check so that the message can speak of the track
            // itself rather than of a route between two tracks.
            if (target == track)
                return makeEngineError ("VALIDATION", name + "'s output can't go to itself: the audio would feed back on itself. Choose another output.");

            // Asked before anything changes: connecting only happens once the target is
            // known not to lead back here.
            if (routeReaches (*target, *track, true) || ! connectOutputToTrack (*track, *target))
            {
                const auto targetName = target->getName();
                return makeEngineError ("VALIDATION", name + "'s output can't go to " + targetName + ": " + targetName + " already feeds " + name
                                                         + describeRoute (*target, *track)
                                                         + " so the audio would feed back on itself. Remove that route, or choose another output.");
            }
            break;
        }

        case routing::OutputKind::none:
            disconnectOutput (*track);
            break;

        case routing::OutputKind::unknown:
            return makeEngineError ("VALIDATION", "Unknown output routing type: " + type);
    }

    // Reached only when nothing was refused, so a refused request leaves the earlier entry in the
    // table.
    outputs[key] = routing;
    host.noteStateChanged();

    // A track that plays nowhere cannot record anything the user would hear.
    if (kind == routing::OutputKind::none && host.isTrackArmed (key))
    {
        host.disarmStoredTrack (key);
        syncOrDeferInputs();
    }

    applyOrDeferOutputRoutings();

    // Callers that do not want the track get a void value on success; refusals come back as an
    // error value whichever answer was asked for.
    if (answer == Answer::track)
        if (auto* again = host.findTrackByItemId (key))
            return host.trackToVar (*again);

    return {};
}

juce::var RoutingTable::setInputRouting (const juce::String& id, const juce::var& routing, Answer answer)
{
    auto* edit = host.getEdit();
    auto* track = host.findTrackById (id);
    if (track == nullptr)
        return makeEngineError ("NOT_FOUND", "Track not found: " + id);

    const auto key = EngineManager::keyFor (*track);
    const auto name = track->getName();

    if (isAbsent (routing))
    {
        inputs.erase (key);

        if (edit != nullptr)
            te::EditInputDevices (*edit).clearAllInputs (*track, nullptr);
    }
    else
    {
        // Only "track" and "bus" name a source inside the session and so can close a loop; other
        // types are stored without a check.
        const auto type = routingType (routing);

        if (type == "track" || type == "bus")
        {
            const auto sourceId = routingSourceId (routing);
            auto* source = host.findTrackById (sourceId);

            if (source == nullptr)
                return makeEngineError ("NOT_FOUND", "Routing source not found: " + sourceId);

            if (source == track)
                return makeEngineError ("VALIDATION", name + " can't take its own output as its input: the audio would feed back on itself. Choose another input.");

            // Audio will run from the source into this track, so a loop exists if this track
            // already leads to the source. If A plays into B, asking for B as A's input finds the
            // route from A to B and is refused.
            if (routeReaches (*track, *source, true))
                return makeEngineError ("VALIDATION", describeInputFeedback (name, source->getName(), false, describeRoute (*track, *source)));
        }

        inputs[key] = routing;

        // A track set to no input has nothing to record, so it is disarmed before the inputs are
        // synced below.
        if (type == "none" && host.canTakeAudioInput (*track))
            host.disarmStoredTrack (key);
    }

    // The outputs come into play because choosing a track as input may redirect that source's
    // output into this one.
    host.noteStateChanged();
    applyOrDeferOutputRoutings();
    syncOrDeferInputs();

    if (answer == Answer::track)
        if (auto* again = host.findTrackByItemId (key))
            return host.trackToVar (*again);

    return {};
}

//==============================================================================
bool RoutingTable::connectOutputToTrack (te::AudioTrack& track, te::AudioTrack& target)
{
    if (host.getEdit() == nullptr || &track == &target)
        return false;

    // Follows the chain of outputs from the target until it ends or meets a track twice. If B
    // plays into C and C into A, connecting A to B visits B and C, then fails to insert A and is
    // refused. Starting with the track in the set is what catches the return to it. Sends and key
    // inputs are not followed here; routeReaches covers the wider question.
    std::unordered_set<te::EditItemID> visited { track.itemID };

    for (auto* t = &target; t != nullptr; t = t->getOutput().getDestinationTrack())
        if (! visited.insert (t->itemID).second)
            return false;

    return track.getOutput().setOutputToTrack (&target);
}

void RoutingTable::disconnectOutput (te::AudioTrack& track)
{
    if (host.getEdit() != nullptr)
        track.getOutput().setOutputToDeviceID (te::DeviceManager::noOutputName);
}

void RoutingTable::applyOutputRoutings()
{
    auto* edit = host.getEdit();
    if (edit == nullptr)
        return;

    const auto index = indexOf (host);
    const auto tracks = te::getAudioTracks (*edit);

    // A track taken as another's input plays into it: the engine has no other way for
    // one track to hear another.
    std::unordered_map<te::EditItemID, juce::Array<te::AudioTrack*>> consumers;

    // Collects, for each source, the tracks that take it as input, in track order. If B and C both
    // take A, A's entry is {B, C}. A track naming itself is left out.
    for (auto* consumer : tracks)
        if (const auto stored = inputs.find (EngineManager::keyFor (*consumer)); stored != inputs.end())
            if (auto* source = routing::inputSourceOf (stored->second, index); source != nullptr && source != consumer)
                consumers[source->itemID].add (consumer);

    for (auto* track : tracks)
    {
        const auto stored = outputs.find (EngineManager::keyFor (*track));
        // An explicit output choice wins over any track that wants this one as its input.
        if (stored != outputs.end() && ! routing::followsDefaultOutput (stored->second))
            continue;

        auto& output = track->getOutput();
        const auto found = consumers.find (track->itemID);

        if (found == consumers.end())
        {
            // Nobody takes this track. An ordinary track that still plays into a track, or
            // nowhere, returns to the default device, while one already on a device is left alone.
            // A bus is disconnected instead.
            if (! host.isBusTrack (*track))
            {
                if (output.getDestinationTrack() != nullptr || output.isDisconnected())
                    output.setOutputToDefaultDevice();
            }
            else if (! output.isDisconnected())
            {
                disconnectOutput (*track);
            }

            continue;
        }

        const auto& list = found->second;

        // Already playing into one of its takers, so the connection stays even if that taker is
        // not first in the list. This keeps repeated passes from moving it about.
        if (list.contains (output.getDestinationTrack()))
            continue;

        // An output has a single destination, so the first taker that accepts without closing a
        // loop gets the track. With {B, C} and B refused, it goes to C.
        auto connected = false;
        for (auto* consumer : list)
            if ((connected = connectOutputToTrack (*track, *consumer)))
                break;

        // No taker could be connected, so the old destination is dropped rather than left playing.
        if (! connected && ! output.isDisconnected())
            disconnectOutput (*track);
    }

    // The gating depends on the connections made above, so it must come last. Playback restarts
    // only when a gating property really changed.
    if (applyTrackInputGating())
        edit->restartPlayback();
}

bool RoutingTable::applyTrackInputGating()
{
    auto* edit = host.getEdit();
    if (edit == nullptr)
        return false;

    const auto index = indexOf (host);
    auto changed = false;

    for (auto* track : te::getAudioTracks (*edit))
    {
        const auto key = EngineManager::keyFor (*track);

        te::AudioTrack* source = nullptr;
        if (const auto stored = inputs.find (key); stored != inputs.end())
            source = routing::inputSourceOf (stored->second, index);

        if (source == track)
            source = nullptr;

        const auto monitoring = host.isInputMonitoring (key);
        // Being the stored source is not enough: the source must really play into this track. If B
        // and C both take A and A plays into B, only B is gated by A.
        const auto gated = source != nullptr && source->getOutput().getDestinationTrack() == track;

        auto& state = track->state;
        // The |= operator runs every call, where a short-circuiting || would skip the later writes
        // once one had changed something. The third property needs a source and monitoring but no
        // connection, so C in the case above can still get it.
        changed |= writeGatingProperty (state, te::IDs::gatedInputTrack, gated ? juce::var (source->itemID.toString()) : juce::var());
        changed |= writeGatingProperty (state, te::IDs::gatedInputAudibleWhenRendering, gated && monitoring ? juce::var (true) : juce::var());
        changed |= writeGatingProperty (state, te::IDs::clipsMutedWhenRendering, source != nullptr && monitoring ? juce::var (true) : juce::var());
    }

    return changed;
}

//==============================================================================
bool RoutingTable::routeReaches (te::AudioTrack& from, te::AudioTrack& to, bool includeKeyInputs)
{
    auto* edit = host.getEdit();
    if (edit == nullptr)
        return false;

    // The graph is built anew for each question, so the answer reflects the routing as it stands
    // at the call.
    const auto index = indexOf (host);
    return routing::FeedbackGraph (*edit, inputs, index, includeKeyInputs).reaches (from, to);
}

// Returns the phrase that goes between "B already feeds A" and "so the audio would feed back",
// which is why the key input text begins and ends with a comma.
juce::String RoutingTable::describeRoute (te::AudioTrack& from, te::AudioTrack& to)
{
    auto* edit = host.getEdit();
    if (edit == nullptr)
        return routing::outputOrSendRoute;

    const auto index = indexOf (host);
    // Key inputs are left out at first: if the route exists without them, the general wording is
    // enough and no plug-in needs naming.
    const routing::FeedbackGraph plain (*edit, inputs, index, false);

    if (plain.reaches (from, to))
        return routing::outputOrSendRoute;

    // The loop closes through a key input: name the plug-in that takes it. Only refusals
    // are worded here, so asking about every pair of tracks is affordable.
    const routing::FeedbackGraph withKeys (*edit, inputs, index, true);
    const auto tracks = te::getAudioTracks (*edit);

    // Looks for a plug-in whose track leads on to the end of the route and whose key source is
    // reached from its start. If X feeds P, P keys a plug-in on A, and A feeds Y, the route from X
    // to Y is described by that plug-in on A. Because P must be reached without key inputs, a
    // route crossing several of them is named by its first.
    for (auto* a : tracks)
    {
        if (! withKeys.reaches (*a, to))
            continue;

        for (auto* p : tracks)
        {
            if (! plain.reaches (from, *p))
                continue;

            for (auto* plugin : a->getAllPlugins())
                if (plugin->getSidechainSourceID() == p->itemID)
                    return ", through the key input of " + plugin->getName() + " on " + a->getName() + ",";
        }
    }

    return routing::outputOrSendRoute;
}

std::optional<juce::String> RoutingTable::checkSendFeedback (te::AudioTrack& source, te::AudioTrack& destination)
{
    if (&source == &destination)
        return source.getName() + " can't send to itself: the audio would feed back on itself.";

    // The send would carry audio from source to destination, so the question is asked the other
    // way round: does the destination already lead back? An empty result means the send is
    // allowed.
    if (routeReaches (destination, source, true))
        return source.getName() + " can't send to " + destination.getName() + ": " + destination.getName() + " already feeds "
               + source.getName() + describeRoute (destination, source)
               + " so the audio would feed back on itself. Remove that route, or choose another destination.";

    return std::nullopt;
}

std::optional<juce::String> RoutingTable::checkRecordInputs()
{
    auto* edit = host.getEdit();
    if (edit == nullptr)
        return std::nullopt;

    // Stops at the first armed track with a problem and returns its message; an empty result means
    // no input stands in the way of recording.
    const auto index = indexOf (host);

    for (auto* track : te::getAudioTracks (*edit))
    {
        const auto key = EngineManager::keyFor (*track);

        if (! host.isTrackArmed (key) || json::textOf (track->state[ids::ovTrackType]) == "midi" || ! host.canTakeAudioInput (*track))
            continue;

        const auto stored = inputs.find (key);
        if (stored == inputs.end())
            continue;

        const auto type = routingType (stored->second);
        if (type != "bus" && type != "track")
            continue;

        auto* source = index.find (routingSourceId (stored->second));

        // The stored routing names its source by id and can outlast that track, so a lookup that
        // finds nothing is expected here and is reported to the user.
        if (source == nullptr)
            return track->getName() + "'s input is no longer in the session, so there is nothing to record. "
                                      "Choose another input in I/O Settings, then press Record again.";

        // Asked again although setInputRouting refused loops, because outputs, sends or key inputs
        // may have changed since the input was chosen.
        if (routing::FeedbackGraph (*edit, inputs, index, true).reaches (*track, *source))
            return describeInputFeedback (track->getName(), source->getName(), true, describeRoute (*track, *source));
    }

    return std::nullopt;
}

juce::Array<te::AudioTrack*> RoutingTable::getInputConsumers (const te::AudioTrack& track)
{
    auto* edit = host.getEdit();
    juce::Array<te::AudioTrack*> list;

    if (edit == nullptr)
        return list;

    // Goes by the stored choices, not by the engine's connections, so it also lists tracks that
    // asked for this one but did not get its output.
    const auto index = indexOf (host);

    for (auto* candidate : te::getAudioTracks (*edit))
        if (candidate != &track)
            if (const auto stored = inputs.find (EngineManager::keyFor (*candidate)); stored != inputs.end())
                if (routing::inputSourceOf (stored->second, index) == &track)
                    list.add (candidate);

    return list;
}

//==============================================================================
const juce::var* RoutingTable::findInputRouting (const std::string& key) const
{
    // The pointer leads into the table itself, so it must not be kept across a call that erases
    // the entry, such as forget or clear.
    const auto found = inputs.find (key);
    return found != inputs.end() ? &found->second : nullptr;
}

const juce::var* RoutingTable::findOutputRouting (const std::string& key) const
{
    const auto found = outputs.find (key);
    return found != outputs.end() ? &found->second : nullptr;
}

void RoutingTable::forget (const std::string& key)
{
    // Drops only this track's own entries. The engine's connections are not touched, and other
    // tracks' routings that name this one remain stored.
    inputs.erase (key);
    outputs.erase (key);
}

void RoutingTable::clear()
{
    inputs.clear();
    outputs.clear();
}

} // namespace ostrevane::engine
