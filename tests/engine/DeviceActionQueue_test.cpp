/*
 * Checks the queue that runs audio device changes one after another and answers each request
 * through a completion. A fake host supplies the engine's state, and a lease keeps the queue busy
 * so that a test can line up several actions before any of them starts. Ending the lease drains
 * the queue within the same call, so results can be checked straight afterwards without a message
 * loop. The tests follow merging, refusals, lease priority, cancelling, shutdown and requests made
 * from inside a completion.
 */
#include "engine/DeviceActionQueue.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using ostrevane::engine::DeviceAction, ostrevane::engine::DeviceActionOptions, ostrevane::engine::DeviceActionQueue;

struct FakeEngine : DeviceActionQueue::Host
{
    // Plain fields stand behind the host's questions, so a test can change the engine's state
    // between queueing an action and running it.
    int currentEditGeneration() const override   { return generation; }
    bool isEditRecording() const override        { return recording; }
    bool isOpenDeviceMissing() const override    { return deviceMissing; }
    bool isPickerMode() const override           { return picker; }
    bool isShuttingDown() const override         { return shuttingDown; }

    int generation = 1;
    bool recording = false, deviceMissing = false, picker = false, shuttingDown = false;
};

/** Keeps what each completion received, by name. */
struct Answers
{
    // The returned completion keeps a pointer to this object, so the Answers must outlive each
    // action it was given to.
    DeviceAction::Completion to (const juce::String& who)
    {
        return [this, who] (const juce::var& result) { received.push_back ({ who, result }); };
    }

    // Gives the names in the order the answers arrived, which is how the tests see the order of
    // execution.
    juce::StringArray order() const
    {
        juce::StringArray names;
        for (auto& [who, result] : received)
            names.add (who);
        return names;
    }

    std::vector<std::pair<juce::String, juce::var>> received;
};

// Fills in an action with fixed endpoints, so two actions from here differ only in kind, rate,
// options and their callbacks. That lets the merge test vary the rate alone.
DeviceAction makeAction (const juce::String& kind, double rate, std::function<juce::var()> apply, DeviceAction::Completion done,
                         DeviceActionOptions options = {})
{
    DeviceAction a;
    a.kind = kind;
    a.inputName = "in";
    a.outputName = "out";
    a.sampleRate = rate;
    a.apply = std::move (apply);
    a.options = std::move (options);
    // Completions are a list because a merged action has to answer more than one requester.
    a.completions.push_back (std::move (done));
    return a;
}

struct QueueTest : ::testing::Test
{
    FakeEngine engine;
    // Declared after the engine because it is constructed with it, and so also destroyed before
    // it.
    DeviceActionQueue queue { engine };
    Answers answers;
    int applies = 0;

    // Makes an apply step that counts its runs in applies and returns the given text, so a test
    // can tell both how many steps ran and whose result was delivered.
    std::function<juce::var()> counting (const juce::String& result)
    {
        return [this, result] { ++applies; return juce::var (result); };
    }

    /** Holds the queue busy while the test adds actions: the lease stands in for a
        measurement that keeps the device. */
    int holdQueue()   { return queue.takeLease ({}); }
};

TEST_F (QueueTest, EqualActionsMergeWhileTheQueueIsBusyAndShareOneResult)
{
    // Rates less than a hertz apart count as equal here: 48000 and 48000.9 merge, 44100 and 48000
    // do not.
    const struct { double first, second; bool merges; } cases[] {
        { 48000.0, 48000.0, true },
        { 48000.0, 48000.9, true },
        { 44100.0, 48000.0, false },
    };

    for (const auto& c : cases)
    {
        // All cases share the fixture's queue and answers, so the records start afresh each time.
        answers.received.clear();
        applies = 0;
        const auto lease = holdQueue();
        queue.run (makeAction ("session", c.first, counting ("first"), answers.to ("a")));
        queue.run (makeAction ("session", c.second, counting ("second"), answers.to ("b")));
        EXPECT_EQ (queue.getQueuedKinds().size(), c.merges ? 1 : 2);

        queue.endLease (lease);
        EXPECT_EQ (applies, c.merges ? 1 : 2);
        ASSERT_EQ (answers.order(), juce::StringArray ({ "a", "b" }));
        // When merged, the second requester receives the result of the first one's apply step and
        // its own step is not run.
        EXPECT_EQ (answers.received[1].second.toString(), c.merges ? "first" : "second");
        EXPECT_TRUE (queue.isIdle());
    }
}

