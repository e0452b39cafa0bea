/*
 * Keeps a set of live objects (tracks, plug-in lists, transport) in step with the ValueTree that
 * holds the session. Adding, moving or deleting a track is a change to the tree; the ValueTree
 * callbacks, which JUCE runs synchronously, then register item ids, make or drop the wrappers in
 * tracksByID, and refresh the cached track orders and the tracks' audible flags. Ids come first,
 * because wrappers are looked up by id. The cached orders are rebuilt on demand once they are
 * flagged stale. Changes outside the TRANSPORT node also schedule an asynchronous update of the
 * last-change time.
 */
#include "te/Edit.h"

#include "te/Engine.h"
#include "te/Identifiers.h"

#include <cmath>

namespace te
{

namespace
{
    // Fader position of 0 dB for the "volume" plug-in: exp ((0 - 6) * 0.05).
    const double unityFaderPosition = std::exp (-0.3);

    // The kind alone is not enough to make a node an item: callers also test the parent with
    // holdsItems, so a PLUGIN node inside one of the program's own nodes keeps whatever id it has.
    bool isItemNode (const juce::ValueTree& v)
    {
        const auto type = v.getType();
        return type == IDs::PLUGIN || IDs::isTrackType (type) || IDs::isClipType (type);
    }

    // Where tracks, clips and plug-ins live. Anything below a node of another kind
    // (notes, points, tempo data, or the program's own nodes, which may hold copies of
    // items) is not an item of this Edit and is left alone.
    bool holdsItems (const juce::ValueTree& v)
    {
        const auto type = v.getType();
        return type == IDs::EDIT || type == IDs::MASTERPLUGINS || type == IDs::CLIPSLOTS
            || IDs::isTrackType (type) || IDs::isClipType (type);
    }

    /** A track node the Edit wraps: a TRACK or FOLDERTRACK at the top level or inside
        a folder. */
    bool isWrappedTrackNode (const juce::ValueTree& v)
    {
        if (! (v.hasType (IDs::TRACK) || v.hasType (IDs::FOLDERTRACK)))
            return false;

        const auto parent = v.getParent();
        return parent.hasType (IDs::EDIT) || parent.hasType (IDs::FOLDERTRACK);
    }

    // Narrower than holdsItems: the wrapper functions descend only through these nodes, so they
    // never look inside a TRACK or a clip.
    bool isTrackContainer (const juce::ValueTree& v)
    {
        return v.hasType (IDs::EDIT) || v.hasType (IDs::FOLDERTRACK);
    }

    // Counts the TRANSPORT node itself as inside. The handle is taken by value because the loop
    // walks it up to the root.
    bool isInsideTransport (juce::ValueTree v)
    {
        for (; v.isValid(); v = v.getParent())
            if (v.hasType (IDs::TRANSPORT))
                return true;

        return false;
    }

    // The text form that getLastSignificantChange reads back with getHexValue64: 1000 ms is stored
    // as "3e8".
    juce::String toHexMillis (juce::int64 ms)
    {
        return juce::String::toHexString (ms);
    }

    juce::ValueTree createPluginState (EditItemID itemID, const juce::String& type)
    {
        juce::ValueTree plugin (IDs::PLUGIN);
        plugin.setProperty (IDs::type, type, nullptr);
        itemID.writeID (plugin, nullptr);
        return plugin;
    }

