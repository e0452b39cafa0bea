#include "EffectHarness.h"
#include "fxdesigner/ChainBuilding.h"
#include "processors/instruments/OstrevaneDrumSampler.h"
#include "processors/instruments/OstrevaneSampler.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::EffectHarness;
using ostrevane::test::moduleOf;
using ostrevane::test::preparedBlock;

// A knob turned at once while a low tone plays must not click: every parameter that
// scales, mixes, moves or filters the signal reaches the audio on a ramp. The tone is
// 120 Hz on the left and 150 Hz on the right (so the sides differ), at block 256 as live
// playback runs it; the parameter jumps between two blocks. A click is broadband: the
// output high-passed at 3 kHz near the jump, against the output's peak. It counts when
// it is above -60 dB and more than 6 dB above what the effect makes there by itself
// (a drive or a modulation has highs of its own), measured before and after the jump.

namespace
{
    struct Step
    {
        const char* type;
        const char* parameter;
        float from, to;
        std::vector<std::pair<const char*, float>> settings = {};
        int note = -1;      // an instrument plays this note (no input) instead
        int toneChannels = 0;   // a sampler plays a held low tone of 1 or 2 channels
    };

    const Step steps[] = {
        { "VIBRATO", "depth", 20, 80 },
        { "VIBRATO", "mix", 100, 40 },
        { "DELAY", "mix", 30, 80 },
        { "DELAY", "feedback", 30, 80 },
        { "DELAY", "filterFreq", 8000, 1000 },
        { "CHORUS", "depth", 20, 80 },
        { "CHORUS", "mix", 50, 100 },
        { "CHORUS", "delay", 10, 25 },
        { "CHORUS", "spread", 0, 100, { { "voices", 3 } } },
        { "STEREO_IMAGER", "width", 100, 200 },
        { "STEREO_IMAGER", "midGain", 0, -12 },
        { "STEREO_IMAGER", "sideGain", 0, 12 },
        { "STEREO_IMAGER", "balance", 0, 80 },
        { "UTILITY", "width", 100, 0 },
        { "UTILITY", "gain", 0, -12 },
        { "UTILITY", "pan", 0, 80 },
        { "REVERB", "mix", 30, 80 },
        { "REVERB", "tailLowCut", 20, 800, { { "mix", 100 } } },
        { "REVERB", "tailHighCut", 20000, 1000, { { "mix", 100 } } },
        { "DE_ESSER", "frequency", 4000, 2000, { { "threshold", -40 }, { "reduction", 24 } } },
        { "DE_ESSER", "range", 6000, 500, { { "threshold", -40 }, { "reduction", 24 }, { "frequency", 2000 } } },
        { "COMPRESSOR", "threshold", -10, -40 },
        { "COMPRESSOR", "ratio", 2, 10, { { "threshold", -30 } } },
        { "COMPRESSOR", "knee", 0, 30, { { "threshold", -30 } } },
        { "COMPRESSOR", "mix", 100, 40, { { "threshold", -30 } } },
        { "COMPRESSOR", "makeupGain", 0, 12 },
        { "LIMITER", "ceiling", -0.3f, -10 },
        { "LIMITER", "inputGain", 0, 12 },
        { "AUTO_PAN", "depth", 20, 100 },
        { "AUTO_PAN", "phase", 180, 0 },
        { "TREMOLO", "depth", 20, 100 },
        { "TREMOLO", "stereoPhase", 0, 180 },
        { "TAPE_SATURATION", "drive", 10, 90 },
        { "TAPE_SATURATION", "output", 0, -12 },
        { "TAPE_SATURATION", "mix", 100, 40 },
        { "TAPE_SATURATION", "warmth", 0, 90 },
        { "OVERDRIVE", "drive", 10, 90 },
        { "OVERDRIVE", "output", 0, -12 },
        { "OVERDRIVE", "mix", 100, 40 },
        { "OVERDRIVE", "tone", 5000, 800 },
        { "BITCRUSHER", "mix", 0, 60, { { "bitDepth", 4 } } },
        { "AUTO_FILTER", "frequency", 1000, 300 },
        { "AUTO_FILTER", "resonance", 1, 10 },
        { "AUTO_FILTER", "lfoDepth", 0, 80 },
        { "AUTO_FILTER", "mix", 100, 40 },
        { "PHASER", "depth", 20, 90 },
        { "PHASER", "feedback", 0, 70 },
        { "PHASER", "mix", 50, 100 },
        { "PHASER", "centerFreq", 1000, 300 },
        { "FLANGER", "mix", 50, 100 },
        { "FLANGER", "depth", 20, 80 },
        { "STEREO_SPREADER", "mix", 100, 30 },
        { "STEREO_SPREADER", "freqSpread", 0, 80 },
        { "channelpan", "panL", -1, 0.5f },
        { "channelpan", "depth", -3, -6 },
        { "EQ", "band2Gain", 0, 12, { { "band2Freq", 150 } } },
        { "EQ", "band2Freq", 500, 150, { { "band2Gain", 9 } } },
        { "EQ", "band2Q", 1, 6, { { "band2Gain", 9 }, { "band2Freq", 150 } } },
        { "EQ", "band1Gain", 0, -12 },
        { "EQ", "band0Freq", 20, 150, { { "band0Enabled", 1 } } },
        { "EQ", "band6Freq", 16000, 300, { { "band6Enabled", 1 } } },
        { "EXPANDER", "threshold", -20, -3 },
        { "EXPANDER", "range", -40, -6, { { "threshold", 0 } } },
        { "EXPANDER", "ratio", 2, 6, { { "threshold", 0 } } },
        { "EXPANDER", "mix", 100, 40, { { "threshold", 0 } } },
        { "GUITAR_AMP", "gain", 20, 80 },
        { "GUITAR_AMP", "master", 50, 80 },
        { "GUITAR_AMP", "mix", 100, 40 },
        { "BASS_AMP", "bass", 50, 90 },
        { "SYNTH", "volume", 80, 30, {}, 45 },
        // A low triangle is nearly a sine: a jump stands out against it. The levels come
        // before the filters, which stay open for them.
        { "SYNTH", "osc1Level", 80, 30, { { "osc1Shape", 1 } }, 33 },
        { "SYNTH", "osc2Level", 0, 70, { { "osc1Shape", 1 }, { "osc2Shape", 1 } }, 33 },
        { "SYNTH", "ringMod", 0, 70, { { "osc1Shape", 1 }, { "osc2Shape", 1 }, { "osc2Range", -1 } }, 33 },
        { "SYNTH", "drive", 0, 80, { { "osc1Shape", 1 }, { "lpfCutoff", 400 } }, 33 },
        { "SYNTH", "lpfCutoff", 1200, 300, { { "osc1Shape", 1 } }, 45 },
        { "SYNTH", "lpfResonance", 0, 80, { { "osc1Shape", 1 }, { "lpfCutoff", 400 } }, 45 },
        // The held note is in its sustain: the curve, the amounts and the tracking move
        // the sound of a level that stands still. Velocity as the source is a constant.
        { "SYNTH", "vcaShape", 50, 0, { { "osc1Shape", 1 } }, 33 },
        { "SYNTH", "modDepth", 0, 80, { { "osc1Shape", 1 }, { "modSource", 3 }, { "modDestVca", 1 } }, 33 },
        { "SYNTH", "modDepth", 0, 80, { { "osc1Shape", 1 }, { "modSource", 3 }, { "modDestLpfCutoff", 1 }, { "lpfCutoff", 400 } }, 45 },
        { "SYNTH", "lpfEnvAmount", 0, 10, { { "osc1Shape", 1 }, { "lpfCutoff", 400 } }, 45 },
        { "SYNTH", "hpfEnvAmount", 0, 20, { { "osc1Shape", 1 } }, 45 },
        { "SYNTH", "lpfKeyTracking", 0, 100, { { "osc1Shape", 1 }, { "lpfCutoff", 1000 } }, 45 },
        { "SYNTH", "hpfKeyTracking", 0, 100, { { "osc1Shape", 1 }, { "hpfCutoff", 300 } }, 45 },
        // A slow tom or kick rings as a low sine for seconds.
        { "DRUM_MACHINE", "tomVolume", 100, 40, { { "tomDecay", 1000 } }, 41 },
        { "DRUM_MACHINE", "tomDrive", 0, 80, { { "tomDecay", 1000 } }, 41 },
        { "DRUM_MACHINE", "volume", 80, 30, { { "tomDecay", 1000 } }, 41 },
        { "DRUM_MACHINE", "kickDrive", 0, 80, { { "kickDecay", 800 } }, 36 },
        { "DRUM_MACHINE", "snareTone", 50, 100, { { "snareDecay", 500 }, { "snareNoise", 0 } }, 38 },
        { "INSTRUMENT_SAMPLER", "volume1", 80, 30, {}, 60, 1 },
        { "INSTRUMENT_SAMPLER", "filterCutoff", 20000, 2000, {}, 60, 2 },
        { "INSTRUMENT_SAMPLER", "filterCutoff", 1000, 300, {}, 60, 2 },
        { "INSTRUMENT_SAMPLER", "filterCutoff", 400, 20000, {}, 60, 2 },
        // A long cymbal; the master level keeps the saturation mild.
        { "DRUM_SAMPLER", "cymbalVolume", 80, 30, { { "masterVolume", 30 } }, 49, 1 },
        { "DRUM_SAMPLER", "cymbalPan", -10, 80, { { "masterVolume", 30 } }, 49, 1 },
        { "DRUM_SAMPLER", "cymbalPan", 0, -80, { { "masterVolume", 30 } }, 49, 2 },
        { "DRUM_SAMPLER", "masterVolume", 30, 10, {}, 49, 1 },
    };

