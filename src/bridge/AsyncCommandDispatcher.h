#pragma once

#include "base/SerialWorker.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <map>
#include <optional>

/** Which bridge methods run as long commands: their answer waits for a device action,
    a file dialog, a render or measurement, or a job on a worker pool, and reaches the
    page later through the reply function. Every other method is answered at once by
    the synchronous dispatcher.

    Every long command runs its work as a body on one mechanism, LongCommandBodies:
    - a pool body does its work on a single-thread pool (queuePoolBody) and hands the
      result back in a LongCommandCompletion, applied on the message thread;
    - a callback body is the completion a component calls on the message thread (a
      file chooser, a device action, the scanner): guard() wraps it.
    Neither answers once the window has gone or its teardown has begun, and a pool body
    queued before the teardown that starts after it does nothing at all.
*/
namespace ostrevane::bridge
{

struct AsyncCommand
{
    enum class Runs { callback, dialog, workerJob, hydration };

    Runs runs = Runs::callback;
    juce::String lane;   ///< the in-flight registry's lane of a worker job ("localIo", "longJobs", "analysis", "tempo"); else empty
};

/** The long command a method names (its row runs as one); empty for any other method.
    "inserts.getAll" and "inserts.getById" are long commands only with
    "includeExternalState" true; "session.hydrate" reads its file on "localIo" only when
    params has "resourceFile". */
std::optional<AsyncCommand> findAsyncCommand (const juce::String& method, const juce::var& params);

/** The answer of a long command whose service this build does not have. */
juce::var makeUnavailableServiceError (const juce::String& method);

//==============================================================================
class LongCommandBodies;

/** What a pool body posts to the message thread when its work is done: the window's
    handle, the result and the step that answers. The step runs only while the window
    exists and its teardown has not begun; otherwise the result is dropped. */
class LongCommandCompletion final : public juce::CallbackMessage
{
public:
    using Step = std::function<void (const juce::var& result)>;

    LongCommandCompletion (juce::WeakReference<LongCommandBodies> window, juce::var result, Step step);
    void messageCallback() override;

private:
    juce::WeakReference<LongCommandBodies> window;
    juce::var result;
    Step step;
};

/** The one mechanism every long command's body runs on. Owned by the bridge entry,
    so it lives exactly as long as the window's bridge: a handle to it is the window
    handle bodies test. Message thread only, except asyncJobCancelled() and the pool
    bodies' work, which run on their pools. */
class LongCommandBodies
{
public:
    using Job = SerialWorker::Job;
    using Work = std::function<juce::var()>;

    struct Host
    {
        /** Set once the teardown has begun, never cleared; any thread. */
        std::function<bool()> isTearingDown;
        /** The pool of a lane name ("localIo", "network", "longJobs", or a pool the window
            registered); null for a name it does not know. */
        std::function<SerialWorker* (const juce::String& lane)> poolFor;
        /** Files a job under the request being dispatched (the in-flight registry's
            lane-job wrapper); may return the job unchanged. */
        std::function<Job (const juce::String& lane, Job)> fileUnderRequest;
    };

    explicit LongCommandBodies (Host host);
    ~LongCommandBodies();

    /** Queues work on the lane's pool. When the job starts after the teardown began it
        does nothing; otherwise the work's result is posted as a LongCommandCompletion
        whose step is complete. An unknown lane runs nothing (a programming error). */
    void queuePoolBody (const juce::String& lane, Work work, LongCommandCompletion::Step complete);

    /** A callback body: calls through only while the window exists and its teardown
        has not begun. */
    std::function<void (const juce::var&)> guard (std::function<void (const juce::var&)> body);

    /** The cancellation check handed to long workers: true once the teardown began, or
        when the calling thread's pool has asked its running job to exit. */
    std::function<bool()> asyncJobCancelled() const;

    /** The window still takes answers (message thread). */
    bool isAnswerable() const                  { return ! host.isTearingDown(); }
    bool isTearingDown() const                 { return host.isTearingDown(); }

private:
    Host host;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LongCommandBodies)
    JUCE_DECLARE_NON_COPYABLE (LongCommandBodies)
};

} // namespace ostrevane::bridge
