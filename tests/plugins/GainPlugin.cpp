#include "TestPluginProcessor.h"

/*  A gain with one parameter, "gain" (0..1).

    Its state is the text "gain=<value>". A test can also hand it a command as its state
    (the host-side helper in tests/support/TestPlugins.h builds one); the plug-in then acts
    on its own message thread, which inside a host is a thread of the plug-in's, not the
    host's message thread. This is how tests see a plug-in move its own parameter from a
    background thread, as an editor or a preset change would.
        "gesture <n> <v1> <v2> ..."   begins a gesture, sets each value, ends the gesture
        "changed <n>"                 reports a change of the processor as a whole
    <n> numbers the command: a host may pass one state more than once, a command runs once.
*/
namespace
{
    class GainProcessor final : public ostrevane::testplugins::TestPluginProcessor,
                                private juce::AsyncUpdater
    {
    public:
        GainProcessor()
        {
            addParameter (gain = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain",
                                                                juce::NormalisableRange<float> (0.0f, 1.0f), 1.0f));
        }

        ~GainProcessor() override
        {
            cancelPendingUpdate();
        }

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            buffer.applyGain (gain->get());
        }

        void getStateInformation (juce::MemoryBlock& data) override
        {
            const auto text = "gain=" + juce::String (gain->get(), 6);
            data.replaceAll (text.toRawUTF8(), text.getNumBytesAsUTF8());
        }

        void setStateInformation (const void* data, int size) override
        {
            const auto text = juce::String::fromUTF8 (static_cast<const char*> (data), size).trim();

            if (text.startsWith ("gain="))
            {
                *gain = text.fromFirstOccurrenceOf ("=", false, false).getFloatValue();
                return;
            }

            auto words = juce::StringArray::fromTokens (text, " ", {});

            if (words.size() < 2 || words[1].getIntValue() <= lastCommand)
                return;

            {
                const juce::SpinLock::ScopedLockType sl (commandLock);
                lastCommand = words[1].getIntValue();
                pending = words;
            }

            triggerAsyncUpdate();
        }

    private:
        juce::AudioParameterFloat* gain = nullptr;
        juce::SpinLock commandLock;
        juce::StringArray pending;
        int lastCommand = 0;

        void handleAsyncUpdate() override
        {
            juce::StringArray words;

            {
                const juce::SpinLock::ScopedLockType sl (commandLock);
                std::swap (words, pending);
            }

            if (words[0] == "gesture")
            {
                gain->beginChangeGesture();

                for (int i = 2; i < words.size(); ++i)
                    gain->setValueNotifyingHost (words[i].getFloatValue());

                gain->endChangeGesture();
            }
            else if (words[0] == "changed")
            {
                updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
            }
        }
    };
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new GainProcessor();
}