    /** The type and the parameter; the routing or the tone's channels, and the values
        where a parameter steps more than once in the table. */
    std::string stepName (const ::testing::TestParamInfo<Step>& info)
    {
        auto base = [] (const Step& step)
        {
            std::string s = std::string (step.type) + "_" + step.parameter;
            for (auto& [id, value] : step.settings)
                if (std::string (id).rfind ("modDest", 0) == 0)
                    s += std::string ("_") + id;
            if (step.toneChannels == 2)
                s += "_stereo";
            return s;
        };

        std::string s = base (info.param);
        const auto same = std::count_if (std::begin (steps), std::end (steps), [&] (const Step& other) { return base (other) == s; });

        if (same > 1)
            s += "_" + std::to_string ((int) info.param.from) + "_" + std::to_string ((int) info.param.to);

        for (auto& c : s)
            if (! std::isalnum ((unsigned char) c))
                c = '_';
        return s;
    }

    /** Three seconds of the low tones (120 Hz, and 150 Hz on a second channel) as the
        content a sampler plays: at note 60 for the instrument sampler, in the cymbal slot
        for the drum sampler. */
    void installHeldTone (OstrevanePlugin& processor, int channels)
    {
        auto data = std::make_shared<instruments::SampleInstrumentData>();
        instruments::SampleZone zone;
        zone.sampleRate = 48000.0;
        zone.audio.setSize (channels, 3 * 48000);

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < zone.audio.getNumSamples(); ++i)
                zone.audio.setSample (ch, i, (ch == 0 ? 0.5f : 0.4f) * (float) std::sin (juce::MathConstants<double>::twoPi * (ch == 0 ? 120.0 : 150.0) * i / 48000.0 + ch));

