#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane
{

/** The session the page should open at start: named on the command line, or later by
    a second instance. taken becomes true once the page has fetched it. */
struct StartupPathRecord
{
    juce::String path;
    bool taken = false;
};

} // namespace ostrevane
