#pragma once

#include "inserts/TelemetryAnalysis.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <map>
#include <set>

namespace ostrevane::processors { class OstrevanePlugin; }

namespace ostrevane::inserts
{

/** Sends live meters of built-in inserts to the pages that subscribed to them.

    A page subscribes to some telemetry kinds (gain reduction, spectra after and before
    processing, stereo scope, levels) of one insert; while any subscription exists a
    33 ms timer drains what each subscribed processor gathered since the last tick,
    analyses it once per insert, and sends every subscription a frame with the keys of
    its own kinds, every value an integer in fixed units. Each processor's telemetry
    mask follows the union of the kinds subscribed for its insert, so taps nobody
    watches cost nothing.

    Targets: "" is the main page; any other text is the insert id of the plug-in window
    whose page subscribed. A subscription whose target is gone is purged at the next
    tick. Message thread only.
*/
class InsertTelemetryHub : private juce::Timer
{
public:
    using ProcessorLookup = std::function<processors::OstrevanePlugin* (const juce::String& insertId)>;
    using FramePush = std::function<void (const juce::String& target, const juce::var& frame)>;
    using TargetTest = std::function<bool (const juce::String& target)>;

    InsertTelemetryHub (ProcessorLookup processorForInsert, FramePush pushTelemetryFrame, TargetTest isTargetOpen);
    ~InsertTelemetryHub() override;

    static constexpr int tickMs = 33;

    /** Answers the new id ("telemetry-" and a number never reused in this run). */
    juce::String subscribe (const juce::String& insertId, int kinds, const juce::String& target);

    /** False for an unknown id. */
    bool unsubscribe (const juce::String& subscriptionId);

    /** Drops every subscription and state, switching the taps off. */
    void clearAll();

    /** One tick at the given monotonic time (the timer calls it; tests may too). */
    void buildFrames (double nowMs);

    /** Set by the owner: how many blocks of a hosted insert were silenced because its
        plug-in's output was not a signal (0 for any other insert). The first tick that
        sees a count above 0 tells the insert's subscribers once, in a frame with
        "outputSilenced" true and "silencedBlocks"; a hosted plug-in has no meters. */
    std::function<juce::int64 (const juce::String& insertId)> silencedBlocksOf;

    int kindsForInsert (const juce::String& insertId) const;
    int getNumSubscriptions() const noexcept          { return (int) subscriptions.size(); }
    bool isTicking() const noexcept                   { return isTimerRunning(); }

    /** What one tick read of one insert, in the frames' units, for the kinds its
        subscriptions asked for together; a void value is one that nobody asked for or
        that had no reading. */
    struct InsertReadings
    {
        juce::var gainReduction, modules, levels, moduleLevels, spectrum, spectrumPre, stereo;
        bool transportRunning = false;
    };

    /** The frame of one subscription: its id, the insert and the time, then the keys of
        its own kinds only; gain reduction and levels keys only where there was a reading,
        and a levels frame always says whether the transport ran. */
    static juce::var makeFrame (const juce::String& subscriptionId, const juce::String& insertId,
                                juce::int64 timestamp, int kinds, const InsertReadings&);

private:
    struct Subscription
    {
        juce::String insertId, target;
        int kinds = 0;
    };

    struct InsertState
    {
        double sampleRate = 0.0;
        TelemetryHistory left, right, pre;
        int newSamples = 0;
        TelemetrySpectrum spectrum;

        /** At a new rate the histories start again, sized for its FFT and scope windows. */
        void followRate (double rate);
    };

    using QueuedFrames = std::vector<std::pair<juce::String, juce::var>>;

    ProcessorLookup processorForInsert;
    FramePush pushTelemetryFrame;
    TargetTest isTargetOpen;

    std::map<juce::String, Subscription> subscriptions;
    std::map<juce::String, std::unique_ptr<InsertState>> states;
    std::vector<float> scratchLeft, scratchRight, scratchPre;
    std::vector<float> latestLeft, latestRight, scopePoints;   // reused by every tick
    int nextSubscriptionNumber = 1;
    std::set<juce::String> silenceReported;

    void refreshProcessorMask (const juce::String& insertId);
    void dropStateIfUnsubscribed (const juce::String& insertId);
    void keepTimerInStep();
    void timerCallback() override;

    // The steps of one tick, in order.
    void purgeSubscriptionsOfClosedTargets();
    std::set<juce::String> subscribedInserts() const;
    void queueSilenceNotices (const juce::String& insertId, juce::int64 timestamp, QueuedFrames&);
    bool readInsert (const juce::String& insertId, processors::OstrevanePlugin&, InsertReadings&);
    void drainStreams (processors::OstrevanePlugin&, InsertState&, int kinds);
    void analyseSpectra (InsertState&, int kinds, double rate, InsertReadings&);
    void analyseStereo (InsertState&, double rate, InsertReadings&);
    void queueFrames (const juce::String& insertId, juce::int64 timestamp, const InsertReadings&, QueuedFrames&) const;

    JUCE_DECLARE_NON_COPYABLE (InsertTelemetryHub)
};

} // namespace ostrevane::inserts
