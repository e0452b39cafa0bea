/*
 * Feeds made-up poll snapshots with chosen times into the process-wide dropout monitor and checks
 * what it counts, when it raises a report and what the report holds. Snapshots carry running
 * totals, and the monitor works with the change from one poll to the next. Once a trigger is
 * reached, the builder makes the report and the sink is offered it; the sink's answer through done
 * decides whether the device key is finished or the report is offered again later. The poller's
 * static helpers are tested apart from this, without a device.
 */
#include "engine/AudioDropoutMonitor.h"
#include "engine/AudioDropoutPoller.h"

#include "diagnostics/DiagnosticManager.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::AudioDropoutMonitor, ostrevane::engine::AudioDropoutPoller;
using Transport = AudioDropoutMonitor::Transport;

namespace
{
    /** The process's monitor, fresh, with a sink that records what it is offered and
        answers as told. */
    struct Monitor : ::testing::Test
    {
        // The one instance shared by the process, so whatever a test leaves in it would reach the
        // next; hence the reset in both constructor and destructor.
        AudioDropoutMonitor& monitor = AudioDropoutMonitor::instance();
        std::vector<juce::var> offered;
        bool accept = true;
        std::vector<Transport> callbacks;

        Monitor()
        {
            monitor.resetForTest();
            // The sink answers before it returns, so a test can look at the pending and reported
            // lists straight after a poll. It reads accept at the moment of the offer, which lets
            // a test change the answer between two offers.
            monitor.setReportSink ([this] (const juce::var& report, std::function<void (bool)> done)
            {
                offered.push_back (report);
                done (accept);
            });
            monitor.setReportBuilder ([] (const AudioDropoutMonitor::Trigger& t, const AudioDropoutMonitor::PollSnapshot&, double)
            {
                auto* o = new juce::DynamicObject();
                o->setProperty ("key", t.key);
                o->setProperty ("triggerKind", t.kind);
                o->setProperty ("triggerCount", (juce::int64) t.count);
                o->setProperty ("lossSeconds", t.lossSeconds);
                return juce::var (o);
            });
        }

        ~Monitor() override { monitor.resetForTest(); }

        // The overruns and xruns given here are totals since the device began, not the number for
        // one poll. One buffer value fills all three sizes, which is why keys end in pairs such as
        // 256|256.
        static AudioDropoutMonitor::PollSnapshot snapshot (Transport transport, std::int64_t overruns, std::int64_t xruns = 0, int buffer = 256)
        {
            AudioDropoutMonitor::PollSnapshot s;
            s.backend = "Sim";
            s.outputDevice = "Out";
            s.sampleRate = 48000;
            s.inputBufferSize = s.outputBufferSize = s.bufferSize = buffer;
            s.transport = transport;
            s.callbackOverruns = overruns;
            s.deviceXruns = xruns;
            s.deviceCountsXruns = true;
            return s;
        }

        /** Polls once a second from `fromSec`, the overrun count rising by `perPoll`. */
        std::int64_t polls (double fromSec, int count, std::int64_t start, std::int64_t perPoll, Transport t = Transport::playing, int buffer = 256)
        {
            for (int i = 0; i < count; ++i)
            {
                // The total rises before the poll: polls (10, 4, 0, 5) ingests 5, 10, 15 and 20 at
                // 10 to 13 s. The last total is returned, so that a later call can carry on from
                // it.
                start += perPoll;
                monitor.ingestPoll ((fromSec + i) * 1000.0, snapshot (t, start, 0, buffer));
            }
            return start;
        }
    };
}

TEST_F (Monitor, CountedOverrunsRaiseOneReportPerDeviceKey)
{
    // Sums U=0, O=6, X=2 over counted seconds.
    monitor.ingestPoll (10000, snapshot (Transport::playing, 0, 0));
    // The poll at 10 s is only the baseline. The totals 3 and 6 then add 3 each, which makes 6
    // overruns, and the xruns add 1 each.
    monitor.ingestPoll (11000, snapshot (Transport::playing, 3, 1));
    monitor.ingestPoll (12000, snapshot (Transport::playing, 6, 2));

    ASSERT_EQ (offered.size(), 1u);
    EXPECT_EQ (offered[0]["triggerKind"].toString(), "callback_overrun");
    EXPECT_EQ ((int) offered[0]["triggerCount"], 6);
    // The second field is empty because snapshot() names an output device only.
    EXPECT_EQ (offered[0]["key"].toString(), "Sim||Out|48000|256|256");
    EXPECT_TRUE (monitor.getReportedKeys().contains ("Sim||Out|48000|256|256"));

    // Sixty more overruns, from 6 up to 66, raise nothing.
    polls (13, 20, 6, 3);
    EXPECT_EQ (offered.size(), 1u) << "never again for that key once the sink took it";

    // A buffer-size change is a new key: earlier samples stop counting, a new report is possible.
    polls (40, 8, 100, 3, Transport::playing, 128);
    // The polls with 128 samples run from 103 to 124 at 40 to 47 s and raise one report under
    // their own key.
    ASSERT_EQ (offered.size(), 2u);
    EXPECT_EQ (offered[1]["key"].toString(), "Sim||Out|48000|128|128");
}

