/*
 * Checks the guitar and bass amp processors by rendering known signals through them and by reading
 * the engine's state between renders. Most tests loop over both amp types, set parameters on a new
 * plugin, call initialise and then render, because the oversampling factor and latency follow from
 * the rate given there. Engine state carries on from one render to the next until initialise is
 * called again; the model switch and gate tests rely on that. Steady levels are read from the
 * second half of a render, past the start-up.
 */
#include "InstrumentRender.h"
#include "processors/ProcessorFixture.h"
#include "processors/instruments/OstrevaneAmpPlugin.h"

using namespace ostrevane;
using namespace ostrevane::processors;
using namespace ostrevane::test;

namespace
{
    struct AmpTest : ProcessorFixture
    {
        InstrumentRender renderer;

        juce::ReferenceCountedObjectPtr<OstrevaneAmpPlugin> make (const char* type)
        {
            return createAs<OstrevaneAmpPlugin> (type);
        }

        // The value is in the parameter's own units, such as -50 for a gate threshold in dB. The
        // lookup is dereferenced at once, so id must name a parameter the plugin has.
        static void set (OstrevaneAmpPlugin& amp, const char* id, float value)
        {
            amp.getAutomatableParameterByID (id)->setParameter (value, juce::dontSendNotification);
        }

        // The channel number is added to the phase in radians, so channel 0 starts at 0 and
        // channel 1 at level * sin (1), about 0.84 of the level. The channels therefore differ,
        // and swapping or merging them would show.
        static juce::AudioBuffer<float> sine (int channels, int n, double hz, float level, double rate = 48000.0)
        {
            juce::AudioBuffer<float> b (channels, n);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    b.setSample (ch, i, level * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / rate + ch));
            return b;
        }

        // Covers [from, to) and divides by its length, so to must be greater than from.
        static double rootMeanSquare (const juce::AudioBuffer<float>& b, int ch, int from, int to)
        {
            double sum = 0.0;
            for (int i = from; i < to; ++i)
                sum += (double) b.getSample (ch, i) * b.getSample (ch, i);
            return std::sqrt (sum / (to - from));
        }
    };

    const char* const ampTypes[] { OstrevaneGuitarAmp::xmlTypeName, OstrevaneBassAmp::xmlTypeName };
}

TEST_F (AmpTest, DeclareTwelveParametersEach)
{
    struct Row { const char* type; const char* name; const char* second; };
    for (auto [type, name, second] : { Row { "GUITAR_AMP", "Guitar Amp", "Input Gain" }, Row { "BASS_AMP", "Bass Amp", "Drive" } })
    {
        auto amp = make (type);
        ASSERT_NE (amp, nullptr) << type;
        EXPECT_EQ (amp->getName(), name);
        ASSERT_EQ (amp->getNumAutomatableParameters(), 12);
        EXPECT_EQ (amp->getAutomatableParameter (0)->paramID, "ampModel");
        EXPECT_EQ (amp->getAutomatableParameter (1)->getParameterName(), second);
        EXPECT_EQ (amp->getAutomatableParameter (11)->paramID, "gateThreshold");
        EXPECT_FALSE (amp->isSynth());
    }
}

TEST_F (AmpTest, OversampleToAtLeast176kAndReportTheLatency)
{
    for (auto* type : ampTypes)
    {
        auto amp = make (type);
        amp->initialise ({ {}, 48000.0, 512 });
        // 48000 * 4 and 96000 * 2 both give 192 kHz, and 192000 needs no oversampling. A factor of
        // 2 at 48 kHz would give only 96 kHz, short of the 176 kHz floor.
        EXPECT_EQ (amp->getEngine().factor, 4);
        EXPECT_GT (amp->getEngine().latency, 0);
        // Latency is counted in samples at the plugin's rate, not the oversampled one, hence the
        // division by 48000.
        EXPECT_DOUBLE_EQ (amp->getLatencySeconds(), amp->getEngine().latency / 48000.0);

        amp->initialise ({ {}, 96000.0, 512 });
        EXPECT_EQ (amp->getEngine().factor, 2);

        amp->initialise ({ {}, 192000.0, 512 });
        EXPECT_EQ (amp->getEngine().factor, 1);
        EXPECT_EQ (amp->getLatencySeconds(), 0.0);
    }
}

