/*
 * Records one profile at a time: its phases, items, context, background collections and a bounded
 * journal of output lines. begin clears the previous records and starts the clock, and the
 * recording methods do nothing while no profile is active. Times inside a profile are milliseconds
 * since startMs. Shared state changes under lock, while sampling and logging happen outside it.
 * Clocks, counters, output and the diagnostics manager can each be replaced through seams, with
 * the real one used where a seam is empty.
 */
#include "profiling/PerformanceProfiler.h"
#include "base/ValueReading.h"

#include "base/MonotonicClock.h"
#include "base/PrefixingStreamBuf.h"
#include "diagnostics/DiagnosticManager.h"

#include <iostream>

namespace ostrevane::profiling
{
namespace
{
    std::atomic<ConstructionPhaseHook> constructionHook { nullptr };

    // The splash's plug-in scan: the run record says "scanning_plugins" while it lasts.
    const juce::String pluginScanPhase ("plug-in scan (splash)");

    juce::String detailsText (const juce::var& details)
    {
        if (! json::isObject (details))
            return {};

        // The JSON is kept on one line so that the details stay part of a single log line.
        return " details=" + juce::JSON::toString (details, true, 15);
    }

    juce::String appStateFor (const juce::String& profileType)
    {
        if (profileType == "session_hydration")  return "hydrating_session";
        if (profileType == "app_boot")           return "booting";
        // Other profile types serve as the app state unchanged.
        return profileType;
    }
}

void setMainWindowConstructionPhaseHook (ConstructionPhaseHook hook) noexcept
{
    // The release store pairs with the acquire load in reportMainWindowConstructionStep, so a
    // thread that sees the hook also sees what was written before it was set.
    constructionHook.store (hook, std::memory_order_release);
}

void reportMainWindowConstructionStep (const char* name, bool begin)
{
    // The hook is loaded once into a local, so setting it to null at the same moment cannot turn
    // the tested pointer into a null call. Without a hook the step is ignored.
    if (auto hook = constructionHook.load (std::memory_order_acquire))
        hook (name, begin);
}

//==============================================================================
PerformanceProfiler& PerformanceProfiler::getInstance()
{
    // A function-local static is built on first use, and the language makes that safe when several
    // threads arrive together.
    static PerformanceProfiler instance;
    return instance;
}

PerformanceProfiler::PerformanceProfiler() = default;
PerformanceProfiler::PerformanceProfiler (Seams s) : seams (std::move (s)) {}

diagnostics::DiagnosticManager& PerformanceProfiler::manager() const
{
    return seams.manager != nullptr ? *seams.manager : diagnostics::DiagnosticManager::getInstance();
}

double PerformanceProfiler::nowMs() const
{
    return seams.monotonicMs != nullptr ? seams.monotonicMs() : juce::Time::getMillisecondCounterHiRes();
}

double PerformanceProfiler::cpuMs() const
{
    return seams.processCpuMs != nullptr ? seams.processCpuMs() : processCpuMs();
}

PerformanceProfiler::Counters PerformanceProfiler::takeCounters (bool withProcessAge) const
{
    return seams.sampleCounters != nullptr ? seams.sampleCounters (withProcessAge) : sampleCounters (withProcessAge);
}

void PerformanceProfiler::print (const juce::String& line) const
{
    if (seams.printLine != nullptr)
        seams.printLine (line);
    else
        std::cout << line << std::endl;
}

void PerformanceProfiler::log (const juce::String& text) const
{
    print ("[profile] " + text);
    // The same text goes to the output and to the manager's recent events, but only the printed
    // line carries the "[profile]" tag.
    manager().appendRecentEvent ("profile " + text);
}

void PerformanceProfiler::logLine (const juce::String& text)
{
    getInstance().log (text);
}

void PerformanceProfiler::setAppState (const juce::String& state) const
{
    manager().setAppState (state, true);
}

bool PerformanceProfiler::isActive() const
{
    const std::lock_guard guard (lock);
    return active;
}

bool PerformanceProfiler::isActiveProfile (const juce::String& type) const
{
    const std::lock_guard guard (lock);
    return active && profileType == type;
}

void PerformanceProfiler::forwardJournalLine (const std::string& line)
{
    getInstance().appendJournalLine (line);
}

//==============================================================================
void PerformanceProfiler::begin (const juce::String& type, const juce::var& initialContext)
{
    if (type.isEmpty())
        return;

    // A running profile is ended before any of its records are cleared below. isActive has
    // released the lock by the time end is called.
    if (isActive())
        end ("superseded", "a new " + type + " profile began");

    // Sampling comes before the lock and before startMs is read, so its cost neither blocks other
    // threads nor counts as profile time.
    auto sample = std::make_shared<Counters> (takeCounters (true));
    juce::String beganAt;
    {
        const std::lock_guard guard (lock);
        active = true;
        profileType = type;
        startMs = nowMs();
        // beganAt is a local copy for the log line, which is written after the lock is released.
        startedAt = beganAt = (seams.wallClockMs != nullptr ? juce::Time (seams.wallClockMs()) : juce::Time::getCurrentTime()).toISO8601 (true);
        // The caller's object is shared, so what it adds later still shows in the report.
        context = json::isObject (initialContext) ? initialContext : juce::var (new juce::DynamicObject());
        phases.clear();
        items.clear();
        countersAtBegin = std::move (sample);
        collections.clear();
        // The sequence is not reset with the other fields. It goes on counting across profiles, so
        // a reader who kept a number from the last profile can tell that something changed.
        ++boundarySequence;
        lastBoundaryMs = 0;
        journalHead.clear();
        journalTail.clear();
        journalHeadBytes = journalTailBytes = 0;
        journalLinesDropped = 0;
    }

    // The hook forwards to the shared instance, so another instance, such as one built with its
    // own seams, must not install it.
    if (this == &getInstance())
        PrefixingStreamBuf::profilerLineHook.exchange (&PerformanceProfiler::forwardJournalLine);

    setAppState (appStateFor (type));
    log ("begin type=" + type + " at=" + beganAt);
}

void PerformanceProfiler::beginPhase (const juce::String& name, const juce::String& parent)
{
    // This early check saves the CPU sample when nothing is being recorded. The check is repeated
    // under the lock because the profile may end in between.
    if (! isActive())
        return;

    const auto cpu = cpuMs();
    {
        const std::lock_guard guard (lock);
        if (! active)
            return;

        const auto now = nowMs() - startMs;
        // An end of -1 marks the phase as open; endPhase and currentStretch look for a negative
        // endMs.
        phases.push_back ({ name, parent, now, -1, cpu, -1, {} });
        ++boundarySequence;
        lastBoundaryMs = now;
    }

    if (name == pluginScanPhase)
        setAppState ("scanning_plugins");

    // Logging waits until the lock is released: lines that reach the journal hook go to
    // appendJournalLine, which takes the same lock.
    log ("phase begin \"" + name + "\"" + (parent.isNotEmpty() ? " parent=\"" + parent + "\"" : juce::String()));
}

void PerformanceProfiler::endPhase (const juce::String& name, const juce::var& details)
{
    if (! isActive())
        return;

    const auto cpu = cpuMs();
    double durationMs = 0, totalMs = 0;
    {
        const std::lock_guard guard (lock);
        if (! active)
            return;

        // Searching from the back closes the newest open phase of that name, so nested or repeated
        // phases with one name end in reverse order. A name with no open phase is ignored.
        auto open = std::find_if (phases.rbegin(), phases.rend(), [&] (const Phase& p) { return p.name == name && p.endMs < 0; });

        if (open == phases.rend())
            return;

        open->endMs = nowMs() - startMs;
        open->cpuAtEndMs = cpu;
        open->details = details;
        ++boundarySequence;
        lastBoundaryMs = open->endMs;
        durationMs = open->endMs - open->startMs;
        totalMs = nowMs() - startMs;
    }

    if (name == pluginScanPhase)
        setAppState ("booting");

    log ("phase end \"" + name + "\" durationMs=" + juce::String (durationMs, 1)
         + " totalMs=" + juce::String (totalMs, 1) + detailsText (details));
}

void PerformanceProfiler::addCompletedPhase (const juce::String& name, double durationMs, const juce::var& details)
{
    double now = 0;
    {
        const std::lock_guard guard (lock);
        if (! active)
            return;

        now = nowMs() - startMs;
        // The start is worked back from now: at 500 ms, a duration of 120 gives 380 to 500. A
        // duration of 700 would start before the profile and is held at 0, and a negative one
        // counts as 0. The CPU fields stay at -1 because nothing was sampled at the start.
        phases.push_back ({ name, {}, juce::jmax (0.0, now - juce::jmax (durationMs, 0.0)), now, -1, -1, details });
        ++boundarySequence;
        lastBoundaryMs = now;
    }

    log ("phase \"" + name + "\" durationMs=" + juce::String (durationMs, 1)
         + " totalMs=" + juce::String (now, 1) + detailsText (details));
}

void PerformanceProfiler::addItem (const juce::String& kind, const juce::String& name, double durationMs, const juce::String& status)
{
    {
        const std::lock_guard guard (lock);
        if (! active)
            return;

        // Items leave boundarySequence and lastBoundaryMs alone, so they do not count as progress
        // between phases.
        items.push_back ({ kind, name, durationMs, status });
    }

    log ("item kind=" + kind + " durationMs=" + juce::String (durationMs, 1) + " status=" + status + " name=" + name);
}

void PerformanceProfiler::setContext (const juce::String& key, const juce::var& value)
{
    const std::lock_guard guard (lock);

    if (active && key.isNotEmpty())
        if (auto* object = context.getDynamicObject())
            object->setProperty (key, value.clone());
}

void PerformanceProfiler::attachBackgroundCollection (std::shared_ptr<BackgroundCollection> collection, const juce::String& name)
{
    {
        const std::lock_guard guard (lock);

        if (active && collection != nullptr && name.isNotEmpty())
        {
            auto existing = std::find_if (collections.begin(), collections.end(), [&] (const NamedCollection& c) { return c.name == name; });

            // After the swap the parameter holds the replaced collection, and the new one takes
            // over its place in the list.
            if (existing != collections.end())
                std::swap (existing->collection, collection);
            else
                collections.push_back ({ name, std::move (collection) });
        }
    }

    // A replaced collection is released here, outside the lock.
    collection.reset();
}

PerformanceProfiler::Stretch PerformanceProfiler::currentStretch() const
{
    const std::lock_guard guard (lock);
    Stretch stretch;

    if (! active)
        return stretch;

    stretch.active = true;
    stretch.profileType = profileType;
    stretch.boundarySequence = boundarySequence;
    stretch.elapsedMs = nowMs() - startMs;
    stretch.lastBoundaryMs = lastBoundaryMs;

    // The newest phase still open names the stretch. Its parent is the top level if it has one,
    // otherwise the phase itself.
    auto open = std::find_if (phases.rbegin(), phases.rend(), [] (const Phase& p) { return p.endMs < 0; });

    if (open != phases.rend())
    {
        stretch.label = open->name;
        stretch.parent = open->parent;
        stretch.topLevel = open->parent.isNotEmpty() ? open->parent : open->name;
        return stretch;
    }

    if (phases.empty())
    {
        stretch.label = "(before the first phase)";
    }
    else
    {
        const Phase* latest = &phases.front();

        for (auto& phase : phases)
            if (phase.endMs >= latest->endMs)
                latest = &phase;

        stretch.label = "(between phases, after \"" + latest->name + "\")";
    }

    stretch.topLevel = stretch.label;
    return stretch;
}

//==============================================================================
void PerformanceProfiler::appendJournalLine (const std::string& line)
{
    const std::lock_guard guard (lock);

    if (! active)
        return;

    // "%g" is the short number form of every profile line, without a String on the way.
    char stamp[48];
    // %g keeps six significant digits, so 1234.5678 gives "+1234.57ms ". Even in exponent form the
    // stamp is far shorter than the buffer.
    const auto stampLength = std::snprintf (stamp, sizeof (stamp), "+%gms ", nowMs() - startMs);
    std::string entry;
    entry.reserve ((size_t) stampLength + line.size());
    entry.append (stamp, (size_t) stampLength).append (line);
    // The extra byte is the newline that journalTextLocked adds. The size is taken here because
    // the entry is moved away below.
    const auto bytes = (juce::uint64) entry.size() + 1;

    if (journalHeadBytes + bytes <= journalHeadLimitBytes)
    {
        journalHeadBytes += bytes;
        journalHead.push_back (std::move (entry));
        return;
    }

    journalTailBytes += bytes;
    journalTail.push_back (std::move (entry));

    // The oldest tail entries go first: with a limit of 100, a tail of 90 plus an entry of 30
    // makes 120, and dropping a front entry of 40 leaves 80. An entry larger than the whole limit
    // ends up dropped itself.
    while (journalTailBytes > journalTailLimitBytes && ! journalTail.empty())
    {
        journalTailBytes -= journalTail.front().size() + 1;
        journalTail.pop_front();
        ++journalLinesDropped;
    }
}

juce::String PerformanceProfiler::journalTextLocked() const
{
    std::string text;
    // The caller must hold the lock. The extra 80 bytes leave room for the truncation line.
    text.reserve (journalHeadBytes + journalTailBytes + 80);

    for (auto& entry : journalHead)
        text.append (entry).push_back ('\n');

    if (journalLinesDropped > 0)
        text.append ("[journal truncated: " + std::to_string (journalLinesDropped) + " lines dropped between head and tail]\n");

    for (auto& entry : journalTail)
        text.append (entry).push_back ('\n');

    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

juce::String PerformanceProfiler::journalText() const
{
    const std::lock_guard guard (lock);
    return journalTextLocked();
}

//==============================================================================
PerformanceProfiler::Thresholds PerformanceProfiler::thresholdsFor (const juce::String& type)
{
    Thresholds thresholds = type == "session_hydration" ? Thresholds { 10000, 5000, 5000 }
                                                        : Thresholds { 8000, 3000, 5000 };

    // An override replaces all three limits whatever the profile type, and 0 is a valid override.
    if (double overrideMs = 0; readProfileUploadThresholdOverride (overrideMs))
        thresholds = { overrideMs, overrideMs, overrideMs };

    return thresholds;
}

bool readProfileUploadThresholdOverride (double& valueMs)
{
    const auto text = juce::SystemStats::getEnvironmentVariable ("OSTREVANE_PROFILE_UPLOAD_THRESHOLD_MS", {}).trim();

    // A variable holding only spaces is empty after trimming and counts as not set. valueMs is
    // left untouched whenever the answer is false.
    if (text.isEmpty())
        return false;

    // Lenient on purpose: a text that does not start with a number reads as 0.
    const auto value = text.getDoubleValue();

    // Written as a negation so that NaN is refused along with negative numbers, since every
    // ordered comparison with NaN is false. "-5" is therefore ignored, while "250" is accepted as
    // 250 ms.
    if (! (value >= 0.0))
        return false;

    valueMs = value;
    return true;
}

} // namespace ostrevane::profiling
