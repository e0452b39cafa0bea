#include "TestPluginProcessor.h"

/*  A fixed latency of 512 samples and a decaying tail: the input comes out 512 samples
    late, followed by echoes every 100 ms, each at half the level of the one before (−6 dB
    per echo, below −70 dB after about 1.2 s; the tail reported is 1.5 s).
*/
namespace
{
    class LatencyProcessor final : public ostrevane::testplugins::TestPluginProcessor
    {
    public:
        static constexpr int latencySamples = 512;

        LatencyProcessor()
        {
            setLatencySamples (latencySamples);
        }

        double getTailLengthSeconds() const override    { return 1.5; }

        void prepareToPlay (double sampleRate, int) override
        {
            echoSamples = juce::jmax (1, juce::roundToInt (sampleRate * 0.1));
            delay.setSize (2, latencySamples + 1);
            echo.setSize (2, echoSamples);
            reset();
        }

        void reset() override
        {
            delay.clear();
            echo.clear();
            delayPos = echoPos = 0;
        }

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            const auto numChannels = juce::jmin (2, buffer.getNumChannels());

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                const auto readPos = (delayPos + 1) % delay.getNumSamples();   // latencySamples ago

                for (int ch = 0; ch < numChannels; ++ch)
                {
                    auto* data = buffer.getWritePointer (ch);
                    delay.setSample (ch, delayPos, data[i]);
                    const auto out = delay.getSample (ch, readPos) + 0.5f * echo.getSample (ch, echoPos);
                    echo.setSample (ch, echoPos, out);
                    data[i] = out;
                }

                delayPos = readPos;
                echoPos = (echoPos + 1) % echoSamples;
            }
        }

    private:
        juce::AudioBuffer<float> delay, echo;
        int echoSamples = 4410, delayPos = 0, echoPos = 0;
    };
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new LatencyProcessor();
}
