#include "TestPluginProcessor.h"

#include <cstring>

/*  Stands for a plug-in that takes its host down while playing: once its "fault" parameter
    is on, the next processBlock writes through a null pointer.

    The library also exports two plain functions for tests that load it with dlopen and
    call into it directly: one faults in the plug-in's own code, the other inside the C
    library, called from the plug-in (the faulting frame is then not the plug-in's).
*/
namespace
{
    int* volatile nowhere = nullptr;
    const char* volatile noText = nullptr;

    class FaultProcessor final : public ostrevane::testplugins::TestPluginProcessor
    {
    public:
        FaultProcessor()
        {
            addParameter (fault = new juce::AudioParameterBool (juce::ParameterID { "fault", 1 }, "Fault", false));
        }

        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
        {
            if (fault->get())
                *nowhere = 1;
        }

    private:
        juce::AudioParameterBool* fault = nullptr;
    };
}

extern "C" __attribute__ ((visibility ("default"), noinline)) void ostrevaneTestFaultInPlugin()
{
    *nowhere = 1;
}

extern "C" __attribute__ ((visibility ("default"), noinline)) int ostrevaneTestFaultInLibc()
{
    return (int) std::strlen (noText) + 1;   // the addition keeps the call from being a tail call
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new FaultProcessor();
}