        zone.peak = 0.5f;

        if (auto* drums = dynamic_cast<OstrevaneDrumSampler*> (&processor))
        {
            zone.note = 7;
            data->zones.push_back (std::move (zone));
            drums->setKitForTesting (data);
        }
        else if (auto* sampler = dynamic_cast<OstrevaneSampler*> (&processor))
        {
            zone.note = 60;
            data->zones.push_back (std::move (zone));
            sampler->setLayerDataForTesting (0, data);
        }
    }

    /** A fourth-order Butterworth high-pass at 3 kHz, run in double precision. */
    std::vector<double> highPassed (const juce::AudioBuffer<float>& b, int channel, double fs)
    {
        std::vector<double> y ((size_t) b.getNumSamples());
        const double qs[] = { 0.54119610, 1.30656296 };
        std::vector<double> x (y.size());
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = b.getSample (channel, (int) i);

        for (double q : qs)
        {
            const double w = juce::MathConstants<double>::twoPi * 3000.0 / fs, alpha = std::sin (w) / (2.0 * q), c = std::cos (w);
            const double a0 = 1.0 + alpha;
            const double b0 = (1.0 + c) / 2.0 / a0, b1 = -(1.0 + c) / a0, b2 = b0, a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
            double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

            for (size_t i = 0; i < x.size(); ++i)
            {
                const double v = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
                x2 = x1; x1 = x[i]; y2 = y1; y1 = v;
                y[i] = v;
            }

            x = y;
        }

        return y;
    }

    double largest (const std::vector<double>& v, int from, int to)
    {
        double m = 0.0;
        for (int i = juce::jmax (0, from); i < juce::jmin ((int) v.size(), to); ++i)
            m = juce::jmax (m, std::abs (v[(size_t) i]));
        return m;
    }

    /** The input both tests play: 120 Hz left, 150 Hz right. */
    juce::AudioBuffer<float> lowTones (int length, double fs)
    {
        juce::AudioBuffer<float> buffer (2, length);
        for (int i = 0; i < length; ++i)
        {
            buffer.setSample (0, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 120.0 * i / fs));
            buffer.setSample (1, i, 0.4f * (float) std::sin (juce::MathConstants<double>::twoPi * 150.0 * i / fs + 1.0));
        }
        return buffer;
    }

    /** The jump near sample `at` against the output's peak, and the effect's own highs. */
    void expectNoClick (const juce::AudioBuffer<float>& buffer, int at)
    {
        constexpr double fs = 48000.0;
        const int length = buffer.getNumSamples();
        ASSERT_TRUE (test::signals::allFinite (buffer));
        double peak = 0.0, click = 0.0, steady = 0.0;

        for (int ch = 0; ch < 2; ++ch)
        {
            const auto hp = highPassed (buffer, ch, fs);
            peak = juce::jmax (peak, (double) buffer.getMagnitude (ch, 4800, length - 4800));
            click = juce::jmax (click, largest (hp, at - 256, at + 9600));
            steady = juce::jmax (steady, largest (hp, at - 24000, at - 4800), largest (hp, at + 19200, at + 43200));
        }

        ASSERT_GT (peak, 0.0);
        const double clickDb = 20.0 * std::log10 (juce::jmax (click, 1.0e-12) / peak);
        const double steadyDb = 20.0 * std::log10 (juce::jmax (steady, 1.0e-12) / peak);

        EXPECT_TRUE (clickDb <= -60.0 || clickDb <= steadyDb + 6.0)
            << "jump " << clickDb << " dB against the peak, the effect's own level " << steadyDb << " dB";
    }

    struct ParameterStep : EffectHarness, ::testing::WithParamInterface<Step> {};
}