TEST_F (QueueTest, RefusalsComeBeforeTheApplyStep)
{
    // An action bound to the Edit is refused once the host reports another generation than at the
    // time of the request.
    DeviceActionOptions editBound;
    editBound.editBound = true;

    DeviceActionOptions reopens;
    // Says that this action would disturb a recording; it matters only while the host reports that
    // one is running.
    reopens.recordingCheck = [] { return true; };

    DeviceActionOptions remembers;
    // In picker mode this step answers in place of the apply step, so the choice is noted without
    // touching a device.
    remembers.rememberOnly = [] { return juce::var ("remembered"); };

    DeviceActionOptions sessionRemembers = remembers;
    // A session's own action still applies in picker mode, even though it has a remember step.
    sessionRemembers.sessionScoped = true;

    const struct
    {
        const char* name;
        DeviceActionOptions options;
        // Runs after the action was queued and before it may start, so the conditions must be
        // judged when the action's turn comes, not when it was requested.
        std::function<void (FakeEngine&)> between;
        const char* expected;   // the "error" of a refusal, else the result text
        bool applied;
    } cases[] {
        { "edit replaced",          editBound,        [] (FakeEngine& e) { e.generation++; },
          "The session changed before this audio device change was applied.", false },
        { "edit kept",              editBound,        [] (FakeEngine&) {},                       "applied", true },
        { "recording",              reopens,          [] (FakeEngine& e) { e.recording = true; },
          "Stop recording before changing the audio device.", false },
        { "recording, device gone", reopens,          [] (FakeEngine& e) { e.recording = e.deviceMissing = true; }, "applied", true },
        { "picker",                 remembers,        [] (FakeEngine& e) { e.picker = true; },   "remembered", false },
        { "picker, session scoped", sessionRemembers, [] (FakeEngine& e) { e.picker = true; },   "applied", true },
    };

    for (const auto& c : cases)
    {
        // A fresh host and queue for each case, so flags set by one do not leak into the next.
        FakeEngine fresh;
        DeviceActionQueue q (fresh);
        Answers a;
        int applied = 0;
        const auto lease = q.takeLease ({});
        q.run (makeAction ("x", 0, [&applied] { ++applied; return juce::var ("applied"); }, a.to ("x"), c.options));
        c.between (fresh);
        q.endLease (lease);

        ASSERT_EQ (a.received.size(), 1u) << c.name;
        const auto& result = a.received[0].second;
        // Refusals are objects with an error text, while the successful steps here return plain
        // strings.
        const auto text = result.isObject() ? result["error"].toString() : result.toString();
        EXPECT_EQ (text, c.expected) << c.name;
        EXPECT_EQ (applied == 1, c.applied) << c.name;

        if (result.isObject())
        {
            // Only the replaced Edit counts as cancelled; a refusal because of recording does not.
            EXPECT_EQ ((bool) result["cancelled"], juce::String (c.name) == "edit replaced") << c.name;
        }
    }
}

TEST_F (QueueTest, ALeaseKeepsOthersWaitingButLetsItsHolderFirst)
{
    bool holderAlive = true;
    // The callback lets the queue ask whether the holder still exists; the other tests pass an
    // empty one and end their leases by token.
    const auto lease = queue.takeLease ([&holderAlive] { return holderAlive; });

    queue.run (makeAction ("other", 0, counting ("other"), answers.to ("other")));
    EXPECT_TRUE (answers.received.empty()) << "waits although nothing is in flight";

    DeviceActionOptions own;
    // Carrying the lease's token is what lets this action run ahead of the one already waiting.
    own.leaseToken = lease;
    queue.run (makeAction ("own", 0, counting ("own"), answers.to ("own"), own));
    EXPECT_EQ (answers.order(), juce::StringArray ("own"));

    // A token that does not match must leave the lease in place, or a late holder could release
    // somebody else's.
    queue.endLease (lease + 1);
    EXPECT_EQ (answers.order(), juce::StringArray ("own")) << "another token ends nothing";

    // A holder that died ends its lease at the next look.
    holderAlive = false;
    queue.runNext();
    EXPECT_EQ (answers.order(), juce::StringArray ({ "own", "other" }));
    // Zero means that no lease is held.
    EXPECT_EQ (queue.currentLeaseToken(), 0);
}

