#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace ostrevane::jobs
{

/** Knows every bridge request that carries an id, from the moment the bridge accepts
    it until its reply has been handed back, and which lane job (if any) runs it.

    The registry only keeps the record; the pending-request report is built from it
    by buildPendingReport(). Everything here runs on the message thread without a
    lock, except the two wrappers it hands out: the reply wrapper from track() may be
    called on any thread (it only hands an update to the caller's post function), and
    the lane-job wrapper from laneJob() runs on a worker and touches nothing but its
    own JobState.

    Each page load starts a new generation (beginNewPage()). Replies and lane jobs of
    an earlier page then find either no entry or an entry of another generation, and
    change nothing.
*/
class InFlightRegistry
{
public:
    /** Milliseconds on a monotonic clock. */
    using Clock = std::function<double()>;
    using Completion = std::function<void (juce::var)>;
    using Update = std::function<void (InFlightRegistry&)>;
    /** Runs an update on the registry on the message thread: at once when called
        there, otherwise posted. It may drop the update once the registry is gone. */
    using Post = std::function<void (Update)>;
    using Job = std::function<void()>;

    /** Progress of one lane job, shared by its entry and the job's wrapper; written
        by the worker, read by the report. */
    struct JobState
    {
        /** -1 until the job begins, then the registry clock at that moment. */
        std::atomic<double> startedAt { -1.0 };
        /** Set once the job function has returned. */
        std::atomic<bool> finished { false };
    };

    struct Entry
    {
        juce::String method;
        /** Empty until a lane job is attached. */
        juce::String lane;
        /** Null until a lane job is attached. */
        std::shared_ptr<JobState> job;
        /** The arrival time given to track(). */
        double startedAt = 0.0;
        juce::int64 sequence = 0;
        juce::int64 generation = 0;
    };

    /** Ordered by the ids' string comparison. */
    using Entries = std::map<juce::String, Entry>;

    /** An empty clock stands for juce::Time::getMillisecondCounterHiRes. */
    explicit InFlightRegistry (Clock clockToUse = {});

    /** Registers a request on its arrival at time `now` and returns the function the
        caller must reply through instead of `completion`. The returned function, called
        exactly once from any thread, first hands completeRequest() to `post` and then
        calls `completion`; so a reply given on the message thread has removed its
        entry before `completion` runs. With an empty id nothing is registered and
        `completion` itself is returned. */
    Completion track (const juce::String& id, const juce::String& method, double now,
                      Completion completion, Post post);

    /** Records a request without wrapping a reply. A new busy period (the registry
        was empty) also restarts the report cadence: lastReportAt becomes `now`. An id
        that is already present has its entry replaced, lane job included. */
    void registerRequest (const juce::String& id, const juce::String& method, double now);

    /** Wraps a job about to be handed to a lane so that its start and end show in the
        report. For an unknown id, or an entry of an earlier page, the job comes back
        unchanged and runs untracked. A second call for the same entry replaces its job
        state, so the report follows the newer job. */
    Job laneJob (const juce::String& id, const juce::String& lane, Job job);

    /** Starts a new page generation and forgets every entry. */
    void beginNewPage();

    /** The update a reply runs: removes the id's entry if it belongs to `generation`
        (a negative value stands for the current one). */
    void completeRequest (const juce::String& id, juce::int64 generation);

    /** The budget of one report chunk, in characters of ids plus fixed per-item costs. */
    static constexpr int reportChunkBudget = 12000;

    /** The pending-request report at time `now`, as a list of chunk objects
        {"running": [{"id", "ms"}...], "queued": [{"behind", "ids"}...], "held": [ids]}.
        Running lane jobs and held requests are listed in arrival order; queued jobs are
        grouped by lane behind that lane's earliest running request ("" when none runs).
        A chunk closes before the item that would take its cost over the budget, so a
        large report arrives in several chunks; a lane group that does not fit is split,
        each part carrying the same "behind". Empty when nothing is pending. */
    juce::Array<juce::var> buildPendingReport (double now) const;

    const Entries& getEntries() const noexcept             { return entries; }
    juce::int64 getGeneration() const noexcept             { return generation; }

    /** When the last pending report was sent (or the current busy period began). */
    double getLastReportAt() const noexcept                { return lastReportAt; }
    void setLastReportAt (double timeMs) noexcept          { lastReportAt = timeMs; }

private:
    Clock clock;
    Entries entries;
    juce::int64 nextSequence = 0;
    juce::int64 generation = 0;
    double lastReportAt = 0.0;

    JUCE_DECLARE_NON_COPYABLE (InFlightRegistry)
};

} // namespace ostrevane::jobs
