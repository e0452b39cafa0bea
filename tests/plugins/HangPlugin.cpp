#include "TestPluginProcessor.h"

#include <chrono>
#include <thread>

// Stands for a plug-in that hangs its host while it is loaded: opening the library takes
// a minute, far past any scan time-out, then it behaves as a silent pass-through.
namespace
{
    [[maybe_unused]] const int hangsWhenLoaded = (std::this_thread::sleep_for (std::chrono::seconds (60)), 0);

    struct HangProcessor final : public ostrevane::testplugins::TestPluginProcessor
    {
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    };
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new HangProcessor();
}
