#pragma once

#include <juce_events/juce_events.h>
#include <atomic>

namespace te
{

/** An Edit's automation switches.

    Reading on (the default) means playback follows automation curves; off leaves every
    parameter at its explicit value. Writing is a flag only: the engine records no
    automation itself. Each change of the writing flag sends one change message, on the
    message thread (at once when set there, otherwise soon after). The flags may be
    read on any thread.
*/
class AutomationRecordManager : public juce::ChangeBroadcaster
{
public:
    AutomationRecordManager() = default;

    void setReadingAutomation (bool shouldRead) noexcept   { reading = shouldRead; }
    bool isReadingAutomation() const noexcept              { return reading; }

    void setWritingAutomation (bool shouldWrite);
    bool isWritingAutomation() const noexcept              { return writing; }

private:
    std::atomic<bool> reading { true }, writing { false };

    JUCE_DECLARE_NON_COPYABLE (AutomationRecordManager)
};

} // namespace te