    // The fader value is a position, not a gain: exp (-0.3) is about 0.741, and that position
    // plays at 0 dB.
    juce::ValueTree createVolumePluginState (EditItemID itemID)
    {
        auto plugin = createPluginState (itemID, "volume");
        plugin.setProperty (IDs::volume, unityFaderPosition, nullptr);
        plugin.setProperty (IDs::pan, 0.0, nullptr);
        return plugin;
    }
}

//==============================================================================
std::unique_ptr<Edit> Edit::createEdit (Options options)
{
    // A ValueTree is a handle on shared data, so the Edit works on the caller's own tree: missing
    // nodes, repaired ids and later edits all appear there.
    auto editState = options.editState;

    // An invalid tree has no type, so it ends here too and the caller gets null.
    if (! editState.hasType (IDs::EDIT))
        return {};

    return std::unique_ptr<Edit> (new Edit (options, editState));
}

// Builds its own tree and does not read options.editState. The tree goes through the same
// constructor as a loaded one, so both kinds of Edit get the same ids, wrappers and checks.
std::unique_ptr<Edit> Edit::createEmptyEdit (Options options)
{
    juce::ValueTree editState (IDs::EDIT);

    juce::ValueTree tempoSequence (IDs::TEMPOSEQUENCE);
    tempoSequence.appendChild (juce::ValueTree (IDs::TEMPO, { { IDs::startBeat, 0.0 }, { IDs::bpm, 120.0 }, { IDs::curve, 0.0 } }), nullptr);
    tempoSequence.appendChild (juce::ValueTree (IDs::TIMESIG, { { IDs::startBeat, 0.0 }, { IDs::numerator, 4 }, { IDs::denominator, 4 } }), nullptr);

    juce::ValueTree masterPlugins (IDs::MASTERPLUGINS);
    // Raw id 1 can be fixed here because no other item exists yet. The constructor's
    // registerItemIDs then records it and moves nextItemID to 2 or above.
    masterPlugins.appendChild (createVolumePluginState (EditItemID::fromRawID (1)), nullptr);

    editState.appendChild (masterPlugins, nullptr);
    editState.appendChild (juce::ValueTree (IDs::MASTERTRACK, { { IDs::name, "Master" } }), nullptr);
    editState.appendChild (tempoSequence, nullptr);
    editState.appendChild (juce::ValueTree (IDs::TRANSPORT), nullptr);

    return std::unique_ptr<Edit> (new Edit (options, editState));
}

// The order of the steps matters: the engine's nodes must exist before the plug-in list and the
// transport look for them, and ids must be unique before wrappers are stored under them.
Edit::Edit (const Options& options, juce::ValueTree validatedState)
    : engine (options.engine),
      state (std::move (validatedState)),
      tempoSequence (*this, state, nullptr),
      undoManager (30000, options.numUndoLevelsToStore),
      editFileRetriever (options.editFileRetriever),
      role (options.role)
{
    ensureEngineNodes();
    initialiseProjectID (options.editProjectItemID);

    // Only a state without a time gets one, so opening a saved Edit does not make it look newly
    // changed.
    if (! state.hasProperty (IDs::lastSignificantChange))
        state.setProperty (IDs::lastSignificantChange, toHexMillis (juce::Time::currentTimeMillis()), nullptr);

    // The root has no parent, hence the empty tree; an EDIT node is not an item, so this call only
    // descends into its children.
    registerItemIDs (state, {});

    // Plug-ins are made as their lists are: the cache must exist before any track.
    pluginCache = std::make_unique<PluginCache> (*this);
    masterPluginList = std::make_unique<PluginList> (*this);
    masterPluginList->initialise (state.getChildWithName (IDs::MASTERPLUGINS));

    addTrackWrappers (state);
    updateMuteSoloStatuses();

    // Listening starts only now, so the writes above neither mark the Edit as changed nor reach
    // callbacks that use the wrappers and the master list before they exist.
    state.addListener (this);
    transportControl = std::make_unique<TransportControl> (*this);
    engine.activeEdits.add (this);
}

Edit::~Edit()
{
    // Playback goes first: the audio thread must be out of the graph before the
    // tracks and plug-ins it plays go away.
    transportControl = nullptr;
    engine.activeEdits.removeFirstMatchingValue (this);
    // Stop listening before cancelling: a tree change in between could otherwise queue a new
    // update for an object that is going away.
    state.removeListener (this);
    cancelPendingUpdate();

    // The map also holds the master track, so this loop covers it. Plug-in objects are released
    // explicitly because a Track::Ptr held elsewhere can keep a track alive beyond this point.
    for (auto& entry : tracksByID)
        entry.second->pluginList.releaseObjects();

    masterPluginList->releaseObjects();

    // trackOrder holds plain pointers, so it is emptied before the owning references in
    // masterTrack and tracksByID are dropped.
    trackOrder.clear();
    masterTrack = nullptr;
    tracksByID.clear();

    pluginCache->releaseAll();
}

// Appends only what is absent, so a complete state is left untouched and repeated calls add
// nothing.
void Edit::ensureEngineNodes()
{
    for (const auto* type : { &IDs::MASTERPLUGINS, &IDs::MASTERTRACK, &IDs::TRANSPORT })
        if (! state.getChildWithName (*type).isValid())
            state.appendChild (juce::ValueTree (*type), nullptr);
}

// The first valid id wins: the one in the options, then the one saved in the state, then a new
// one. The winner is written back, so the state and projectItemID agree afterwards.
void Edit::initialiseProjectID (ProjectItemID fromOptions)
{
    projectItemID = fromOptions;

    if (! projectItemID.isValid())
        projectItemID = ProjectItemID::fromString (state[IDs::projectID].toString());

    if (! projectItemID.isValid())
        projectItemID = ProjectItemID::createNewID();

    if (state[IDs::projectID].toString() != projectItemID.toString())
        state.setProperty (IDs::projectID, projectItemID.toString(), nullptr);
}

juce::File Edit::getEditFile() const
{
    return editFileRetriever != nullptr ? editFileRetriever() : juce::File();
}

//==============================================================================
EditItemID Edit::createNewItemID()
{
    // Above every id this Edit has seen, so never one in use; it counts as used once
    // its node joins the state.
    return EditItemID::fromRawID (nextItemID++);
}

// Gives each item below v an id unique in this Edit. The first node to carry an id keeps it; a
// later duplicate, or a node without a valid id, gets a new one. Starting with nextItemID at 1,
// nodes with ids 5, 5, 6 end as 5, 6, 7: the second 5 takes 6, so the node that held 6 is itself a
// duplicate by the time it is reached.
void Edit::registerItemIDs (juce::ValueTree& v, const juce::ValueTree& parent)
{
    if (isItemNode (v) && holdsItems (parent))
    {
        const auto existing = EditItemID::fromID (v);

        if (existing.isValid() && ! usedItemIDs.contains (existing))
        {
            usedItemIDs.insert (existing);
            // Keeps nextItemID above each id met so far, which is what lets createNewItemID hand
            // out numbers without searching the set.
            nextItemID = std::max (nextItemID, existing.getRawID() + 1);
        }
        else
        {
            // Recorded before it is written: once the Edit listens, writeID calls
            // valueTreePropertyChanged, which records the same id again without effect.
            const auto replacement = createNewItemID();
            usedItemIDs.insert (replacement);
            replacement.writeID (v, nullptr);
        }
    }

    if (holdsItems (v))
        for (auto child : v)
            registerItemIDs (child, v);
}

// The parent is passed in because a removed node no longer knows it. Ids leave the used set but
// nextItemID never goes down, so a freed number is not handed out again, while the same node put
// back later finds its id free and keeps it.
void Edit::forgetItemIDs (const juce::ValueTree& v, const juce::ValueTree& parent)
{
    if (isItemNode (v) && holdsItems (parent))
        usedItemIDs.erase (EditItemID::fromID (v));

    if (holdsItems (v))
        for (const auto& child : v)
            forgetItemIDs (child, v);
}

//==============================================================================
void Edit::addTrackWrappers (const juce::ValueTree& v)
{
    // Only the first MASTERTRACK directly below the root gets a wrapper. It is held twice, in
    // masterTrack and in tracksByID, so lookups by id find it as well.
    if (v.hasType (IDs::MASTERTRACK) && v.getParent() == state && masterTrack == nullptr)
    {
        masterTrack = new MasterTrack (*this, v);
        tracksByID[masterTrack->itemID] = masterTrack.get();
        trackOrderNeedsRebuilding = true;
        return;
    }

    if (isWrappedTrackNode (v))
    {
        Track::Ptr track;

        if (v.hasType (IDs::FOLDERTRACK))
            track = new FolderTrack (*this, v);
        else
            track = new AudioTrack (*this, v);

        // A second node with the same id would replace this entry, so registerItemIDs must have
        // run over the subtree first.
        tracksByID[track->itemID] = track;
        trackOrderNeedsRebuilding = true;
    }

    // A folder is stored before its contents are visited, so the wrappers of its child tracks are
    // made after its own.
    if (isTrackContainer (v))
        for (const auto& child : v)
            addTrackWrappers (child);
}

void Edit::removeTrackWrappers (const juce::ValueTree& v)
{
    if (IDs::isTrackType (v.getType()))
    {
        const auto found = tracksByID.find (EditItemID::fromID (v));

        // ValueTree equality means the same underlying node, so a copy that merely carries the
        // same id does not remove the real track's wrapper.
        if (found != tracksByID.end() && found->second->state == v)
        {
            if (found->second.get() == masterTrack.get())
                masterTrack = nullptr;

            tracksByID.erase (found);
            trackOrderNeedsRebuilding = true;
        }
    }

    if (isTrackContainer (v))
        for (const auto& child : v)
            removeTrackWrappers (child);
}

// Lists tracks depth first, each folder before its contents, with the master track last. The
// result is a reference to the cache and its contents change when tracks are added, moved or
// removed; getAllTracks gives a copy.
const juce::Array<Track*>& Edit::getTrackOrder() const
{
    if (trackOrderNeedsRebuilding)
    {
        trackOrderNeedsRebuilding = false;
        trackOrder.clearQuick();

        std::function<void (const juce::ValueTree&)> addTracksIn = [&] (const juce::ValueTree& container)
        {
            for (const auto& child : container)
            {
                if (! (child.hasType (IDs::TRACK) || child.hasType (IDs::FOLDERTRACK)))
                    continue;

                if (const auto found = tracksByID.find (EditItemID::fromID (child)); found != tracksByID.end())
                    trackOrder.add (found->second.get());

                if (child.hasType (IDs::FOLDERTRACK))
                    addTracksIn (child);
            }
        };

        addTracksIn (state);

        if (masterTrack != nullptr)
            trackOrder.add (masterTrack.get());

        // The audio order is derived from this one, so a rebuild here makes it stale too.
        audioTrackOrderNeedsRebuilding = true;
    }

    return trackOrder;
}

const juce::Array<AudioTrack*>& Edit::getAudioTrackOrder() const
{
    // Must come before the flag is tested: rebuilding the full order is what raises
    // audioTrackOrderNeedsRebuilding.
    const auto& order = getTrackOrder();

    if (audioTrackOrderNeedsRebuilding)
    {
        audioTrackOrderNeedsRebuilding = false;
        audioTrackOrder.clearQuick();

        for (auto* t : order)
            if (t->isAudioTrack())
                audioTrackOrder.add (static_cast<AudioTrack*> (t));
    }

    return audioTrackOrder;
}

// Adds a new subtree to a cached order that was current before the subtree arrived. With the order
// A, Folder, B, Master and B inside Folder, a track C appended to Folder follows B: position 2 + 1
// = 3 gives A, Folder, B, C, Master. An empty result means it could not be done in place; the
// order is then still flagged stale and the caller falls back to the full pass.
juce::Array<Track*> Edit::insertIntoTrackOrder (const juce::ValueTree& parent, const juce::ValueTree& child)
{
    const auto isTrackNode = [] (const juce::ValueTree& v) { return v.hasType (IDs::TRACK) || v.hasType (IDs::FOLDERTRACK); };

    const auto wrapperOf = [this] (const juce::ValueTree& v) -> Track*
    {
        const auto found = tracksByID.find (EditItemID::fromID (v));
        return found != tracksByID.end() && found->second->state == v ? found->second.get() : nullptr;
    };

    // The last track of a node's subtree in depth-first order (a folder comes before
    // its contents).
    std::function<Track* (const juce::ValueTree&)> lastTrackIn = [&] (const juce::ValueTree& v) -> Track*
    {
        if (v.hasType (IDs::FOLDERTRACK))
            for (int i = v.getNumChildren(); --i >= 0;)
                if (const auto c = v.getChild (i); isTrackNode (c))
                    if (auto* last = lastTrackIn (c))
                        return last;

        // Reached for a plain track, and for a folder with no wrapped tracks inside, which is then
        // its own last entry.
        return wrapperOf (v);
    };

    juce::Array<Track*> added;

    // All or nothing: one track node without a wrapper fails the whole collection, so a partial
    // subtree never enters the order.
    std::function<bool (const juce::ValueTree&)> collect = [&] (const juce::ValueTree& v)
    {
        auto* t = wrapperOf (v);
        if (t == nullptr)
            return false;

        added.add (t);

        if (v.hasType (IDs::FOLDERTRACK))
            for (const auto& c : v)
                if (isTrackNode (c) && ! collect (c))
                    return false;

        return true;
    };

    if (! isTrackNode (child) || ! collect (child))
        return {};

    // The new tracks go right after the track that precedes the node in depth-first
    // order: the last one of an earlier sibling, else the folder holding it.
    Track* preceding = nullptr;

    for (int i = parent.indexOf (child); --i >= 0 && preceding == nullptr;)
        if (const auto sibling = parent.getChild (i); isTrackNode (sibling))
            preceding = lastTrackIn (sibling);

    // No earlier sibling track and the parent is a folder: the newcomers go straight after that
    // folder's own entry. At the top level preceding stays null and they go to the front.
    if (preceding == nullptr && parent != state)
        if ((preceding = wrapperOf (parent)) == nullptr)
            return {};

    // indexOf gives -1 for a track that is not in the order, so a position of 0 with a preceding
    // track means the cache does not match the tree.
    const auto position = preceding != nullptr ? trackOrder.indexOf (preceding) + 1 : 0;
    if (preceding != nullptr && position == 0)
        return {};

    trackOrder.insertArray (position, added.getRawDataPointer(), added.size());
    // addTrackWrappers raised this flag; the order now includes the new tracks, so a rebuild would
    // be wasted work.
    trackOrderNeedsRebuilding = false;

    if (! audioTrackOrderNeedsRebuilding)
        insertIntoAudioTrackOrder (position, added);

    return added;
}

// Expects trackOrder to hold the newcomers already, the first of them at `position`. With the
// order A1, Folder, A2, A3 and A2 new at position 2, the backward search finds A1; the audio order
// A1, A3 then gets A2 at index 0 + 1 = 1.
void Edit::insertIntoAudioTrackOrder (int position, const juce::Array<Track*>& added)
{
    // The audio newcomers go after the last audio track before them; most tracks are
    // added after the last one, where that is found at once.
    const AudioTrack* before = nullptr;

    for (int i = position; --i >= 0 && before == nullptr;)
        if (trackOrder.getUnchecked (i)->isAudioTrack())
            before = static_cast<const AudioTrack*> (trackOrder.getUnchecked (i));

    auto at = before == nullptr ? 0
            : audioTrackOrder.getLast() == before ? audioTrackOrder.size()
            : audioTrackOrder.indexOf (const_cast<AudioTrack*> (before)) + 1;

    // The track before the newcomers is missing from the audio order, so no index can be trusted;
    // the next getAudioTrackOrder rebuilds it.
    if (before != nullptr && at == 0)
    {
        audioTrackOrderNeedsRebuilding = true;
        return;
    }

    for (auto* t : added)
        if (t->isAudioTrack())
            audioTrackOrder.insert (at++, static_cast<AudioTrack*> (t));
}

//==============================================================================
juce::ValueTree Edit::getParentStateFor (const TrackInsertPoint& insertPoint) const
{
    // No parent means the top level. Otherwise the parent must be a folder that this Edit
    // currently wraps; a deleted folder or one from another Edit gives an invalid tree, which
    // callers take as a refusal.
    if (insertPoint.parent == nullptr)
        return state;

    if (insertPoint.parent->isFolderTrack() && findTrackForID (*this, insertPoint.parent->itemID) == insertPoint.parent)
        return insertPoint.parent->state;

    return {};
}

// Returns an index among all child nodes, not among tracks; -1 makes addChild append. For children
// MASTERPLUGINS, MASTERTRACK, TEMPOSEQUENCE, TRANSPORT, A, B: no preceding track gives 4,
// preceding A gives 5, and a preceding track that lives in another folder gives 6.
int Edit::getInsertIndex (const juce::ValueTree& parent, const TrackInsertPoint& insertPoint) const
{
    if (insertPoint.precedingTrack != nullptr && insertPoint.precedingTrack->state.getParent() == parent)
        return parent.indexOf (insertPoint.precedingTrack->state) + 1;

    // A preceding track that is not in `parent` puts the track after the last one there.
    const bool beforeAll = insertPoint.precedingTrack == nullptr;
    int lastTrackIndex = -1;

    for (int i = 0; i < parent.getNumChildren(); ++i)
    {
        const auto child = parent.getChild (i);

        if (child.hasType (IDs::TRACK) || child.hasType (IDs::FOLDERTRACK))
        {
            if (beforeAll)
                return i;

            lastTrackIndex = i;
        }
    }

    return lastTrackIndex >= 0 ? lastTrackIndex + 1 : -1;
}

// The node must carry a fresh id from createNewItemID already: the id is the only link back to the
// wrapper that the tree callback makes. Returns null when the insert point is refused or the track
// limit is reached.
Track::Ptr Edit::insertNewTrack (juce::ValueTree newState, TrackInsertPoint insertPoint)
{
    auto parent = getParentStateFor (insertPoint);

    if (! parent.isValid())
        return {};

    // The limit applies to the tracks without the master.
    const auto numTracks = getNumTracksIncludingMaster() - (masterTrack != nullptr ? 1 : 0);

    if (numTracks >= engine.getEngineBehaviour().getEditLimits().maxNumTracks)
        return {};

    const auto newID = EditItemID::fromID (newState);
    // By the time addChild returns, valueTreeChildAdded has run and the wrapper exists, which is
    // why the lookup below can find it.
    parent.addChild (newState, getInsertIndex (parent, insertPoint), nullptr);
    return findTrackForID (*this, newID);
}

// The node is completed, plug-ins included, before it joins the tree, so listeners see one
// finished track arrive instead of a series of small changes.
AudioTrack::Ptr Edit::insertNewAudioTrack (TrackInsertPoint insertPoint, SelectionManager*, bool addDefaultPlugins)
{
    juce::ValueTree track (IDs::TRACK);
    createNewItemID().writeID (track, nullptr);
    // The number is the count of audio tracks plus one, so folders do not raise it: two tracks and
    // a folder give "Track 3".
    track.setProperty (IDs::name, "Track " + juce::String (getAudioTrackOrder().size() + 1), nullptr);

    if (addDefaultPlugins)
    {
        track.appendChild (createVolumePluginState (createNewItemID()), nullptr);
        track.appendChild (createPluginState (createNewItemID(), "level"), nullptr);
    }

    // The cast of a null result is null, so a refused insertion reaches the caller as null.
    return dynamic_cast<AudioTrack*> (insertNewTrack (track, insertPoint).get());
}

FolderTrack::Ptr Edit::insertNewFolderTrack (TrackInsertPoint insertPoint, SelectionManager*)
{
    juce::ValueTree folder (IDs::FOLDERTRACK);
    createNewItemID().writeID (folder, nullptr);
    folder.setProperty (IDs::name, "Folder", nullptr);

    return dynamic_cast<FolderTrack*> (insertNewTrack (folder, insertPoint).get());
}

// Ignores null, the master track and any track that is not this Edit's current wrapper for its id.
// Removing the node is all it does; valueTreeChildRemoved drops the wrapper and its ids.
void Edit::deleteTrack (Track* track)
{
    if (track == nullptr || track->isMasterTrack() || findTrackForID (*this, track->itemID) != track)
        return;

    // A separate handle on the node, because the removal can release the last reference to the
    // track. The track pointer must not be used afterwards.
    auto node = track->state;
    node.getParent().removeChild (node, nullptr);
}

bool Edit::moveTrack (Track::Ptr track, TrackInsertPoint insertPoint)
{
    if (track == nullptr || track->isMasterTrack() || findTrackForID (*this, track->itemID) != track.get())
        return false;

    auto newParent = getParentStateFor (insertPoint);

    // A folder cannot go into itself or into anything below it; that would cut the subtree off
    // from the root.
    if (! newParent.isValid() || newParent == track->state || newParent.isAChildOf (track->state))
        return false;

    // A track asked to follow itself stays where it is, which counts as success.
    if (insertPoint.precedingTrack == track.get())
        return true;

    auto node = track->state;
    auto oldParent = node.getParent();
    auto newIndex = getInsertIndex (newParent, insertPoint);

    if (oldParent == newParent)
    {
        const auto oldIndex = oldParent.indexOf (node);

        if (newIndex < 0)
            newIndex = oldParent.getNumChildren();

        // moveChild takes the index the node has after it has been lifted out. In A, B, C, moving
        // A after C gives newIndex 3 and oldIndex 0, so the target becomes 2 and the result is B,
        // C, A. Moving C after A gives 1 with oldIndex 2, and nothing is subtracted.
        if (oldIndex < newIndex)
            --newIndex;

        oldParent.moveChild (oldIndex, newIndex, nullptr);
        return true;
    }

    // The node leaves one parent and joins another: the wrapper and its ids go with it.
    const juce::ScopedValueSetter<bool> moving (isMovingTrack, true);
    // With isMovingTrack set, valueTreeChildRemoved keeps the wrapper and ids, so pointers to the
    // track stay valid through the move. The callback for the addChild below then refreshes the
    // order and the audible flags.
    oldParent.removeChild (node, nullptr);

    newIndex = getInsertIndex (newParent, insertPoint);
    newParent.addChild (node, newIndex, nullptr);
    return true;
}

//==============================================================================
TimeDuration Edit::getLength() const
{
    double end = 0.0;

    std::function<void (const juce::ValueTree&)> scan = [&] (const juce::ValueTree& container)
    {
        for (const auto& child : container)
        {
            // The length is the latest clip end, in seconds, whichever track it is on: clips at 0
            // lasting 4 and at 3 lasting 2.5 give 5.5. An Edit without clips has length 0.
            if (IDs::isClipType (child.getType()))
                end = std::max (end, static_cast<double> (child[IDs::start]) + static_cast<double> (child[IDs::length]));
            else if (IDs::isTrackType (child.getType()))
                scan (child);
        }
    };

    scan (state);
    return TimeDuration::fromSeconds (end);
}

// The set only grows here and is emptied by the full pass. An outdated id in it does no harm
// beyond causing a full pass that was not needed.
void Edit::noteOutputTargets (const Track& t)
{
    // Every device node counts, not only the one in use: a reorder of the nodes, which
    // runs no pass, may put another one in use.
    if (t.isAudioTrack())
        for (const auto& outputs : t.state)
            if (outputs.hasType (IDs::OUTPUTDEVICES))
                for (const auto& device : outputs)
                    if (const auto target = EditItemID::fromProperty (device, IDs::targetID); target.isValid())
                        outputTargetIDs.insert (target);
}

// The short way for newly added tracks, which leaves the other tracks' flags alone. True means the
// work is done or put off until a hold ends; false means the caller must run the full pass.
bool Edit::updateMuteSoloStatusesOfNewTracks (const juce::Array<Track*>& added)
{
    if (muteSoloHolds > 0)
    {
        muteSoloUpdateHeldBack = true;
        return true;
    }

    // A soloed newcomer changes what everyone hears, and a track whose output already
    // names a newcomer's id now plays through it; either needs the full pass.
    for (auto* t : added)
        if (t->ownOrFolderHas (IDs::solo) || outputTargetIDs.count (t->itemID) > 0)
            return false;

    // Noted so that a track added later under one of these ids is recognised as a target and gets
    // the full pass.
    for (auto* t : added)
        noteOutputTargets (*t);

    // Nothing feeds a newcomer and none is soloed, so none is fed by a solo or holds
    // one: it is heard when nothing is soloed, when it is isolated, or when its own
    // output leads to a soloed track.
    for (auto* t : added)
    {
        // The stored solo state is still right here, because a change to a track's solo property
        // runs updateMuteSoloStatuses, which renews it.
        const bool heard = ! anySoloAtLastUpdate
                            || t->isSoloIsolate (true)
                            || t->anyAlongOutputChain ([] (const Track& d) { return ! d.isMasterTrack() && d.ownOrFolderHas (IDs::solo); });

        t->audible = heard && ! t->isMuted (true);
    }

    return true;
}

Edit::MuteSoloUpdateHold::MuteSoloUpdateHold (Edit& e) noexcept : edit (e)
{
    // Holds nest by counting, so a helper can take its own hold inside a caller's.
    ++edit.muteSoloHolds;
}

Edit::MuteSoloUpdateHold::~MuteSoloUpdateHold()
{
    // Only the outermost hold runs the pass, and only if one was asked for. Adding 50 tracks under
    // one hold therefore costs a single pass; the flag is cleared before the pass starts.
    if (--edit.muteSoloHolds == 0 && std::exchange (edit.muteSoloUpdateHeldBack, false))
        edit.updateMuteSoloStatuses();
}

// Works out which tracks are heard. If A is soloed and plays into B, while C plays into A, then A,
// B and C are all heard: A as soloed, B as fed by a solo, C because its output leads to one. An
// unrelated D falls silent unless it is solo-isolated or is a folder holding a solo.
void Edit::updateMuteSoloStatuses()
{
    if (muteSoloHolds > 0)
    {
        muteSoloUpdateHeldBack = true;
        return;
    }

    const auto& tracks = getTrackOrder();
    outputTargetIDs.clear();

    // Worked out once per update rather than per track, so that an Edit with
    // hundreds of tracks and a solo stays linear.
    std::unordered_set<const Track*> soloed, fedBySolo, holdingSolo;
    bool anySolo = false;

    for (auto* t : tracks)
    {
        if (t->isMasterTrack())
            continue;

        anySolo = anySolo || t->isSolo (false);

        if (t->ownOrFolderHas (IDs::solo))
            soloed.insert (t);

        noteOutputTargets (*t);
    }

    anySoloAtLastUpdate = anySolo;

    for (auto* s : soloed)
    {
        // Returning false keeps the walk going, so every track along the output chain is collected
        // and not just the first.
        s->anyAlongOutputChain ([&fedBySolo] (const Track& d) { fedBySolo.insert (&d); return false; });

        // All enclosing folders count, so a solo two folders deep keeps both of them audible.
        for (auto* folder = s->getParentTrack(); folder != nullptr; folder = folder->getParentTrack())
            holdingSolo.insert (folder);
    }

    for (auto* t : tracks)
    {
        if (t->isMasterTrack())
        {
            // Solos never silence the master track; only its own mute does.
            t->audible = ! t->isMuted (false);
            continue;
        }

        const bool heard = ! anySolo
                            || soloed.contains (t) || fedBySolo.contains (t) || holdingSolo.contains (t)
                            || t->isSoloIsolate (true)
                            || t->anyAlongOutputChain ([&soloed] (const Track& d) { return soloed.contains (&d); });

        // Mute is applied last and wins over solo.
        t->audible = heard && ! t->isMuted (true);
    }
}

//==============================================================================
juce::ValueTree Edit::getTransportState() const
{
    // The constructor makes sure this node exists, so the accessors below use it without a test. A
    // switch that was never set reads as false.
    return state.getChildWithName (IDs::TRANSPORT);
}

bool Edit::isClickTrackEnabled() const              { return getTransportState()[IDs::clickTrackEnabled]; }
void Edit::setClickTrackEnabled (bool b)            { getTransportState().setProperty (IDs::clickTrackEnabled, b, nullptr); }
bool Edit::getClickTrackEmphasiseBars() const       { return getTransportState()[IDs::clickTrackEmphasiseBars]; }
void Edit::setClickTrackEmphasiseBars (bool b)      { getTransportState().setProperty (IDs::clickTrackEmphasiseBars, b, nullptr); }

// The Edit's own value comes first, then the engine-wide setting, then 0.5. Whatever is stored is
// made usable: 1.7 reads as 1.0, and NaN or infinity as 0.5.
float Edit::getClickTrackGain() const
{
    const auto transport = getTransportState();
    const auto stored = transport.hasProperty (IDs::clickTrackGain)
                            ? transport[IDs::clickTrackGain]
                            : engine.getPropertyStorage().getProperty (SettingID::clickTrackGain, 0.5);

    const auto gain = static_cast<float> (static_cast<double> (stored));
    return std::isfinite (gain) ? juce::jlimit (0.0f, 1.0f, gain) : 0.5f;
}

void Edit::setClickTrackGain (float gain)
{
    if (! std::isfinite (gain))
        return;

    gain = juce::jlimit (0.0f, 1.0f, gain);
    getTransportState().setProperty (IDs::clickTrackGain, gain, nullptr);
    // Also kept engine-wide, so it becomes the starting value for Edits that have no gain of their
    // own.
    engine.getPropertyStorage().setProperty (SettingID::clickTrackGain, gain);
}

Edit::CountIn Edit::getCountInMode() const
{
    const auto transport = getTransportState();

    // The mode is saved as its number, so reordering the enumerators would change the meaning of
    // saved Edits. Numbers outside the range are clamped, so anything above twoBeat reads as
    // twoBeat.
    if (transport.hasProperty (IDs::countInMode))
        return static_cast<CountIn> (juce::jlimit (0, static_cast<int> (CountIn::twoBeat),
                                                   static_cast<int> (transport[IDs::countInMode])));

    // The engine-wide setting acts as an on/off switch here: any non-zero number means one bar.
    const int setting = engine.getPropertyStorage().getProperty (SettingID::countInMode, 0);
    return setting == 0 ? CountIn::none : CountIn::oneBar;
}

void Edit::setCountInMode (CountIn mode)
{
    getTransportState().setProperty (IDs::countInMode, static_cast<int> (mode), nullptr);
}

// Uses the time signature at the transport's position, so the count follows the place where
// playback stands: at a 3/4 passage oneBar gives 3 and twoBar gives 6.
int Edit::getNumCountInBeats() const
{
    const auto takeStart = TimePosition::fromSeconds (getTransportState()[IDs::position]);
    const int beatsPerBar = tempoSequence.getTimeSigAt (takeStart).numerator.get();

    switch (getCountInMode())
    {
        case CountIn::none:     return 0;
        case CountIn::oneBar:   return beatsPerBar;
        case CountIn::twoBar:   return 2 * beatsPerBar;
        case CountIn::oneBeat:  return 1;
        case CountIn::twoBeat:  return 2;
    }

    return 0;
}

bool Edit::getLowLatencyMonitoring() const
{
    return getTransportState()[IDs::lowLatencyMonitoring];
}

void Edit::setLowLatencyMonitoring (bool enabled, const juce::Array<EditItemID>& exemptPlugins)
{
    const bool exemptionsChanged = lowLatencyExemptPlugins != exemptPlugins;
    // Stored before the switch is written, since setProperty calls listeners at once and they
    // should find the new list.
    lowLatencyExemptPlugins = exemptPlugins;
    getTransportState().setProperty (IDs::lowLatencyMonitoring, enabled, nullptr);

    // The bypass is decided when the graph is built; a new exemption list while the
    // switch stays on needs a new graph too.
    if (exemptionsChanged && enabled)
        restartPlayback();
}

//==============================================================================
void Edit::restartPlayback()
{
    // Counted even when there is no transport to rebuild, as during construction and destruction;
    // that is also why the pointer is tested below.
    ++numPlaybackRestartRequests;

    if (transportControl != nullptr)
        transportControl->triggerRebuild();
}

//==============================================================================
juce::int64 Edit::getLastSignificantChange() const
{
    return state[IDs::lastSignificantChange].toString().getHexValue64();
}

void Edit::markAsChanged()
{
    // The async updater merges requests, so a burst of tree changes leads to one new time, written
    // later on the message thread.
    triggerAsyncUpdate();
}

void Edit::handleAsyncUpdate()
{
    // The time always moves forward, even if the clock stands still or is set back: with 1000
    // stored and the clock at 900, the next value is 1001.
    const auto next = std::max (juce::Time::currentTimeMillis(), getLastSignificantChange() + 1);
    state.setProperty (IDs::lastSignificantChange, toHexMillis (next), nullptr);
}

//==============================================================================
void Edit::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    // This is the write made by handleAsyncUpdate. Treating it as a change would trigger another
    // update, and so on without end.
    if (v == state && property == IDs::lastSignificantChange)
        return;

