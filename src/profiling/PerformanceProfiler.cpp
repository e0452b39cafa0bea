#include "profiling/PerformanceProfiler.h"

#include "base/MonotonicClock.h"
#include "base/PrefixingStreamBuf.h"
#include "diagnostics/DiagnosticManager.h"

#include <iostream>

namespace ostrevane::profiling
{
namespace
{
    std::atomic<ConstructionPhaseHook> constructionHook { nullptr };
}

void setMainWindowConstructionPhaseHook (ConstructionPhaseHook hook) noexcept
{
    constructionHook.store (hook, std::memory_order_release);
}

void reportMainWindowConstructionStep (const char* name, bool begin)
{
    if (auto hook = constructionHook.load (std::memory_order_acquire))
        hook (name, begin);
}

PerformanceProfiler& PerformanceProfiler::getInstance()
{
    static PerformanceProfiler instance;
    return instance;
}

void PerformanceProfiler::begin (const juce::String& profileType, const juce::var& initialContext)
{
    {
        const std::lock_guard guard (lock);
        type = profileType;
        outcome = {};
        outcomeDetail = {};
        startMs = clock::nowMs();
        phases.clear();
        items.clear();
        collections.clear();
        journal.clear();
        context = new juce::DynamicObject();

        if (auto* given = initialContext.getDynamicObject())
            for (auto& property : given->getProperties())
                context->setProperty (property.name, property.value);
    }

    active = true;
    PrefixingStreamBuf::setJournalHook (&PerformanceProfiler::appendJournalLine);

    // The run record says what the program was doing should it die now.
    diagnostics::DiagnosticManager::getInstance().setAppState (profileType == "app_boot" ? juce::String ("booting")
                                                             : profileType == "session_hydration" ? juce::String ("hydrating_session")
                                                             : profileType, true);
    logLine ("begin type=" + profileType + " at=" + juce::Time::getCurrentTime().toISO8601 (true));
}

namespace
{
    // The splash's plug-in scan: the run record says "scanning_plugins" while it lasts.
    const juce::String pluginScanPhase ("plug-in scan (splash)");
}

void PerformanceProfiler::appendJournalLine (std::string line)
{
    auto& self = getInstance();
    const std::lock_guard guard (self.lock);
    self.journal.add (juce::String::fromUTF8 (line.data(), (int) line.size()));
}

void PerformanceProfiler::beginPhase (const juce::String& name, const juce::String& parent)
{
    {
        const std::lock_guard guard (lock);
        phases.push_back ({ name, parent, clock::nowMs() - startMs, -1, {} });
    }

    if (name == pluginScanPhase)
        diagnostics::DiagnosticManager::getInstance().setAppState ("scanning_plugins", true);
}

void PerformanceProfiler::endPhase (const juce::String& name, const juce::var& details)
{
    if (name == pluginScanPhase)
        diagnostics::DiagnosticManager::getInstance().setAppState ("booting", true);

    const std::lock_guard guard (lock);

    for (auto it = phases.rbegin(); it != phases.rend(); ++it)
    {
        if (it->name == name && it->durationMs < 0)
        {
            it->durationMs = clock::nowMs() - startMs - it->startMs;
            it->details = details;
            return;
        }
    }
}

void PerformanceProfiler::addCompletedPhase (const juce::String& name, double durationMs, const juce::var& details)
{
    const std::lock_guard guard (lock);
    phases.push_back ({ name, {}, clock::nowMs() - startMs - durationMs, durationMs, details });
}

void PerformanceProfiler::setContext (const juce::String& key, const juce::var& value)
{
    const std::lock_guard guard (lock);
    if (context != nullptr)
        context->setProperty (key, value);
}

void PerformanceProfiler::addItem (const juce::String& kind, const juce::String& name, double durationMs, const juce::String& status)
{
    const std::lock_guard guard (lock);
    items.push_back ({ kind, name, status, durationMs });
}

void PerformanceProfiler::attachBackgroundCollection (std::shared_ptr<BackgroundCollection> collection, const juce::String& name)
{
    const std::lock_guard guard (lock);
    collections.emplace_back (name, std::move (collection));
}

void PerformanceProfiler::end (const juce::String& endOutcome, const juce::String& detail)
{
    if (! active.exchange (false))
        return;

    PrefixingStreamBuf::setJournalHook (nullptr);

    double totalMs = 0;
    juce::String profileType;
    {
        const std::lock_guard guard (lock);
        outcome = endOutcome;
        outcomeDetail = detail;
        totalMs = clock::nowMs() - startMs;
        profileType = type;
    }

    logLine (profileType + " " + endOutcome + " in " + juce::String (juce::roundToInt (totalMs)) + " ms"
             + (detail.isNotEmpty() ? " (" + detail + ")" : juce::String()));
    diagnostics::DiagnosticManager::getInstance().setAppState ("idle", true);
}

void PerformanceProfiler::logLine (const juce::String& text)
{
    std::cout << "[profile] " << text << std::endl;
    diagnostics::DiagnosticManager::getInstance().appendRecentEvent ("profile " + text);
}

juce::String PerformanceProfiler::getType() const             { const std::lock_guard g (lock); return type; }
juce::String PerformanceProfiler::getOutcome() const          { const std::lock_guard g (lock); return outcome; }
std::vector<PerformanceProfiler::Phase> PerformanceProfiler::getPhases() const { const std::lock_guard g (lock); return phases; }
std::vector<PerformanceProfiler::Item> PerformanceProfiler::getItems() const   { const std::lock_guard g (lock); return items; }
juce::var PerformanceProfiler::getContext() const             { const std::lock_guard g (lock); return juce::var (context.get()); }
juce::StringArray PerformanceProfiler::getJournal() const     { const std::lock_guard g (lock); return journal; }

bool readProfileUploadThresholdOverride (double& out)
{
    const auto text = juce::SystemStats::getEnvironmentVariable ("OSTREVANE_PROFILE_UPLOAD_THRESHOLD_MS", {}).trim();

    if (text.isEmpty() || ! text.containsOnly ("0123456789."))
        return false;

    const auto value = text.getDoubleValue();
    if (! (value > 0.0))
        return false;

    out = value;
    return true;
}

} // namespace ostrevane::profiling
