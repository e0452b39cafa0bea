#include "TestPluginProcessor.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

/*  The scanner's fixtures, one source for three bundles (OV_SCAN_PLUGIN picks one):
    1 "OvTestGain": a stereo gain with 1200 automatable parameters, the first the gain;
    2 "OvCrashFactory": loads harmlessly, but making an instance aborts, so examining it
      crashes whoever examines it;
    3 "Slow": loads harmlessly, but making an instance never returns.
*/
namespace
{
    struct ManyParameterGain final : public ostrevane::testplugins::TestPluginProcessor
    {
        ManyParameterGain()
        {
            addParameter (gain = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain",
                                                                juce::NormalisableRange<float> (0.0f, 1.0f), 1.0f));

            for (int i = 1; i < 1200; ++i)
                addParameter (new juce::AudioParameterFloat (juce::ParameterID { "p" + juce::String (i), 1 },
                                                             "Parameter " + juce::String (i),
                                                             juce::NormalisableRange<float> (0.0f, 1.0f), 0.5f));
        }

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            buffer.applyGain (gain->get());
        }

        juce::AudioParameterFloat* gain = nullptr;
    };
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
   #if OV_SCAN_PLUGIN == 2
    std::abort();
   #elif OV_SCAN_PLUGIN == 3
    // Blocks for good: nothing ever notifies it, so the examiner must give up on it.
    static std::mutex lock;
    static std::condition_variable never;
    std::unique_lock hold (lock);
    never.wait (hold, [] { return false; });
    return nullptr;
   #else
    return new ManyParameterGain();
   #endif
}
