/*
 * Exercises the registry that follows requests from registration to reply, and the report that
 * tells which of them are running, queued on a lane or held. The fixture owns a registry whose
 * clock is a plain number, so a test decides what time it is and when a posted removal is applied.
 * Requests enter through track, may gain a lane job through laneJob, and leave when their reply's
 * update reaches the registry or a new page begins. The report tests set up such states and
 * compare the chunks as exact JSON or by the ids they carry. The tick tests then feed increasing
 * times to the periodic check and record what it pushes.
 */
#include "jobs/InFlightRegistry.h"
#include "jobs/PendingReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ostrevane::jobs::InFlightRegistry;

namespace
{
    // A plain function rather than a lambda, so a test can ask a std::function for this exact
    // pointer and tell whether it was wrapped.
    void ignoreReply (juce::var) {}
    void doNothing() {}

    // Single-line output lets a whole report be compared with one string literal, which also pins
    // the order of the keys.
    std::string toJson (const juce::var& value)
    {
        return juce::JSON::toString (value, true).toStdString();
    }

    /** A registry on a hand-driven clock, with a post function that runs updates at
        once, as it does when a reply is given on the message thread. */
    struct Bridge
    {
        double clockNow = 0.0;
        // The lambda reads clockNow through this, as directPost does, so a Bridge has to stay
        // where it was constructed while its registry or replies are in use.
        InFlightRegistry registry { [this] { return clockNow; } };

        InFlightRegistry::Post directPost()
        {
            return [this] (InFlightRegistry::Update update) { update (registry); };
        }

        InFlightRegistry::Completion track (const juce::String& id, double now,
                                            InFlightRegistry::Completion completion = ignoreReply)
        {
            return registry.track (id, "tracks.setGain", now, std::move (completion), directPost());
        }

        /** Registers a request and hands it to a lane; returns the lane job's wrapper. */
        InFlightRegistry::Job trackOnLane (const juce::String& id, const juce::String& lane, double now = 0.0)
        {
            // Registration comes first because laneJob hands back the bare job when the id has no
            // current entry.
            track (id, now);
            return registry.laneJob (id, lane, doNothing);
        }

        // Marks a lane job as started without running it, so it stays unfinished and counts as
        // running. The entry must already have a lane job, since job is null after plain
        // registration. The entry is const, but the state it points to can still be written.
        void startJob (const InFlightRegistry::Entry& entry, double at)
        {
            entry.job->startedAt.store (at);
        }

        // An unknown id makes at() throw, which fails the test. The reference points into the
        // registry, so it must not be used after a reply or a new page has removed the entry.
        const InFlightRegistry::Entry& entry (const juce::String& id) const
        {
            return registry.getEntries().at (id);
        }

        bool has (const juce::String& id) const
        {
            return registry.getEntries().count (id) != 0;
        }
    };

    // Expects a one-character unit, a count of at least 4 and an index below 10000. For example,
    // unit "x", count 30 and index 7 give 26 times "x" followed by "0007".
    juce::String repeated (const juce::String& unit, int count, int index)
    {
        // Equal-length ids that still differ: a running number padded into the text.
        auto number = juce::String (index).paddedLeft ('0', 4);
        return juce::String::repeatedString (unit, count - number.length()) + number;
    }

    // Handles both shapes found in a report: running entries are objects with an id, while held
    // and the ids of a queued group are plain strings. The argument must be an array, because
    // getArray() returns null for anything else and is dereferenced here.
    juce::StringArray idsOf (const juce::var& list)
    {
        juce::StringArray ids;

        for (const auto& item : *list.getArray())
            ids.add (item.isObject() ? item["id"].toString() : item.toString());

        return ids;
    }
} // namespace

