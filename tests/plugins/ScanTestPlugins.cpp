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
    /** 1200 automatable parameters of every kind the descriptor tests read, then one
        that is not automatable. Every value survives a state round trip. */
    struct ManyParameterGain final : public ostrevane::testplugins::TestPluginProcessor
    {
        ManyParameterGain()
        {
            addParameter (gain = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain",
                                                                juce::NormalisableRange<float> (0.0f, 1.0f), 1.0f));

            for (int i = 1; i < 1200; ++i)
                addParameter (makeParameter (i));

            addParameter (new juce::AudioParameterFloat (juce::ParameterID { "meter", 1 }, "Meter",
                                                         juce::NormalisableRange<float> (0.0f, 1.0f), 0.0f,
                                                         juce::AudioParameterFloatAttributes().withAutomatable (false)));
        }

        static juce::AudioProcessorParameter* makeParameter (int i)
        {
            const juce::ParameterID id { "p" + juce::String (i), 1 };
            const auto name = "Parameter " + juce::String (i);

            switch (i)
            {
                case 1:  return new juce::AudioParameterBool (id, "Enabled", true);
                case 2:  return new juce::AudioParameterChoice (id, "Mode", juce::StringArray { "Clean", "Warm", "Hot" }, 1);
                case 3:  return new juce::AudioParameterChoice (id, "Steps", steps(), 0);
                case 4:  return new juce::AudioParameterFloat (id, "Cutoff", juce::NormalisableRange<float> (20.0f, 20000.0f), 1000.0f,
                                                               juce::AudioParameterFloatAttributes().withLabel ("Hz"));
                default: return new juce::AudioParameterFloat (id, name, juce::NormalisableRange<float> (0.0f, 1.0f), 0.5f);
            }
        }

        static juce::StringArray steps()
        {
            juce::StringArray names;
            for (int i = 0; i < 300; ++i)
                names.add ("Step " + juce::String (i));
            return names;
        }

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            buffer.applyGain (gain->get());
        }

        void getStateInformation (juce::MemoryBlock& data) override
        {
            juce::MemoryOutputStream out (data, false);
            for (auto* p : getParameters())
                out.writeFloat (p->getValue());
        }

        void setStateInformation (const void* data, int size) override
        {
            juce::MemoryInputStream in (data, (size_t) size, false);
            for (auto* p : getParameters())
                if (! in.isExhausted())
                    p->setValueNotifyingHost (in.readFloat());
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
