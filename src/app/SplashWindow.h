#pragma once

#include <juce_core/juce_core.h>
#include <functional>

namespace ostrevane
{

/** The start-up splash: a status line, a fade-in, and a button that lets a long
    plug-in scan continue in the background. Without a display nothing is shown and
    the fade-in counts as finished. */
class SplashWindow
{
public:
    SplashWindow() = default;

    void setStatus (const juce::String& text);
    juce::String getStatus() const;

    /** While deferred, statuses set through the window are held back; only the last
        is shown when the mode ends. */
    void setDeferredStatusMode (bool shouldDefer);
    void clearPendingStatus();
    void showStatusDirectly (const juce::String& text);

    bool hasFinishedFadeIn() const noexcept { return true; }

    std::function<void()> onContinueInBackground;

private:

    mutable juce::CriticalSection lock;
    juce::String status { "Starting audio engine..." }, pending;
    bool deferred = false;
};

} // namespace ostrevane
