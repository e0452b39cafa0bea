/*
 * Serialises changes of the audio device. run() stamps an action with the current edit generation,
 * then refuses it, starts it, merges it into an equal one or puts it in the queue. start() puts it
 * in the in-flight slot and, unless the host takes it over, passes applyAction()'s result to the
 * completions through complete(). Three pieces of state decide whether something may start: the
 * in-flight slot, the completion depth and the lease token. runNext() looks at them again before
 * each start, so code that frees one of them has to call it, or waiting actions stay where they
 * are.
 */
#include "engine/DeviceActionQueue.h"

#include "engine/DeviceLogLine.h"

#include <cmath>
#include <cstring>

namespace ostrevane::engine
{

const juce::String& DeviceAction::defaultKind()
{
    // Built on the first call, then shared by reference for the rest of the program.
    static const juce::String session ("session");
    return session;
}

namespace
{
    // Byte equality of the UTF-8 texts is text equality, and the C library compares bytes
    // far faster than a character-by-character comparison.
    bool sameText (const juce::String& a, const juce::String& b) noexcept
    {
        return std::strcmp (a.toRawUTF8(), b.toRawUTF8()) == 0;
    }
}

// The rates must differ by less than 1 Hz: 48000 and 48000.5 merge, 48000 and 48001 do not. Apply
// steps and options are not compared, so two actions with equal names count as the same request
// whatever they would run.
bool DeviceAction::mergesWith (const DeviceAction& other) const noexcept
{
    return sameText (kind, other.kind) && sameText (inputName, other.inputName) && sameText (outputName, other.outputName)
            && std::abs (sampleRate - other.sampleRate) < 1.0;
}

DeviceActionQueue::DeviceActionQueue (Host& h) : host (h) {}

juce::var DeviceActionQueue::makeRefusal (const juce::String& text, bool cancelled)
{
    // The returned var takes shared ownership of the object, so it is not deleted here.
    auto* o = new juce::DynamicObject();
    o->setProperty ("success", false);
    o->setProperty ("cancelled", cancelled);
    o->setProperty ("error", text);
    return juce::var (o);
}

juce::var DeviceActionQueue::makeShutdownRefusal()
{
    // Unlike makeRefusal(), this sets no "cancelled" property.
    auto* o = new juce::DynamicObject();
    o->setProperty ("success", false);
    o->setProperty ("error", "The application is shutting down.");
    return juce::var (o);
}

void DeviceActionQueue::run (DeviceAction action)
{
    // A negative rate becomes 0, so it merges with a request that names no rate.
    action.sampleRate = std::max (0.0, action.sampleRate);
    action.editGenerationAtQueueing = host.currentEditGeneration();

    if (host.isShuttingDown())
    {
        // One result object serves every completion. The action never enters the queue, so a
        // completion that calls run() again during shutdown is simply refused in turn.
        const auto refusal = makeShutdownRefusal();

        for (auto& c : action.completions)
            if (c != nullptr)
                c (refusal);

        return;
    }

    // Read once through the liveness check, so a lease whose holder has died no longer holds this
    // action back.
    const auto lease = currentLeaseToken();

    if (action.options.leaseToken != 0)
    {
        if (action.options.leaseToken == lease)
        {
            // The lease holder's own action goes before everything that waits for it.
            if (! inFlight && completionDepth == 0)
                start (std::move (action));
            else
                pushWaitingFront (std::move (action));

            runNext();
            return;
        }

        // The token belongs to a lease that has ended or been replaced. Cleared, the action is
        // treated as an ordinary one; left in place, it would match no lease and would wait behind
        // a current one like any other.
        action.options.leaseToken = 0;
    }

    if (inFlight || waitingCount() > 0 || completionDepth > 0 || lease != 0)
    {
        // Merging looks at the newest action alone, the last waiting one or else the one in
        // flight. Joining an older one would let this request overtake a different change queued
        // in between: for A, B, A the second A has to run after B.
        auto* candidate = waitingCount() > 0 ? &queued.back() : (inFlight ? &*inFlight : nullptr);

        if (candidate != nullptr && candidate->mergesWith (action))
        {
            // The joined request's own apply step is dropped; its completions get the candidate's
            // result.
            for (auto& c : action.completions)
                candidate->completions.push_back (std::move (c));

            return;
        }

        juce::String line;
        line.preallocateBytes (96 + (size_t) (action.kind.length() + action.inputName.length() + action.outputName.length()));
        line << "[session-audio] Another device action is in flight; " << action.kind << " '" << action.inputName
             << "' / '" << action.outputName << "' runs after it";
        deviceLogLine (line);
        pushWaitingBack (std::move (action));
        // The front action may be free to start already, for example when the host took the last
        // one out of flight without moving the queue on.
        runNext();
        return;
    }

    start (std::move (action));
    // start() may have finished the action at once, and its completions may have queued more while
    // the depth was above 0. This starts them.
    runNext();
}

void DeviceActionQueue::runNext()
{
    while (! inFlight && waitingCount() > 0 && ! host.isShuttingDown() && completionDepth == 0)
    {
        // Read again on each pass, because the action just run or its completions may have taken
        // or ended a lease.
        const auto lease = currentLeaseToken();

        if (lease != 0 && lease != frontWaiting().options.leaseToken)
            return;

        start (popWaitingFront());
    }
}

void DeviceActionQueue::pushWaitingBack (DeviceAction action)
{
    // Once everything waiting has started, the block is reused from its beginning.
    if (waitingCount() == 0)
        clearWaiting();

    queued.push_back (std::move (action));
}

void DeviceActionQueue::pushWaitingFront (DeviceAction action)
{
    // Slots before the head have been moved from, so one is reused without shifting the rest: with
    // the head at 3, the action goes into slot 2.
    if (queuedHead > 0)
        queued[--queuedHead] = std::move (action);
    else
        queued.insert (queued.begin(), std::move (action));
}

DeviceAction DeviceActionQueue::popWaitingFront()
{
    auto action = std::move (queued[queuedHead]);

    // The head never passes the end of the vector, which keeps waitingCount() from wrapping around
    // below zero.
    if (++queuedHead == queued.size())
    {
        // A burst's block is given back once it has drained; an ordinary queue keeps its few slots.
        if (queued.capacity() > 64)
            std::vector<DeviceAction>().swap (queued);

        clearWaiting();
    }

    return action;
}

void DeviceActionQueue::start (DeviceAction action)
{
    // The action is in flight while it applies, so an equal request made meanwhile
    // (from a modal loop) joins it.
    inFlight = std::move (action);

    if (host.takeOver (*inFlight))
        return;

    // The action stays in its slot while it applies, then moves to a local and the slot is
    // emptied. Completions therefore find nothing in flight.
    const auto result = applyAction (*inFlight);
    auto done = std::move (*inFlight);
    inFlight.reset();
    complete (done, result);
}

std::optional<DeviceAction> DeviceActionQueue::takeInFlight()
{
    auto taken = std::move (inFlight);
    // Moving from an optional leaves it engaged with a moved-from value, so without the reset the
    // queue would still look busy.
    inFlight.reset();
    return taken;
}

void DeviceActionQueue::setInFlight (DeviceAction action)
{
    jassert (! inFlight);
    inFlight = std::move (action);
}

void DeviceActionQueue::complete (DeviceAction& action, const juce::var& result)
{
    // A counter rather than a flag, because completions nest: one that calls cancelSessionScoped()
    // completes other actions at depth 2, and the return to 1 must still block new starts.
    ++completionDepth;

    for (auto& c : action.completions)
        if (c != nullptr)
            c (result);

    --completionDepth;
}

std::optional<juce::var> DeviceActionQueue::refusalFor (const DeviceAction& action) const
{
    // An action queued at generation 4 and checked at generation 5 is refused with "cancelled"
    // true; the recording refusal below passes false.
    if (action.options.editBound && action.editGenerationAtQueueing != host.currentEditGeneration())
        return makeRefusal ("The session changed before this audio device change was applied.", true);

    // A device that has vanished never blocks a change during a recording.
    if (action.options.recordingCheck != nullptr && host.isEditRecording() && action.options.recordingCheck()
         && ! host.isOpenDeviceMissing())
        return makeRefusal ("Stop recording before changing the audio device.", false);

    return std::nullopt;
}

juce::var DeviceActionQueue::applyAction (DeviceAction& action)
{
    if (auto refusal = refusalFor (action))
    {
        deviceLogLine ("[session-audio] Device action " + action.kind + " not applied: " + (*refusal)["error"].toString());
        return *refusal;
    }

    // Comes after the refusals, so a refused action is not remembered either.
    if (! action.options.sessionScoped && action.options.rememberOnly != nullptr && host.isPickerMode())
    {
        deviceLogLine ("[session-audio] Device action " + action.kind + " with no session audio open: kept for the next open, nothing opened");
        return action.options.rememberOnly();
    }

    if (action.apply != nullptr)
        return action.apply();

    // An action with no apply step gives its completions a void result.
    return {};
}

void DeviceActionQueue::cancelSessionScoped (const juce::String& reason)
{
    std::vector<DeviceAction> cancelled;

    // The action in flight is cancelled too, and its completions are called before those of the
    // waiting ones.
    if (inFlight && inFlight->options.sessionScoped)
    {
        cancelled.push_back (std::move (*inFlight));
        inFlight.reset();
    }

    std::vector<DeviceAction> kept;

    for (auto i = queuedHead; i < queued.size(); ++i)
    {
        auto& a = queued[i];

        if (a.options.sessionScoped)
            cancelled.push_back (std::move (a));
        else
            kept.push_back (std::move (a));
    }

    // The kept actions start at index 0 of the new vector, so the head goes back with them.
    queued = std::move (kept);
    queuedHead = 0;

    if (cancelled.empty())
        return;

    deviceLogLine ("[session-audio] " + reason + "; " + juce::String ((int) cancelled.size())
                   + " session-scoped device action(s) cancelled, nothing will be opened for them");
    const auto refusal = makeRefusal (reason + " before its audio devices opened.", true);

    // Runs once the queue is consistent again, because a completion may call back into it, for
    // instance with run().
    for (auto& a : cancelled)
        complete (a, refusal);
}

void DeviceActionQueue::dropAll()
{
    // The completions are destroyed uncalled. The lease is left as it is.
    inFlight.reset();
    clearWaiting();
}

int DeviceActionQueue::takeLease (std::function<bool()> holderAlive)
{
    // The counter moves on with each lease, so tokens are not reused. If lease 2 replaces lease 1,
    // a late endLease (1) matches nothing and leaves lease 2 standing.
    leaseToken = ++leaseCounter;
    leaseAlive = std::move (holderAlive);
    return leaseToken;
}

void DeviceActionQueue::endLease (int token)
{
    if (token == 0 || token != leaseToken)
        return;

    leaseToken = 0;
    leaseAlive = nullptr;
    runNext();
}

int DeviceActionQueue::currentLeaseToken()
{
    // A lease taken with a null holderAlive has no liveness check and lasts until endLease() or
    // the next takeLease(). A dead one is cleared here without starting anything; that is left to
    // the caller.
    if (leaseToken != 0 && leaseAlive != nullptr && ! leaseAlive())
    {
        leaseToken = 0;
        leaseAlive = nullptr;
    }

    return leaseToken;
}

juce::StringArray DeviceActionQueue::getQueuedKinds() const
{
    juce::StringArray kinds;

    for (auto i = queuedHead; i < queued.size(); ++i)
        kinds.add (queued[i].kind);

    return kinds;
}

} // namespace ostrevane::engine