TEST_F (Monitor, WhatIsNotCounted)
{
    // The two grace rows note their event at 9.5 s. The polls at 10 to 13 s are then 0.5 to 3.5 s
    // behind it, inside the 5000 ms of grace that the report gives as graceMs.
    const struct { const char* name; std::function<void (AudioDropoutMonitor&)> before; Transport transport; } cases[] = {
        { "stopped transport",     {},                                                          Transport::stopped },
        { "grace after a start",   [] (AudioDropoutMonitor& m) { m.noteDeviceStart (9500); },    Transport::playing },
        { "grace after a wake",    [] (AudioDropoutMonitor& m) { m.noteContextEvent (9500, "notification"); }, Transport::playing },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The reset has to come before the row's own event, which it would wipe out, and the sink
        // and builder are set again after it.
        monitor.resetForTest();
        offered.clear();
        monitor.setReportSink ([this] (const juce::var& r, std::function<void (bool)> done) { offered.push_back (r); done (true); });
        monitor.setReportBuilder ([] (const auto&, const auto&, double) { return juce::var (new juce::DynamicObject()); });

        if (c.before)
            c.before (monitor);

        // Five polls 1 s apart, five overruns each, all within 5 s of 9.5 s.
        polls (10, 4, 0, 5, c.transport);
        EXPECT_TRUE (offered.empty());

        for (const auto& s : monitor.getSamples())
            EXPECT_FALSE (s.counted);
    }

    // The first poll after the transport starts counts nothing.
    monitor.resetForTest();
    std::int64_t overruns = 0;
    monitor.ingestPoll (1000, snapshot (Transport::stopped, overruns));
    // The change of 50 is still recorded in the sample; only its counted flag is off, so it cannot
    // help to reach a trigger.
    monitor.ingestPoll (2000, snapshot (Transport::playing, overruns += 50));
    EXPECT_FALSE (monitor.getSamples().back().counted);
    EXPECT_EQ (monitor.getSamples().back().callbackOverruns, 50);
}

TEST_F (Monitor, AFallingCounterCountsOnlyAfterARecentStart)
{
    // Falling from 40 to 3 with no start noted gives a change of 0, not -37. After the start at
    // 2500 ms the counter is taken to have begun again from zero, so the fall from 3 to 2 counts
    // as 2 new overruns.
    monitor.ingestPoll (1000, snapshot (Transport::playing, 40));
    monitor.ingestPoll (2000, snapshot (Transport::playing, 3));
    EXPECT_EQ (monitor.getSamples().back().callbackOverruns, 0);

    monitor.noteDeviceStart (2500);
    monitor.ingestPoll (3000, snapshot (Transport::playing, 2));
    EXPECT_EQ (monitor.getSamples().back().callbackOverruns, 2);
    EXPECT_TRUE (monitor.getSamples().back().deviceStart);
}

TEST_F (Monitor, ARefusedReportIsOfferedAgainSixtySecondsLater)
{
    // Refusing leaves the key unreported and the report pending. It is not in flight, because done
    // has already answered.
    accept = false;
    polls (10, 4, 0, 5);
    ASSERT_EQ (offered.size(), 1u);
    ASSERT_EQ (monitor.getPendingReports().size(), 1u);
    const auto due = monitor.getPendingReports()[0].dueTime;
    EXPECT_FALSE (monitor.getPendingReports()[0].inFlight);

    // One millisecond early offers nothing, while the due time itself is enough.
    monitor.processPendingReports (due - 1);
    EXPECT_EQ (offered.size(), 1u);

    accept = true;
    monitor.processPendingReports (due);
    EXPECT_EQ (offered.size(), 2u);
    EXPECT_TRUE (monitor.getPendingReports().empty());
    // Only now that the sink has accepted it is the key listed as reported.
    EXPECT_EQ (monitor.getReportedKeys().size(), 1);
}

