#pragma once

#include "engine/IoSideSnapshot.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace ostrevane::engine
{

/** Watches the open audio device for dropouts, one poll a second: callback overruns,
    the device's own xruns, FIFO underruns where a device reports them. It keeps the last
    60 s of per-poll increases, leaves out what happens while the transport is stopped or
    shortly after a device start or a system wake, and raises at most one report per
    device configuration and kind per run, through the sink installed at start-up (a
    refused report is offered again 60 s later). Separately, a dropout callback hears of
    repeated dropouts so that the engine can suggest a larger buffer.

    One per process. Message thread only; it takes no lock.
*/
class AudioDropoutMonitor
{
public:
    enum class Transport { stopped = 0, playing = 1, recording = 2 };

    /** What one poll of the device sees. */
    struct PollSnapshot
    {
        juce::String backend, path { "stock" }, inputDevice, outputDevice;
        double sampleRate = 0;
        int inputBufferSize = 0, outputBufferSize = 0, bufferSize = 0;
        bool telemetryValid = false;
        std::int64_t underruns = 0, overflowFrames = 0;
        float fifoFillEma = 0;
        double fifoFill = -1;
        std::int64_t callbackOverruns = 0, deviceXruns = 0;
        bool deviceCountsXruns = false;
        double load = 0, callbackMaxMs = 0, callbackMeanMs = 0;
        Transport transport = Transport::stopped;
        bool hasIoStatistics = false;
        juce::String statisticsFamily;
        const void* statisticsSource = nullptr;
        std::int64_t captureDiscontinuityPackets = 0, captureFirstPacketDiscontinuities = 0;
        int mode = -1;
        IoSideSnapshot captureCopy, renderCopy;
    };

    struct JournalEntry
    {
        double time = 0;
        const void* source = nullptr;
        IoSideSnapshot captureCopy, renderCopy;
    };

    struct PollSample
    {
        double time = 0;
        std::int64_t underruns = 0, overflowFrames = 0, callbackOverruns = 0, deviceXruns = 0;
        double fifoFill = -1, load = 0, callbackMaxMs = 0, callbackMeanMs = 0;
        int transport = 0;
        bool hasIoStatistics = false;
        std::int64_t lostPackets = 0;
        bool lossCounted = false, deviceStart = false, contextEvent = false, grace = false, counted = false;
    };

    struct PendingReport
    {
        int id = 0;
        juce::String key, report;
        bool inFlight = false;
        double dueTime = 0;
    };

    using ReportSink = std::function<void (const juce::var& report, std::function<void (bool accepted)> completion)>;

    /** Builds the details of a report: the snapshot that triggered it, its kind
        ("callback_overrun", "capture_discontinuity", ...), the count and the window sums. */
    struct Trigger
    {
        juce::String key, kind;
        std::int64_t count = 0, lostPackets = 0;
        int lossSeconds = 0;
        std::int64_t underruns = 0, overruns = 0, xruns = 0;
    };
    using ReportBuilder = std::function<juce::var (const Trigger&, const PollSnapshot&, double now)>;

    /** What a report says about the session and the process, from the poller's provider. */
    struct ReportContext
    {
        bool sessionKnown = false;
        int audioTracks = 0, instrumentTracks = 0, auxTracks = 0, busTracks = 0, inserts = 0, externalPlugins = 0;
        juce::StringArray externalPluginNames;
        double inputNominalRate = 0, outputNominalRate = 0;
        juce::String thermalState;
        int lowPowerMode = -1;
        double lastResidentMemoryMb = -1;
        int threadCount = -1;
    };

    void setReportContextProvider (std::function<ReportContext()> provider) { contextProvider = std::move (provider); }

    /** The report for a trigger: "summary", "audioDevice" (also the summary's "context")
        and "profileJournal", one line per sample of the window. The builder installed
        with setReportBuilder replaces it (tests). */
    juce::var buildReport (const Trigger&, const PollSnapshot&, double nowMs) const;

    /** One sample's journal line, its time relative to `nowMs`. */
    static juce::String journalLine (const PollSample&, double nowMs);

    /** "2026-12-17T20:04:31.250Z" or with "+01:00": the local time with its offset. */
    static juce::String isoLocalTime (juce::Time);

    static AudioDropoutMonitor& instance();

    void setReportGate (std::function<bool()> gate)           { reportGate = std::move (gate); }
    void setReportSink (ReportSink sink)                      { reportSink = std::move (sink); }
    void setReportBuilder (ReportBuilder builder)             { reportBuilder = std::move (builder); }
    void setDropoutCallback (std::function<void (Transport)> callback) { dropoutCallback = std::move (callback); }
    bool hasReportSink() const noexcept                       { return reportSink != nullptr; }

    /** The dropout callback's window starts again at the next poll. */
    void resetDropoutCallbackWindow() noexcept                { windowResetRequested = true; }
    void setLowLatencyMonitoring (bool on) noexcept           { lowLatencyMonitoring = on; }
    bool isLowLatencyMonitoring() const noexcept              { return lowLatencyMonitoring; }

    /** A wake ("notification") or a gap between polls ("poll_gap"). */
    void noteContextEvent (double nowMs, const juce::String& kind);
    void noteDeviceStart (double nowMs);

    /** One poll's work: the sample, the dropout callback and the triggers. */
    void ingestPoll (double nowMs, const PollSnapshot&);

    void processPendingReports (double nowMs);
    void enqueueReport (const juce::String& key, const juce::var& report, double nowMs);

    static juce::String deviceKey (const PollSnapshot&);

    // Read by reports and tests.
    const std::vector<PollSample>& getSamples() const noexcept          { return samples; }
    const std::vector<PendingReport>& getPendingReports() const noexcept { return pending; }
    const juce::StringArray& getReportedKeys() const noexcept           { return reportedKeys; }
    const juce::String& getContextEventKind() const noexcept            { return contextKind; }
    int getDeviceStartsThisRun() const noexcept                         { return deviceStarts; }

    /** Forgets everything (a fresh monitor, for tests). */
    void resetForTest();

    static constexpr int ringSize = 256, journalSize = 64;
    static constexpr double windowMs = 60000.0, graceMs = 5000.0, retryMs = 60000.0;

private:
    AudioDropoutMonitor() = default;

    std::function<void (Transport)> dropoutCallback;
    std::function<bool()> reportGate;
    ReportSink reportSink;
    ReportBuilder reportBuilder;
    std::function<ReportContext()> contextProvider;
    bool lowLatencyMonitoring = false;

    bool windowResetRequested = false;
    double callbackWindowStart = 0;

    std::vector<PollSample> samples;
    std::int64_t lastUnderruns = 0, lastOverflow = 0, lastOverruns = 0, lastXruns = 0;

    std::vector<JournalEntry> journal;
    const void* journalSource = nullptr;
    std::int64_t lastLost = 0;

    bool havePreviousPoll = false;
    double previousPollTime = 0;
    bool deviceStartSeen = false;
    double deviceStartTime = 0;
    int deviceStarts = 0;
    bool contextSet = false;
    double contextTime = 0;
    juce::String contextKind;
    int previousTransport = 0;
    juce::String previousKey;

    juce::StringArray reportedKeys;
    std::vector<PendingReport> pending;
    int nextReportId = 1;

    bool isRecent (bool seen, double time, double now) const noexcept;
    void offer (int id, const juce::var& report, double nowMs);
    void trigger (const Trigger&, const PollSnapshot&, double now);
    bool isKeyTaken (const juce::String& key) const;
};

} // namespace ostrevane::engine
