#include "te/PluginScanChildProcess.h"

namespace te
{

void PluginScanChildProcess::handleMessageFromCoordinator (const juce::MemoryBlock&)
{
    // Scan requests are answered once the scanner speaks to its workers.
}

void PluginScanChildProcess::handleConnectionLost()
{
    // The scanning process went away: nothing is left to serve.
    juce::JUCEApplicationBase::quit();
}

} // namespace te
