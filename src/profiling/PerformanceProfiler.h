#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrevane::diagnostics { class DiagnosticManager; }

namespace ostrevane::profiling
{

/** Records one performance profile at a time ("app_boot", "session_hydration", or any
    type the page names): timed phases (nested by naming a parent), phases measured
    elsewhere, items, context values, background collections running beside it, and a
    journal of every console line written while it runs.

    At end the profile is judged against the thresholds of its type; the report, the
    journal file in "<Diagnostics>/profiles" and, for a slow profile, the "slow_" report
    are made on the report writer, never on the caller's thread.

    Every operation may be called from any thread. One lock guards the records; it is
    never held while writing to the console, calling the diagnostics services or a
    collection, or reading counters, because the console's own lock is held while the
    journal hook takes it.
*/
class PerformanceProfiler
{
public:
    /** Process, disk, memory and system counters at one moment; unknown values stay as
        initialised here. */
    struct Counters
    {
        double userCpuMs = -1, kernelCpuMs = -1;
        juce::int64 diskReadBytes = -1, diskWriteBytes = -1, pageFaults = -1;
        double processAgeMs = -1;
        bool systemTimesValid = false;
        juce::uint64 systemBusyTicks = 0, systemTotalTicks = 0;
        juce::int64 physicalTotalBytes = -1, physicalAvailableBytes = -1;
    };

    struct Phase
    {
        juce::String name, parent;
        double startMs = 0, endMs = -1;            // profile ms; endMs -1 while open
        double cpuAtBeginMs = -1, cpuAtEndMs = -1;
        juce::var details;
    };

    struct Item
    {
        juce::String kind, name;
        double durationMs = 0;
        juce::String status;
    };

    /** Something that runs beside a profile (the launch probe, the stack sampler).
        profileEnded is called once, outside the profiler's lock, and must not wait;
        results may be called on the report writer while the collector still works.
        The destructor never blocks. */
    class BackgroundCollection
    {
    public:
        virtual ~BackgroundCollection() = default;
        virtual void profileEnded() = 0;
        virtual juce::var results() = 0;
    };

    struct NamedCollection
    {
        juce::String name;
        std::shared_ptr<BackgroundCollection> collection;
    };

    /** A finished profile, shared read-only with the report writer. */
    struct Snapshot
    {
        juce::String profileType, outcome, outcomeDetail, startedAt;
        double totalMs = 0;
        juce::var context;
        std::vector<Phase> phases;
        std::vector<Item> items;
        juce::String journalText;
        int journalLinesDropped = 0;
        std::shared_ptr<Counters> countersAtBegin, countersAtEnd;
        std::vector<NamedCollection> collections;
    };

    /** What the profile is doing now: its open phase, or the gap it is in. */
    struct Stretch
    {
        bool active = false;
        juce::String profileType;
        juce::uint64 boundarySequence = 0;
        double elapsedMs = 0, lastBoundaryMs = 0;
        juce::String label, parent, topLevel;
    };

    struct Thresholds
    {
        double totalMs = 0, phaseMs = 0, itemMs = 0;
    };

    struct UnattributedTime
    {
        double totalMs = 0, largestGapStartMs = 0, largestGapMs = 0;
        juce::String afterPhase;
    };

    struct Span
    {
        juce::String name;
        double startMs = 0, endMs = 0;
    };

    struct ReportContext
    {
        std::shared_ptr<const Snapshot> snapshot;
        Thresholds thresholds;
        double judgedTotalMs = 0;
        juce::StringArray trippedBy;
        bool uploadAllowed = false;
    };

    /** Replaceable parts, for tests: the clocks, the counters, where lines go and
        which diagnostics manager records states and reports. Unset members keep the
        real ones. */
    struct Seams
    {
        std::function<double()> monotonicMs;
        std::function<juce::int64()> wallClockMs;
        std::function<Counters (bool withProcessAge)> sampleCounters;
        std::function<double()> processCpuMs;
        std::function<void (const juce::String&)> printLine;
        diagnostics::DiagnosticManager* manager = nullptr;
    };

    static constexpr int maxSlowReportsPerRun = 5;
    static constexpr juce::uint64 journalHeadLimitBytes = 256000;
    static constexpr juce::uint64 journalTailLimitBytes = 153600;

    static PerformanceProfiler& getInstance();

    /** A profiler of its own (tests); the process-wide one is getInstance(). */
    PerformanceProfiler();
    explicit PerformanceProfiler (Seams seams);

    bool isActive() const;

