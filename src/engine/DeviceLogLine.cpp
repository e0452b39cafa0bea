#include "engine/DeviceLogLine.h"

#include "diagnostics/DiagnosticManager.h"

#include <iostream>

namespace ostrevane::engine
{

void deviceLogLine (const juce::String& text)
{
    // A line feed, not a flush: the application's console layer writes every finished
    // line at once, and a flush per line would cost a system call per device action.
    std::cout << text << '\n';

    // Without a logger JUCE would print the line to standard error a second time.
    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog (text);

    if (auto hook = diagnostics::getRecentEventHook())
        hook (text);
}

} // namespace ostrevane::engine