TEST_P (ParameterStep, MakesNoClick)
{
    const auto& step = GetParam();
    make (step.type);
    ASSERT_NE (processor, nullptr);

    for (auto& [id, value] : step.settings)
        set (id, value);
    set (step.parameter, step.from);

    if (step.toneChannels > 0)
        installHeldTone (*processor, step.toneChannels);

    constexpr double fs = 48000.0;
    constexpr int blockSize = 256, stepBlock = 188, length = 2 * 48000;
    constexpr int at = stepBlock * blockSize;
    prepare (fs, blockSize);

    juce::AudioBuffer<float> buffer (2, length);
    buffer.clear();

    if (step.note >= 0)
        processor->addLiveMidiMessage (juce::MidiMessage::noteOn (1, step.note, (juce::uint8) 100));
    else
        buffer = lowTones (length, fs);

    juce::AudioBuffer<float> before (buffer.getArrayOfWritePointers(), 2, 0, at);
    run (before);
    set (step.parameter, step.to);
    EXPECT_FLOAT_EQ (processor->getParameterValue (step.parameter), step.to) << "the page reads back the target";
    juce::AudioBuffer<float> after (buffer.getArrayOfWritePointers(), 2, at, length - at);
    run (after);

    expectNoClick (buffer, at);
}

INSTANTIATE_TEST_SUITE_P (EveryGlidingParameter, ParameterStep, ::testing::ValuesIn (steps), stepName);

// A knob turned while a note holds glides per sample whatever blocks the engine hands
// the instrument: the jump lands on a boundary of every block size here, and the render
// is the same sample for sample.
namespace
{
    std::vector<Step> instrumentSteps()
    {
        std::vector<Step> held;
        for (const auto& s : steps)
            if (s.note >= 0)
                held.push_back (s);
        return held;
    }

    struct InstrumentGlide : EffectHarness, ::testing::WithParamInterface<Step> {};
}

