#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrevane::profiling
{

/** Times one profile at a time ("app_boot", "session_hydration"): its phases, items
    and context values, and a journal of the console lines written while it runs.
    Process-wide; phases and context are set on the message thread, items may be
    added from any thread. */
class PerformanceProfiler
{
public:
    /** Something that runs beside a profile (the launch probe, the stack sampler)
        and whose results belong in its report. */
    struct BackgroundCollection
    {
        virtual ~BackgroundCollection() = default;
        virtual juce::var getResults() const = 0;
    };

    struct Phase
    {
        juce::String name, parent;
        double startMs = 0, durationMs = -1;   // -1 while open
        juce::var details;
    };

    struct Item
    {
        juce::String kind, name, status;
        double durationMs = 0;
    };

    static PerformanceProfiler& getInstance();

    void begin (const juce::String& type, const juce::var& context);
    void beginPhase (const juce::String& name, const juce::String& parent);
    void endPhase (const juce::String& name, const juce::var& details);
    void addCompletedPhase (const juce::String& name, double durationMs, const juce::var& details);
    void setContext (const juce::String& key, const juce::var& value);
    void addItem (const juce::String& kind, const juce::String& name, double durationMs, const juce::String& status);
    void attachBackgroundCollection (std::shared_ptr<BackgroundCollection> collection, const juce::String& name);
    void end (const juce::String& outcome, const juce::String& detail);

    bool isActive() const noexcept { return active.load(); }

    /** Writes "[profile] " + text to standard output and adds the recent event "profile " + text. */
    static void logLine (const juce::String& text);

    // What the running (or last ended) profile holds; for reports and tests.
    juce::String getType() const;
    juce::String getOutcome() const;
    std::vector<Phase> getPhases() const;
    std::vector<Item> getItems() const;
    juce::var getContext() const;
    juce::StringArray getJournal() const;

private:
    PerformanceProfiler() = default;
    static void appendJournalLine (std::string line);

    mutable std::mutex lock;
    std::atomic<bool> active { false };
    juce::String type, outcome, outcomeDetail;
    double startMs = 0;
    std::vector<Phase> phases;
    std::vector<Item> items;
    juce::DynamicObject::Ptr context;
    std::vector<std::pair<juce::String, std::shared_ptr<BackgroundCollection>>> collections;
    juce::StringArray journal;
};

/** Reads "OSTREVANE_PROFILE_UPLOAD_THRESHOLD_MS": true with the value in out when it is
    a positive number. */
bool readProfileUploadThresholdOverride (double& out);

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
