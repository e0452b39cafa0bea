#include "app/SplashWindow.h"

namespace ostrevane
{

void SplashWindow::setStatus (const juce::String& text)
{
    const juce::ScopedLock sl (lock);

    if (deferred)
        pending = text;
    else
        status = text;
}

juce::String SplashWindow::getStatus() const
{
    const juce::ScopedLock sl (lock);
    return status;
}

void SplashWindow::setDeferredStatusMode (bool shouldDefer)
{
    const juce::ScopedLock sl (lock);

    if (deferred && ! shouldDefer && pending.isNotEmpty())
        status = pending;

    deferred = shouldDefer;
    pending = {};
}

void SplashWindow::clearPendingStatus()
{
    const juce::ScopedLock sl (lock);
    pending = {};
}

void SplashWindow::showStatusDirectly (const juce::String& text)
{
    const juce::ScopedLock sl (lock);
    status = text;
}

} // namespace ostrevane
