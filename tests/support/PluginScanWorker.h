#pragma once

#include "te/plugins/PluginManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ostrevane::test
{

/** A plug-in scan starts its worker from the program's own executable with
    "--PluginScan:<...>" first: a test program started so serves the scan until it lets
    go. True (and the exit code) when the process was such a worker. */
inline bool servePluginScanIfAsked (int argc, char** argv, int& exitCode)
{
    if (argc < 2 || ! juce::String (argv[1]).startsWith ("--PluginScan:"))
        return false;

    juce::ScopedJuceInitialiser_GUI juceInit;
    exitCode = 1;

    if (te::PluginManager::startChildProcessPluginScan (argv[1]))
    {
        juce::MessageManager::getInstance()->runDispatchLoop();
        exitCode = 0;
    }

    return true;
}

} // namespace ostrevane::test
