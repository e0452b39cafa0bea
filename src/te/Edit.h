#pragma once

#include "te/AudioTrack.h"
#include "te/AutomationRecordManager.h"
#include "te/EditItemID.h"
#include "te/FolderTrack.h"
#include "te/MasterTrack.h"
#include "te/SelectionManager.h"
#include "te/TempoSequence.h"
#include "te/TimeTypes.h"
#include "te/plugins/PluginCache.h"
#include "te/plugins/PluginList.h"
#include "te/plugins/VolumeAndPanPlugin.h"
#include "te/playback/TransportControl.h"

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace te
{

class Engine;

/** A session: one juce::ValueTree (root `EDIT`) and the engine objects that wrap it.

    Every engine object reads and writes this tree; there is no second copy of the
    model. Properties and nodes the engine does not know (the program's `ov...` and
    `ostrevane...` data, anything else) are carried untouched and keep their order.

    Tracks, clips and plug-ins are identified by an EditItemID in their `id` property.
    The Edit hands out new ids above every id it has seen; an item that arrives
    without a valid id, or with one already used in this Edit, is given a new one.
    Copies of a state keep their ids, so an Edit built from a deep copy has the same
    ids as the original.

    Everything here is message thread only, except markAsChanged().

    Why one class of this size: it is the root of the model. Its members are what every
    engine object reaches the tree through (the tracks in their order, their creation
    and removal, the items' ids, the click, count-in and monitoring settings of the
    session) and the tree listener's callbacks that keep the wrappers in step with the
    tree; the jobs with state of their own are classes it hands out (TempoSequence,
    TransportControl, PluginCache, AutomationRecordManager).
*/
class Edit : private juce::ValueTree::Listener,
             private juce::AsyncUpdater
{
public:
    enum class EditRole
    {
        forEditing = 0,
        forRendering = 1    // never gets a playback context or input instances
    };

    struct Options
    {
        Engine& engine;
        juce::ValueTree editState;
        ProjectItemID editProjectItemID;
        EditRole role = EditRole::forEditing;
        int numUndoLevelsToStore = 30;
        std::function<juce::File()> editFileRetriever;
    };

    /** An Edit over `options.editState`, whose root must be `EDIT` (else null). Missing
        engine nodes (`MASTERPLUGINS`, `MASTERTRACK`, `TEMPOSEQUENCE`, `TRANSPORT`) are
        added. The project item id is the one in the options when valid, else the
        state's `projectID`, else a new one; it is written to `projectID`. */
    static std::unique_ptr<Edit> createEdit (Options);

    /** A new Edit over a fresh state (`options.editState` is ignored): a master list
        holding one "volume" at 0 dB, a master track, 120 bpm in 4/4, a transport and
        no tracks. */
    static std::unique_ptr<Edit> createEmptyEdit (Options);

    ~Edit() override;

    Engine& engine;
    juce::ValueTree state;

    //==============================================================================
    ProjectItemID getProjectItemID() const noexcept     { return projectItemID; }
    EditRole getEditRole() const noexcept               { return role; }

    /** The Edit's file, from the retriever given in the options (none: an empty File).
        Relative media paths resolve against its folder. */
    juce::File getEditFile() const;

    juce::UndoManager& getUndoManager() noexcept        { return undoManager; }

    /** A new id, unique in this Edit. */
    EditItemID createNewItemID();

    AutomationRecordManager& getAutomationRecordManager() noexcept   { return automationRecordManager; }

    /** Play, record, position, loop and the playback context. */
    TransportControl& getTransport() const noexcept     { return *transportControl; }

    /** Asks for a new playback graph; requests are coalesced (1 ms) and held back
        while a TransportControl::ReallocationInhibitor exists. */
    void restartPlayback();

    /** How many times restartPlayback() has been called. */
    int getNumPlaybackRestartRequests() const noexcept  { return numPlaybackRestartRequests; }

    /** Offline renders of this Edit now running (EditRenderer counts them). Any thread. */
    int getNumRendersInProgress() const noexcept        { return numRendersInProgress.load (std::memory_order_acquire); }
    bool isRendering() const noexcept                   { return getNumRendersInProgress() > 0; }

    /** EditRenderer's side of the count: +1 when a render starts, -1 when it ends. */
    void addRenderInProgress (int delta) noexcept       { numRendersInProgress.fetch_add (delta, std::memory_order_acq_rel); }

    //==============================================================================
    /** Every plug-in object of this Edit, placed or not. */
    PluginCache& getPluginCache() noexcept              { return *pluginCache; }

    /** The master chain (`MASTERPLUGINS`). */
    PluginList& getMasterPluginList() noexcept          { return *masterPluginList; }

    /** The first "volume" of the master list, or null. */
    VolumeAndPanPlugin::Ptr getMasterVolumePlugin() const;

    //==============================================================================
    MasterTrack* getMasterTrack() const noexcept        { return masterTrack.get(); }

    /** A new audio track at `insertPoint`, with a "volume" then a "level" plug-in when
        `addDefaultPlugins` is set. Null when the Edit already has the maximum number
        of tracks, or the insert point's parent is not a folder track of this Edit. */
    AudioTrack::Ptr insertNewAudioTrack (TrackInsertPoint insertPoint, SelectionManager* = nullptr, bool addDefaultPlugins = true);

    /** A new, empty folder track at `insertPoint`; null as for audio tracks. */
    FolderTrack::Ptr insertNewFolderTrack (TrackInsertPoint insertPoint, SelectionManager* = nullptr);

    /** Removes the track (with everything inside it, for a folder). The master track,
        and tracks of other Edits, are left alone. */
    void deleteTrack (Track*);

    /** Moves the track's node to the insert point; its wrapper and item id stay the
        same. Refused (false) for the master track, a folder into itself or its own
        contents, and a parent that is not a folder track. */
    bool moveTrack (Track::Ptr, TrackInsertPoint);

    /** Audio and folder tracks plus the master. */
    int getNumTracksIncludingMaster() const noexcept    { return static_cast<int> (tracksByID.size()); }

    /** The end of the last clip; 0 with none. */
    TimeDuration getLength() const;

    /** Works out every track's audible flag again. Runs by itself after any mute,
        solo, solo-isolate, routing or track-structure change. */
    void updateMuteSoloStatuses();

    /** Holds the audible-flag pass back while many routings or switches change at once
        (a session being restored sets hundreds of outputs): every change that would run
        the pass only notes it, and the pass runs once when the outermost hold ends. */
    class MuteSoloUpdateHold
    {
    public:
        explicit MuteSoloUpdateHold (Edit&) noexcept;
        ~MuteSoloUpdateHold();

    private:
        Edit& edit;
        JUCE_DECLARE_NON_COPYABLE (MuteSoloUpdateHold)
    };

    //==============================================================================
    // Metronome, count-in and monitoring: `TRANSPORT` properties.
    bool isClickTrackEnabled() const;
    void setClickTrackEnabled (bool);
    bool getClickTrackEmphasiseBars() const;
    void setClickTrackEmphasiseBars (bool);

    /** 0..1. Without a value of its own the Edit uses the stored setting, else 0.5. */
    float getClickTrackGain() const;

    /** Clamped to 0..1 (a non-finite value changes nothing); also stored as the
        setting, so that new Edits start from it. */
    void setClickTrackGain (float);

    enum class CountIn { none, oneBar, twoBar, oneBeat, twoBeat };

    /** The Edit's own mode when it has one (`countInMode`), else the setting
        "countInMode": 0 is none, anything else one bar. */
    CountIn getCountInMode() const;
    void setCountInMode (CountIn);

    /** Beats of count-in for a take starting at the transport position; a bar is the
        numerator of the time signature there. */
    int getNumCountInBeats() const;

    bool getLowLatencyMonitoring() const;

    /** While on, live playback bypasses plug-ins with latency on armed or monitoring
        tracks, except those listed. Renders ignore it. */
    void setLowLatencyMonitoring (bool, const juce::Array<EditItemID>& exemptPlugins);
    juce::Array<EditItemID> getLowLatencyMonitoringExemptPlugins() const   { return lowLatencyExemptPlugins; }

    //==============================================================================
    /** Milliseconds since the epoch of the last change that matters for saving: any
        change of the state outside `TRANSPORT`, or a markAsChanged() call. Stored in
        `lastSignificantChange` as hex, set when the Edit is made. */
    juce::int64 getLastSignificantChange() const;

    /** Moves the time of the last significant change on. Any thread; calls in one turn
        of the message loop give one write, made on the message thread, and every
        write is later than the one before. */
    void markAsChanged();

    //==============================================================================
    TempoSequence tempoSequence;

private:
    friend juce::Array<Track*> getAllTracks (const Edit&);
    friend juce::Array<AudioTrack*> getAudioTracks (const Edit&);
    friend const juce::Array<AudioTrack*>& viewAudioTracks (const Edit&);
    friend Track* findTrackForID (const Edit&, EditItemID);

    Edit (const Options&, juce::ValueTree validatedState);

    juce::UndoManager undoManager;
    std::atomic<int> numRendersInProgress { 0 };
    AutomationRecordManager automationRecordManager;
    std::unique_ptr<PluginCache> pluginCache;           // before the lists and tracks that use it
    std::unique_ptr<PluginList> masterPluginList;
    std::unique_ptr<TransportControl> transportControl;
    int numPlaybackRestartRequests = 0;
    std::function<juce::File()> editFileRetriever;
    ProjectItemID projectItemID;
    EditRole role;

    std::unordered_map<EditItemID, Track::Ptr> tracksByID;
    MasterTrack::Ptr masterTrack;
    mutable juce::Array<Track*> trackOrder;
    mutable bool trackOrderNeedsRebuilding = true;
    mutable juce::Array<AudioTrack*> audioTrackOrder;
    mutable bool audioTrackOrderNeedsRebuilding = true;

    // What the last full mute/solo pass found, so that adding a track that changes no
    // other track's status costs the same at any size.
    bool anySoloAtLastUpdate = false;
    int muteSoloHolds = 0;
    bool muteSoloUpdateHeldBack = false;
    std::unordered_set<EditItemID> outputTargetIDs;   // every track output's target; may hold stale ids

    std::unordered_set<EditItemID> usedItemIDs;
    std::uint64_t nextItemID = 1;
    bool isMovingTrack = false;

    juce::Array<EditItemID> lowLatencyExemptPlugins;

    juce::ValueTree getTransportState() const;
    void ensureEngineNodes();
    void initialiseProjectID (ProjectItemID fromOptions);

    PluginList* findPluginListForState (const juce::ValueTree& parent) const;
    void registerItemIDs (juce::ValueTree& item, const juce::ValueTree& parent);
    void forgetItemIDs (const juce::ValueTree& item, const juce::ValueTree& parent);
    void addTrackWrappers (const juce::ValueTree&);
    void removeTrackWrappers (const juce::ValueTree&);
    const juce::Array<Track*>& getTrackOrder() const;
    const juce::Array<AudioTrack*>& getAudioTrackOrder() const;

    /** Puts the wrappers of a newly added track node (and of the tracks inside it)
        into the current track order; answers them, or nothing when the order has to
        be rebuilt instead. */
    juce::Array<Track*> insertIntoTrackOrder (const juce::ValueTree& parent, const juce::ValueTree& child);
    /** Puts the audio tracks of `added`, now at `position` in the track order, into the
        current audio track order. */
    void insertIntoAudioTrackOrder (int position, const juce::Array<Track*>& added);

    /** Works out the audible flags of tracks just added, when nothing else can hear
        of them (none is soloed and no other track outputs into one); false when the
        full pass is needed. */
    bool updateMuteSoloStatusesOfNewTracks (const juce::Array<Track*>& added);

    void noteOutputTargets (const Track&);

    juce::ValueTree getParentStateFor (const TrackInsertPoint&) const;
    int getInsertIndex (const juce::ValueTree& parent, const TrackInsertPoint&) const;
    Track::Ptr insertNewTrack (juce::ValueTree newState, TrackInsertPoint);

    void handleAsyncUpdate() override;
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;

    JUCE_DECLARE_NON_COPYABLE (Edit)
};

//==============================================================================
/** Audio and folder tracks depth-first in Edit order (each folder before its
    contents), then the master track. This order is the bit order of render track
    sets. */
juce::Array<Track*> getAllTracks (const Edit&);

/** The audio tracks in the order of getAllTracks(). */
juce::Array<AudioTrack*> getAudioTracks (const Edit&);

/** The same list without copying it: the Edit's own, good until tracks are added,
    removed or moved. Never loop over it while changing the tracks. */
const juce::Array<AudioTrack*>& viewAudioTracks (const Edit&);

/** The track (master included) with this id, or null. */
Track* findTrackForID (const Edit&, EditItemID);
AudioTrack* findAudioTrackForID (const Edit&, EditItemID);

/** The plug-ins of every track's chain in getAllTracks() order, then (when asked) the
    master list. */
juce::Array<Plugin*> getAllPlugins (const Edit&, bool includeMasterPlugins);

/** The track whose chain holds the plug-in (the master track for the master list). */
Track* getTrackContainingPlugin (const Edit&, const Plugin*);

/** The state of the clip with this id on any track, or an invalid tree. */
juce::ValueTree findClipStateForID (const Edit&, EditItemID);

} // namespace te