    /** Whether a profile of this type is the one running: a step that began a profile
        ends it, and records into it, only while no newer profile superseded it. */
    bool isActiveProfile (const juce::String& profileType) const;
    void begin (const juce::String& profileType, const juce::var& context);
    void beginPhase (const juce::String& name, const juce::String& parent);
    void endPhase (const juce::String& name, const juce::var& details);
    void addCompletedPhase (const juce::String& name, double durationMs, const juce::var& details);
    void addItem (const juce::String& kind, const juce::String& name, double durationMs, const juce::String& status);
    void setContext (const juce::String& key, const juce::var& value);
    void attachBackgroundCollection (std::shared_ptr<BackgroundCollection> collection, const juce::String& name);
    Stretch currentStretch() const;
    void end (const juce::String& outcome, const juce::String& detail);

    /** Writes "[profile] " + text to standard output and the recent event "profile " + text. */
    static void logLine (const juce::String& text);

    /** The console line hook's target: one prefixed line for the journal. */
    void appendJournalLine (const std::string& line);

    /** Head, truncation note and tail as the report carries them. */
    juce::String journalText() const;

    static Thresholds thresholdsFor (const juce::String& profileType);
    static double processCpuMs();
    static Counters sampleCounters (bool withProcessAge);

    //==============================================================================
    // Judging and the report, on whatever thread finishes the profile
    static juce::StringArray judge (const Snapshot&, const Thresholds&, double& judgedTotalMs);
    static juce::var buildReport (const Snapshot&, const Thresholds&, double judgedTotalMs, const juce::StringArray& trippedBy);
    static juce::var describeCounters (const Counters* atBegin, const Counters* atEnd, double totalMs);
    static UnattributedTime computeUnattributed (std::vector<Span> spans, double totalMs);
    static juce::String formatMs (double ms);

    /** Writes the journal file, keeping at most three per type; its full path, or
        empty when the folder could not be made. */
    juce::String writeJournal (const Snapshot&, const juce::var& report);
    /** Builds the report, writes the journal, prints the summary; the slow report's
        details when one is to be queued, else void. */
    juce::var finishAndQueue (const ReportContext&);

    /** The part of a profile type that may stand in a file name: letters, digits, "_"
        and "-", other characters as "_", at most 64, "profile" when nothing is left. */
    static juce::String fileStemForType (const juce::String& profileType);

private:
    static void forwardJournalLine (const std::string& line);
    void log (const juce::String& text) const;
    void print (const juce::String& line) const;
    diagnostics::DiagnosticManager& manager() const;
    double nowMs() const;
    double cpuMs() const;
    Counters takeCounters (bool withProcessAge) const;
    std::shared_ptr<const Snapshot> snapshotLocked (const juce::String& outcome, const juce::String& detail,
                                                    const Counters& endSample);
    juce::String journalTextLocked() const;
    void setAppState (const juce::String& state) const;

    Seams seams;

    mutable std::mutex lock;
    bool active = false;
    juce::String profileType;
    double startMs = 0;
    juce::String startedAt;
    juce::var context;
    std::vector<Phase> phases;
    std::vector<Item> items;
    std::shared_ptr<Counters> countersAtBegin;
    std::vector<NamedCollection> collections;
    juce::uint64 boundarySequence = 0;
    double lastBoundaryMs = 0;
    std::vector<std::string> journalHead;
    std::deque<std::string> journalTail;
    juce::uint64 journalHeadBytes = 0, journalTailBytes = 0;
    int journalLinesDropped = 0;
    int slowReportsQueued = 0;

    JUCE_DECLARE_NON_COPYABLE (PerformanceProfiler)
};

/** Reads "OSTREVANE_PROFILE_UPLOAD_THRESHOLD_MS" anew: true with the value when the
    trimmed text is not empty and reads (leniently: "abc" is 0) as at least 0. */
bool readProfileUploadThresholdOverride (double& valueMs);

/** Start-up sets this while the main window is being built; constructors that run then
    report their sub-steps through reportMainWindowConstructionStep. Message thread only. */
using ConstructionPhaseHook = void (*) (const char* name, bool begin);
void setMainWindowConstructionPhaseHook (ConstructionPhaseHook hook) noexcept;
void reportMainWindowConstructionStep (const char* name, bool begin);

/** Reports begin on construction and end on destruction of the scope. */
struct ScopedConstructionStep
{
    explicit ScopedConstructionStep (const char* stepName) : name (stepName) { reportMainWindowConstructionStep (name, true); }
    ~ScopedConstructionStep() { reportMainWindowConstructionStep (name, false); }
    const char* name;
};

} // namespace ostrevane::profiling
