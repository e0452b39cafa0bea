#include "engine/DeviceLogLine.h"

#include "diagnostics/DiagnosticManager.h"

#include <iostream>

namespace ostrevane
{

void deviceLogLine (const juce::String& text)
{
    std::cout << text << std::endl;

    // Without a logger JUCE would print the line to standard error a second time.
    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog (text);

    if (auto hook = diagnostics::getRecentEventHook())
        hook (text);
}

} // namespace ostrevane
