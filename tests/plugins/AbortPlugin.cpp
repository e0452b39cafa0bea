#include "TestPluginProcessor.h"

#include <cstdlib>

// Stands for a plug-in that crashes its host as soon as it is loaded: the library aborts
// while it is being opened, before any scan or instantiation can finish.
namespace
{
    [[maybe_unused]] const int abortsWhenLoaded = (std::abort(), 0);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    std::abort();
}
