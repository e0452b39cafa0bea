/*
 * Turns a trigger, the latest snapshot and the monitor's stored samples into the report object.
 * The samples are folded into window totals, extremes and bursts, and the same samples are then
 * printed as journal text, so figures and text describe one window. Values that come from the
 * snapshot are the device's running totals, while those named for the window are sums of
 * per-sample changes. The session part comes from the registered context provider, called once per
 * report.
 */
#include "engine/AudioDropoutMonitor.h"

#include <cmath>

namespace ostrevane::engine
{

namespace
{
    juce::String plus (std::int64_t n)       { return "+" + juce::String (n); }
    juce::String twoDecimals (double v)      { return juce::String (v, 2); }

    // Takes a plain integer because stored samples and the snapshot's enum both pass through here.
    // The numbers must follow the enum's order, and a value other than 1 or 2 reads as stopped.
    const char* transportName (int t)
    {
        return t == 2 ? "recording" : (t == 1 ? "playing" : "stopped");
    }

    juce::String outcomeDetail (const AudioDropoutMonitor::Trigger& t)
    {
        // The last branch is the fallback, so a trigger kind that is not one of the three named
        // above it is worded as lost capture packets.
        juce::String what = t.kind == "fifo_underrun"      ? " output underruns within "
                          : t.kind == "callback_overrun"   ? " callback overruns within "
                          : t.kind == "device_xrun"        ? " device xruns within "
                                                           : " capture packets lost within ";
        auto text = juce::String (t.count) + what + juce::String ((int) (AudioDropoutMonitor::windowMs / 1000.0)) + " s";

        // Many packets can be lost in one second, so the number of affected seconds is added to
        // show whether the loss was spread out.
        if (t.kind == "capture_discontinuity")
            text << " (" << t.lossSeconds << " seconds with a loss)";

        return text;
    }

    // The longest burst is measured inside one run, whereas firstToLastMs spans from the first
    // event to the last across all runs and the quiet between them.
    struct Bursts { int count = 0; double longestMs = 0, firstToLastMs = 0; };