//==============================================================================
TEST (InFlightRegistry, RequestWithoutIdIsNeitherRecordedNorWrapped)
{
    Bridge bridge;
    int posts = 0;

    auto reply = bridge.registry.track ({}, "transport.play", 10.0, ignoreReply,
                                        [&] (InFlightRegistry::Update) { ++posts; });

    // target() yields a pointer only if the stored callable has exactly this type. A tracking
    // wrapper would have another type and give null, so this shows the completion came back as it
    // was passed in.
    ASSERT_NE (reply.target<void (*) (juce::var)>(), nullptr);
    EXPECT_EQ (*reply.target<void (*) (juce::var)>(), &ignoreReply);
    EXPECT_TRUE (bridge.registry.getEntries().empty());

    reply ("done");
    EXPECT_EQ (posts, 0);
}

TEST (InFlightRegistry, RegistrationRecordsTheRequest)
{
    Bridge bridge;
    bridge.registry.beginNewPage();
    bridge.track ("b", 100.0);
    // "a" arrives second but sorts first, which separates arrival order (sequence 1) from map
    // order.
    bridge.track ("a", 250.5);

    const auto& a = bridge.entry ("a");
    EXPECT_EQ (a.method, "tracks.setGain");
    EXPECT_TRUE (a.lane.isEmpty());
    EXPECT_EQ (a.job, nullptr);
    EXPECT_EQ (a.startedAt, 250.5);
    EXPECT_EQ (a.sequence, 1);
    EXPECT_EQ (a.generation, 1);
    EXPECT_EQ (bridge.entry ("b").sequence, 0);

    // The map is ordered by id, whatever the arrival order.
    EXPECT_EQ (bridge.registry.getEntries().begin()->first, "a");
}

// The report clock restarts only when a request arrives at an empty registry. "b" at 3000 and "c"
// at 4000 each find another request pending, so 1000 stands; the new page empties the registry,
// and "d" sets 9000.
TEST (InFlightRegistry, OnlyTheFirstRequestOfABusyPeriodRestartsTheReportClock)
{
    Bridge bridge;
    auto replyA = bridge.track ("a", 1000.0);
    bridge.track ("b", 3000.0);
    EXPECT_EQ (bridge.registry.getLastReportAt(), 1000.0);

    // Removes "a" but leaves "b", so the busy period goes on and "c" does not open a new one.
    replyA ({});
    bridge.track ("c", 4000.0);
    EXPECT_EQ (bridge.registry.getLastReportAt(), 1000.0);

    bridge.registry.beginNewPage();
    bridge.track ("d", 9000.0);
    EXPECT_EQ (bridge.registry.getLastReportAt(), 9000.0);
}

TEST (InFlightRegistry, ReplyOnTheMessageThreadHasLeftTheRegistryWhenCompletionRuns)
{
    Bridge bridge;
    // Starts as true so that a completion that never ran would fail the check as well.
    bool stillRegistered = true;
    juce::var received;

    auto reply = bridge.track ("r1", 0.0, [&] (juce::var value)
    {
        stillRegistered = bridge.has ("r1");
        received = value;
    });

    // directPost applies the removal inside the post call, and the registry posts before it runs
    // the completion, so the completion already sees the id gone.
    reply (42);
    EXPECT_FALSE (stillRegistered);
    EXPECT_EQ (received, juce::var (42));
}

TEST (InFlightRegistry, ReplyFromAWorkerIsPostedAndCompletesAtOnce)
{
    Bridge bridge;
    // Stands in for a message queue: updates wait here until the test applies them, as they would
    // when a reply comes from another thread.
    std::vector<InFlightRegistry::Update> posted;
    bool completed = false;

    auto reply = bridge.registry.track ("r1", "files.read", 0.0,
                                        [&] (juce::var) { completed = true; },
                                        [&] (InFlightRegistry::Update u) { posted.push_back (std::move (u)); });
    reply ({});

    EXPECT_TRUE (completed);
    ASSERT_EQ (posted.size(), 1u);
    // The completion does not wait for the update, so the entry outlives the reply until the
    // posted update is run.
    EXPECT_TRUE (bridge.has ("r1"));

    posted.front() (bridge.registry);
    EXPECT_FALSE (bridge.has ("r1"));
}

