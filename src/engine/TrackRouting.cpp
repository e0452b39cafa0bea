#include "engine/TrackRouting.h"
#include "engine/EngineErrors.h"

#include "engine/EngineManager.h"
#include "engine/FeedbackChecks.h"
#include "engine/TrackIdentity.h"
#include "te/DeviceManager.h"
#include "te/Identifiers.h"
#include "te/devices/EditInputDevices.h"

#include <unordered_set>

namespace ostrevane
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

namespace
{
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
void EngineManager::endRoutingBatch()
{
    if (routingBatchDepth <= 0 || --routingBatchDepth > 0)
        return;

    if (std::exchange (routingsPending, false))
        applyOutputRoutings();

    if (std::exchange (inputSyncPending, false))
        syncInputs (false);
}

void EngineManager::applyOrDeferOutputRoutings()
{
    if (routingBatchDepth > 0)
        routingsPending = true;
    else
        applyOutputRoutings();
}

void EngineManager::syncOrDeferInputs()
{
    if (routingBatchDepth > 0)
        inputSyncPending = true;
    else
        syncInputs (false);
}

//==============================================================================
juce::var EngineManager::setTrackOutputRouting (const juce::String& id, const juce::var& routing)
{

    auto* track = findTrackById (id);
    if (track == nullptr)
        return makeEngineError ("NOT_FOUND", "Track not found: " + id);

    const auto key = keyFor (*track);
    const auto name = track->getName();

    if (isAbsent (routing))
    {
        outputRoutings.erase (key);
        ++managerRevision;
        track->getOutput().setOutputToDefaultDevice();
        applyOrDeferOutputRoutings();
        return trackToVar (*track);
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
            auto* target = findTrackById (targetId);

            if (target == nullptr)
                return makeEngineError ("NOT_FOUND", "Routing target not found: " + targetId);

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

    outputRoutings[key] = routing;
    ++managerRevision;

    // A track that plays nowhere cannot record anything the user would hear.
    if (kind == routing::OutputKind::none && isTrackArmed (key))
    {
        armed[key] = false;
        syncOrDeferInputs();
    }

    applyOrDeferOutputRoutings();

    if (auto* again = findTrackByItemId (key))
        return trackToVar (*again);

    return {};
}

juce::var EngineManager::setTrackInputRouting (const juce::String& id, const juce::var& routing)
{

    auto* track = findTrackById (id);
    if (track == nullptr)
        return makeEngineError ("NOT_FOUND", "Track not found: " + id);

    const auto key = keyFor (*track);
    const auto name = track->getName();

    if (isAbsent (routing))
    {
        inputRoutings.erase (key);

        if (edit != nullptr)
            te::EditInputDevices (*edit).clearAllInputs (*track, nullptr);
    }
    else
    {
        const auto type = routingType (routing);

        if (type == "track" || type == "bus")
        {
            const auto sourceId = routingSourceId (routing);
            auto* source = findTrackById (sourceId);

            if (source == nullptr)
                return makeEngineError ("NOT_FOUND", "Routing source not found: " + sourceId);

            if (source == track)
                return makeEngineError ("VALIDATION", name + " can't take its own output as its input: the audio would feed back on itself. Choose another input.");

            if (routeReaches (*track, *source, true))
                return makeEngineError ("VALIDATION", describeInputFeedback (name, source->getName(), false, describeRoute (*track, *source)));
        }

        inputRoutings[key] = routing;

        if (type == "none" && canTakeAudioInput (*track))
            if (const auto found = armed.find (key); found != armed.end())
                found->second = false;
    }

    ++managerRevision;
    applyOrDeferOutputRoutings();
    syncOrDeferInputs();

    if (auto* again = findTrackByItemId (key))
        return trackToVar (*again);

    return {};
}

//==============================================================================
bool EngineManager::connectOutputToTrack (te::AudioTrack& track, te::AudioTrack& target)
{
    if (edit == nullptr || &track == &target)
        return false;

    std::unordered_set<te::EditItemID> visited { track.itemID };

    for (auto* t = &target; t != nullptr; t = t->getOutput().getDestinationTrack())
        if (! visited.insert (t->itemID).second)
            return false;

    return track.getOutput().setOutputToTrack (&target);
}

void EngineManager::disconnectOutput (te::AudioTrack& track)
{
    if (edit != nullptr)
        track.getOutput().setOutputToDeviceID (te::DeviceManager::noOutputName);
}

void EngineManager::applyOutputRoutings()
{
    if (edit == nullptr)
        return;

    const routing::TrackIdIndex index (*this);
    const auto tracks = te::getAudioTracks (*edit);

    // A track taken as another's input plays into it: the engine has no other way for
    // one track to hear another.
    std::unordered_map<te::EditItemID, juce::Array<te::AudioTrack*>> consumers;

    for (auto* consumer : tracks)
        if (const auto stored = inputRoutings.find (keyFor (*consumer)); stored != inputRoutings.end())
            if (auto* source = routing::inputSourceOf (stored->second, index); source != nullptr && source != consumer)
                consumers[source->itemID].add (consumer);

    for (auto* track : tracks)
    {
        const auto stored = outputRoutings.find (keyFor (*track));
        if (stored != outputRoutings.end() && ! routing::followsDefaultOutput (stored->second))
            continue;

        auto& output = track->getOutput();
        const auto found = consumers.find (track->itemID);

        if (found == consumers.end())
        {
            if (! isBusTrack (*track))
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

        if (list.contains (output.getDestinationTrack()))
            continue;

        auto connected = false;
        for (auto* consumer : list)
            if ((connected = connectOutputToTrack (*track, *consumer)))
                break;

        if (! connected && ! output.isDisconnected())
            disconnectOutput (*track);
    }

    if (applyTrackInputGating())
        edit->restartPlayback();
}

bool EngineManager::applyTrackInputGating()
{
    if (edit == nullptr)
        return false;

    const routing::TrackIdIndex index (*this);
    auto changed = false;

    for (auto* track : te::getAudioTracks (*edit))
    {
        const auto key = keyFor (*track);

        te::AudioTrack* source = nullptr;
        if (const auto stored = inputRoutings.find (key); stored != inputRoutings.end())
            source = routing::inputSourceOf (stored->second, index);

        if (source == track)
            source = nullptr;

        const auto monitoring = [&]
        {
            const auto found = inputMonitoring.find (key);
            return found != inputMonitoring.end() && found->second;
        }();

        const auto gated = source != nullptr && source->getOutput().getDestinationTrack() == track;

        auto& state = track->state;
        changed |= writeGatingProperty (state, te::IDs::gatedInputTrack, gated ? juce::var (source->itemID.toString()) : juce::var());
        changed |= writeGatingProperty (state, te::IDs::gatedInputAudibleWhenRendering, gated && monitoring ? juce::var (true) : juce::var());
        changed |= writeGatingProperty (state, te::IDs::clipsMutedWhenRendering, source != nullptr && monitoring ? juce::var (true) : juce::var());
    }

    return changed;
}

} // namespace ostrevane