TEST_F (AmpTest, MixZeroIsTheInputDelayedByTheLatency)
{
    for (auto* type : ampTypes)
    {
        auto amp = make (type);
        set (*amp, "mix", 0.0f);
        // Full gain makes any trace of the processed path show up in the exact comparison below.
        set (*amp, "gain", 100.0f);
        amp->initialise ({ {}, 48000.0, 512 });
        const int latency = amp->getEngine().latency;

        const auto input = sine (2, 4800, 220.0, 0.5f);
        const auto out = renderer.render (*amp, {}, 4800, 2, &input);

        // The dry path may not filter or rescale: after the silent start each sample equals its
        // input. 4800 samples make nine blocks of 512 and one of 192, so the delay must also carry
        // over block edges.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 4800; ++i)
                ASSERT_EQ (out.getSample (ch, i), i < latency ? 0.0f : input.getSample (ch, i - latency)) << type << " " << i;
    }
}

TEST_F (AmpTest, MasterSetsTheProcessedLevel)
{
    struct Row { float master; double db; };
    for (auto* type : ampTypes)
    {
        std::vector<double> levels;
        for (auto [master, db] : { Row { 50.0f, 0.0 }, Row { 100.0f, 12.04 }, Row { 0.0f, -1000.0 } })
        {
            auto amp = make (type);
            set (*amp, "master", master);
            set (*amp, "gateEnabled", 0.0f);
            amp->initialise ({ {}, 48000.0, 512 });
            const auto input = sine (2, 9600, 440.0, 0.1f);
            const auto out = renderer.render (*amp, {}, 9600, 2, &input);
            levels.push_back (rootMeanSquare (out, 0, 4800, 9600));
            (void) db;
        }

        EXPECT_GT (levels[0], 0.001) << type;
        // 20 * log10 (4) is 12.04, so doubling the master from 50 to 100 must multiply the level
        // by four, as a square law does.
        EXPECT_NEAR (20.0 * std::log10 (levels[1] / levels[0]), 12.04, 0.01) << type;
        EXPECT_EQ (levels[2], 0.0) << type;
    }
}

TEST_F (AmpTest, DirectCabinetBypassesTheCabinetAndFourChannelsKeepTheirExtraPair)
{
    for (auto* type : ampTypes)
    {
        auto withCab = make (type), direct = make (type);
        set (*direct, "cabType", 3.0f);

        for (auto* amp : { withCab.get(), direct.get() })
        {
            set (*amp, "gateEnabled", 0.0f);
            amp->initialise ({ {}, 48000.0, 512 });
        }

        EXPECT_TRUE (direct->getEngine().cabinetOff);
        EXPECT_FALSE (withCab->getEngine().cabinetOff);

        // 10 kHz lies far above every cabinet's low-pass.
        const auto input = sine (4, 9600, 10000.0, 0.05f);
        const auto a = renderer.render (*withCab, {}, 9600, 4, &input);
        const auto b = renderer.render (*direct, {}, 9600, 4, &input);
        EXPECT_GT (rootMeanSquare (b, 0, 4800, 9600), 4.0 * rootMeanSquare (a, 0, 4800, 9600)) << type;

        // Channels 2 and 3 are compared at the same index, without the latency shift, so the amp
        // must neither process nor delay them.
        for (int ch = 2; ch < 4; ++ch)
            for (int i = 0; i < 9600; ++i)
                ASSERT_EQ (a.getSample (ch, i), input.getSample (ch, i));
    }
}

TEST_F (AmpTest, AModelSwitchMutesTheProcessedPathForAboutTenMilliseconds)
{
    auto amp = make (OstrevaneGuitarAmp::xmlTypeName);
    set (*amp, "gateEnabled", 0.0f);
    amp->initialise ({ {}, 48000.0, 512 });
    const auto input = sine (2, 19200, 220.0, 0.3f);

    juce::AudioBuffer<float> first (2, 9600), second (2, 9600);
    for (int ch = 0; ch < 2; ++ch)
    {
        first.copyFrom (ch, 0, input, ch, 0, 9600);
        second.copyFrom (ch, 0, input, ch, 9600, 9600);
    }

    const auto head = renderer.render (*amp, {}, 9600, 2, &first);
    set (*amp, "ampModel", 2.0f);
    const auto after = renderer.render (*amp, {}, 9600, 2, &second);
    const double steady = rootMeanSquare (head, 0, 4800, 9600);

    // 5 ms out (240 samples), the switch at the next 32-sample chunk, 5 ms back in.
    EXPECT_LT (rootMeanSquare (after, 0, 210, 290), 0.25 * steady);
    EXPECT_GT (rootMeanSquare (after, 0, 720, 9600), 0.5 * steady) << "sound returns";
    EXPECT_EQ (amp->getEngine().activeModel, 2);
    EXPECT_EQ (amp->getEngine().switchState, 0);
}

