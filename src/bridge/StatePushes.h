#pragma once

#include "bridge/BridgeSnapshotStore.h"
#include "engine/EngineManager.h"
#include "engine/TrackFingerprints.h"
#include "engine/MarkerList.h"

#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ostrevane::bridge
{

/** The secondary windows (plug-in editors, the MIDI editor and its tool windows) that
    mirror part of the main page's state. Each open window adds a target and removes it
    when it closes; events reach the targets in the order they were added. Message
    thread only. */
class SecondaryWindowPushes
{
public:
    using Target = std::function<void (const juce::String& event, const juce::var& data)>;

    /** Answers the id that removeTarget() takes. */
    int addTarget (Target);
    void removeTarget (int id);

    bool isEmpty() const noexcept                 { return targets.empty(); }

    /** Sends one event to every target. A target may add or remove targets meanwhile;
        the ones present when the push began are told. */
    void push (const juce::String& event, const juce::var& data) const;

private:
    std::vector<std::pair<int, Target>> targets;
    int nextId = 1;
};

/** Decides when the secondary windows hear of the transport: they show a playhead they
    move themselves, so during smooth playback they need a position about once a second,
    and within 100 ms of a jump (loop, seek), a stop or a change of any other field.
    The main page is not throttled. */
class SecondaryTransportThrottle
{
public:
    /** Given the full transport state and the monotonic time, answers whether to send
        now, and if so takes the state as the last one sent. */
    bool shouldSend (const juce::var& fullState, double nowMs);

    void reset() noexcept                         { hasRecord = false; }

private:
    bool hasRecord = false;
    std::string shortText;
    double millis = 0, sentAtMs = 0;
};

/** The track list's text from the texts of its entries, each as written one level
    inside the list: what a push stores, and the one part of a push whose cost grows
    with the size of the whole list. */
std::string joinTrackListEntries (const std::vector<std::shared_ptr<const std::string>>& entries);

/** The same text, still as its pieces. */
JoinedText trackListText (std::vector<std::shared_ptr<const std::string>> entries);

/** The data of a "regionJobProgress" event: {"jobId", "state"} and, only when the
    fraction is 0 or more, "fraction" clamped to 0..1. Void (nothing to send) for an
    empty job id. */
juce::var makeRegionJobProgress (const juce::String& jobId, const juce::String& state, double fraction);

/** The builders of the pages' state events: each reads its list from its owner, and
    sends only when the text differs from the last one sent, so command handlers may
    push after every command without flooding the page.

    The track list keeps the text of each entry with the fingerprint of the state it was
    written from, writes again only the entries whose fingerprint changed, and joins the
    list from the kept texts: while nothing changed, a push costs one pass over the
    fingerprints instead of a build.
    Message thread only.
*/
class StatePushes
{
public:
    struct Outlets
    {
        /** Sends one event to the main page (list events become snapshot references). */
        std::function<void (const juce::String& event, const juce::var& data)> emit;

        /** Stores a snapshot text and answers its reference. */
        std::function<juce::var (std::string jsonText)> storeSnapshot;

        /** True while a session hydrates: the list pushes wait for its end. */
        std::function<bool()> isHydrating;

        /** The recording service's own recording flag (the engine's when not set). */
        std::function<bool()> isRecording;

        /** Monotonic milliseconds (the process clock when not set). */
        std::function<double()> nowMs;

        /** Stores a snapshot text given as its pieces and answers its reference; when not
            set, the track list is joined and goes to storeSnapshot. */
        std::function<juce::var (JoinedText)> storeJoinedSnapshot;
    };

    StatePushes (engine::EngineManager&, engine::MarkerList&, Outlets);

    void pushTrackList();
    void pushMarkerList();
    void pushTransportState();

    /** The send list (the array goes out; the push channel stores it) and the insert
        list (stored as a snapshot, its reference goes out and to the secondary windows),
        each from its owner's array, only when its text changed. */
    void pushSendList (const juce::var& sends);
    void pushInsertList (const juce::var& inserts);

    /** The full transport state with "isRecording" taken from the recording service. */
    juce::var getTransportState();

    /** Forgets what was sent, so that the next pushes send everything again. */
    void forgetSentState();

    /** The windows that get the track list and the throttled transport state. */
    SecondaryWindowPushes& getSecondaryWindows() noexcept     { return secondaryWindows; }

private:
    engine::EngineManager& engine;
    engine::MarkerList& markers;
    Outlets outlets;
    SecondaryWindowPushes secondaryWindows;
    SecondaryTransportThrottle secondaryTransportThrottle;

    std::string lastMarkerListText, lastTransportText, lastSendListText, lastInsertListText;

    using EntryText = std::shared_ptr<const std::string>;

    struct KeptEntry
    {
        juce::uint64 itemId = 0;
        const te::AudioTrack* track = nullptr;    // alive while no track has left the Edit
        engine::TrackEntryFingerprint fingerprint;
        EntryText text;

        // The track's fader, found again only when the track's revision moves on: its
        // chain is part of its node, so while the revision stands the fader does too.
        const juce::uint64* revision = nullptr;   // the engine's slot for this track
        te::VolumeAndPanPlugin* volume = nullptr;

        juce::uint64 volumeRevision = 0;
        bool hasVolume = false;
    };

    std::vector<KeptEntry> keptTrackEntries;     // in the order of the last push
    std::vector<KeptEntry> spareTrackEntries;    // empty; its storage is reused by the next push
    std::unordered_set<juce::uint64> keptTrackIds;
    KeptEntry keptMasterEntry;
    engine::SharedEntryFingerprint keptEntriesShared;
    bool hasKeptEntries = false;

    bool listsMaster = false;          // whether the kept list ends with the master's entry
    bool hasLastTrackList = false;

    /** Brings the kept entries up to the track list as it is now; true when the list
        differs from the one they held. */
    bool collectTrackListEntries();
    /** The same for a list whose tracks came, went or moved among the kept ones. */
    void collectReorderedEntries (const juce::Array<te::AudioTrack*>&, bool rewrite);
    bool refreshKeptEntry (KeptEntry&, te::AudioTrack&, bool rewrite);
    /** The texts of the kept list, in order. */
    std::vector<EntryText> listedEntryTexts() const;

    bool hydrating() const    { return outlets.isHydrating != nullptr && outlets.isHydrating(); }
    double nowMs() const;
};

} // namespace ostrevane::bridge
