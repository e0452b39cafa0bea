#pragma once

#include <juce_events/juce_events.h>
#include <functional>

namespace ostrevane
{

class OstrevaneProcessor;

/** Sends the built-in processors' telemetry frames (gain reduction, spectra, stereo
    image, levels) to whoever subscribed: the main page (empty target) or the editor
    window of an insert (its insert id). The window supplies the three lookups; the hub
    knows nothing of pages or windows. */
class InsertTelemetryHub
{
public:
    struct Callbacks
    {
        /** The built-in processor of an insert, or null. */
        std::function<OstrevaneProcessor* (const juce::String& insertId)> findProcessor;

        /** Hands a frame to its target. */
        std::function<void (const juce::String& target, const juce::var& frame)> deliverFrame;

        /** Whether the target can still receive frames. */
        std::function<bool (const juce::String& target)> isTargetPresent;
    };

    explicit InsertTelemetryHub (Callbacks callbacksToUse) : callbacks (std::move (callbacksToUse)) {}

    /** Delivers one frame when its target is present; answers whether it was delivered. */
    bool deliver (const juce::String& target, const juce::var& frame)
    {
        if (callbacks.isTargetPresent != nullptr && ! callbacks.isTargetPresent (target))
            return false;

        if (callbacks.deliverFrame != nullptr)
            callbacks.deliverFrame (target, frame);
        return true;
    }

    OstrevaneProcessor* findProcessor (const juce::String& insertId) const
    {
        return callbacks.findProcessor != nullptr ? callbacks.findProcessor (insertId) : nullptr;
    }

private:
    Callbacks callbacks;
};

} // namespace ostrevane
