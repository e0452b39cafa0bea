/*
 * Decides whether a bridge method is a long command, and carries such a command's result back to
 * the message thread. findAsyncCommand() looks up the method's row and turns it into a way of
 * running and a lane. queuePoolBody() runs work on a lane's pool and posts a completion, while
 * guard() wraps callbacks that need no pool. Both test the window handle and the teardown flag
 * before answering.
 */
#include "bridge/AsyncCommandDispatcher.h"
#include "base/ValueReading.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandRouter.h"

namespace ostrevane::bridge
{

namespace
{
    AsyncCommand::Runs asyncRuns (RunsOn runs)
    {
        switch (runs)
        {
            case RunsOn::dialog:     return AsyncCommand::Runs::dialog;
            case RunsOn::workerJob:  return AsyncCommand::Runs::workerJob;
            case RunsOn::hydration:  return AsyncCommand::Runs::hydration;
            case RunsOn::callback:
            case RunsOn::messageThread:
            case RunsOn::laneJob:    break;
        }

        // A row marked messageThread or laneJob is also reported as a callback.
        return AsyncCommand::Runs::callback;
    }
} // namespace

std::optional<AsyncCommand> findAsyncCommand (const juce::String& method, const juce::var& params)
{
    const auto* row = findLongCommandRow (method, params);

    if (row == nullptr)
        return std::nullopt;

    // With a "resourceFile" the command becomes a worker job on the row's lane, whatever the row's
    // own way of running is.
    if (row->has (readsFileOnLane) && json::isObject (params) && params.hasProperty ("resourceFile"))
        return AsyncCommand { AsyncCommand::Runs::workerJob, row->place.lane };

    const auto runs = asyncRuns (row->place.runs);
    return AsyncCommand { runs, runs == AsyncCommand::Runs::workerJob ? juce::String (row->place.lane) : juce::String() };
}

juce::var makeUnavailableServiceError (const juce::String& method)
{
    return makeBridgeError ("UNSUPPORTED", method + " is not available in this build.");
}

} // namespace ostrevane::bridge

//==============================================================================
namespace ostrevane::bridge
{

LongCommandCompletion::LongCommandCompletion (juce::WeakReference<LongCommandBodies> w, juce::var r, Step s)
    : window (std::move (w)), result (std::move (r)), step (std::move (s))
{
}

void LongCommandCompletion::messageCallback()
{
    // The handle is tested first, because isAnswerable() may only be called on a live object.
    // Teardown may have begun between the post and this call, so it is tested again here.
    if (window != nullptr && window->isAnswerable() && step != nullptr)
        step (result);
}

//==============================================================================
LongCommandBodies::LongCommandBodies (Host h) : host (std::move (h)) {}
LongCommandBodies::~LongCommandBodies() = default;

void LongCommandBodies::queuePoolBody (const juce::String& lane, Work work, LongCommandCompletion::Step complete)
{
    auto* pool = host.poolFor != nullptr ? host.poolFor (lane) : nullptr;
    jassert (pool != nullptr);

    if (pool == nullptr)
        return;

    // The teardown test reads a flag the window keeps until its lanes have stopped.
    auto job = [tearingDown = host.isTearingDown, weak = juce::WeakReference<LongCommandBodies> (this),
                w = std::move (work), c = std::move (complete)]() mutable
    {
        // This runs on the pool's thread, so it uses a copy of the teardown function and leaves
        // the weak handle for the message thread to test. The step is moved into the completion,
        // so a job can run only once.
        if (tearingDown())
            return;

        (new LongCommandCompletion (weak, w(), std::move (c)))->post();
    };

    // The wrapper is optional; without one the job is queued as it is.
    pool->addJob (host.fileUnderRequest != nullptr ? host.fileUnderRequest (lane, std::move (job)) : Job (std::move (job)));
}

std::function<void (const juce::var&)> LongCommandBodies::guard (std::function<void (const juce::var&)> body)
{
    // Holds a weak handle, so a callback kept by a component neither extends the window's life nor
    // reaches a deleted one.
    return [weak = juce::WeakReference<LongCommandBodies> (this), b = std::move (body)] (const juce::var& result)
    {
        if (weak != nullptr && weak->isAnswerable())
            b (result);
    };
}

std::function<bool()> LongCommandBodies::asyncJobCancelled() const
{
    // Copies the flag's function instead of capturing this, so the check can outlive this object.
    // Off a worker's thread the second test is false and only the teardown counts.
    return [tearingDown = host.isTearingDown]
    {
        return tearingDown() || SerialWorker::currentJobShouldExit();
    };
}

} // namespace ostrevane::bridge