TEST_P (InstrumentGlide, RendersTheSameAtEveryBlockSize)
{
    const auto& step = GetParam();
    constexpr int length = 2 * 48000, at = 24 * 2048;

    auto renderIn = [&] (int blockSize)
    {
        make (step.type);
        for (auto& [id, value] : step.settings)
            set (id, value);
        set (step.parameter, step.from);

        if (step.toneChannels > 0)
            installHeldTone (*processor, step.toneChannels);

        prepare (48000.0, blockSize);
        processor->addLiveMidiMessage (juce::MidiMessage::noteOn (1, step.note, (juce::uint8) 100));

        juce::AudioBuffer<float> buffer (2, length);
        buffer.clear();
        juce::AudioBuffer<float> before (buffer.getArrayOfWritePointers(), 2, 0, at);
        run (before);
        set (step.parameter, step.to);
        juce::AudioBuffer<float> after (buffer.getArrayOfWritePointers(), 2, at, length - at);
        run (after);
        return buffer;
    };

    const auto reference = renderIn (1);

    for (int blockSize : { 64, 256, 2048 })
    {
        const auto other = renderIn (blockSize);
        int firstDifference = -1;

        for (int i = 0; i < length && firstDifference < 0; ++i)
            for (int ch = 0; ch < 2; ++ch)
                if (other.getSample (ch, i) != reference.getSample (ch, i))
                    firstDifference = i;

        EXPECT_EQ (firstDifference, -1) << "blocks of " << blockSize;
    }
}

INSTANTIATE_TEST_SUITE_P (EveryHeldInstrumentParameter, InstrumentGlide, ::testing::ValuesIn (instrumentSteps()), stepName);

//==============================================================================
// The designer's blocks, driven as the rack drives them; a module's new values arrive
// between two blocks, as a chain edited in place does.
namespace
{
    struct ModuleStep
    {
        const char* type;
        const char* parameter;
        double from, to;
        const char* others = "";
    };

    std::string moduleStepName (const ::testing::TestParamInfo<ModuleStep>& info)
    {
        std::string s = std::string (info.param.type) + "_" + info.param.parameter;
        for (auto& c : s)
            if (! std::isalnum ((unsigned char) c))
                c = '_';
        return s;
    }

    const ModuleStep moduleSteps[] = {
        { "gain", "gainDb", 0, -12 },
        { "gain", "mix", 1, 0.4 },
        { "pan", "pan", 0, 0.8 },
        { "filter", "frequencyHz", 1000, 300 },
        { "filter", "q", 0.707, 4, R"(, "frequencyHz": 200)" },
        { "compressor", "thresholdDb", -10, -40 },
        { "compressor", "ratio", 2, 10, R"(, "thresholdDb": -30)" },
        { "compressor", "makeupGainDb", 0, 12 },
        { "limiter", "thresholdDb", -1, -10 },
        { "saturator", "driveDb", 0, 18 },
        { "saturator", "mix", 0.5, 1 },
        { "saturator", "toneHz", 8000, 300, R"(, "driveDb": 0)" },
        { "delay", "mix", 0.25, 0.8 },
        { "delay", "feedback", 0.25, 0.8 },
        { "transientShaper", "mix", 1, 0.4, R"(, "attack": 50)" },
        { "eq", "lowGainDb", 0, 12 },
        { "eq", "midGainDb", 0, -12, R"(, "midFreqHz": 150)" },
        { "reverb", "wet", 0.2, 0.7 },
        { "chorus", "mix", 0.35, 0.8 },
        { "chorus", "depth", 0.35, 0.8 },
        { "phaser", "mix", 0.35, 0.8 },
        { "flanger", "feedback", 0.2, 0.7 },
        { "gate", "thresholdDb", -42, -10 },
    };

    struct ModuleParameterStep : ::testing::TestWithParam<ModuleStep> {};
}

TEST_P (ModuleParameterStep, MakesNoClick)
{
    const auto& step = GetParam();
    auto params = [&] (double v) { return "{\"" + juce::String (step.parameter) + "\": " + juce::String (v) + step.others + "}"; };

    auto module = moduleOf (step.type, params (step.from));
    auto block = preparedBlock (module, 48000.0, 256, 2);
    ASSERT_NE (block, nullptr);

    constexpr int length = 2 * 48000, at = 188 * 256;
    auto buffer = lowTones (length, 48000.0);

    for (int start = 0; start < length; start += 256)
    {
        if (start == at)
            block->applyParameters (moduleOf (step.type, params (step.to)));

        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, start, 256);
        block->process (view);
    }

    expectNoClick (buffer, at);
}

INSTANTIATE_TEST_SUITE_P (EveryGlidingModuleParameter, ModuleParameterStep, ::testing::ValuesIn (moduleSteps), moduleStepName);
