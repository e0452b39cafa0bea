/*
 * Passes the dropout monitor's reports to the diagnostics service. Installing gives the monitor a
 * gate and a sink. The sink calls reportAudioDropout, which rounds the numbers, turns the report
 * into JSON text and queues a builder that parses it again. The answer whether it was written
 * travels back through the sink to the message thread.
 */
#include "devices/DropoutReporting.h"
#include "base/JsonReader.h"

#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/IncidentReport.h"
#include "engine/AudioDropoutMonitor.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cmath>

namespace ostrevane::devices
{
using engine::AudioDropoutMonitor;
namespace
{
    std::atomic<bool> installed { false };

    /** A copy with every number rounded to at most 15 decimal places (the writer prints
        the shortest text that reads back, so the rounding has to happen on the value). */
    juce::var roundedTo15Decimals (const juce::var& v)
    {
        if (v.isDouble())
        {
            const auto d = (double) v;
            // 0.30000000000000004 becomes the text 0.300000000000000 and reads back as 0.3.
            // Infinity and NaN skip the trip through text and stay as they are.
            return std::isfinite (d) ? juce::var (juce::String (d, 15).getDoubleValue()) : v;
        }

        if (auto* array = v.getArray())
        {
            juce::Array<juce::var> copy;
            for (const auto& item : *array)
                copy.add (roundedTo15Decimals (item));
            return copy;
        }

        if (auto* object = v.getDynamicObject())
        {
            auto* copy = new juce::DynamicObject();
            for (const auto& p : object->getProperties())
                copy->setProperty (p.name, roundedTo15Decimals (p.value));
            return juce::var (copy);
        }

        return v;
    }
}

void installAudioDropoutReporting()
{
    installed.exchange (true);

    auto& monitor = AudioDropoutMonitor::instance();
    monitor.setReportGate ([]
    {
        diagnostics::DiagnosticManager::getInstance();
        return true;
    });

    monitor.setReportSink ([] (const juce::var& report, std::function<void (bool)> completion)
    {
        // The monitor is the message thread's: its answer goes back there.
        reportAudioDropout (report, [completion = std::move (completion)] (bool written)
        {
            // An answer that arrives on the message thread is passed on at once, possibly before
            // reportAudioDropout has returned; from another thread it is posted.
            if (juce::MessageManager::getInstanceWithoutCreating() != nullptr
                 && juce::MessageManager::getInstanceWithoutCreating()->isThisTheMessageThread())
                completion (written);
            else
                juce::MessageManager::callAsync ([completion, written] { completion (written); });
        });
    });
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
    const auto text = diagnostics::toOneLineJson (roundedTo15Decimals (details));
    // The builder captures just the text, so it shares no reference-counted var with the monitor
    // when it runs on another thread.
    const auto build = [text]
    {
        auto parsed = json::parseOrVoid (text);

        // The pointer refers to the object inside parsed, so the new property lands in the
        // returned report. Without a summary object the report goes out with no environment.
        if (auto* summary = parsed.getProperty ("summary", {}).getDynamicObject())
            summary->setProperty ("environment", diagnostics::makeEnvironmentSummary());

        return parsed;
    };

    return diagnostics::DiagnosticManager::getInstance().enqueueLiveReport ("slow_audio_device", build, std::move (onWritten), false);
}

} // namespace ostrevane::devices
