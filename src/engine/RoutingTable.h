#pragma once

#include "te/Edit.h"

#include <map>
#include <optional>
#include <string>

namespace ostrevane::engine
{

//==============================================================================
/** The stored input and output routings of the tracks, by item-id key, and the rules
    that keep the engine's outputs and input gating in step with them: a route that
    would feed back is refused before anything changes, and while a batch is open the
    setters only note the work, which the outermost batch's end does once.

    Message thread only.
*/
class RoutingTable
{
public:
    /** What the table needs from the program's track model. */
    struct Host
    {
        virtual ~Host() = default;

        virtual te::Edit* getEdit() const noexcept = 0;
        virtual juce::String getAppTrackId (te::AudioTrack&) = 0;
        virtual te::AudioTrack* findTrackById (const juce::String& id) = 0;
        virtual te::AudioTrack* findTrackByItemId (const std::string& key) const = 0;
        virtual bool isBusTrack (const te::AudioTrack&) const = 0;
        virtual bool canTakeAudioInput (const te::AudioTrack&) const = 0;
        virtual bool isTrackArmed (const std::string& key) const = 0;
        virtual bool isInputMonitoring (const std::string& key) const = 0;

        /** Disarms a track that has an arming entry; one without stays without. */
        virtual void disarmStoredTrack (const std::string& key) = 0;

        /** Re-assigns inputs after a routing change (see EngineManager::syncInputs). */
        virtual void syncInputs (bool startingToRecord) = 0;

        /** The routings changed: the track list must be built again. */
        virtual void noteStateChanged() noexcept = 0;

        /** The track as the page sees it, for the setters' answers. */
        virtual juce::var trackToVar (te::AudioTrack&) = 0;
    };

    explicit RoutingTable (Host& h) : host (h) {}

    //==============================================================================
    /** What a setter answers after a change: the track as the page sees it, or (for a
        session restore, where nobody waits for it) nothing. Refusals are answered
        either way. */
    enum class Answer { track, none };

    /** Stores a track's output routing and points its engine output there; refuses
        (changing nothing) a route that would feed back. A void routing resets it. */
    juce::var setOutputRouting (const juce::String& id, const juce::var& routing, Answer = Answer::track);

    /** Stores a track's input routing; a track or bus source becomes the source's
        output. Refuses (changing nothing) a source the track already feeds. */
    juce::var setInputRouting (const juce::String& id, const juce::var& routing, Answer = Answer::track);

    /** Stores a routing as it is, with no checks and no engine change (a restore). */
    void storeInputRouting (const std::string& key, const juce::var& routing)   { inputs[key] = routing; }
    void storeOutputRouting (const std::string& key, const juce::var& routing)  { outputs[key] = routing; }

    /** The stored routing of a key, or null. */
    const juce::var* findInputRouting (const std::string& key) const;
    const juce::var* findOutputRouting (const std::string& key) const;

    const std::map<std::string, juce::var>& getInputRoutings() const noexcept    { return inputs; }

    /** Forgets one track's routings, or (clear) every track's. */
    void forget (const std::string& key);
    void clear();

    //==============================================================================
    void beginBatch() noexcept                  { ++batchDepth; }
    void endBatch();

    /** Makes every audio track's engine output agree with the stored routings, then
        refreshes the input gating (asking for a new graph when it changed). */
    void applyOutputRoutings();

    /** Writes each track's gating properties from its input routing and monitoring;
        true when any changed. */
    bool applyTrackInputGating();

    /** Points the track's output at `target` unless that closes a loop of outputs. */
    bool connectOutputToTrack (te::AudioTrack& track, te::AudioTrack& target);
    void disconnectOutput (te::AudioTrack& track);

    //==============================================================================
    /** Whether audio of `from` reaches `to` through outputs, input routings, sends and
        (when asked) key inputs. A track reaches itself. */
    bool routeReaches (te::AudioTrack& from, te::AudioTrack& to, bool includeKeyInputs);

    /** How `from` reaches `to`, worded for a refusal. */
    juce::String describeRoute (te::AudioTrack& from, te::AudioTrack& to);

    std::optional<juce::String> checkSendFeedback (te::AudioTrack& source, te::AudioTrack& destination);

    /** The refusal of the first armed track whose track or bus input is gone or is fed
        by the track itself; none when recording may start. */
    std::optional<juce::String> checkRecordInputs();

    /** The tracks that take `track` as their input. */
    juce::Array<te::AudioTrack*> getInputConsumers (const te::AudioTrack& track);

private:
    Host& host;
    std::map<std::string, juce::var> inputs, outputs;

    int batchDepth = 0;
    bool outputsPending = false, inputSyncPending = false;

    void applyOrDeferOutputRoutings();
    void syncOrDeferInputs();

    JUCE_DECLARE_NON_COPYABLE (RoutingTable)
};

} // namespace ostrevane::engine
