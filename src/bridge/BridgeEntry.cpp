#include "bridge/BridgeEntry.h"

#include "base/PathPolicy.h"
#include "bridge/AsyncCommandDispatcher.h"
#include "bridge/BridgeBookkeeping.h"
#include "bridge/BridgeMessages.h"
#include "bridge/CommandRouter.h"
#include "bridge/ResultRouting.h"
#include "bridge/WindowGates.h"
#include "bridge/WorkerLaneTable.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/EngineManager.h"
#include "jobs/PendingReport.h"

namespace ostrevane::bridge
{
using jobs::InFlightRegistry;
using jobs::pendingReportTick;
using jobs::pendingReportTickMs;

namespace
{
    /** Restores a value on every way out of a scope. */
    struct ScopedRequestId
    {
        ScopedRequestId (juce::String& slot, const juce::String& value) : target (slot), saved (slot) { target = value; }
        ~ScopedRequestId() { target = saved; }
        juce::String& target;
        juce::String saved;
    };

    bool isSenderAlive (bool secondary, const juce::Component::SafePointer<juce::Component>& sender)
    {
        return ! secondary || sender != nullptr;
    }

    double nowMs()
    {
        return juce::Time::getMillisecondCounterHiRes();
    }
} // namespace

//==============================================================================
BridgeEntry::BridgeEntry (Host& hostToUse, BridgeWorkerLanes& workerLanes, BridgeSnapshotStore& snapshotStore)
    : host (hostToUse), lanes (workerLanes), snapshots (snapshotStore),
      bodies (LongCommandBodies::Host {
          [this] { return host.isTearingDown(); },
          [this] (const juce::String& lane) -> SerialWorker*
          {
              for (const auto l : { BridgeLane::localIo, BridgeLane::network, BridgeLane::longJobs })
                  if (lane == bridgeLaneName (l))
                      return &lanes.poolFor (l);

              const auto found = extraPools.find (lane);
              return found != extraPools.end() ? found->second : nullptr;
          },
          [this] (const juce::String& lane, LongCommandBodies::Job job) { return inFlight.laneJob (currentRequestId, lane, std::move (job)); } })
{
    pendingReportTimer.tick = [this] { return reportPendingRequests(); };
}

BridgeEntry::~BridgeEntry()
{
    pendingReportTimer.stopTimer();
}

//==============================================================================
void BridgeEntry::handleMessage (const juce::Array<juce::var>& args, Completion completion,
                                 const juce::String& origin, SenderPointer sender)
{
    const bool secondary = origin.isNotEmpty();

    // A secondary window that has gone is not answered at all.
    if (secondary && sender == nullptr)
        return;

    // The request text is the call's first argument.
    if (args.isEmpty() || ! args.getReference (0).isString())
    {
        completion (juce::var (noMessageAnswer));
        return;
    }

    // The size is counted in UTF-8 bytes before anything is parsed.
    const auto text = args.getReference (0).toString();

    if (! isAcceptableRequestSize (text))
    {
        completion (juce::var (makeBridgeReply ({}, makeRequestTooLargeError())));
        return;
    }

    // A request that cannot be read is answered with the reason.
    const auto request = parseBridgeRequest (text);
    const auto& method = request.method;
    const auto& id = request.id;
    const auto& params = request.params;

    if (! request.error.isVoid())
    {
        completion (juce::var (makeBridgeReply (id, request.error)));
        return;
    }

    const auto refuse = [&] (const juce::var& error)
    {
        if (isSenderAlive (secondary, sender))
            completion (juce::var (makeBridgeReply (id, error)));
    };

    // Each window calls only the methods it may; the main page's calls are tracked until
    // they are answered.
    if (secondary)
    {
        if (auto error = checkWindowCommand (origin, method, params, host.midiEditorWindowTrackIds()); ! error.isVoid())
            return refuse (error);
    }
    else if (id.isNotEmpty())
    {
        completion = trackPendingRequest (id, method, std::move (completion));
    }

    // Work that changes the Edit waits while a plug-in's editor code is on the stack (it
    // may run a message loop of its own): it runs once that code has returned, in
    // arrival order. A window that has gone by then is not answered.
    if (mustWaitForExternalEditorCall (method))
    {
        auto later = [weak = juce::WeakReference<BridgeEntry> (this), method, params, id, completion, origin, sender, secondary]
        {
            if (weak != nullptr && isSenderAlive (secondary, sender))
                weak->runRequest (method, params, id, completion, origin, sender);
        };

        if (host.deferWhileExternalEditorCall (later))
            return;
    }

    runRequest (method, params, id, std::move (completion), origin, sender);
}

void BridgeEntry::runRequest (const juce::String& method, const juce::var& params, const juce::String& id,
                              Completion completion, const juce::String& origin, SenderPointer sender)
{
    const bool secondary = origin.isNotEmpty();

    // Lane jobs this request starts are filed under its id.
    const ScopedRequestId requestId (currentRequestId, secondary ? juce::String() : id);

    if (host.isTearingDown())
    {
        if (isSenderAlive (secondary, sender))
            completion (juce::var (makeBridgeReply (id, makeShuttingDownError())));
        return;
    }

    // A worker lane's method runs there and is answered on the message thread.
    if (isWorkerLaneMethod (method))
        return runAsLaneJob (method, params, id, std::move (completion), origin, sender);

    // A long command answers later, through reply.
    auto reply = [weak = juce::WeakReference<BridgeEntry> (this), id, method, params, completion, sender, secondary] (const juce::var& result)
    {
        if (weak == nullptr || weak->host.isTearingDown() || ! isSenderAlive (secondary, sender))
            return;

        completion (juce::var (makeBridgeReply (id, routeLongCommandResult (method, params, result, weak->snapshots))));
    };

    if (tryDispatchAsync (method, params, reply, origin))
        return;

    // Everything else runs here and now.
    const auto result = dispatchCommand (method, params, origin);

    if (isSenderAlive (secondary, sender))
    {
        const auto replyText = makeBridgeReply (id, routeResult (method, result));

        if (isSenderAlive (secondary, sender))
            completion (juce::var (replyText));
    }
}

BridgeEntry::Completion BridgeEntry::trackPendingRequest (const juce::String& id, const juce::String& method, Completion completion)
{
    auto tracked = inFlight.track (id, method, nowMs(), std::move (completion),
        [weak = juce::WeakReference<BridgeEntry> (this)] (InFlightRegistry::Update update)
        {
            // The registry hop: updates run on the message thread, on this entry's registry.
            if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            {
                if (weak != nullptr)
                    weak->withInFlightRegistry (update);
                return;
            }

            juce::MessageManager::callAsync ([weak, u = std::move (update)]
            {
                if (weak != nullptr)
                    weak->withInFlightRegistry (u);
            });
        });

    if (! pendingReportTimer.isTimerRunning())
        pendingReportTimer.startTimer (pendingReportTickMs);

    return tracked;
}

void BridgeEntry::runAsLaneJob (const juce::String& method, const juce::var& params, const juce::String& id,
                                Completion completion, const juce::String& origin, SenderPointer sender)
{
    const bool secondary = origin.isNotEmpty();

    // The entry outlives its lanes' threads (see the constructor), so the job may use it.
    auto job = [this, weak = juce::WeakReference<BridgeEntry> (this), method, params, id, completion, origin, sender, secondary]
    {
        if (host.isTearingDown())
            return;

        const auto routed = routeResult (method, dispatchCommand (method, params, origin));
        const auto reply = makeBridgeReply (id, routed);

        juce::MessageManager::callAsync ([weak, completion, reply, sender, secondary]
        {
            if (weak != nullptr && isSenderAlive (secondary, sender))
                completion (juce::var (reply));
        });
    };

    lanes.poolFor (method).addJob (inFlight.laneJob (currentRequestId, laneNameForMethod (method), std::move (job)));
}

void BridgeEntry::runOnLocalIoLane (std::function<void()> job)
{
    lanes.localIo.addJob (inFlight.laneJob (currentRequestId, bridgeLaneName (BridgeLane::localIo), std::move (job)));
}

void BridgeEntry::runOnPool (SerialWorker& pool, const juce::String& lane, std::function<void()> job)
{
    pool.addJob (inFlight.laneJob (currentRequestId, lane, std::move (job)));
}

bool BridgeEntry::reportPendingRequests()
{
    return pendingReportTick (inFlight, nowMs(), host.isTearingDown(),
                              [this] (const juce::var& chunk) { host.emitEvent ("bridgePending", chunk); });
}

//==============================================================================
bool BridgeEntry::tryDispatchAsync (const juce::String& method, const juce::var& params,
                                    LongCommandReply reply, const juce::String& origin)
{
    noteActivity (method);

    const auto* row = findLongCommandRow (method, params);

    if (row == nullptr)
        return false;

    // A long command whose service this build lacks is answered so at once.
    if (row->longHandler == nullptr)
    {
        reply (makeUnavailableServiceError (method));
        return true;
    }

    auto services = host.commandServices();
    services.bodies = &bodies;
    row->longHandler (services, { method, params, origin }, std::move (reply));
    return true;
}

juce::var BridgeEntry::dispatchCommand (const juce::String& method, const juce::var& params, const juce::String& origin)
{
    diagnostics::DiagnosticManager::getInstance().noteBridgeCommand (method);
    noteActivity (method);

    auto services = host.commandServices();
    services.bodies = &bodies;
    return dispatchThroughChain (services, { method, params, origin });
}

juce::var BridgeEntry::routeResult (const juce::String& method, const juce::var& result)
{
    return routeBridgeResult (method, result, snapshots);
}

void BridgeEntry::dispatchRequestFile (const juce::String& resourceFile, const juce::String& origin, LongCommandReply reply)
{
    // A request too large for the bridge arrives as a request file: it is read on the
    // "localIo" lane, then run on the message thread through the sending window's gates.
    runOnLocalIoLane ([this, weak = juce::WeakReference<BridgeEntry> (this), resourceFile, origin, reply]
    {
        if (host.isTearingDown())
            return;

        auto read = readBridgeRequestResource (paths::toFile (resourceFile));

        juce::MessageManager::callAsync ([weak, read, origin, reply]
        {
            if (weak == nullptr || weak->host.isTearingDown())
                return;

            if (! read.error.isVoid())
            {
                reply (read.error);
                return;
            }

            runResourceDispatch (read.request, origin, weak->host.midiEditorWindowTrackIds(),
                [weak] (const juce::String& innerMethod, const juce::var& innerParams, const juce::String& innerOrigin,
                        LongCommandReply innerReply)
                {
                    if (weak == nullptr)
                        return;

                    if (! weak->tryDispatchAsync (innerMethod, innerParams, innerReply, innerOrigin))
                        innerReply (weak->routeResult (innerMethod, weak->dispatchCommand (innerMethod, innerParams, innerOrigin)));
                },
                reply);
        });
    });
}

void BridgeEntry::noteActivity (const juce::String& method)
{
    // The bulk-edit hold belongs to the message thread: lane threads hand their note over.
    if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
    {
        juce::MessageManager::callAsync ([weak = juce::WeakReference<BridgeEntry> (this), method]
        {
            if (weak != nullptr)
                weak->noteActivity (method);
        });
        return;
    }

    auto* engine = host.commandServices().engine;

    if (engine == nullptr || ! engine->getBulkEdit().isHeld())
        return;

    if (isPassiveBridgeMethod (method))
        engine->getBulkEdit().noteActivity (juce::Time::currentTimeMillis());
    else
        engine->endBulkEdit();
}

} // namespace ostrevane::bridge
