#include "app/LifecycleLog.h"

#include "diagnostics/DiagnosticManager.h"

#include <iostream>

namespace ostrevane
{

void consoleLine (const juce::String& text)
{
    std::cout << text << std::endl;
}

void consoleErrorLine (const juce::String& text)
{
    std::cerr << text << std::endl;
}

void lifecycleLine (const juce::String& text)
{
    consoleLine (text);

    // With no current logger JUCE would print the text to standard error a second time.
    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog (text);

    if (auto hook = diagnostics::getRecentEventHook())
        hook (text);
}

} // namespace ostrevane
