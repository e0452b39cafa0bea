/*
 * Wraps a track's tree node: each property is read from and written to the node directly, with no
 * cached copy to keep in step. Inherited mute and solo are worked out on demand by two walks, one
 * up through the containing folders and one forward along the output chain. isMuted looks forward
 * from this track, whereas isSolo starts at every other soloed track and checks whether its chain
 * arrives here.
 */
#include "te/Track.h"

#include "te/Edit.h"
#include "te/Identifiers.h"

namespace te
{

Track::Track (Edit& e, const juce::ValueTree& v)
    : state (v), edit (e), itemID (EditItemID::fromID (v)), pluginList (e)
{
    jassert (itemID.isValid());
    pluginList.initialise (state);
}

Track::~Track()
{
    pluginList.releaseObjects();
}

juce::String Track::getName() const
{
    return state[IDs::name].toString();
}

void Track::setName (const juce::String& newName)
{
    // The null undo manager, here and in the other setters, means the change joins no undo
    // history.
    state.setProperty (IDs::name, newName, nullptr);
}

juce::Colour Track::getColour() const
{
    if (const auto* v = state.getPropertyPointer (IDs::colour))
        return juce::Colour::fromString (v->toString());

    return {};
}

void Track::setColour (juce::Colour c)
{
    state.setProperty (IDs::colour, c.toString(), nullptr);
}

//==============================================================================
bool Track::hasOwnProperty (const juce::Identifier& flag) const
{
    return static_cast<bool> (state.getProperty (flag, false));
}

bool Track::ownOrFolderHas (const juce::Identifier& flag) const
{
    // Starts at the track itself, so its own flag counts, and ends when there is no folder above.
    for (auto* t = this; t != nullptr; t = t->getParentTrack())
        if (t->hasOwnProperty (flag))
            return true;

    return false;
}

bool Track::anyAlongOutputChain (const std::function<bool (const Track&)>& visit) const
{
    // Routing loops are refused when made, but a loaded state may still hold one:
    // the walk stops after as many steps as there are tracks.
    auto stepsLeft = edit.getNumTracksIncludingMaster();
    const Track* t = this;

    while (stepsLeft-- > 0)
    {
        if (auto* next = t->getDestinationTrack())
        {
            // Coming back to this track closes a loop, so the answer is false and the track is not
            // visited as its own destination.
            if (next == this || visit (*next))
                return next != this;

            t = next;
            continue;
        }

        // Reached only when no further track follows; the master is skipped when the walk began
        // there.
        if (t->reachesMaster())
            if (auto* master = edit.getMasterTrack(); master != nullptr && master != this)
                return visit (*master);

        return false;
    }

    return false;
}

bool Track::isMuted (bool includeMutingByDestination) const
{
    if (! includeMutingByDestination)
        return hasOwnProperty (IDs::mute);

    return ownOrFolderHas (IDs::mute)
        || anyAlongOutputChain ([] (const Track& t) { return t.ownOrFolderHas (IDs::mute); });
}

void Track::setMute (bool shouldMute)
{
    state.setProperty (IDs::mute, shouldMute, nullptr);
}

bool Track::isSolo (bool includeIndirect) const
{
    if (! includeIndirect)
        return hasOwnProperty (IDs::solo);

    if (ownOrFolderHas (IDs::solo))
        return true;

    // With a soloed A feeding B, A's chain visits B, so B reports solo too.
    for (auto* source : getAllTracks (edit))
        if (source != this && source->ownOrFolderHas (IDs::solo)
             && source->anyAlongOutputChain ([this] (const Track& t) { return &t == this; }))
            return true;

    return false;
}

void Track::setSolo (bool shouldSolo)
{
    state.setProperty (IDs::solo, shouldSolo, nullptr);
}

bool Track::isSoloIsolate (bool includeIndirect) const
{
    return includeIndirect ? ownOrFolderHas (IDs::soloIsolate)
                           : hasOwnProperty (IDs::soloIsolate);
}

void Track::setSoloIsolate (bool shouldIsolate)
{
    state.setProperty (IDs::soloIsolate, shouldIsolate, nullptr);
}

//==============================================================================
Track* Track::getParentTrack() const
{
    const auto parent = state.getParent();

    if (! parent.hasType (IDs::FOLDERTRACK))
        return nullptr;

    return findTrackForID (edit, EditItemID::fromID (parent));
}

} // namespace te
