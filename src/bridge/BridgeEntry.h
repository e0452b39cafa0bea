#pragma once

#include "bridge/AsyncCommandDispatcher.h"
#include "bridge/BridgeSnapshotStore.h"
#include "bridge/BridgeWorkerLanes.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/RequestResourceCommands.h"
#include "jobs/InFlightRegistry.h"
#include "platform/webview/WebView.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ostrevane::bridge
{

/** The one native entry of the bridge: every page's call of ostrevaneBridge, from the
    main page or a secondary window, arrives here.

    A call passes, in order: the size gate (before anything is parsed), the parse, the
    sending window's gate, the bookkeeping of the main page's requests that carry an id
    (answered through the in-flight registry, reported by "bridgePending" while they
    wait), then one of three ways to run: a lane job (the method's worker lane, answered
    on the message thread), a long command (answered later through its reply), or at once
    on the message thread. Every answer is the reply text of makeBridgeReply() with the
    result routed (snapshot references for the methods whose rows say so). A secondary
    window that has gone is not answered; once the teardown has begun, nothing new runs.

    Message thread only, except dispatchCommand(), which lane jobs also call on their
    lane's thread.
*/
class BridgeEntry final : public RequestFileHost
{
public:
    using Completion = platform::WebView::Completion;
    using SenderPointer = juce::Component::SafePointer<juce::Component>;

    /** What the entry needs from the window that owns it. */
    class Host
    {
    public:
        virtual ~Host() = default;

        /** From the start of the teardown on, no request runs and no answer is given; any thread. */
        virtual bool isTearingDown() const = 0;

        /** What the command families work on. */
        virtual CommandServices commandServices() = 0;

        /** The tracks the open MIDI editor window shows (empty when none is open). */
        virtual juce::StringArray midiEditorWindowTrackIds() const = 0;

        /** Sends one event to the main page. */
        virtual void emitEvent (const juce::String& event, const juce::var& data) = 0;

        /** While a call into a hosted plug-in's editor is on the stack, keeps the task for
            after it and answers true; otherwise false. */
        virtual bool deferWhileExternalEditorCall (std::function<void()>)     { return false; }
    };

    /** The lanes and the snapshot store must outlive the entry's use of them: the owner
        stops the lanes before it lets go of the entry. */
    BridgeEntry (Host& host, BridgeWorkerLanes& lanes, BridgeSnapshotStore& snapshots);
    ~BridgeEntry() override;

    /** One call of ostrevaneBridge: args[0] is the request text; origin is "" for the
        main page, else the secondary window's tag, and sender that window. */
    void handleMessage (const juce::Array<juce::var>& args, Completion completion,
                        const juce::String& origin, SenderPointer sender);

    /** Everything after the gates: teardown refusal, lanes, long commands, then here. */
    void runRequest (const juce::String& method, const juce::var& params, const juce::String& id,
                     Completion completion, const juce::String& origin, SenderPointer sender);

    /** Runs one command to completion and returns its result (message thread, or a
        lane's thread for the lane methods). */
    juce::var dispatchCommand (const juce::String& method, const juce::var& params, const juce::String& origin);

    /** Takes a long command and answers it later through reply; false when the method
        is not one. */
    bool tryDispatchAsync (const juce::String& method, const juce::var& params,
                           LongCommandReply reply, const juce::String& origin);

    /** The result as it travels: a snapshot reference where the method's row says so. */
    juce::var routeResult (const juce::String& method, const juce::var& result);

    /** "bridge.dispatchResource": the request file is read on the "localIo" lane, then
        run on the message thread through the sending window's gates. */
    void dispatchRequestFile (const juce::String& resourceFile, const juce::String& origin,
                              LongCommandReply reply) override;

    /** Puts a job on the "localIo" lane, filed under the request being handled (if any). */
    void runOnLocalIoLane (std::function<void()> job);

    /** Puts a job on a pool under a lane name, filed under the request being handled. */
    void runOnPool (SerialWorker& pool, const juce::String& lane, std::function<void()> job);

    /** Keeps or ends a running bulk edit; any thread (the note is handed to the message
        thread). */
    void noteActivity (const juce::String& method);

    /** A new page: its predecessor's requests will never be answered to it. */
    void beginNewPage()                                          { inFlight.beginNewPage(); }

    /** The mechanism long commands run their bodies on (see LongCommandBodies). */
    LongCommandBodies& getLongCommandBodies() noexcept           { return bodies; }

    /** A single-thread pool of the window that long commands may name by lane
        ("analysis", "tempo"); it must outlive its jobs' use of this entry. */
    void registerPool (const juce::String& lane, SerialWorker& pool)   { extraPools[lane] = &pool; }

    /** Runs an update on the in-flight registry (message thread). */
    void withInFlightRegistry (const jobs::InFlightRegistry::Update& update)   { update (inFlight); }

private:
    struct PendingReportTimer final : public juce::Timer
    {
        std::function<bool()> tick;
        void timerCallback() override { if (tick == nullptr || ! tick()) stopTimer(); }
    };

    /** Wraps the main page's completion so that the request counts as pending until it
        is answered. */
    Completion trackPendingRequest (const juce::String& id, const juce::String& method, Completion completion);

    void runAsLaneJob (const juce::String& method, const juce::var& params, const juce::String& id,
                       Completion completion, const juce::String& origin, SenderPointer sender);

    bool reportPendingRequests();

    Host& host;
    BridgeWorkerLanes& lanes;
    BridgeSnapshotStore& snapshots;
    jobs::InFlightRegistry inFlight;
    PendingReportTimer pendingReportTimer;

    // The id of the main page's request being handled: lane jobs it starts are filed under it.
    juce::String currentRequestId;

    std::map<juce::String, SerialWorker*> extraPools;
    LongCommandBodies bodies;

    JUCE_DECLARE_WEAK_REFERENCEABLE (BridgeEntry)
    JUCE_DECLARE_NON_COPYABLE (BridgeEntry)
};

} // namespace ostrevane::bridge