    // Playback position, click and count-in settings live in TRANSPORT, so changing them does not
    // count as editing the session.
    if (! isInsideTransport (v))
        markAsChanged();

    if (property == IDs::id && isItemNode (v) && holdsItems (v.getParent()))
    {
        // Someone gave an item a new id by hand: never hand that number out again.
        const auto written = EditItemID::fromID (v);
        usedItemIDs.insert (written);
        nextItemID = std::max (nextItemID, written.getRawID() + 1);
        return;
    }

    // A changed property on a DEVICE node may send a track somewhere else, which alters who feeds
    // a soloed track, so it needs the full pass as much as a solo does.
    if (((property == IDs::mute || property == IDs::solo || property == IDs::soloIsolate) && IDs::isTrackType (v.getType()))
         || v.hasType (IDs::DEVICE))
        updateMuteSoloStatuses();
}

void Edit::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    if (! isInsideTransport (parent))
        markAsChanged();

    // Second half of moveTrack: ids and wrappers are already in place, so only the order and the
    // audible flags need work.
    if (isMovingTrack)
    {
        trackOrderNeedsRebuilding = true;
        updateMuteSoloStatuses();
        return;
    }

    // Comes before any wrapper is made, because wrappers are stored in tracksByID under these ids.
    registerItemIDs (child, parent);

    // Read before addTrackWrappers raises the flag. If the order was stale already, there is
    // nothing reliable to insert into and the full pass must rebuild it.
    const auto orderWasCurrent = ! trackOrderNeedsRebuilding;

    if (isTrackContainer (parent) || child.hasType (IDs::MASTERTRACK))
        addTrackWrappers (child);

    // Lists hear of new plug-ins from here rather than from their own node, whose
    // listeners run before this one: the plug-in object must be made with the id
    // registered just above.
    if (child.hasType (IDs::PLUGIN))
        if (auto* list = findPluginListForState (parent))
            list->refresh();

    if (child.hasType (IDs::OUTPUTDEVICES) || child.hasType (IDs::DEVICE))
    {
        updateMuteSoloStatuses();
    }
    else if (trackOrderNeedsRebuilding)
    {
        // Usually new tracks: they join the order in place, and only they are worked out.
        const auto added = orderWasCurrent && ! child.hasType (IDs::MASTERTRACK) ? insertIntoTrackOrder (parent, child)
                                                                                 : juce::Array<Track*>();

        // An empty list means the tracks could not be placed one by one; the full pass then also
        // rebuilds the order, through getTrackOrder.
        if (added.isEmpty() || ! updateMuteSoloStatusesOfNewTracks (added))
            updateMuteSoloStatuses();
    }
}

