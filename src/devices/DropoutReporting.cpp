#include "devices/DropoutReporting.h"

#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/IncidentReport.h"

#include <atomic>

namespace ostrevane::devices
{
namespace
{
    std::atomic<bool> installed { false };
}

void installAudioDropoutReporting()
{
    installed.exchange (true);
}

bool isAudioDropoutReportingInstalled() noexcept
{
    return installed.load();
}

bool reportAudioDropout (const juce::var& details, std::function<void (bool)> onWritten)
{
    if (! installed.load())
    {
        if (onWritten != nullptr)
            onWritten (false);

        return false;
    }

    // A copy as text: the monitor's objects stay the monitor's.
    const auto text = diagnostics::toOneLineJson (details);
    const auto build = [text]
    {
        auto parsed = juce::JSON::parse (text);

        if (auto* summary = parsed.getProperty ("summary", {}).getDynamicObject())
            summary->setProperty ("environment", diagnostics::makeEnvironmentSummary());

        return parsed;
    };

    return diagnostics::DiagnosticManager::getInstance().enqueueLiveReport ("slow_audio_device", build, std::move (onWritten), false);
}

} // namespace ostrevane::devices
