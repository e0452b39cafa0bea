#include "engine/Tracks.h"
#include "engine/EngineManager.h"

#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "base/ValueReading.h"
#include "engine/ProgramIdentifiers.h"
#include "engine/TrackIdentity.h"
#include "engine/TrackMixer.h"
#include "te/Identifiers.h"
#include "te/plugins/VolumeAndPanPlugin.h"

namespace ostrevane::engine
{

Tracks::Tracks (EngineManager& m) : manager (m) {}
Tracks::~Tracks() = default;

void Tracks::watch (te::Edit& edit)    { edit.state.addListener (this); }
void Tracks::unwatch (te::Edit& edit)  { edit.state.removeListener (this); }

//==============================================================================
Tracks::IndexStamp Tracks::currentIndexStamp() const noexcept
{
    return { trackSetRevision, manager.getEditGeneration() };
}

te::AudioTrack* Tracks::findById (const juce::String& id)
{
    auto* edit = manager.getEdit();
    if (edit == nullptr)
        return nullptr;

    if (! (appIdIndexStamp == currentIndexStamp()))
    {
        // Every track has its page id once it has been looked for.
        const auto tracks = te::getAudioTracks (*edit);
        for (auto* track : tracks)
            manager.getAppTrackId (*track);

        tracksByAppId.clear();
        tracksByAppId.reserve ((size_t) tracks.size());

        // An id held by two tracks names neither.
        for (auto* track : tracks)
            if (const auto [slot, added] = tracksByAppId.emplace (json::textOf (track->state[ids::ovAppTrackId]), track); ! added)
                slot->second = nullptr;

        appIdIndexStamp = currentIndexStamp();
    }

    const auto found = tracksByAppId.find (id);
    return found != tracksByAppId.end() ? found->second : nullptr;
}

te::AudioTrack* Tracks::findByItemId (const std::string& key) const
{
    auto* edit = manager.getEdit();
    if (edit == nullptr)
        return nullptr;

    if (! (itemIdIndexStamp == currentIndexStamp()))
    {
        tracksByItemId.clear();

        for (auto* track : te::getAudioTracks (*edit))
            tracksByItemId.emplace (track->itemID.getRawID(), track);

        itemIdIndexStamp = currentIndexStamp();
    }

    // Keys are the decimal text of the raw id; anything else names no track.
    const auto raw = te::EditItemID::fromString (juce::String (key));
    const auto found = raw.isValid() ? tracksByItemId.find (raw.getRawID()) : tracksByItemId.end();
    return found != tracksByItemId.end() ? found->second : nullptr;
}

Tracks::IndexState Tracks::getIndexState() const noexcept
{
    const auto now = currentIndexStamp();
    return { appIdIndexStamp == now, itemIdIndexStamp == now };
}

void Tracks::takeInNewTrack (const IndexState& before, const juce::String& id, te::AudioTrack& track)
{
    // The only change to the track set since an index was current is this track, so
    // each index that was current takes it in rather than being built again.
    if (before.appIdCurrent)
    {
        tracksByAppId.emplace (id, &track);
        appIdIndexStamp = currentIndexStamp();
    }

    if (before.itemIdCurrent)
    {
        tracksByItemId.emplace (track.itemID.getRawID(), &track);
        itemIdIndexStamp = currentIndexStamp();
    }
}

//==============================================================================
TrackListFingerprint Tracks::getTrackListFingerprint() const
{
    auto* edit = manager.getEdit();
    TrackListFingerprint print;
    print.editGeneration = edit != nullptr ? manager.getEditGeneration() : -1;
    print.editStateRevision = editStateRevision;
    print.managerRevision = managerRevision + keyedRevision;
    print.mixerChecksum = edit != nullptr ? mixer::mixerChecksum (*edit) : 0.0;
    print.audioInputMissing = manager.isAudioInputMissing();
    return print;
}

SharedEntryFingerprint Tracks::getSharedEntryFingerprint() const
{
    SharedEntryFingerprint print;
    print.editGeneration = manager.getEdit() != nullptr ? manager.getEditGeneration() : -1;
    print.revision = managerRevision + sharedEntryRevision;
    print.audioInputMissing = manager.isAudioInputMissing();
    return print;
}

TrackEntryFingerprint Tracks::makeTrackEntryFingerprint (juce::uint64 revision, const te::VolumeAndPanPlugin* volume)
{
    // Automation moves the fader and pan without touching the Edit's tree.
    TrackEntryFingerprint print;
    print.revision = revision;

    if (volume != nullptr)
    {
        print.sliderPos = volume->getSliderPos();
        print.pan = volume->getPan();
    }

    return print;
}

juce::uint64 Tracks::getTrackEntryRevision (const te::AudioTrack& track) const
{
    const auto found = entryRevisions.find (track.itemID.getRawID());
    return found != entryRevisions.end() ? found->second : 0;
}

const juce::uint64& Tracks::getTrackEntryRevisionSlot (const te::AudioTrack& track)
{
    // The map's entries are never erased, and its nodes do not move when it grows.
    return entryRevisions[track.itemID.getRawID()];
}

TrackEntryFingerprint Tracks::getTrackEntryFingerprint (te::AudioTrack& track) const
{
    return makeTrackEntryFingerprint (getTrackEntryRevision (track), track.getVolumePlugin());
}

TrackEntryFingerprint Tracks::getMasterEntryFingerprint() const
{
    auto* edit = manager.getEdit();
    return makeTrackEntryFingerprint (masterEntryRevision, edit != nullptr ? edit->getMasterVolumePlugin().get() : nullptr);
}

void Tracks::noteEntryChanged (const std::string& key)
{
    ++keyedRevision;

    if (key == "master")
    {
        ++masterEntryRevision;
        return;
    }

    if (const auto raw = te::EditItemID::fromString (juce::String (key)); raw.isValid())
        ++entryRevisions[raw.getRawID()];
    else
        ++sharedEntryRevision;
}

//==============================================================================
// The Edit's tree: every change raises the state revision, and the revision of the
// one entry of the track list it can touch (or of all of them).
void Tracks::noteTreeChange (const juce::ValueTree& node)
{
    for (auto n = node; n.isValid(); n = n.getParent())
    {
        const auto& type = n.getType();

        if (type == te::IDs::MASTERTRACK || type == te::IDs::MASTERPLUGINS)
        {
            ++masterEntryRevision;
            return;
        }

        // Tempo and transport are in no entry.
        if (type == te::IDs::TRANSPORT || type == te::IDs::TEMPOSEQUENCE)
            return;

        if (te::IDs::isTrackType (type))
        {
            ++entryRevisions[te::EditItemID::fromID (n).getRawID()];
            return;
        }
    }

    ++sharedEntryRevision;
}

void Tracks::valueTreePropertyChanged (juce::ValueTree& node, const juce::Identifier& property)
{
    ++editStateRevision;
    noteTreeChange (node);

    if (property == ids::ovAppTrackId && te::IDs::isTrackType (node.getType()))
    {
        ++trackSetRevision;

        // Item ids start again in a new Edit.
        const auto generation = manager.getEditGeneration();
        if (std::exchange (appIdsGeneration, generation) != generation)
            tracksGivenAppIds.clear();

        // An entry names the track its output goes to by page id. A track's first id is
        // set before anything can output into it.
        if (! tracksGivenAppIds.insert (te::EditItemID::fromID (node).getRawID()).second)
            ++sharedEntryRevision;
    }
}

void Tracks::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    ++editStateRevision;