void Edit::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    if (! isInsideTransport (parent))
        markAsChanged();

    // First half of moveTrack. The addition that follows does the refresh, so nothing may be
    // dropped here.
    if (isMovingTrack)
        return;

    forgetItemIDs (child, parent);
    removeTrackWrappers (child);

    // A removed track may have been the only soloed one, or a link in an output chain, so the
    // remaining tracks are all worked out again.
    if (trackOrderNeedsRebuilding || child.hasType (IDs::OUTPUTDEVICES) || child.hasType (IDs::DEVICE))
        updateMuteSoloStatuses();
}

void Edit::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    if (! isInsideTransport (parent))
        markAsChanged();

    // A reorder changes no track's folder or flags, so dropping the cached order is enough.
    if (isTrackContainer (parent))
        trackOrderNeedsRebuilding = true;
}

PluginList* Edit::findPluginListForState (const juce::ValueTree& parent) const
{
    if (parent == masterPluginList->getParentState())
        return masterPluginList.get();

    // The comparison with the track's own node keeps a copy with the same id from being taken for
    // the track. Parents that have no list of their own, such as clips, give null.
    if (IDs::isTrackType (parent.getType()))
        if (auto* track = findTrackForID (*this, EditItemID::fromID (parent)); track != nullptr && track->state == parent)
            return &track->pluginList;

    return nullptr;
}