TEST (InFlightRegistry, ReplyWhoseWindowIsGoneStillCompletes)
{
    Bridge bridge;
    bool completed = false;

    // The empty post function means there is nowhere to send the removal. The reply has to skip it
    // and still complete, and the entry stays behind.
    auto reply = bridge.registry.track ("r1", "files.read", 0.0, [&] (juce::var) { completed = true; }, {});
    reply ({});

    EXPECT_TRUE (completed);
    EXPECT_TRUE (bridge.has ("r1"));
}

TEST (InFlightRegistry, SecondRegistrationOfAnIdReplacesTheFirst)
{
    Bridge bridge;
    // The first request also gets a lane and a job, so the empty lane and null job checked below
    // show that the second registration replaced the entry instead of updating its fields.
    auto firstReply = bridge.track ("dup", 10.0);
    (void) bridge.registry.laneJob ("dup", "network", doNothing);

    bridge.registry.track ("dup", "files.write", 20.0, ignoreReply, bridge.directPost());

    ASSERT_EQ (bridge.registry.getEntries().size(), 1u);
    const auto& entry = bridge.entry ("dup");
    EXPECT_EQ (entry.method, "files.write");
    EXPECT_EQ (entry.startedAt, 20.0);
    EXPECT_EQ (entry.sequence, 1);
    EXPECT_TRUE (entry.lane.isEmpty());
    EXPECT_EQ (entry.job, nullptr);

    // The earlier request's reply takes the shared id with it.
    firstReply ({});
    EXPECT_FALSE (bridge.has ("dup"));
}

TEST (InFlightRegistry, RepliesOfAnEarlierPageLeaveTheNewPagesRequests)
{
    Bridge bridge;
    // This reply remembers generation 0. After the page change the same id is registered under
    // generation 1, so the late removal no longer matches and the new request survives.
    auto oldReply = bridge.track ("7", 0.0);
    bridge.registry.beginNewPage();
    EXPECT_TRUE (bridge.registry.getEntries().empty());

    auto newReply = bridge.track ("7", 50.0);
    oldReply ({});
    ASSERT_TRUE (bridge.has ("7"));
    EXPECT_EQ (bridge.entry ("7").generation, 1);

    newReply ({});
    EXPECT_FALSE (bridge.has ("7"));
}