TEST_F (Monitor, CaptureLossNeedsTenSecondsWithALoss)
{
    // A plain int is enough: the test needs just one address that stays the same from poll to
    // poll, as it would for one running stream.
    const int dummySource = 0;
    auto lossPoll = [&] (double sec, std::int64_t discontinuities)
    {
        auto s = snapshot (Transport::playing, 0);
        s.hasIoStatistics = true;
        s.statisticsSource = &dummySource;
        s.captureDiscontinuityPackets = discontinuities;
        monitor.ingestPoll (sec * 1000.0, s);
    };

    lossPoll (10, 0);

    // After the baseline at 10 s, each second loses 42 packets. Nine of them make 378 packets
    // lost, and still no report, because what is missing is a tenth second with a loss.
    for (int i = 1; i <= 9; ++i)
        lossPoll (10 + i, i * 42);

    EXPECT_TRUE (offered.empty()) << "nine seconds raise nothing";

    lossPoll (20, 420);
    ASSERT_EQ (offered.size(), 1u);
    EXPECT_EQ (offered[0]["triggerKind"].toString(), "capture_discontinuity");
    EXPECT_EQ ((int) offered[0]["triggerCount"], 420);
    EXPECT_EQ ((int) offered[0]["lossSeconds"], 10);
    // The suffix gives capture loss a key of its own, apart from the one for overruns on the same
    // device.
    EXPECT_TRUE (offered[0]["key"].toString().endsWith ("|capture"));
}

TEST_F (Monitor, ContextEventsAndTheDropoutCallback)
{
    monitor.noteContextEvent (1000, "notification");
    monitor.noteContextEvent (5000, "poll_gap");
    EXPECT_EQ (monitor.getContextEventKind(), "notification") << "a gap within 15 s of a wake is the wake";
    // This gap is 19 s after the wake at 1 s, so it stands as an event of its own, unlike the one
    // 4 s after it.
    monitor.noteContextEvent (20000, "poll_gap");
    EXPECT_EQ (monitor.getContextEventKind(), "poll_gap");
    // The preference goes one way: a wake replaces a gap noted just one second before.
    monitor.noteContextEvent (21000, "notification");
    EXPECT_EQ (monitor.getContextEventKind(), "notification");

    monitor.resetForTest();
    monitor.setDropoutCallback ([this] (Transport t) { callbacks.push_back (t); });
    // The first poll is the baseline, so totals 1, 2, 3 add only 2 overruns. The next three polls
    // bring the sum to 4, 6 and 8, which passes five at 14 s.
    polls (10, 3, 0, 1);
    EXPECT_TRUE (callbacks.empty());
    polls (13, 3, 3, 2);
    EXPECT_FALSE (callbacks.empty()) << "five or more within the window";
    EXPECT_EQ (callbacks.back(), Transport::playing);

    callbacks.clear();
    // The eight overruns so far are still recent, so without this the poll at 16 s could fire
    // again although it adds none.
    monitor.resetDropoutCallbackWindow();
    polls (16, 1, 9, 0);
    EXPECT_TRUE (callbacks.empty()) << "the window starts again at the next poll";
}

