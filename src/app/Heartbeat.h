#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

namespace ostrevane
{

/** The main window's 16 ms heartbeat: one tick runs its duties in a fixed order.

    1. the teardown (once begun, the tick does only that step)
    2. stale engine holds: a bulk edit left open ends when the transport runs, or after
       10 s (wall clock) while no session hydrates
    3. the wake check
    4. the plug-in scan handoff (at most once a second, monotonic clock)
    5. bounce progress, every 6th tick
    6. the window chrome state (unforced)
    7. live MIDI input
    8. the session change watch ("nativeSessionStateChanged", at most every 250 ms)
    9. the selection-range end
   10. the transport state, every 12th tick, every tick during a count-in
   11. the live region list, every 4th tick while recording
   12. the meter frame, every 2nd tick while no session hydrates
   13. the preview state, every 4th tick while a preview is active

    Every owner is reached through a function that the main window fills in (a test fills
    in doubles); a missing function makes its step do nothing. Counters advance only
    when their step is reached. Message thread only.
*/
class Heartbeat
{
public:
    static constexpr int periodMs = 16;
    static constexpr int bounceTicks = 6, transportTicks = 12, liveRegionTicks = 4, meterTicks = 2, previewTicks = 4;
    static constexpr juce::int64 bulkEditIdleLimitMs = 10000;
    static constexpr double handoffIntervalMs = 1000, changeWatchIntervalMs = 250;

    /** A placeholder insert waiting for its plug-in, as the insert manager lists it. */
    struct UnavailableInsert
    {
        juce::String insertId, reason, pluginType, pluginPath, pluginUniqueId;
    };

    /** What the scanner knows: files (bad, in its scan state, or scanned) and unique ids
        as lower-case hexadecimal. */
    struct KnownPlugins
    {
        juce::StringArray files, ids;
    };

    /** The progress of a running bounce. */
    struct BounceProgress
    {
        bool mix = false;                 // a mix bounce, else a track bounce
        double totalSeconds = 0;          // mix
        double progress = 0;              // of the job, or of the current track
        int currentTrackIndex = 0, totalTracks = 0;
        juce::String currentTrackName;
    };

    struct Owners
    {
        // 1
        std::function<bool()> isTearingDown;
        std::function<void()> advanceTeardown;

        // 2
        std::function<bool()> hasEdit, isTransportRunning, isBulkEditOpen, isHydrating;
        std::function<juce::int64()> bulkEditStartMs;
        std::function<void()> endBulkEdit;

        // 3
        std::function<void()> checkWakeRecovery;

        // 4: scan handoff
        std::function<bool()> scanStartupBegun, isActivationRunning, isFinalizedEditCurrent,
                              isRecording, isHydrationRunRegistered;
        std::function<std::vector<UnavailableInsert>()> listUnavailableInserts;
        std::function<KnownPlugins()> knownPlugins;
        std::function<void (const juce::StringArray&)> activateUnavailableInserts;

        // 5
        std::function<std::optional<BounceProgress>()> bounceProgress;

        // 6, 7
        std::function<void()> pushWindowChromeState;
        std::function<bool()> pollHardwareMidi;          // true: a first note arrived
        std::function<void()> pushRegionListLive;

        // 8: session change watch
        std::function<std::optional<juce::int64>()> editChangeStamp;   // nothing without an edit
        std::function<bool()> isInEditorCall, hasWatchedInserts;
        std::function<bool (double nowMs)> evaluateWatchedInserts;     // true: a change

        // 9, 10
        std::function<void()> checkSelectionEnd;
        std::function<bool()> isCountInRunning;
        std::function<void()> pushTransportState;

        // 12
        std::function<std::optional<juce::var> ()> publishMeterFrame;  // the frame to send

        // 13
        std::function<bool()> isPreviewActive;
        std::function<void()> pushPreviewState;

        std::function<void (const juce::String& event, const juce::var& data)> emit;

        /** The page has reported ready: before that, steps 5 to 13 push nothing (no page
            listens yet, and its ready report starts the meters afresh). Unset: ready. */
        std::function<bool()> isPageReady;
    };

    struct Clocks
    {
        std::function<juce::int64()> wallMs;   // the bulk edit's clock
        std::function<double()> monotonicMs;   // the handoff's and the change watch's
    };

    Heartbeat (Owners, Clocks);

    void tick();

    /** A plug-in's id as the handoff compares it: its unique id, or its deprecated id
        when the unique id is 0, in lower-case hexadecimal without leading zeros; empty
        when both are 0. */
    static juce::String knownPluginIdText (int uniqueId, int deprecatedUid);

    /** The insert ids of the rows waiting for a scan whose plug-in is now known. */
    static juce::StringArray insertsNowScanned (const std::vector<UnavailableInsert>&, const KnownPlugins&);

    /** The "bounceMixProgress" or "bounceProgress" event for a running bounce. */
    static std::pair<juce::String, juce::var> bounceProgressEvent (const BounceProgress&);

    /** When the last handoff check ran (negative: none yet). */
    double getLastHandoffCheckMs() const noexcept   { return lastHandoffCheckMs; }

private:
    Owners owners;
    Clocks clocks;

    int bounceCounter = 0, transportCounter = 0, liveRegionCounter = 0, meterCounter = 0, previewCounter = 0;
    double lastHandoffCheckMs = -1;

    std::optional<juce::int64> watchStamp;
    bool watchDirty = false;
    double lastWatchEvaluationMs = -1.0e300;   // long ago: the first evaluation may run at once

    void endStaleHolds();
    void handOffScannedPlugins();
    void watchSessionChanges();
    static bool reached (int& counter, int threshold) noexcept;
    void emit (const juce::String& event, const juce::var& data);
    static bool ask (const std::function<bool()>& f)    { return f != nullptr && f(); }
    static void run (const std::function<void()>& f)    { if (f != nullptr) f(); }
};

} // namespace ostrevane