TEST_F (QueueTest, ALeaseTakenWhileActionsDrainPutsItsHolderBeforeThoseStillWaiting)
{
    // The first waiting action's completion takes a lease and asks for its own action:
    // it goes in front of the two that waited since before, which then wait for the lease.
    int lease = holdQueue();
    int ownLease = 0;

    queue.run (makeAction ("a", 0, counting ("a"), [&] (const juce::var& r)
    {
        answers.to ("a") (r);
        // Taken while the outer endLease call is still draining, so the queue has to look at the
        // lease again before it goes on to b.
        ownLease = queue.takeLease ({});
        DeviceActionOptions own;
        own.leaseToken = ownLease;
        queue.run (makeAction ("own", 0, counting ("own"), answers.to ("own"), own));
    }));
    queue.run (makeAction ("b", 0, counting ("b"), answers.to ("b")));
    queue.run (makeAction ("c", 0, counting ("c"), answers.to ("c")));

    queue.endLease (lease);
    EXPECT_EQ (answers.order(), juce::StringArray ({ "a", "own" }));
    // Both are still queued when endLease returns, because the new lease now holds them back.
    EXPECT_EQ (queue.getQueuedKinds(), juce::StringArray ({ "b", "c" }));

    queue.endLease (ownLease);
    EXPECT_EQ (answers.order(), juce::StringArray ({ "a", "own", "b", "c" }));
    EXPECT_TRUE (queue.isIdle());

    // A drained queue takes new waiting actions in order again.
    lease = holdQueue();
    queue.run (makeAction ("d", 0, counting ("d"), answers.to ("d")));
    queue.run (makeAction ("e", 0, counting ("e"), answers.to ("e")));
    EXPECT_EQ (queue.getQueuedKinds(), juce::StringArray ({ "d", "e" }));
    queue.endLease (lease);
    EXPECT_EQ (answers.order(), juce::StringArray ({ "a", "own", "b", "c", "d", "e" }));
}

TEST_F (QueueTest, ClosingTheSessionCancelsItsActionsOnceAndKeepsTheOthersInOrder)
{
    DeviceActionOptions session;
    session.sessionScoped = true;
    const auto lease = holdQueue();

    // Session actions alternate with ordinary ones, so removing the former must close the gaps
    // without swapping o1 and o2.
    queue.run (makeAction ("s1", 0, counting ("s1"), answers.to ("s1"), session));
    queue.run (makeAction ("o1", 0, counting ("o1"), answers.to ("o1")));
    queue.run (makeAction ("s2", 0, counting ("s2"), answers.to ("s2"), session));
    queue.run (makeAction ("o2", 0, counting ("o2"), answers.to ("o2")));

    queue.cancelSessionScoped ("The session was closed");
    ASSERT_EQ (answers.order(), juce::StringArray ({ "s1", "s2" }));
    // The given reason is the start of the sentence; the queue adds the rest.
    EXPECT_EQ (answers.received[0].second["error"].toString(), "The session was closed before its audio devices opened.");
    EXPECT_TRUE ((bool) answers.received[1].second["cancelled"]);
    // Cancelling answers the session's actions at once but does not start the others, as the lease
    // is still held.
    EXPECT_EQ (queue.getQueuedKinds(), juce::StringArray ({ "o1", "o2" }));

    queue.endLease (lease);
    EXPECT_EQ (answers.order(), juce::StringArray ({ "s1", "s2", "o1", "o2" }));
    // Only o1 and o2 were applied; the cancelled actions were answered without running.
    EXPECT_EQ (applies, 2);
}

TEST_F (QueueTest, ShutdownRefusesAtOnceAndDropsWhatWaits)
{
    const auto lease = holdQueue();
    queue.run (makeAction ("waiting", 0, counting ("w"), answers.to ("waiting")));
    engine.shuttingDown = true;
    // Empties the queue without calling the waiting completions, unlike cancelSessionScoped.
    queue.dropAll();

    // A request made during shutdown is answered straight away, although the lease is still held.
    queue.run (makeAction ("late", 0, counting ("late"), answers.to ("late")));
    ASSERT_EQ (answers.order(), juce::StringArray ("late"));
    EXPECT_EQ (juce::JSON::toString (answers.received[0].second, true),
               R"({"success": false, "error": "The application is shutting down."})");

    // Ending the lease would normally start what waits; nothing may be left to run.
    queue.endLease (lease);
    EXPECT_EQ (answers.received.size(), 1u) << "a dropped action is never answered";
    EXPECT_EQ (applies, 0);
}

TEST_F (QueueTest, AnActionRequestedFromACompletionStartsAfterItReturns)
{
    juce::StringArray events;

    queue.run (makeAction ("first", 0, [&] { events.add ("apply first"); return juce::var(); }, [&] (const juce::var&)
    {
        // Requested while the first action is still being completed. Starting it right here would
        // put "apply second" before "first answered".
        queue.run (makeAction ("second", 0, [&] { events.add ("apply second"); return juce::var(); },
                               [&] (const juce::var&) { events.add ("second answered"); }));
        events.add ("first answered");
    }));

    EXPECT_EQ (events, juce::StringArray ({ "apply first", "first answered", "apply second", "second answered" }));
}

} // namespace