TEST_F (Monitor, TheReportsLayout)
{
    // With no builder set, the monitor falls back on its own layout, which is what this test
    // reads.
    monitor.setReportBuilder ({});
    monitor.ingestPoll (10000, snapshot (Transport::playing, 0, 0));
    monitor.ingestPoll (11000, snapshot (Transport::playing, 3, 1));
    monitor.ingestPoll (12000, snapshot (Transport::playing, 6, 2));
    ASSERT_EQ (offered.size(), 1u);

    const auto& report = offered[0];
    // A DynamicObject keeps its properties in the order they were added, so the joined names check
    // the order as well as the set.
    const auto keys = [] (const juce::var& o)
    {
        juce::StringArray names;
        for (auto& p : o.getDynamicObject()->getProperties())
            names.add (p.name.toString());
        return names.joinIntoString (",");
    };

    EXPECT_EQ (keys (report), "summary,audioDevice,profileJournal");
    EXPECT_EQ (keys (report["summary"]), "profileType,outcome,outcomeDetail,startedAt,totalMs,context");
    EXPECT_EQ (report["summary"]["outcomeDetail"].toString(), "6 callback overruns within 60 s");
    EXPECT_EQ (juce::JSON::toString (report["summary"]["context"], true), juce::JSON::toString (report["audioDevice"], true));

    const auto& device = report["audioDevice"];
    EXPECT_EQ ((int) device["schema"], 2);
    EXPECT_EQ (device["triggerKind"].toString(), "callback_overrun");
    EXPECT_EQ ((int) device["triggerCount"], 6);
    // Compared as JSON text, since a number comparison would not tell 60000.0 from 60000 and the
    // report must carry the decimal form.
    EXPECT_EQ (juce::JSON::toString (device["windowMs"]), "60000.0");
    EXPECT_EQ (juce::JSON::toString (device["graceMs"]), "5000.0");
    EXPECT_EQ ((int) device["reportsThisRun"], 1);
    EXPECT_FALSE ((bool) device["sessionKnown"]) << "no context provider";
    EXPECT_FALSE (device.hasProperty ("ioStatsFamily"));
    // The overruns at 11 s and 12 s fall in neighbouring polls, so they join into one burst of two
    // 1000 ms steps.
    EXPECT_EQ ((int) device["burstCount"], 1);
    EXPECT_DOUBLE_EQ ((double) device["longestBurstMs"], 2000.0);

    const auto lines = juce::StringArray::fromLines (report["profileJournal"].toString());
    // One line per poll, with t in seconds from the newest: 10 s becomes -2 and 12 s becomes 0.
    // The first line shows +0 because it has no earlier poll to differ from.
    ASSERT_EQ (lines.size(), 3);
    EXPECT_EQ (lines[0], "t=-2 underruns=+0 overflow=+0 fill=- load=0.00 cb_max_ms=0.00 cb_mean_ms=0.00 overruns=+0 xruns=+0 transport=playing");
    EXPECT_EQ (lines[2], "t=0 underruns=+0 overflow=+0 fill=- load=0.00 cb_max_ms=0.00 cb_mean_ms=0.00 overruns=+3 xruns=+1 transport=playing");

    // The local time with its offset; "Z" for UTC.
    EXPECT_TRUE (AudioDropoutMonitor::isoLocalTime (juce::Time::getCurrentTime()).containsChar ('T'));
}

TEST_F (Monitor, BurstsAndTheCaptureOutcome)
{
    monitor.setReportBuilder ({});

    // Events at 11 s and 13 s (2000 ms apart, a quiet poll between): two bursts of 1000 ms.
    const std::int64_t overruns[] = { 0, 3, 3, 6, 6 };

    for (int i = 0; i < 5; ++i)
        monitor.ingestPoll ((10 + i) * 1000.0, snapshot (Transport::playing, overruns[i]));

    ASSERT_EQ (offered.size(), 1u);
    EXPECT_EQ ((int) offered[0]["audioDevice"]["burstCount"], 2);
    EXPECT_DOUBLE_EQ ((double) offered[0]["audioDevice"]["longestBurstMs"], 1000.0);
    // Measured from event to event, 13 s less 11 s, while a single burst lasts only its own poll
    // step.
    EXPECT_DOUBLE_EQ ((double) offered[0]["audioDevice"]["firstToLastMs"], 2000.0);

    // buildReport is called directly here, so the 420 packets and 12 seconds come from this
    // trigger and not from the samples taken above.
    AudioDropoutMonitor::Trigger capture;
    capture.kind = "capture_discontinuity";
    capture.count = 420;
    capture.lossSeconds = 12;
    auto snap = snapshot (Transport::playing, 6);
    snap.hasIoStatistics = true;
    snap.statisticsFamily = "sim";
    const auto report = monitor.buildReport (capture, snap, 15000);
    EXPECT_EQ (report["summary"]["outcomeDetail"].toString(), "420 capture packets lost within 60 s (12 seconds with a loss)");
    // The layout test, whose snapshots have no I/O statistics, gets schema 2 and no ioStatsFamily.
    EXPECT_EQ ((int) report["audioDevice"]["schema"], 3);
    EXPECT_EQ (report["audioDevice"]["ioStatsFamily"].toString(), "sim");
    EXPECT_EQ ((int) report["audioDevice"]["captureLossSecondsCounted"], 12);
}

