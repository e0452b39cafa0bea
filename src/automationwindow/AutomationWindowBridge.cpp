#include "automationwindow/AutomationWindowBridge.h"

namespace ostrevane
{

void AutomationWindowBridge::closeWindow()
{
    if (! open)
        return;

    frontmostTracking = false;
    host.setFrontmostTracking (false);
    open = false;
    host.closeWindow();

    auto* data = new juce::DynamicObject();
    data->setProperty ("kind", "closed");
    emitEvent (juce::var (data));
}

void AutomationWindowBridge::windowClosedByUser()
{
    if (! open)
        return;

    if (frontmostTracking)
    {
        frontmostTracking = false;
        host.setFrontmostTracking (false);
    }

    open = false;
    state = juce::var();

    auto* data = new juce::DynamicObject();
    data->setProperty ("kind", "closed");
    emitEvent (juce::var (data));
}

void AutomationWindowBridge::frontmostChanged (bool frontmost)
{
    if (! open || ! frontmostTracking)
        return;

    if (frontmost)
    {
        dismissArmed = true;
        return;
    }

    if (! dismissArmed)
        return;

    dismissArmed = false;
    frontmostTracking = false;
    host.setFrontmostTracking (false);
    host.pushToPage ("automationWindowDismissMenus", juce::var (new juce::DynamicObject()));
}

} // namespace ostrevane
