#pragma once

#include "engine/AutomationLanes.h"
#include "te/Edit.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace te { class AuxSendPlugin; }

namespace ostrevane::engine
{

//==============================================================================
/** The page's automation lanes, stored under their track's key ("master" for the
    master) and written into the curves of the parameters they target.

    Whenever a change stops a lane driving a control, the control keeps the value the
    lane gave it (a handback) instead of jumping back to its own old setting: a change
    takes a snapshot of the driven controls before, and commits the handbacks after.

    A lane id names one lane across the whole store. Message thread only.
*/
class AutomationLaneStore
{
public:
    using DrivenAutomationControl = automation::DrivenAutomationControl;
    using AutomationSnapshot = automation::AutomationSnapshot;
    using Lanes = std::map<std::string, juce::Array<juce::var>>;

    /** What the store needs from the program's track model. */
    struct Host
    {
        virtual ~Host() = default;

        virtual te::Edit* getEdit() const noexcept = 0;
        virtual te::AudioTrack* findTrackById (const juce::String& id) = 0;
        virtual te::AudioTrack* findTrackByItemId (const std::string& key) const = 0;
        virtual juce::String getMasterAutomationMode() const = 0;
        virtual bool isAutomationSuspended() const noexcept = 0;
        virtual double getPanDepth() const noexcept = 0;

        /** One entry of the track list (a track key or "master") changed. */
        virtual void noteEntryChanged (const std::string& key) = 0;

        /** The track (or master) as the page sees it, for the setters' answers. */
        virtual juce::var trackToVar (te::AudioTrack&) = 0;
        virtual juce::var masterTrackToVar() = 0;

        /** How handbacks reach the track's own controls. */
        virtual juce::var setTrackGain (const juce::String& id, double gainDb) = 0;
        virtual juce::var setTrackPan (const juce::String& id, double pan, int channelIndex) = 0;
        virtual juce::var setTrackMute (const juce::String& id, bool muted) = 0;

        /** Runs a handback to a plug-in parameter (see AutomationState::runParameterChange). */
        virtual void runParameterChange (std::function<void()> change) = 0;
    };

    /** Which lanes a snapshot looks at: the ones with one lane id, the ones stored under
        one key, or (both null) every lane. */
    struct Scope
    {
        const juce::String* laneId = nullptr;
        const std::string* key = nullptr;

        bool isEverything() const noexcept        { return laneId == nullptr && key == nullptr; }
    };

    explicit AutomationLaneStore (Host& h) : host (h) {}

    //==============================================================================
    // Storage
    const Lanes& getStoredLanes() const noexcept   { return storedLanes; }
    void setStoredLanes (const std::string& key, juce::Array<juce::var>);

    /** Forgets one key's lanes, or (clear) every lane and live preview value. */
    void forget (const std::string& key);
    void clear();

    //==============================================================================
    // The page's lane commands
    juce::var getAutomationLanes (const juce::String& trackId);
    juce::var setAutomationLane (const juce::var& lane);
    juce::var setAutomationLaneDuringWrite (const juce::var& lane, std::optional<double> previewValue);
    juce::var writeAutomationLane (const juce::var& lane, bool duringWrite);

    /** What setAutomationLane does, for a session restore: nobody waits for the track
        object, so none is built. */
    void restoreAutomationLane (const juce::var& lane);
    bool deleteAutomationLane (const juce::String& laneId);
    juce::var setAutomationBypass (const juce::String& laneId, bool bypassed);

    /** Applies every lane again around `change` (which may change what the host's
        modes or suspension say), handing back what stops being driven. */
    void reapplyAllAround (const std::function<void()>& change);

    /** Applies again the lanes stored under one key. */
    void applyStoredLanes (const std::string& key);

    //==============================================================================
    // Lanes and the controls they drive
    te::AutomatableParameter::Ptr resolveAutomationParameter (const juce::var& lane);
    te::AuxSendPlugin* findSendById (const juce::String& sendId) const;
    void applyAutomationLane (const juce::var& lane);
    void clearAutomationParameterCurve (const juce::var& lane);
    void applyMuteLaneEffects (const juce::var& lane);
    void applyTrackMuteState (te::Track&);
    void applySendEnabledState (te::AuxSendPlugin&);
    bool isTrackMuteAutomated (te::Track&) const;
    bool isSendMuteAutomated (const juce::String& sendId) const;
    void reapplySendAutomationLanes (const juce::String& sendId);
    void reapplyInsertAutomationLanes (const juce::String& insertId);
    int dropInsertAutomationLanes (const juce::String& insertId);

    AutomationSnapshot snapshotDrivenAutomationControls (Scope);
    void commitAutomationHandbacks (const AutomationSnapshot& before, Scope);

    /** The same over every lane. */
    AutomationSnapshot snapshotDrivenAutomationControls()                { return snapshotDrivenAutomationControls (Scope {}); }
    void commitAutomationHandbacks (const AutomationSnapshot& before)   { commitAutomationHandbacks (before, Scope {}); }

    /** The effective automation mode of a store key: "off" while suspended. */
    juce::String effectiveAutomationMode (const std::string& key) const;

    /** Tracks whose main pan and inserts whose parameter automation handed back; the
        flush after an automation command takes (and empties) them. */
    juce::StringArray takeDeferredPanTrackIds()  { return std::exchange (deferredPanTrackIds, {}); }
    juce::StringArray takeDeferredInsertIds()    { return std::exchange (deferredInsertIds, {}); }

    /** Curve edits made by the last lane application (for measurements). */
    automation::CurveEdits getLastCurveEdits() const noexcept { return lastCurveEdits; }

private:
    Host& host;
    Lanes storedLanes;

    // How many stored lanes carry each lane id: a lane whose id is stored nowhere needs
    // no search of the other tracks' lanes when it is written.
    std::unordered_map<juce::String, int> laneIdCounts;
    void countLaneId (const juce::var& lane, int delta);
    void countLaneIds (const juce::Array<juce::var>& lanes, int delta);
    bool isStoredAnywhere (const juce::String& laneId) const   { return laneIdCounts.count (laneId) != 0; }
    std::unordered_map<std::string, double> previewValues;
    juce::StringArray deferredPanTrackIds, deferredInsertIds;
    automation::CurveEdits lastCurveEdits;

    struct Lookups;
    te::AutomatableParameter::Ptr resolveAutomationParameter (const juce::var& lane, Lookups*);

    enum class LaneAnswer { trackObject, none };
    juce::var writeAutomationLane (const juce::var& lane, bool duringWrite, LaneAnswer);

    JUCE_DECLARE_NON_COPYABLE (AutomationLaneStore)
};

} // namespace ostrevane::engine