TEST_F (AmpTest, RendersRepeatAndStayStableAtEveryRate)
{
    for (auto* type : ampTypes)
    {
        for (double rate : { 22050.0, 32000.0, 44100.0, 48000.0 })
        {
            auto amp = make (type);
            for (auto [id, value] : { std::pair { "gain", 100.0f }, { "treble", 100.0f }, { "presence", 100.0f }, { "bass", 100.0f },
                                      { "mid", 100.0f }, { "ampModel", 3.0f }, { "cabType", 0.0f }, { "inputGain", 12.0f } })
                set (*amp, id, value);

            amp->initialise ({ {}, rate, 512 });
            // The renderer derives each block's edit time from this rate, so it has to follow the
            // plugin's.
            renderer.rate = rate;

            juce::Random random (42);
            juce::AudioBuffer<float> noise (2, (int) rate);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < noise.getNumSamples(); ++i)
                    noise.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);

            const auto a = renderer.render (*amp, {}, (int) rate, 2, &noise);
            // Initialise must wipe the engine's memory; anything left over from the first render
            // would make the second differ.
            amp->initialise ({ {}, rate, 512 });
            const auto b = renderer.render (*amp, {}, (int) rate, 2, &noise);

            EXPECT_TRUE (identical (a, b)) << type << " " << rate;
            // peakOf passes over NaN, so finiteness is checked on its own.
            bool finite = true;
            for (int i = 0; i < a.getNumSamples(); ++i)
                finite = finite && std::isfinite (a.getSample (0, i));
            EXPECT_TRUE (finite);
            EXPECT_LT (peakOf (a, 0, a.getNumSamples()), 10.0f) << type << " " << rate;
        }
    }
}

TEST_F (AmpTest, TheGateHoldsClosedBelowItsThresholdAndOpenFiftyMillisecondsPastTheCloseLevel)
{
    // Threshold -50 dB opens at 0.00316 and closes below -56 dB, 0.00158.
    const auto level = [] (float value, int n)
    {
        juce::AudioBuffer<float> b (2, n);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), value, n);
        return b;
    };

    for (auto* type : ampTypes)
    {
        auto amp = make (type);
        set (*amp, "gateEnabled", 1.0f);
        set (*amp, "gateThreshold", -50.0f);
        amp->initialise ({ {}, 48000.0, 512 });
        const auto& ampEngine = amp->getEngine();
        const auto feed = [&] (float value, int n) { const auto in = level (value, n); renderer.render (*amp, {}, n, 2, &in); };

        // 0.002 lies between the close level of 0.00158 and the open level of 0.00316, so a gate
        // that has not yet opened stays shut.
        feed (0.002f, 24000);
        EXPECT_FALSE (ampEngine.gateOpen) << type;
        EXPECT_NEAR (ampEngine.gateGain, 1.0e-4, 1.0e-9) << type << ": held at -80 dB";

        feed (0.01f, 64);
        EXPECT_TRUE (ampEngine.gateOpen) << type;

        feed (0.002f, 48000);
        EXPECT_TRUE (ampEngine.gateOpen) << type << ": between the close and open levels the hold keeps reloading";
        EXPECT_GT (ampEngine.gateGain, 0.99) << type;

        // 0.001 is below the close level, so the hold counts down: 2390 samples leave it 10 short
        // of 2400, and 20 more take it to 2410. The two feeds pin the close to that 20-sample
        // span.
        feed (0.001f, 2390);
        EXPECT_TRUE (ampEngine.gateOpen) << type << ": 50 ms hold still running";
        feed (0.001f, 20);
        EXPECT_FALSE (ampEngine.gateOpen) << type << ": closed once the 2400-sample hold ran out";
    }
}