VolumeAndPanPlugin::Ptr Edit::getMasterVolumePlugin() const
{
    // The first volume plug-in in list order is taken; the result is null when the list has none.
    for (auto* p : *masterPluginList)
        if (auto* volume = dynamic_cast<VolumeAndPanPlugin*> (p))
            return volume;

    return {};
}

//==============================================================================
juce::Array<Plugin*> getAllPlugins (const Edit& edit, bool includeMasterPlugins)
{
    juce::Array<Plugin*> result;

    // Plug-ins come in track order. The master track is skipped, and the master list, when wanted,
    // follows at the end.
    for (auto* t : getAllTracks (edit))
        if (! t->isMasterTrack())
            result.addArray (t->pluginList.getPlugins());

    if (includeMasterPlugins)
        result.addArray (const_cast<Edit&> (edit).getMasterPluginList().getPlugins());

    return result;
}

// Searches the tracks one after another, so the cost grows with the size of the Edit. Null when no
// track holds the plug-in.
Track* getTrackContainingPlugin (const Edit& edit, const Plugin* plugin)
{
    if (plugin == nullptr)
        return nullptr;

    for (auto* t : getAllTracks (edit))
        if (t->getPluginList().contains (plugin))
            return t;

    return nullptr;
}

//==============================================================================
juce::Array<Track*> getAllTracks (const Edit& edit)
{
    // Returns a copy, so a caller may add or delete tracks while looping over it. The pointers do
    // not own their tracks, though, and one to a deleted track may dangle.
    return edit.getTrackOrder();
}