    /** Runs of samples with events; a gap of more than 1500 ms between samples ends one. */
    Bursts findBursts (const std::vector<AudioDropoutMonitor::PollSample>& samples)
    {
        Bursts b;
        bool running = false;
        double start = 0, lastEvent = 0, previous = 0, firstEvent = -1;

        // A sample stands for about one second, so that second is added to the distance between
        // stamps. A lone event sample gives 1000 ms, and events at 0, 1000 and 2000 give 3000 ms.
        auto end = [&] { b.longestMs = std::max (b.longestMs, lastEvent - start + 1000.0); running = false; };

        for (size_t i = 0; i < samples.size(); ++i)
        {
            const auto& s = samples[i];
            // Overflow and lost capture packets are not events here, so a report about capture
            // loss can show a burst count of 0.
            const auto hasEvents = s.underruns > 0 || s.callbackOverruns > 0 || s.deviceXruns > 0;

            // The old run is closed before this sample is looked at, so a late sample with events
            // opens a new one. Events at 0, 1000 and 3000 make two bursts: the first lasts 2000
            // ms, the second 1000 ms, and first to last is 3000 ms.
            if (running && (! hasEvents || (i > 0 && s.time - previous > 1500.0)))
                end();

            if (hasEvents)
            {
                if (! running)
                {
                    running = true;
                    ++b.count;
                    start = s.time;
                }

                lastEvent = s.time;

                if (firstEvent < 0)
                    firstEvent = s.time;
            }

            // Updated for quiet samples too, since the gap is measured between neighbouring
            // samples and not between events.
            previous = s.time;
        }

        // A run that reaches the last sample has met nothing to end it, and its length would be
        // missing from the result.
        if (running)
            end();

        b.firstToLastMs = firstEvent >= 0 ? lastEvent - firstEvent : 0.0;
        return b;
    }
}

juce::String AudioDropoutMonitor::isoLocalTime (juce::Time t)
{
    const auto offsetSeconds = t.getUTCOffsetSeconds();
    const auto seconds = t.getSeconds() + t.getMilliseconds() / 1000.0;
    // Months count from zero in juce::Time, hence the added one. The seconds field is six
    // characters wide with its decimals, so 7 s and 45 ms print as 07.045.
    auto text = juce::String::formatted ("%04d-%02d-%02dT%02d:%02d:%06.03f", t.getYear(), t.getMonth() + 1, t.getDayOfMonth(),
                                         t.getHours(), t.getMinutes(), seconds);

    if (offsetSeconds == 0)
        return text + "Z";

    const auto minutes = offsetSeconds / 60;
    // The hours carry the sign and the minutes lose theirs: an offset of -12600 s is -210 minutes,
    // which prints as -03:30.
    return text + juce::String::formatted ("%+03d:%02d", minutes / 60, std::abs (minutes % 60));
}

juce::String AudioDropoutMonitor::journalLine (const PollSample& s, double nowMs)
{
    juce::String line;
    // Time is given relative to the report, so a sample taken 3000 ms earlier prints t=-3. A
    // negative fill means there was no reading and prints as a dash, which keeps it apart from an
    // empty buffer at 0.00.
    line << "t=" << juce::roundToInt ((s.time - nowMs) / 1000.0)
         << " underruns=" << plus (s.underruns) << " overflow=" << plus (s.overflowFrames)
         << " fill=" << (s.fifoFill < 0 ? juce::String ("-") : twoDecimals (s.fifoFill))
         << " load=" << twoDecimals (s.load) << " cb_max_ms=" << twoDecimals (s.callbackMaxMs) << " cb_mean_ms=" << twoDecimals (s.callbackMeanMs)
         << " overruns=" << plus (s.callbackOverruns) << " xruns=" << plus (s.deviceXruns);

    if (s.hasIoStatistics)
        line << " cap_lost=" << plus (s.lostPackets);

    line << " transport=" << transportName (s.transport);

    if (s.grace)        line << " grace";
    if (s.deviceStart)  line << " device_start";
    if (s.contextEvent) line << " wake";

    return line;
}

juce::var AudioDropoutMonitor::buildReport (const Trigger& t, const PollSnapshot& snap, double now) const
{
    const auto context = contextProvider != nullptr ? contextProvider() : ReportContext {};

    std::int64_t underrunsSeen = 0, overflowSeen = 0, overrunsSeen = 0, xrunsSeen = 0, lostSeen = 0;
    int lossSecondsSeen = 0;
    double loadMax = 0, loadSum = 0, cbMax = 0, cbMeanSum = 0;
    // A value of -1 means that no sample had a fill level. It stays in the report in that case, so
    // a reader must not take it for a level.
    double fillMin = -1, fillMax = -1, fillStart = -1, fillEnd = -1;

    for (const auto& s : samples)
    {
        underrunsSeen += s.underruns;
        overflowSeen += s.overflowFrames;
        overrunsSeen += s.callbackOverruns;
        xrunsSeen += s.deviceXruns;
        lostSeen += s.lostPackets;
        lossSecondsSeen += s.lostPackets > 0 ? 1 : 0;
        loadMax = std::max (loadMax, s.load);
        loadSum += s.load;
        cbMax = std::max (cbMax, s.callbackMaxMs);
        cbMeanSum += s.callbackMeanMs;

        if (s.fifoFill >= 0)
        {
            // The minimum needs the check for -1, because std::min would otherwise keep the marker
            // for good. The maximum does not, as any real level is greater.
            fillMin = fillMin < 0 ? s.fifoFill : std::min (fillMin, s.fifoFill);
            fillMax = std::max (fillMax, s.fifoFill);
            fillStart = fillStart < 0 ? s.fifoFill : fillStart;
            fillEnd = s.fifoFill;
        }
    }

    // With no samples the divisor is 1, so the means come out as 0 instead of dividing zero by
    // zero.
    const auto n = (double) std::max<size_t> (samples.size(), 1);
    const auto bursts = findBursts (samples);
    const auto periodSize = snap.bufferSize >= 1 ? snap.bufferSize : snap.inputBufferSize;

    // The object is held by a bare pointer until the var made from it further down takes a
    // reference, so an early return between the two would leak it.
    auto* d = new juce::DynamicObject();
    const auto set = [d] (const char* key, const juce::var& v) { d->setProperty (key, v); };
    set ("schema", snap.hasIoStatistics ? 3 : 2);
    set ("triggerKind", t.kind);
    set ("triggerCount", (juce::int64) t.count);
    set ("underrunEvents", (juce::int64) (snap.telemetryValid ? snap.underruns : 0));
    set ("underrunsInWindow", (juce::int64) t.underruns);
    set ("underrunsSeenInWindow", (juce::int64) underrunsSeen);
    set ("windowMs", windowMs);
    set ("graceMs", graceMs);
    // Adds the reports already made, those still waiting and this one.
    set ("reportsThisRun", reportedKeys.size() + (int) pending.size() + 1);
    set ("overflowFrames", (juce::int64) (snap.telemetryValid ? snap.overflowFrames : 0));
    set ("overflowFramesInWindow", (juce::int64) overflowSeen);
    set ("fifoFillEma", (double) snap.fifoFillEma);
    set ("callbackOverruns", (juce::int64) snap.callbackOverruns);
    set ("callbackOverrunsInWindow", (juce::int64) overrunsSeen);
    set ("callbackOverrunsCountedInWindow", (juce::int64) t.overruns);
    set ("deviceXruns", (juce::int64) (snap.deviceCountsXruns ? snap.deviceXruns : 0));
    set ("deviceXrunsInWindow", (juce::int64) xrunsSeen);
    set ("deviceXrunsCountedInWindow", (juce::int64) t.xruns);
    set ("deviceCountsXruns", snap.deviceCountsXruns);
    set ("sampleRate", snap.sampleRate);
    set ("inputBufferSize", snap.inputBufferSize);
    set ("outputBufferSize", snap.outputBufferSize);
    // A buffer of 480 frames at 48000 Hz lasts 10 ms. An unknown rate gives 0 rather than a
    // division by zero.
    set ("bufferPeriodMs", snap.sampleRate > 0 ? periodSize * 1000.0 / snap.sampleRate : 0.0);
    set ("lowLatencyMonitoring", lowLatencyMonitoring);
    set ("backend", snap.backend);
    set ("path", snap.path);

    for (auto* key : { "inputTransport", "inputManufacturer", "inputModel", "outputTransport", "outputManufacturer", "outputModel" })
        set (key, juce::String());

    set ("inputNominalRate", context.inputNominalRate);
    set ("outputNominalRate", context.outputNominalRate);
    set ("loadMax", loadMax);
    set ("loadMean", loadSum / n);
    set ("callbackMaxMs", cbMax);
    set ("callbackMeanMs", cbMeanSum / n);
    set ("fillMin", fillMin);
    set ("fillMax", fillMax);
    set ("fillStart", fillStart);
    set ("fillEnd", fillEnd);
    set ("burstCount", bursts.count);
    set ("longestBurstMs", bursts.longestMs);
    set ("firstToLastMs", bursts.firstToLastMs);
    // This is the number of samples, which equals seconds only as long as the poller keeps its
    // one-second interval.
    set ("journalSeconds", (int) samples.size());
    // Here and for the time since wake, -1 says that no such moment was recorded, which a 0 would
    // hide.
    set ("deviceUptimeS", deviceStartSeen ? (now - deviceStartTime) / 1000.0 : -1.0);
    set ("deviceStartsThisRun", deviceStarts);
    set ("secondsSinceWake", contextSet ? (now - contextTime) / 1000.0 : -1.0);
    set ("wakeSource", contextSet ? contextKind : juce::String());
    set ("transportState", transportName ((int) snap.transport));
    set ("sessionKnown", context.sessionKnown);
    set ("audioTrackCount", context.audioTracks);
    set ("instrumentTrackCount", context.instrumentTracks);
    set ("auxTrackCount", context.auxTracks);
    set ("busTrackCount", context.busTracks);
    set ("trackCount", context.audioTracks + context.instrumentTracks + context.auxTracks + context.busTracks);
    set ("insertCount", context.inserts);
    set ("thirdPartyPluginCount", context.externalPlugins);

    juce::Array<juce::var> names;
    for (int i = 0; i < std::min (10, context.externalPluginNames.size()); ++i)
        names.add (context.externalPluginNames[i]);

    set ("thirdPartyPlugins", names);
    set ("lastRssMb", context.lastResidentMemoryMb);
    set ("threadCount", context.threadCount);
    set ("thermalState", context.thermalState);
    set ("lowPowerMode", context.lowPowerMode >= 1 ? "on" : (context.lowPowerMode == 0 ? "off" : "unknown"));

    if (snap.hasIoStatistics)
    {
        set ("captureLostInWindow", (juce::int64) lostSeen);
        set ("captureLossSecondsInWindow", lossSecondsSeen);
        set ("captureLossSecondsCounted", t.kind == "capture_discontinuity" ? t.lossSeconds : 0);
        set ("ioStatsFamily", snap.statisticsFamily);

        // The window's changes: from the oldest journal entry of the same device object,
        // else none at all.
        const auto sameSource = ! journal.empty() && journal.front().source == snap.statisticsSource;
        // When the source differs, the base is built from the current copies and the current time,
        // so the span and each difference are zero. Subtracting counters of two different devices
        // would give meaningless changes. The reference keeps the temporary entry alive to the end
        // of the block.
        const auto& base = sameSource ? journal.front() : JournalEntry { now, snap.statisticsSource, snap.captureCopy, snap.renderCopy };
        set ("ioStats", makeIoStatsReport (static_cast<te::deviceio::DeviceIoStatsRecorder::Mode> (snap.mode), (now - base.time) / 1000.0, snap.captureCopy, snap.renderCopy,
                                           base.captureCopy, base.renderCopy));
    }

    const juce::var device (d);

    auto* summary = new juce::DynamicObject();
    summary->setProperty ("profileType", "audio_device");
    summary->setProperty ("outcome", "dropouts");
    summary->setProperty ("outcomeDetail", outcomeDetail (t));
    summary->setProperty ("startedAt", isoLocalTime (juce::Time::getCurrentTime()));
    summary->setProperty ("totalMs", windowMs);
    // The summary gets a deep copy, so a later change to one of the two places where the device
    // data appears does not show up in the other.
    summary->setProperty ("context", device.clone());

    juce::StringArray lines;
    for (const auto& s : samples)
        lines.add (journalLine (s, now));

    auto* report = new juce::DynamicObject();
    report->setProperty ("summary", juce::var (summary));
    report->setProperty ("audioDevice", device);
    report->setProperty ("profileJournal", lines.joinIntoString ("\n"));
    return juce::var (report);
}

} // namespace ostrevane::engine
