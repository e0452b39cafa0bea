/*
 * Turns the running totals seen by each device poll into increases, keeps them in a sliding window
 * and acts when the window's sums reach a threshold. ingestPoll compares a snapshot with the
 * remembered baselines, decides whether the sample counts, then evaluates the dropout callback and
 * the report triggers. A trigger becomes a pending report that offer hands to the sink; the
 * completion either marks its key as reported or sets a retry time for processPendingReports. Poll
 * times must not go backwards, since trimming relies on the samples being in time order.
 */
#include "engine/AudioDropoutMonitor.h"
#include "base/JsonReader.h"

#include <algorithm>
#include <utility>

namespace ostrevane::engine
{

namespace
{
    constexpr double recentStartBeforeFirstPollMs = 1500.0, notificationHoldMs = 15000.0;
    // Compared with the largest of the three counters' sums, not with their total: 4 underruns
    // plus 4 callback overruns do not reach it.
    constexpr std::int64_t dropoutThreshold = 5;
    constexpr int captureLossSecondsThreshold = 10;

    // Gives the growth of a running total since the last poll and moves the baseline. With last at
    // 40, a value of 43 gives 3. A value of 2 means the counter began again: it gives 2 if a start
    // was just seen, otherwise 0.
    std::int64_t increase (std::int64_t value, std::int64_t& last, bool startRecent)
    {
        value = std::max<std::int64_t> (0, value);
        const auto result = value >= last ? value - last : (startRecent ? value : 0);
        last = value;
        return result;
    }
}

AudioDropoutMonitor& AudioDropoutMonitor::instance()
{
    static AudioDropoutMonitor monitor;
    return monitor;
}

void AudioDropoutMonitor::resetForTest()
{
    auto& self = *this;
    // Rebuilt in the same storage, so references obtained from instance() stay usable. The
    // installed sink, gate, builder and callbacks are dropped too.
    self.~AudioDropoutMonitor();
    new (&self) AudioDropoutMonitor();
}

juce::String AudioDropoutMonitor::deviceKey (const PollSnapshot& s)
{
    // The rate is rounded so that 47999.9 and 48000.0 give the same key and do not look like a
    // device change.
    return s.backend + "|" + s.inputDevice + "|" + s.outputDevice + "|" + juce::String (juce::roundToInt (s.sampleRate)) + "|"
           + juce::String (s.inputBufferSize) + "|" + juce::String (s.outputBufferSize);
}

// With a notification noted at 10000, a poll gap at 12000 is ignored and one at 25000 is recorded.
// A newer notification replaces the old one at once.
void AudioDropoutMonitor::noteContextEvent (double nowMs, const juce::String& kind)
{
    // A wake notification explains the gap that follows it: a poll gap does not replace it.
    if (kind != "notification" && contextSet && contextKind == "notification" && nowMs - contextTime < notificationHoldMs)
        return;

    contextSet = true;
    contextTime = nowMs;
    contextKind = kind;
}

void AudioDropoutMonitor::noteDeviceStart (double nowMs)
{
    deviceStartSeen = true;
    deviceStartTime = nowMs;
    ++deviceStarts;
}

bool AudioDropoutMonitor::isRecent (bool seen, double time, double now) const noexcept
{
    if (! seen)
        return false;

    // Recent means since the previous poll. Before the first poll there is no such mark, so a
    // fixed 1500 ms stands in for it.
    return havePreviousPoll ? time > previousPollTime : now - time <= recentStartBeforeFirstPollMs;
}

void AudioDropoutMonitor::ingestPoll (double now, const PollSnapshot& snapshot)
{
    const auto key = deviceKey (snapshot);

    if (key != previousKey)
    {
        if (previousKey.isNotEmpty())
        {
            // Old samples stay in the window but stop counting, so the new configuration does not
            // inherit the previous one's dropouts.
            for (auto& s : samples)
                s.counted = s.lossCounted = false;

            journal.clear();

            // A start already announced since the last poll explains the new key; noting it again
            // would count one start twice.
            if (! isRecent (deviceStartSeen, deviceStartTime, now))
                noteDeviceStart (now);
        }

        previousKey = key;
    }

    PollSample sample;
    sample.time = now;
    sample.deviceStart = isRecent (deviceStartSeen, deviceStartTime, now);
    sample.contextEvent = isRecent (contextSet, contextTime, now);

    // Both ends are inclusive: a start at 10000 covers polls up to 15000. A time later than now
    // gives no grace.
    const auto inGrace = [now] (bool seen, double time) { return seen && now - time >= 0 && now - time <= graceMs; };
    sample.grace = inGrace (deviceStartSeen, deviceStartTime) || inGrace (contextSet, contextTime);

    const auto transport = (int) snapshot.transport;
    // An increase spans the interval between two polls, so the transport must be running at both
    // ends. The first poll does not count, which also keeps out the totals it measures against
    // zero baselines.
    sample.counted = havePreviousPoll && previousTransport != 0 && transport != 0 && ! sample.grace;
    previousTransport = transport;

    sample.underruns = increase (snapshot.telemetryValid ? snapshot.underruns : 0, lastUnderruns, sample.deviceStart);
    sample.overflowFrames = increase (snapshot.telemetryValid ? snapshot.overflowFrames : 0, lastOverflow, sample.deviceStart);
    sample.callbackOverruns = increase (snapshot.callbackOverruns, lastOverruns, sample.deviceStart);
    sample.deviceXruns = increase (snapshot.deviceCountsXruns ? snapshot.deviceXruns : 0, lastXruns, sample.deviceStart);
    sample.fifoFill = snapshot.telemetryValid ? snapshot.fifoFill : -1.0;
    sample.load = snapshot.load;
    sample.callbackMaxMs = snapshot.callbackMaxMs;
    sample.callbackMeanMs = snapshot.callbackMeanMs;
    sample.transport = transport;
    sample.hasIoStatistics = snapshot.hasIoStatistics;

    if (snapshot.hasIoStatistics)
    {
        const auto lost = std::max<std::int64_t> (0, snapshot.captureDiscontinuityPackets - snapshot.captureFirstPacketDiscontinuities);

        // Totals from different sources cannot be compared, so the first poll of a new source only
        // sets the baseline and reports no loss.
        if (snapshot.statisticsSource != journalSource)
        {
            journal.clear();
            journalSource = snapshot.statisticsSource;
            lastLost = lost;
        }
        else
        {
            sample.lostPackets = lost >= lastLost ? lost - lastLost : 0;
            lastLost = lost;
        }

        // Unlike the other counters, capture loss counts while the transport is stopped as well;
        // only the grace period excludes it.
        sample.lossCounted = ! sample.grace;

        if ((int) journal.size() >= journalSize)
            journal.erase (journal.begin());

        journal.push_back ({ now, snapshot.statisticsSource, snapshot.captureCopy, snapshot.renderCopy });

        while (journal.size() > 1 && now - journal.front().time >= windowMs)
            journal.erase (journal.begin());
    }
    else
    {
        journal.clear();
        journalSource = nullptr;
    }

    if ((int) samples.size() >= ringSize)
        samples.erase (samples.begin());

    samples.push_back (sample);
    havePreviousPoll = true;
    previousPollTime = now;

    samples.erase (samples.begin(), std::find_if (samples.begin(), samples.end(), [now] (const PollSample& s) { return now - s.time < windowMs; }));

    // The sample just added carries this same time and the test below is strict, so a reset leaves
    // it out as well.
    if (std::exchange (windowResetRequested, false))
        callbackWindowStart = now;

    if (dropoutCallback != nullptr)
    {
        std::int64_t u = 0, o = 0, x = 0;

        for (const auto& s : samples)
            if (s.counted && s.time > callbackWindowStart)
                u += s.underruns, o += s.callbackOverruns, x += s.deviceXruns;

        // Nothing is latched here: the callback fires on each poll while a sum stays at 5 or more,
        // until samples age out or the window is reset.
        if (std::max ({ u, o, x }) >= dropoutThreshold)
            dropoutCallback (snapshot.transport);
    }

    Trigger totals;
    int lossSeconds = 0;

    for (const auto& s : samples)
    {
        if (s.counted)
            totals.underruns += s.underruns, totals.overruns += s.callbackOverruns, totals.xruns += s.deviceXruns;

        // One sample adds one to lossSeconds however many packets it lost, so a single burst of
        // 500 packets is far from the threshold of 10.
        if (s.lossCounted && s.lostPackets > 0)
            ++lossSeconds, totals.lostPackets += s.lostPackets;
    }

    totals.lossSeconds = lossSeconds;

    if (reportSink == nullptr)
        return;

    if (lossSeconds >= captureLossSecondsThreshold)
    {
        auto capture = totals;
        // The suffix keeps this key apart from the general one, so one configuration can raise
        // both reports.
        capture.key = key + "|capture";
        capture.kind = "capture_discontinuity";
        capture.count = totals.lostPackets;
        trigger (capture, snapshot, now);
    }

    if (std::max ({ totals.underruns, totals.overruns, totals.xruns }) >= dropoutThreshold)
    {
        auto general = totals;
        general.key = key;

        // The counter with the largest sum names the report: underruns win ties, and
        // device xruns win a tie with callback overruns.
        if (totals.underruns >= totals.overruns && totals.underruns >= totals.xruns)
            general.kind = "fifo_underrun", general.count = totals.underruns;
        else if (totals.overruns > totals.xruns)
            general.kind = "callback_overrun", general.count = totals.overruns;
        else
            general.kind = "device_xrun", general.count = totals.xruns;

        trigger (general, snapshot, now);
    }
}

bool AudioDropoutMonitor::isKeyTaken (const juce::String& key) const
{
    return reportedKeys.contains (key)
        || std::any_of (pending.begin(), pending.end(), [&key] (const PendingReport& p) { return p.key == key; });
}

void AudioDropoutMonitor::trigger (const Trigger& t, const PollSnapshot& snapshot, double now)
{
    // A key is taken from queueing onwards. A closed gate leaves it free, so a later poll can
    // trigger again.
    if (isKeyTaken (t.key) || (reportGate != nullptr && ! reportGate()))
        return;

    enqueueReport (t.key, reportBuilder != nullptr ? reportBuilder (t, snapshot, now) : buildReport (t, snapshot, now), now);
}

void AudioDropoutMonitor::enqueueReport (const juce::String& key, const juce::var& report, double nowMs)
{
    PendingReport entry;
    entry.id = nextReportId++;
    entry.key = key;
    entry.report = juce::JSON::toString (report, true, 15);
    // Queued before it is offered, because offer and the completion find the report by its id.
    pending.push_back (entry);
    offer (entry.id, report, nowMs);
}

void AudioDropoutMonitor::processPendingReports (double nowMs)
{
    if (reportSink == nullptr)
        return;

    // By id, so that a completion that removes its report at once leaves the scan sound.
    std::vector<int> due;

    for (const auto& p : pending)
        if (! p.inFlight && p.dueTime <= nowMs)
            due.push_back (p.id);

    for (auto id : due)
    {
        auto it = std::find_if (pending.begin(), pending.end(), [id] (const PendingReport& p) { return p.id == id; });

        if (it != pending.end() && ! it->inFlight)
            offer (id, json::parseOrVoid (it->report), nowMs);
    }
}

void AudioDropoutMonitor::offer (int id, const juce::var& report, double nowMs)
{
    auto it = std::find_if (pending.begin(), pending.end(), [id] (const PendingReport& p) { return p.id == id; });

    if (it == pending.end() || reportSink == nullptr)
        return;

    // Set before the sink is called, since the sink may complete at once and erase the entry; the
    // iterator is not used after that call.
    it->inFlight = true;

    reportSink (report, [this, id, nowMs] (bool accepted)
    {
        auto found = std::find_if (pending.begin(), pending.end(), [id] (const PendingReport& p) { return p.id == id; });

        if (found == pending.end())
            return;

        if (! accepted)
        {
            found->inFlight = false;
            // The delay runs from the time of the offer, not of the answer: offered at 100000 and
            // refused, the report is due at 160000.
            found->dueTime = nowMs + retryMs;
            return;
        }

        // The key is copied before the entry is erased, so it stays taken without a break.
        reportedKeys.add (found->key);
        pending.erase (found);
    });
}

} // namespace ostrevane::engine