juce::Array<AudioTrack*> getAudioTracks (const Edit& edit)
{
    return edit.getAudioTrackOrder();
}

// Avoids the copy that getAudioTracks makes. The reference is to the live cache, so do not add,
// move or delete tracks while looping over it.
const juce::Array<AudioTrack*>& viewAudioTracks (const Edit& edit)
{
    return edit.getAudioTrackOrder();
}

Track* findTrackForID (const Edit& edit, EditItemID id)
{
    // Reads the map directly, so it works while the cached order is stale; the tree callbacks and
    // insertNewTrack rely on that.
    const auto found = edit.tracksByID.find (id);
    return found != edit.tracksByID.end() ? found->second.get() : nullptr;
}

AudioTrack* findAudioTrackForID (const Edit& edit, EditItemID id)
{
    // Null both for an unknown id and for an id that belongs to a folder or the master track.
    return dynamic_cast<AudioTrack*> (findTrackForID (edit, id));
}

// Looks only at clips that are direct children of a track; clips nested deeper are not found. The
// result is a handle on the live node, so writing to it changes the Edit. An unknown id gives an
// invalid tree.
juce::ValueTree findClipStateForID (const Edit& edit, EditItemID id)
{
    for (auto* t : getAllTracks (edit))
        for (const auto& child : t->state)
            if (IDs::isClipType (child.getType()) && EditItemID::fromID (child) == id)
                return child;

    return {};
}

} // namespace te
