#include "TestPluginProcessor.h"

#include <stdexcept>

/*  A pass-through effect with an editor whose shape comes from the plug-in's state, so
    that one bundle stands for editors of every size and kind the host must fit.

    Its state is the text "<width>x<height> [fixed] [fail | throw]":
        "300x150"              a resizable editor of 300 x 150
        "3000x2000 fixed"      a non-resizable one of 3000 x 2000
        "fail"                 no editor is made (createEditor answers null)
        "throw"                making the editor throws a standard exception
    The default is "300x150". The state reads back as it was given.
*/
namespace
{
    class SizedEditor final : public juce::AudioProcessorEditor
    {
    public:
        SizedEditor (juce::AudioProcessor& p, int width, int height, bool resizable)
            : juce::AudioProcessorEditor (p)
        {
            setResizable (resizable, false);
            setSize (width, height);
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (juce::Colours::darkslategrey);
        }
    };

    class EditorProcessor final : public ostrevane::testplugins::TestPluginProcessor
    {
    public:
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}

        bool hasEditor() const override    { return true; }

        juce::AudioProcessorEditor* createEditor() override
        {
            const juce::SpinLock::ScopedLockType sl (lock);
            const auto words = juce::StringArray::fromTokens (shape, " ", {});

            if (words.contains ("fail"))
                return nullptr;

            if (words.contains ("throw"))
                throw std::runtime_error ("the test editor was told to throw");

            const auto size = words.isEmpty() ? juce::String ("300x150") : words[0];
            const auto width = juce::jmax (1, size.upToFirstOccurrenceOf ("x", false, false).getIntValue());
            const auto height = juce::jmax (1, size.fromFirstOccurrenceOf ("x", false, false).getIntValue());
            return new SizedEditor (*this, width, height, ! words.contains ("fixed"));
        }

        void getStateInformation (juce::MemoryBlock& data) override
        {
            const juce::SpinLock::ScopedLockType sl (lock);
            data.replaceAll (shape.toRawUTF8(), shape.getNumBytesAsUTF8());
        }

        void setStateInformation (const void* data, int size) override
        {
            const auto text = juce::String::fromUTF8 (static_cast<const char*> (data), size).trim();
            const juce::SpinLock::ScopedLockType sl (lock);
            shape = text.isNotEmpty() ? text : juce::String ("300x150");
        }

    private:
        juce::SpinLock lock;
        juce::String shape { "300x150" };
    };
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new EditorProcessor();
}