TEST (AudioDropoutPoller, WithoutAnEditOrAHeartbeatTheContextIsUnknown)
{
    const auto c = AudioDropoutPoller::makeReportContext (nullptr, 48000);
    EXPECT_FALSE (c.sessionKnown);
    // With no edit to look at the counts stay at zero, while the rate passed in is still handed
    // on.
    EXPECT_EQ (c.audioTracks + c.instrumentTracks + c.auxTracks + c.busTracks + c.inserts, 0);
    EXPECT_DOUBLE_EQ (c.inputNominalRate, 48000);
    // The newest heartbeat sample of the process (-1 for both while there is none; a test
    // run earlier in this process may have started the heartbeat).
    const auto [rssMb, threads] = diagnostics::DiagnosticManager::getInstance().newestMemorySample();
    EXPECT_DOUBLE_EQ (c.lastResidentMemoryMb, rssMb);
    EXPECT_EQ (c.threadCount, threads);
    // -1 and an empty text are the marks for "not known", so they cannot be taken for a real
    // reading.
    EXPECT_EQ (c.lowPowerMode, -1);
    EXPECT_TRUE (c.thermalState.isEmpty());
}

TEST_F (Monitor, TheStatisticsOfAReportAreTheWindowsChanges)
{
    monitor.setReportBuilder ({});
    const int source = 0;

    // Only the capture side changes between polls. Its opened flag is left unset on purpose of the
    // c_opened check, while the render side is opened with a rate that differs from its mixRate.
    auto statsPoll = [&] (double sec, std::int64_t packets)
    {
        auto s = snapshot (Transport::playing, 0);
        s.hasIoStatistics = true;
        s.statisticsFamily = "sim";
        s.statisticsSource = &source;
        s.mode = 0;
        s.captureCopy.packets = packets;
        s.captureCopy.burstSizes[2] = packets / 50;
        s.renderCopy.opened = true;
        s.renderCopy.rate = 48000;
        s.renderCopy.mixRate = 44100;
        s.renderCopy.streamFlags = 0x88040000;
        monitor.ingestPoll (sec * 1000.0, s);
        return s;
    };

    statsPoll (10, 100);
    // The report covers the change between the two polls: 12 s less 10 s is 2.0 s, and 250 less
    // 100 is 150 packets. The third burst size goes from 100 / 50 = 2 to 250 / 50 = 5, hence the 3
    // in the list.
    const auto last = statsPoll (12, 250);

    AudioDropoutMonitor::Trigger t;
    t.kind = "capture_discontinuity";
    const auto io = monitor.buildReport (t, last, 12000)["audioDevice"]["ioStats"];
    EXPECT_EQ ((int) io["stats_schema"], 1);
    EXPECT_EQ (io["mode"].toString(), "shared");
    EXPECT_DOUBLE_EQ ((double) io["window_s"], 2.0);
    EXPECT_EQ ((int) io["c_packets"], 150);
    EXPECT_EQ ((int) io["c_total_packets"], 250);
    EXPECT_EQ (juce::JSON::toString (io["c_burst_sizes"], true), "[0, 0, 3, 0, 0, 0, 0, 0]");
    EXPECT_FALSE ((bool) io["c_opened"]);
    EXPECT_FALSE (io.hasProperty ("c_rate")) << "an unopened side is described by its flag alone";
    EXPECT_TRUE ((bool) io["r_event_driven"]);
    EXPECT_TRUE ((bool) io["r_autoconvert"]);
    EXPECT_TRUE ((bool) io["r_rate_converted"]);
}

TEST (AudioDropoutPoller, ADeviceThatDeliversFarMoreFramesThanItsRateDoesNotKeepTime)
{
    // The rows sit on both sides of the bound: 60000 frames are 1.25 times the rate and pass,
    // while 72001 are one frame over 1.5 times and do not. A rate of 0 needs its own answer, as it
    // would expect no frames and make even 100 look too fast.
    const struct { juce::int64 frames; double ms, rate; bool racing; } cases[] {
        { 48000,   1000, 48000, false },   // in time
        { 60000,   1000, 48000, false },   // a late poll's catch-up stays under the bound
        { 72001,   1000, 48000, true },
        { 2000000, 1000, 48000, true },    // a null sink: forty times its rate
        { 2000000,  200, 48000, false },   // too short a span to judge
        { 100,     1000, 0,     false },   // no rate known
    };

    for (const auto& c : cases)
        EXPECT_EQ (AudioDropoutPoller::runsFasterThanItsRate (c.frames, c.ms, c.rate), c.racing) << c.frames << " in " << c.ms << " ms";
}