TEST (InFlightRegistry, CompleteRequestMatchesTheGeneration)
{
    // The entry under test is registered after one page change, so its generation is 1. A removal
    // with 1 matches, -1 stands for whatever is current, and 0 belongs to the page before.
    struct Case { const char* name; juce::int64 generation; bool removed; };
    const Case cases[] = {
        { "same generation",              1, true  },
        { "negative means the current",  -1, true  },
        { "earlier generation",           0, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Bridge bridge;
        bridge.registry.beginNewPage();
        bridge.track ("x", 0.0);

        bridge.registry.completeRequest ("x", c.generation);
        // An id that was never registered must be ignored, whichever generation is given.
        bridge.registry.completeRequest ("unknown", c.generation);
        EXPECT_EQ (! bridge.has ("x"), c.removed);
    }
}

TEST (InFlightRegistry, LaneJobRecordsItsStartAndEnd)
{
    Bridge bridge;
    auto wrapped = bridge.trackOnLane ("io", "localIo");
    const auto state = bridge.entry ("io").job;

    ASSERT_NE (state, nullptr);
    EXPECT_EQ (bridge.entry ("io").lane, "localIo");
    // -1 marks a job that has not started; 0 could not serve, as it is a valid clock value in
    // these tests.
    EXPECT_EQ (state->startedAt.load(), -1.0);

    double startSeenByJob = 0.0;
    bool finishedSeenByJob = true;
    // A second laneJob call swaps in a body that looks at its own entry, so the start mark can be
    // seen set, and the finish mark still unset, while the job runs.
    wrapped = bridge.registry.laneJob ("io", "localIo", [&]
    {
        startSeenByJob = bridge.entry ("io").job->startedAt.load();
        finishedSeenByJob = bridge.entry ("io").job->finished.load();
    });

    // Set after registration and wrapping, so a recorded 1234.5 shows that the start is read from
    // the clock when the job runs, not when it is created.
    bridge.clockNow = 1234.5;
    wrapped();

    EXPECT_EQ (startSeenByJob, 1234.5);
    EXPECT_FALSE (finishedSeenByJob);
    EXPECT_TRUE (bridge.entry ("io").job->finished.load());
}

TEST (InFlightRegistry, LaneJobWithoutACurrentEntryRunsUntracked)
{
    Bridge bridge;
    bridge.track ("old", 0.0);
    bridge.registry.beginNewPage();

    // One id was dropped by the page change and the other never existed. Both must give back
    // doNothing itself, without creating an entry.
    for (const char* id : { "old", "never-registered" })
    {
        SCOPED_TRACE (id);
        auto job = bridge.registry.laneJob (id, "network", doNothing);

        ASSERT_NE (job.target<void (*)()>(), nullptr);
        EXPECT_EQ (*job.target<void (*)()>(), &doNothing);
    }

    EXPECT_TRUE (bridge.registry.getEntries().empty());
}

TEST (InFlightRegistry, EmptyClockFallsBackToTheHighResolutionCounter)
{
    // Built without a clock function, so laneJob has to take the time from JUCE's counter. The
    // readings before and after the call bracket the recorded start.
    InFlightRegistry registry;
    registry.registerRequest ("a", "m", 0.0);
    auto job = registry.laneJob ("a", "tempo", doNothing);

    const auto before = juce::Time::getMillisecondCounterHiRes();
    job();
    const auto after = juce::Time::getMillisecondCounterHiRes();

    const auto started = registry.getEntries().at ("a").job->startedAt.load();
    EXPECT_GE (started, before);
    EXPECT_LE (started, after);
}

//==============================================================================
TEST (PendingReport, ClassifiesRequestsByWhatTheyAreDoing)
{
    // Each setUp works on a fresh Bridge with the clock at 0, and each report is taken at 5000. An
    // empty expected text means that no chunk is produced at all.
    struct Case
    {
        const char* name;
        std::function<void (Bridge&)> setUp;
        const char* expected;
    };

    const Case cases[] = {
        { "nothing pending", [] (Bridge&) {}, "" },

        { "one running, one queued behind it on the same lane",
          [] (Bridge& b)
          {
              b.trackOnLane ("first", "network");
              b.trackOnLane ("second", "network");
              // Only "first" is started, at 1000, so it shows 5000 - 1000 = 4000 ms, and "second"
              // on the same lane waits behind it.
              b.startJob (b.entry ("first"), 1000.0);
          },
          R"({"running": [{"id": "first", "ms": 4000}], "queued": [{"behind": "first", "ids": ["second"]}], "held": []})" },

        { "queued behind a finished job waits behind nobody",
          [] (Bridge& b)
          {
              // The trailing call runs the job at once. It is then finished but unanswered, so
              // "done" becomes held and no longer blocks its lane.
              b.trackOnLane ("done", "localIo")();
              b.trackOnLane ("next", "localIo");
          },
          R"({"running": [], "queued": [{"behind": "", "ids": ["next"]}], "held": ["done"]})" },

        { "two idle lanes form two groups in arrival order",
          [] (Bridge& b)
          {
              // The network group comes first because "n1" arrived first, and "n2" joins it
              // although "l1" arrived in between. With nothing running on either lane, behind is
              // empty.
              b.trackOnLane ("n1", "network");
              b.trackOnLane ("l1", "localIo");
              b.trackOnLane ("n2", "network");
          },
          R"({"running": [], "queued": [{"behind": "", "ids": ["n1", "n2"]}, {"behind": "", "ids": ["l1"]}], "held": []})" },

        { "others wait behind the lane's earliest running request, not the smallest id",
          [] (Bridge& b)
          {
              // "a" has both the smaller id and the earlier start (4000 against 4500), yet "m"
              // waits behind "z": arrival order decides. The running list follows arrival as well,
              // with 500 ms for "z" and 1000 ms for "a".
              b.trackOnLane ("z", "analysis");
              b.trackOnLane ("a", "analysis");
              b.trackOnLane ("m", "analysis");
              b.startJob (b.entry ("a"), 4000.0);
              b.startJob (b.entry ("z"), 4500.0);
          },
          R"({"running": [{"id": "z", "ms": 500}, {"id": "a", "ms": 1000}], "queued": [{"behind": "z", "ids": ["m"]}], "held": []})" },

        { "without a lane job, or with a returned one, a request is held",
          [] (Bridge& b)
          {
              // "long" and "message" never get a lane job and "returned" has finished its own. All
              // three are held, listed in arrival order rather than by id.
              b.track ("long", 0.0);
              b.trackOnLane ("returned", "tempo")();
              b.track ("message", 0.0);
          },
          R"({"running": [], "queued": [], "held": ["long", "returned", "message"]})" },

        { "milliseconds are truncated and never negative",
          [] (Bridge& b)
          {
              b.trackOnLane ("fraction", "network");
              b.trackOnLane ("future", "localIo");
              // 5000 - 1000.75 is 3999.25 and is cut to 3999. The start at 6000 lies after the
              // report time, so its -1000 becomes 0.
              b.startJob (b.entry ("fraction"), 1000.75);
              b.startJob (b.entry ("future"), 6000.0);
          },
          R"({"running": [{"id": "fraction", "ms": 3999}, {"id": "future", "ms": 0}], "queued": [], "held": []})" },

        { "a replaced lane job is followed, not the one it replaced",
          [] (Bridge& b)
          {
              auto firstJob = b.trackOnLane ("cmd", "longJobs");
              (void) b.registry.laneJob ("cmd", "tempo", doNothing);
              // Runs the wrapper made before the replacement. Its start and finish must not reach
              // the entry's current job, which has not begun, so "cmd" stays queued.
              firstJob();
          },
          R"({"running": [], "queued": [{"behind": "", "ids": ["cmd"]}], "held": []})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Bridge bridge;
        c.setUp (bridge);

        const auto chunks = bridge.registry.buildPendingReport (5000.0);
        std::string text;

        // Joining the chunks lets the case with no chunks compare equal to the empty string.
        for (const auto& chunk : chunks)
            text += toJson (chunk);

        EXPECT_EQ (text, c.expected);
        EXPECT_LE (chunks.size(), 1);
    }
}

TEST (PendingReport, LargeRunningListIsSplitBeforeTheEntryThatWouldExceedTheBudget)
{
    // Lengths count characters, not bytes: "é" ids split exactly like ASCII ones.
    for (const auto& unit : { juce::String ("x"), juce::String (juce::CharPointer_UTF8 ("\xc3\xa9")) })
    {
        SCOPED_TRACE (unit.toStdString());
        Bridge bridge;
        juce::StringArray all;

        for (int i = 0; i < 600; ++i)
        {
            const auto id = repeated (unit, 30, i);
            ASSERT_EQ (id.length(), 30);
            bridge.trackOnLane (id, "network");
            // Starting each job puts all 600 requests in the running list, even though they share
            // one lane.
            bridge.startJob (bridge.entry (id), 0.0);
            all.add (id);
        }

        const auto chunks = bridge.registry.buildPendingReport (10.0);
        ASSERT_EQ (chunks.size(), 3);

        juce::StringArray seen;
        // A running entry costs 24 plus the id length, here 54. 222 entries make 11988 and one
        // more would make 12042, over the budget of 12000. The last chunk takes 600 - 444 = 156.
        const int expectedSizes[] = { 222, 222, 156 };

        for (int i = 0; i < 3; ++i)
        {
            const auto running = idsOf (chunks[i]["running"]);
            EXPECT_EQ (running.size(), expectedSizes[i]);
            EXPECT_EQ (chunks[i]["queued"].size(), 0);
            EXPECT_EQ (chunks[i]["held"].size(), 0);
            seen.addArray (running);
        }

        // Comparing the joined ids with the input shows that nothing is lost, repeated or
        // reordered across the chunk borders.
        EXPECT_EQ (seen, all);
    }
}

TEST (PendingReport, QueuedGroupThatDoesNotFitIsSplitUnderTheSameBehind)
{
    Bridge bridge;
    bridge.trackOnLane ("r", "network");
    // With "r" running, the other requests on the lane form a single queued group behind it.
    bridge.startJob (bridge.entry ("r"), 0.0);

    juce::StringArray queued;

    for (int i = 0; i < 800; ++i)
    {
        queued.add (repeated ("q", 30, i));
        bridge.trackOnLane (queued[i], "network");
    }

    // "r" costs 25; the group's first id 1 + 27 + 30, each further one 3 + 30:
    // 25 + 58 + 361 * 33 = 11996, so 362 ids fit in the first chunk. A continued group
    // opens afresh in the next chunk: 58 + 361 * 33 = 11971, again 362 ids.
    const auto chunks = bridge.registry.buildPendingReport (0.0);
    ASSERT_EQ (chunks.size(), 3);

    EXPECT_EQ (idsOf (chunks[0]["running"]), juce::StringArray ("r"));
    // The running entry is not repeated in later chunks; only the group's behind value is, so each
    // chunk can be read without the one before it.
    EXPECT_EQ (chunks[1]["running"].size(), 0);

    juce::StringArray seen;
    // Two full chunks carry 724 ids, which leaves 76 of the 800.
    const int expectedSizes[] = { 362, 362, 76 };

    for (int i = 0; i < 3; ++i)
    {
        const auto& groups = chunks[i]["queued"];
        ASSERT_EQ (groups.size(), 1);
        EXPECT_EQ (groups[0]["behind"].toString(), "r");

        const auto ids = idsOf (groups[0]["ids"]);
        EXPECT_EQ (ids.size(), expectedSizes[i]);
        seen.addArray (ids);
    }

    EXPECT_EQ (seen, queued);
}

// Requests without a lane job are all held, which makes the cost of an id simply its length plus 3
// and the boundary easy to hit exactly.
TEST (PendingReport, ChunkBoundaries)
{
    struct Case
    {
        const char* name;
        juce::StringArray held;
        std::vector<int> chunkSizes;
    };

    // Ids of 97 characters cost 100 each, so 120 of them make exactly 12000.
    const auto ninetySeven = [] (int count)
    {
        juce::StringArray ids;
        for (int i = 0; i < count; ++i)
            ids.add (repeated ("h", 97, i));
        return ids;
    };

    // At 13000 characters this id exceeds the 12000 budget by itself, so no split can make it fit.
    const auto huge = juce::String::repeatedString ("H", 13000);

    const Case cases[] = {
        // 120 ids at cost 100 reach the budget exactly and still fit.
        { "exactly the budget",    ninetySeven (120), { 120 } },
        { "one over the budget",   ninetySeven (121), { 120, 1 } },
        // An id larger than the budget is sent alone, with no empty chunk before it.
        { "oversized id first",    juce::StringArray (huge, "b"),      { 1, 1 } },
        { "oversized id between",  juce::StringArray ("a", huge, "b"), { 1, 1, 1 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Bridge bridge;

        for (const auto& id : c.held)
            bridge.track (id, 0.0);

        const auto chunks = bridge.registry.buildPendingReport (0.0);
        // Must stop the test on a mismatch, because the loop below indexes chunkSizes by chunk
        // number.
        ASSERT_EQ ((size_t) chunks.size(), c.chunkSizes.size());

        juce::StringArray seen;

        for (int i = 0; i < chunks.size(); ++i)
        {
            EXPECT_EQ (chunks[i]["held"].size(), c.chunkSizes[(size_t) i]);
            seen.addArray (idsOf (chunks[i]["held"]));
        }

        EXPECT_EQ (seen, c.held);
    }
}

//==============================================================================
namespace
{
    /** Drives the report tick once a second, as the main window's timer does. */
    struct ReportTimer
    {
        explicit ReportTimer (Bridge& b) : bridge (b) {}

        // Passes on the tick's result, which tells whether the timer should keep running: true
        // while requests are pending, false once none are left or teardown has begun.
        bool tick (double now, bool teardownStarted = false)
        {
            return ostrevane::jobs::pendingReportTick (bridge.registry, now, teardownStarted,
                                                         [&] (const juce::var& chunk) { pushed.push_back ({ now, chunk }); });
        }

        struct Push { double at; juce::var chunk; };

        Bridge& bridge;
        std::vector<Push> pushed;
    };
} // namespace

TEST (PendingReportTick, RequestsAnsweredWithinFiveSecondsAreNeverReported)
{
    Bridge bridge;
    ReportTimer timer (bridge);
    // Registering in an empty registry sets the report clock to 10000, so a first report is not
    // due before 15000. The reply arrives before that.
    auto reply = bridge.track ("quick", 10000.0);

    EXPECT_TRUE (timer.tick (11000.0));
    EXPECT_TRUE (timer.tick (12000.0));
    EXPECT_TRUE (timer.tick (13000.0));
    reply ({});
    // The registry is empty by now, so the tick asks for the timer to stop.
    EXPECT_FALSE (timer.tick (14000.0));

    EXPECT_TRUE (timer.pushed.empty());
}

TEST (PendingReportTick, LongRequestIsReportedEveryFiveSecondsUntilItEnds)
{
    Bridge bridge;
    ReportTimer timer (bridge);

    // The wrapper takes the job's start from this clock, while the ticks get their times as
    // arguments. Keeping it at 10000 gives the 5000 and 10000 ms expected below.
    bridge.clockNow = 10000.0;
    auto reply = bridge.track ("slow", 10000.0);
    auto job = bridge.registry.laneJob ("slow", "network", [&]
    {
        // Ticking from inside the job body keeps the job started but unfinished, so the request is
        // reported as running. Of the twelve ticks only 15000 and 20000 are five seconds after the
        // previous mark; the next would be 25000.
        for (double t = 11000.0; t <= 22000.0; t += 1000.0)
            EXPECT_TRUE (timer.tick (t));
    });

    job();
    reply ({});
    EXPECT_FALSE (timer.tick (23000.0));

    ASSERT_EQ (timer.pushed.size(), 2u);
    EXPECT_EQ (timer.pushed[0].at, 15000.0);
    EXPECT_EQ (toJson (timer.pushed[0].chunk), R"({"running": [{"id": "slow", "ms": 5000}], "queued": [], "held": []})");
    EXPECT_EQ (timer.pushed[1].at, 20000.0);
    EXPECT_EQ (toJson (timer.pushed[1].chunk), R"({"running": [{"id": "slow", "ms": 10000}], "queued": [], "held": []})");
}

TEST (PendingReportTick, EachChunkIsPushedInOrder)
{
    Bridge bridge;
    ReportTimer timer (bridge);

    for (int i = 0; i < 600; ++i)
        bridge.track (repeated ("x", 30, i), 0.0);

    // Exactly 5000 ms after registration is already enough for a report, and this one tick pushes
    // both chunks.
    EXPECT_TRUE (timer.tick (5000.0));

    ASSERT_EQ (timer.pushed.size(), 2u);
    EXPECT_EQ (idsOf (timer.pushed[0].chunk["held"])[0], repeated ("x", 30, 0));
    // Held ids of 30 characters cost 33 each. 363 of them make 11979 and another would make 12012,
    // so the second chunk opens with index 363.
    EXPECT_EQ (idsOf (timer.pushed[1].chunk["held"])[0], repeated ("x", 30, 363));
    EXPECT_EQ (bridge.registry.getLastReportAt(), 5000.0);
}

TEST (PendingReportTick, TeardownStopsTheTimerWithoutReporting)
{
    Bridge bridge;
    ReportTimer timer (bridge);
    bridge.track ("stuck", 0.0);

    // A report is long overdue at 60000, so only the teardown flag can account for the missing
    // push. The report clock also keeps its value of 0 from registration.
    EXPECT_FALSE (timer.tick (60000.0, true));
    EXPECT_TRUE (timer.pushed.empty());
    EXPECT_EQ (bridge.registry.getLastReportAt(), 0.0);
}
