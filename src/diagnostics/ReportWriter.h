#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrevane::diagnostics
{

/** One piece of file work for the report writer. */
struct WriterJob
{
    /** The incident type; empty for jobs that report no failure. */
    juce::String name;
    /** Does the job; true on success. Empty counts as failed. */
    std::function<bool()> work;
    /** Told the outcome; may be empty. */
    std::function<void (bool)> completion;
};

/** The single asynchronous writer of incident reports (and of other file work that must
    not share the message thread): jobs run one at a time in submission order on a thread
    started on demand that ends as soon as it finds the queue empty. Outcomes go back to
    the message thread, where failures of named jobs are logged ("failed to persist
    diagnostic report " + name) before each completion runs.

    Once asynchronous writing is switched off (the clean end, the exit() hook), a job runs
    on the submitting thread and completes there.

    Locks: the writer mutex guards the queue, flags, counters and results; it is never held
    while a job or a completion runs.
*/
class ReportWriter
{
public:
    /** logLine writes one line to the diagnostic log; called from any thread. */
    explicit ReportWriter (std::function<void (const juce::String&)> logLine);
    /** As stop(): a drain that outlives the wait keeps what it uses alive itself. */
    ~ReportWriter();

    static constexpr int waitMs = 2000;

    /** Queues a job (or runs it inline, see the class). Any thread. */
    void submit (WriterJob job);

    /** Waits at most 2000 ms until target jobs have completed. */
    bool waitFor (juce::uint64 target);
    juce::uint64 submittedCount() const;
    /** Hands finished jobs' outcomes to their completions (message thread). */
    void deliverResults();

    bool isRunning() const;
    /** No job queued or running; read without the lock. */
    bool isIdle() const noexcept { return state->pendingJobs.load() == 0; }

    /** The clean end: asynchronous writing off, at most 2000 ms for the jobs submitted so
        far, then their outcomes delivered on this thread. Later jobs run inline. */
    void finishForCleanShutdown();

    /** The exit() hook: asynchronous writing off; waits at most 2000 ms for a running job,
        then runs the jobs still queued on this thread without completions. A job still
        running after the wait leaves the queued ones unrun, which the log is told. */
    void finishAtExit();

    /** Stops the drain after its current job and waits for it at most 2000 ms; nothing is
        delivered to the message thread any more. */
    void stop();

    /** As stop(), but waits for the running job however long it takes: for an owner that
        is going away, since jobs use what the owner owns. */
    void stopAndWait();

private:
    struct Result
    {
        juce::String name;
        bool ok;
        std::function<void (bool)> completion;
    };

    /** What the drain thread uses, owned by the writer and by the thread together: a
        thread that ends a moment after its owner stopped waiting for it (or a job that
        outlives the process end's bounded wait) never touches freed memory. */
    struct State
    {
        mutable std::mutex writerMutex;
        std::condition_variable writerCondition;
        std::deque<WriterJob> writerQueue;
        std::vector<Result> writerResults;
        bool writerRunning = false, writerStopRequested = false;
        juce::uint64 submittedJobs = 0, completedJobs = 0;
        std::atomic<int> pendingJobs { 0 };
        std::atomic<bool> asyncWriterEnabled { true };

        // Lets deliveries posted to the message thread find out whether the writer still exists.
        std::atomic<ReportWriter*> owner { nullptr };
    };

    static void drain (const std::shared_ptr<State>& state);
    void logFailure (const juce::String& name, bool ok) const;

    std::function<void (const juce::String&)> logLine;
    const std::shared_ptr<State> state;

    JUCE_DECLARE_NON_COPYABLE (ReportWriter)
};

} // namespace ostrevane::diagnostics