    // A new track touches its own entry only: its item id is new to the Edit, or it
    // left the tree before (which touched every entry), so no output names it yet.
    if (te::IDs::isTrackType (child.getType()))
    {
        ++trackSetRevision;
        noteTreeChange (child);
        return;
    }

    noteTreeChange (parent);
}

void Tracks::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    ++editStateRevision;

    // Outputs into a track that has gone go elsewhere.
    if (te::IDs::isTrackType (child.getType()))
    {
        ++trackSetRevision;
        ++sharedEntryRevision;
        return;
    }

    noteTreeChange (parent);
}

void Tracks::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int newIndex)
{
    ++editStateRevision;

    // The list is written in the tracks' order each time; no entry holds its place.
    if (! te::IDs::isTrackType (parent.getChild (newIndex).getType()))
        noteTreeChange (parent);
}

void Tracks::valueTreeParentChanged (juce::ValueTree&)
{
    ++editStateRevision;
    ++trackSetRevision;
    ++sharedEntryRevision;
}

void Tracks::valueTreeRedirected (juce::ValueTree&)
{
    ++editStateRevision;
    ++trackSetRevision;
    ++sharedEntryRevision;
}

//==============================================================================
juce::var Tracks::masterOrTrack (const juce::String& id, const std::function<juce::var (te::AudioTrack&)>& change)
{
    if (namesMasterTrack (id))
        return manager.masterTrackToVar();

    if (auto* track = findById (id))
        return change (*track);

    return {};
}

juce::var Tracks::getTrackById (const juce::String& id)
{
    return masterOrTrack (id, [this] (te::AudioTrack& track) { return manager.trackToVar (track); });
}

juce::var Tracks::setTrackColour (const juce::String& id, const juce::String& colour)
{
    return masterOrTrack (id, [&] (te::AudioTrack& track)
    {
        track.setColour (colourFromFrontendString (colour));
        return manager.trackToVar (track);
    });
}

juce::var Tracks::setTrackRealTimeProperties (const juce::String& id, const juce::var& properties)
{
    auto* track = findById (id);
    if (track == nullptr)
        return {};

    if (json::isObject (properties) || properties.isArray())
        track->state.setProperty (ids::ostrevaneRealTimeProperties, json::toString (properties, json::Layout::compact), nullptr);
    else
        track->state.removeProperty (ids::ostrevaneRealTimeProperties, nullptr);

    return manager.trackToVar (*track);
}

//==============================================================================
juce::String Tracks::storedTrackType (const te::AudioTrack& track) const
{
    const auto type = json::textOf (track.state[ids::ovTrackType]);
    if (type.isNotEmpty())
        return type;

    if (track.getName().contains ("Master"))
        return "master";

    if (isInBusSet (EngineManager::keyFor (track)))
        return "bus";

    return "audio";
}

} // namespace ostrevane::engine
