#pragma once

#include "engine/TrackFingerprints.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace te { class AudioTrack; class Edit; class VolumeAndPanPlugin; }

namespace ostrevane::engine
{

class EngineManager;

//==============================================================================
/** The current Edit's audio tracks found by page id and by item id, and the revisions
    that tell the track list what changed since it was last built.

    It listens to the Edit's tree: every change raises the state revision and the
    revision of the one entry it can touch (a track's, the master's, or the shared one
    for changes that may touch any entry). The two indexes are built again on the first
    look-up after tracks come, go or change ids, or the Edit is replaced.

    Message thread only.
*/
class Tracks final : private juce::ValueTree::Listener
{
public:
    explicit Tracks (EngineManager&);
    ~Tracks() override;

    /** Starts and stops hearing an Edit's tree (the manager's Edit as it changes). */
    void watch (te::Edit&);
    void unwatch (te::Edit&);

    //==============================================================================
    // The index
    /** The track holding the page id; null for none, or when two tracks hold it. Every
        track is given its page id when the index is built. */
    te::AudioTrack* findById (const juce::String& id);
    /** The track whose item id has this decimal text; null for any other text. */
    te::AudioTrack* findByItemId (const std::string& key) const;

    /** True when some track held the id the last time the page-id index was built, two
        tracks holding it included (which findById does not answer). */
    bool isIdIndexed (const juce::String& id) const  { return tracksByAppId.count (id) > 0; }

    /** Whether each index is current, read before a new track goes in; the manager then
        hands the new track to takeInNewTrack, which adds it to the indexes that were. */
    struct IndexState { bool appIdCurrent = false, itemIdCurrent = false; };
    IndexState getIndexState() const noexcept;
    void takeInNewTrack (const IndexState& before, const juce::String& id, te::AudioTrack&);

    //==============================================================================
    // Revisions and fingerprints
    /** Marks the manager's own per-track state as changed for the track list (every
        entry; noteEntryChanged marks one, by item-id key or "master"). */
    void noteStateChanged() noexcept              { ++managerRevision; }
    void noteEntryChanged (const std::string& key);

    TrackListFingerprint getTrackListFingerprint() const;
    SharedEntryFingerprint getSharedEntryFingerprint() const;
    TrackEntryFingerprint getTrackEntryFingerprint (te::AudioTrack&) const;
    TrackEntryFingerprint getMasterEntryFingerprint() const;

    /** The two halves of getTrackEntryFingerprint(): the revision, which moves on with
        every change of the track's node (its chain included), and the fader's reading. */
    juce::uint64 getTrackEntryRevision (const te::AudioTrack&) const;

    /** Where the track's revision is kept. The place stays the same for the manager's
        life, so a reader that polls every track on every push may keep it and skip the
        look-up. */
    const juce::uint64& getTrackEntryRevisionSlot (const te::AudioTrack&);
    static TrackEntryFingerprint makeTrackEntryFingerprint (juce::uint64 revision, const te::VolumeAndPanPlugin*);

    //==============================================================================
    // The bus set: tracks made as buses, by item-id key
    void markBus (const std::string& key)                  { buses.insert (key); }
    void forgetBus (const std::string& key)                { buses.erase (key); }
    void clearBuses() noexcept                             { buses.clear(); }
    bool isInBusSet (const std::string& key) const         { return buses.count (key) > 0; }

    /** The stored type: `ovTrackType`, else "master" for a name containing "Master",
        else "bus" for a track in the bus set, else "audio". */
    juce::String storedTrackType (const te::AudioTrack&) const;

    //==============================================================================
    // Track commands the manager does not answer itself
    juce::var getTrackById (const juce::String& id);
    juce::var setTrackColour (const juce::String& id, const juce::String& colour);
    juce::var setTrackRealTimeProperties (const juce::String& id, const juce::var& properties);

    /** The master's entry for the master's id; else the change's answer for the track
        holding the id; void for none. */
    juce::var masterOrTrack (const juce::String& id, const std::function<juce::var (te::AudioTrack&)>& change);

private:
    EngineManager& manager;
    std::set<std::string> buses;

    struct IndexStamp
    {
        juce::uint64 revision = 0;
        int generation = -1;
        bool operator== (const IndexStamp&) const = default;
    };

    IndexStamp currentIndexStamp() const noexcept;
    void noteTreeChange (const juce::ValueTree& node);

    // The audio tracks by page id (null where two tracks hold one id) and by raw item id.
    std::unordered_map<juce::String, te::AudioTrack*> tracksByAppId;
    mutable std::unordered_map<juce::uint64, te::AudioTrack*> tracksByItemId;
    IndexStamp appIdIndexStamp;
    mutable IndexStamp itemIdIndexStamp;
    juce::uint64 trackSetRevision = 0;

    // Per track (by raw item id), the master's, and one for changes that may touch any
    // entry. keyedRevision counts the per-entry changes of the manager's own state, for
    // the list's fingerprint.
    juce::uint64 editStateRevision = 0, managerRevision = 0;
    std::unordered_map<juce::uint64, juce::uint64> entryRevisions;
    juce::uint64 masterEntryRevision = 0, sharedEntryRevision = 0, keyedRevision = 0;

    // Tracks whose page id has been set once in this Edit: setting it again changes
    // what outputs into them say, so it touches every entry.
    std::unordered_set<juce::uint64> tracksGivenAppIds;
    int appIdsGeneration = -1;

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeParentChanged (juce::ValueTree&) override;
    void valueTreeRedirected (juce::ValueTree&) override;

    JUCE_DECLARE_NON_COPYABLE (Tracks)
};

} // namespace ostrevane::engine
