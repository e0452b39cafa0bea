/*
 * Checks the designer's blocks on synthetic signals whose correct output can be worked out by
 * hand: constants, steps, impulses, sines and noise. Most tests parse a small JSON module, prepare
 * a block from it and compare the processed buffer with computed levels at chosen sample
 * positions. Blocks keep state between calls, so tests of glides, gates and LFOs hold on to one
 * block and depend on the order of their calls, while the others start from a fresh block for each
 * signal. The modulation tests also read rates, LFO values and filter cutoffs directly.
 */
#include "ChainBuilding.h"
#include "processors/EffectHarness.h"

#include "processors/effects/EffectDsp.h"
#include "processors/fxdesigner/ModulationBlock.h"

using namespace ostrevane;
using namespace ostrevane::processors;
using namespace ostrevane::test;
using namespace ostrevane::test::signals;

namespace
{
    // Renders through a block built for this call alone, so no filter, delay or glide state passes
    // from one render to the next. The block is prepared with the input's own channel count. If
    // creation fails, preparedBlock has already recorded the failure and the input comes back
    // unchanged.
    juce::AudioBuffer<float> through (const GeneratedModuleSpec& module, const juce::AudioBuffer<float>& input,
                                      double rate = 48000.0)
    {
        auto block = preparedBlock (module, rate, 512, input.getNumChannels());
        juce::AudioBuffer<float> out (input);
        if (block != nullptr)
            runBlock (*block, out);
        return out;
    }

    // The largest absolute sample difference over all channels. The loops take their bounds from
    // a, so b needs at least as many channels and samples.
    float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        float worst = 0.0f;
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            for (int i = 0; i < a.getNumSamples(); ++i)
                worst = juce::jmax (worst, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));
        return worst;
    }
}

// Each case turns its effect off in one of two ways: by settings that do nothing at full mix, or
// by mix 0, where even 12 dB of gain must not reach the output.
TEST (DspBlocks, NeutralSettingsLeaveTheSignalUnchanged)
{
    const auto input = noise (2, 4800, 0.5f, 3);

    struct Case { const char* type; const char* params; };
    const Case cases[] = {
        { "gain", R"({"gainDb": 0, "mix": 1})" },
        { "gain", R"({"gainDb": 12, "mix": 0})" },
        { "transientShaper", R"({"attack": 0, "sustain": 0, "mix": 1})" },
        { "saturator", R"({"mix": 0})" },
        { "chorus", R"({"mix": 0})" },
        { "flanger", R"({"mix": 0})" },
        { "phaser", R"({"mix": 0})" },
    };

    for (const auto& c : cases)
    {
        auto module = moduleOf (c.type, c.params);
        auto block = preparedBlock (module);
        ASSERT_NE (block, nullptr) << c.type;
        juce::AudioBuffer<float> out (input);

        // The modulation mixers glide from 0.5 to their mix over their first 50 ms.
        if (juce::String (c.type) == "chorus" || juce::String (c.type) == "flanger" || juce::String (c.type) == "phaser")
        {
            // 4800 samples are 100 ms, twice the glide. The settling signal is silence so that no
            // earlier sound is left in the block to leak into the comparison.
            juce::AudioBuffer<float> settle (2, 4800);
            settle.clear();
            runBlock (*block, settle);
        }

        runBlock (*block, out);
        EXPECT_LT (maxDifference (out, input), 1.0e-6f) << c.type << " " << c.params;
    }

    // A reverb leaves a buffer of three channels alone; a pan block leaves one channel alone.
    auto threeChannels = noise (3, 1024, 0.5f, 4);
    EXPECT_EQ (maxDifference (through (moduleOf ("reverb"), threeChannels), threeChannels), 0.0f);
    auto mono = noise (1, 1024, 0.5f, 4);
    // Hard right would silence a left channel, so an unchanged mono buffer shows that the pan was
    // not applied at all.
    EXPECT_EQ (maxDifference (through (moduleOf ("pan", R"({"pan": 1})"), mono), mono), 0.0f);
}

// The block is prepared with the module's default gain and given -24 dB afterwards, because a gain
// present at prepare would leave no ramp to measure. The input is constant 1, so each output
// sample is the gain at that moment.
TEST (DspBlocks, GainRampsLinearlyOverTwentyMilliseconds)
{
    auto module = moduleOf ("gain");
    auto block = preparedBlock (module);
    module.params["gainDb"] = -24.0;
    block->applyParameters (module);

    auto out = constant (2, 2048, 1.0f);
    runBlock (*block, out);

    const float target = juce::Decibels::decibelsToGain (-24.0f);
    EXPECT_NEAR (out.getSample (0, 959), target, 1.0e-5f);          // 960 steps: the last reaches the target
    // Index 479 is step 480 of 960, halfway on a straight line: (1 + 0.0631) / 2 is about 0.532. A
    // ramp that was linear in decibels would be near 0.25 here.
    EXPECT_NEAR (out.getSample (0, 479), (1.0f + target) * 0.5f, 1.0e-3f);
    EXPECT_NEAR (out.getSample (1, 2000), target, 1.0e-6f);
}

TEST (DspBlocks, PanSplitsByAngleAndGlidesToANewPositionWhateverTheBufferSize)
{
    // Left and right are the cosine and sine of an angle running from 0 to 90 degrees. The centre
    // is 45 degrees, 0.7071 on each side, so the squares add up to 1 at every position.
    struct Case { double pan; float left, right; };
    const Case cases[] = { { 0.0, 0.70710677f, 0.70710677f }, { -1.0, 1.0f, 0.0f }, { 1.0, 0.0f, 1.0f } };

    for (const auto& c : cases)
    {
        const auto out = through (moduleOf ("pan", R"({"pan": )" + juce::String (c.pan) + "}"), constant (2, 512, 1.0f));
        EXPECT_NEAR (out.getSample (0, 100), c.left, 1.0e-6f) << c.pan;
        EXPECT_NEAR (out.getSample (1, 100), c.right, 1.0e-6f) << c.pan;
    }

    // Moved hard left: one buffer of 4096 and sixteen of 256 glide alike, over tens of
    // milliseconds, from the centre to the side.
    auto module = moduleOf ("pan");
    // Both blocks are prepared for 4096 samples, the largest call either receives, so the call
    // size is the one difference between them.
    auto whole = preparedBlock (module, 48000.0, 4096, 2);
    auto pieces = preparedBlock (module, 48000.0, 4096, 2);
    module.params["pan"] = -1.0;
    whole->applyParameters (module);
    pieces->applyParameters (module);

    auto one = constant (2, 4096, 1.0f);
    whole->process (one);

    auto many = constant (2, 4096, 1.0f);
    for (int start = 0; start < 4096; start += 256)
    {
        // This buffer refers to the memory of many, so processing it writes straight into the
        // result compared below.
        juce::AudioBuffer<float> piece (many.getArrayOfWritePointers(), 2, start, 256);
        pieces->process (piece);
    }

    // Equality is exact: the glide has to advance by samples, not by calls, or the two outputs
    // would part within the first buffer.
    for (int i = 0; i < 4096; ++i)
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ (one.getSample (ch, i), many.getSample (ch, i)) << ch << " " << i;

    EXPECT_NEAR (one.getSample (1, 0), 0.70710677f, 1.0e-3f);
    EXPECT_GT (one.getSample (1, 256), 0.3f);                  // still on its way after 5 ms
    EXPECT_NEAR (one.getSample (0, 4095), 1.0f, 1.0e-4f);
    EXPECT_NEAR (one.getSample (1, 4095), 0.0f, 1.0e-4f);
}

// The mode arrives as a real number and is rounded to the nearest design, with 0.5 going up to 1.
// Both renders then use the same design on the same noise, so their difference must be exactly
// zero.
TEST (DspBlocks, FilterModesRoundToTheirDesigns)
{
    const auto input = noise (2, 4096, 0.5f, 7);

    struct Case { double mode; double sameAs; };
    const Case cases[] = { { 0.5, 1.0 }, { 1.4, 1.0 }, { 1.6, 2.0 }, { 0.4, 0.0 } };

    for (const auto& c : cases)
    {
        const auto a = through (moduleOf ("filter", R"({"mode": )" + juce::String (c.mode) + R"(, "frequencyHz": 2000})"), input);
        const auto b = through (moduleOf ("filter", R"({"mode": )" + juce::String (c.sameAs) + R"(, "frequencyHz": 2000})"), input);
        EXPECT_EQ (maxDifference (a, b), 0.0f) << c.mode;
    }

    // The three designs differ from each other.
    const auto low = through (moduleOf ("filter", R"({"mode": 0})"), input);
    const auto high = through (moduleOf ("filter", R"({"mode": 1})"), input);
    const auto band = through (moduleOf ("filter", R"({"mode": 2})"), input);
    EXPECT_GT (maxDifference (low, high), 0.1f);
    EXPECT_GT (maxDifference (high, band), 0.1f);
}

TEST (DspBlocks, EqAtZeroGainStillCutsBelowItsLowCut)
{
    const auto low = sine (2, 48000, 48000.0, 100.0, 0.5f);
    const auto out = through (moduleOf ("eq", R"({"lowCutHz": 1000})"), low);
    // 100 Hz lies a decade below the 1000 Hz cut, where a second-order high-pass gives about 40 dB
    // of loss and a first-order one only 20. Measuring the second half leaves out the filter's
    // start-up and covers 50 whole cycles.
    EXPECT_LT (db (rootMeanSquare (out, 0, 24000, 48000) / rootMeanSquare (low, 0, 24000, 48000)), -35.0);

    const auto mid = sine (2, 48000, 48000.0, 3000.0, 0.5f);
    const auto passed = through (moduleOf ("eq", R"({"lowCutHz": 20})"), mid);
    EXPECT_NEAR (db (rootMeanSquare (passed, 0, 24000, 48000) / rootMeanSquare (mid, 0, 24000, 48000)), 0.0, 0.05);
}

TEST (DspBlocks, LimiterAndGateFollowTheirThresholds)
{
    // A full-scale burst is brought down at once and never passes the ceiling.
    auto burst = noise (2, 9600, 2.0f, 9);
    const auto limited = through (moduleOf ("limiter", R"({"thresholdDb": -1})"), burst);
    // The ceiling is about 0.891 and has no tolerance, so a single sample above it fails. The
    // lower bound of 0.85 on the next line catches a limiter that turns the signal down too far.
    EXPECT_LE (peak (limited), juce::Decibels::decibelsToGain (-1.0f));
    EXPECT_GT (peak (limited), 0.85f);

    // The gate starts closed and opens at exactly its threshold.
    const float threshold = juce::Decibels::decibelsToGain (-20.0f);
    // One gate takes both buffers in turn, because the hold and release checks need it to be
    // already open. The 0.01 ms attack is less than one sample at 48 kHz, so the gate is fully
    // open well before index 479.
    auto gate = preparedBlock (moduleOf ("gate", R"({"thresholdDb": -20, "rangeDb": -80, "attackMs": 0.01, "holdMs": 10, "releaseMs": 5})"));
    auto atThreshold = constant (2, 480, threshold);
    gate->process (atThreshold);
    EXPECT_NEAR (atThreshold.getSample (0, 479), threshold, 1.0e-6f);

    // Below the threshold it holds for 10 ms (480 samples), then falls to the range.
    auto quiet = constant (2, 2400, threshold * 0.5f);
    runBlock (*gate, quiet);
    // Index 470 is still inside the 480-sample hold, so the signal passes at full level.
    EXPECT_NEAR (quiet.getSample (0, 470), threshold * 0.5f, 1.0e-6f);
    // After the hold 1920 samples remain, 40 ms or eight release times. The gain must be below
    // 0.001 (-60 dB) by then, on its way to the -80 dB range.
    EXPECT_LT (quiet.getSample (0, 2399), threshold * 0.5f * 0.001f);

    // Below the threshold from the start it never opens.
    const auto closed = through (moduleOf ("gate", R"({"thresholdDb": -20, "rangeDb": -80})"), constant (2, 4800, threshold * 0.9f));
    // A gate that stays closed applies its range as a gain: -80 dB is 0.0001. The extra 1.0e-9
    // allows for float rounding.
    EXPECT_LT (peak (closed), threshold * 0.9f * 0.0001f + 1.0e-9f);
}

TEST (DspBlocks, DelayRepeatsAtItsTimeAndTempo)
{
    // An impulse through mix 0.25 and feedback 0.25: each echo a quarter of the one before.
    juce::AudioBuffer<float> impulse (2, 48000);
    impulse.clear();
    impulse.setSample (0, 0, 1.0f);
    const auto echoes = through (moduleOf ("delay", R"({"timeMs": 100, "feedback": 0.25, "mix": 0.25})"), impulse);
    // The direct path has gain 1 - mix, so 0.75. The first echo has the mix, 0.25, at 100 ms or
    // 4800 samples, and each later one is multiplied by the feedback: 0.0625, then 0.015625.
    EXPECT_NEAR (echoes.getSample (0, 0), 0.75f, 1.0e-6f);
    EXPECT_NEAR (echoes.getSample (0, 4800), 0.25f, 1.0e-6f);
    EXPECT_NEAR (echoes.getSample (0, 9600), 0.0625f, 1.0e-6f);
    EXPECT_NEAR (echoes.getSample (0, 14400), 0.015625f, 1.0e-6f);

    struct Case { double bpm; int noteValue; int samples; };
    const Case cases[] = { { 120.0, 2, 24000 }, { 12.0, 15, 240000 } };

    for (const auto& c : cases)
    {
        auto block = preparedBlock (moduleOf ("delay", R"({"tempoSync": 1, "noteValue": )" + juce::String (c.noteValue)
                                                        + R"(, "mix": 1, "feedback": 0})"));
        // The order matters: the tempo sets the new delay time, then reset makes the block start
        // at it. Without the reset the echo of the impulse at sample 0 would be read during the
        // glide and miss its expected position.
        block->setTempo (c.bpm);
        block->reset();     // no glide from the 120 BPM time the block was prepared with
        juce::AudioBuffer<float> b (1, c.samples + 512);
        b.clear();
        b.setSample (0, 0, 1.0f);
        runBlock (*block, b);
        EXPECT_NEAR (b.getSample (0, c.samples), 1.0f, 1.0e-6f) << c.bpm;
        // The range ends one sample before the echo. At full mix it must be silent, including
        // sample 0, where the direct impulse would show.
        EXPECT_NEAR (b.getMagnitude (0, 0, c.samples), 0.0f, 1.0e-6f) << c.bpm;
    }

    // The line is clamped to ±1.5; the direct path is not.
    auto loud = constant (1, 4800 + 512, 4.0f);
    const auto clamped = through (moduleOf ("delay", R"({"timeMs": 50, "feedback": 0, "mix": 0.5})"), loud);
    // 50 ms are 2400 samples, so at index 100 the line has returned nothing yet and the output is
    // the direct half of 4, which is 2.
    EXPECT_NEAR (clamped.getSample (0, 100), 2.0f, 1.0e-6f);
    // By index 4000 the line returns the input clamped from 4 to 1.5, and half of that adds 0.75.
    EXPECT_NEAR (clamped.getSample (0, 4000), 2.0f + 0.75f, 1.0e-6f);
}

TEST (DspBlocks, TransientShaperLiftsOnsets)
{
    juce::AudioBuffer<float> step (1, 4800);
    step.clear();
    for (int i = 2400; i < 4800; ++i)
        step.setSample (0, i, 1.0f);

    // The step has height 1, so each output sample after it equals the shaper's gain. The peak is
    // sought over 300 samples (6.25 ms), since the boost needs time to build up; full attack may
    // at most double the signal.
    const auto out = through (moduleOf ("transientShaper", R"({"attack": 1})"), step);
    float gainAtOnset = 0.0f;
    for (int i = 2400; i < 2700; ++i)
        gainAtOnset = juce::jmax (gainAtOnset, out.getSample (0, i));
    EXPECT_GT (gainAtOnset, 1.5f);
    EXPECT_LE (gainAtOnset, 2.0f);
}

TEST (DspBlocks, UnknownTypesHaveNoFactory)
{
    // The spec is filled in by hand, so the test reaches the factory without going through the
    // JSON parser.
    GeneratedModuleSpec noise;
    noise.type = "noise";
    juce::String error;
    EXPECT_EQ (createDspBlock (noise, error), nullptr);
    EXPECT_EQ (error, "No DSP factory for module type 'noise'");
}

// At 22050 Hz the Nyquist limit is 11025 Hz, so the 20000 and 16000 Hz settings lie above it and a
// block has to bring them down before it computes coefficients. High Q, boost, drive and feedback
// make any instability grow faster.
TEST (DspBlocks, FrequenciesAtTheirTopStayStableAtLowRates)
{
    struct Case { const char* type; const char* params; };
    const Case cases[] = {
        { "filter", R"({"mode": 0, "frequencyHz": 20000, "q": 10})" },
        { "filter", R"({"mode": 1, "frequencyHz": 20000, "q": 10})" },
        { "filter", R"({"mode": 2, "frequencyHz": 20000, "q": 10})" },
        { "eq", R"({"lowCutHz": 1000, "lowGainDb": 12, "midFreqHz": 8000, "midGainDb": 12, "midQ": 10, "highFreqHz": 16000, "highGainDb": 12})" },
        { "saturator", R"({"toneHz": 16000, "driveDb": 36})" },
        { "phaser", R"({"depth": 1, "feedback": 0.85, "mix": 1})" },
    };

    for (double rate : { 22050.0, 32000.0, 44100.0, 48000.0 })
        for (const auto& c : cases)
        {
            // Each render lasts one second at its rate. The peak is tested as well as finiteness,
            // because a filter can be growing and still hold finite values when the second ends.
            const auto out = through (moduleOf (c.type, c.params), noise (2, (int) rate, 0.5f, 2), rate);
            EXPECT_TRUE (allFinite (out)) << c.type << " at " << rate;
            EXPECT_LT (peak (out), 10.0f) << c.type << " at " << rate;
        }
}

//==============================================================================
TEST (ModulationBlocks, SynchronisedLfoFollowsTheSongPositionAndRunsOnWhenStopped)
{
    // Built as the concrete class, since the test reads its rate and its LFO buffer.
    ModulationBlock chorus (ModulationBlock::chorus, moduleOf ("chorus", R"({"tempoSync": 1, "noteValue": 2, "rateHz": 7})"));
    chorus.prepare ({ 48000.0, 512, 2 });
    EXPECT_FLOAT_EQ (chorus.getRate(), 2.0f);       // 120 BPM, a quarter note a cycle: 0.5 s; rateHz is ignored

    // Playing at quarter note 0.25 the first value is -sin(π/2).
    const double beatsPerSample = 120.0 / (48000.0 * 60.0);
    // The transport takes a playing flag, a position in quarter notes and the quarter notes per
    // sample. One cycle lasts one quarter note here, so position 0.25 is a quarter of a cycle.
    chorus.setTransport ({ true, 0.25, beatsPerSample });
    juce::AudioBuffer<float> b (2, 512);
    b.clear();
    chorus.process (b);
    EXPECT_NEAR (chorus.getSyncLfo()[0], -1.0f, 1.0e-6f);

    // Stopped: consecutive calls continue without a jump (no step above the sine's slope).
    chorus.setTransport ({});
    chorus.process (b);
    // Both compared calls run with the transport stopped. A sine of unit height moves at most 2π
    // times the phase step per sample, about 0.00026 here; the factor 1.01 leaves room for
    // rounding.
    const float lastOfFirst = chorus.getSyncLfo()[511];
    chorus.process (b);
    EXPECT_LT (std::abs (chorus.getSyncLfo()[0] - lastOfFirst), juce::MathConstants<float>::twoPi * (float) beatsPerSample * 1.01f);

    // Starting the transport jumps to the song position.
    chorus.setTransport ({ true, 0.0, beatsPerSample });
    chorus.process (b);
    // Each call covers about 0.021 of a cycle, so an LFO that simply ran on from 0.25 would be
    // near -0.92 now. Zero shows that the song position was taken over.
    EXPECT_NEAR (chorus.getSyncLfo()[0], 0.0f, 1.0e-6f);

    // A new tempo changes the sweep speed at the next call.
    chorus.setTempo (60.0);
    // At 60 BPM a quarter note lasts one second, hence 1 Hz.
    EXPECT_FLOAT_EQ (chorus.getRate(), 1.0f);
}

TEST (ModulationBlocks, FlangerAtDepthZeroIsAOneMillisecondDelayMixedWithTheDry)
{
    auto block = preparedBlock (moduleOf ("flanger", R"({"depth": 0, "feedback": 0, "mix": 1})"));
    juce::AudioBuffer<float> settle (2, 9600);
    settle.clear();
    // The 200 ms of silence also keep the delay line empty, so the impulse below is the only sound
    // in it.
    runBlock (*block, settle);      // sweep, feedback and mix reach their targets

    juce::AudioBuffer<float> impulse (2, 512);
    impulse.clear();
    impulse.setSample (0, 0, 1.0f);
    block->process (impulse);
    // 1 ms at 48 kHz is 48 samples. At full mix the impulse appears there at full height and
    // nothing of it remains at index 0.
    EXPECT_NEAR (impulse.getSample (0, 48), 1.0f, 1.0e-5f);
    EXPECT_NEAR (impulse.getSample (0, 0), 0.0f, 1.0e-6f);
}

TEST (ModulationBlocks, PhaserSweepsAroundTheLogMiddleAndUpdatesEveryFourthSample)
{
    EXPECT_FLOAT_EQ (ModulationBlock::phaserMaximumCutoff (48000.0), 20000.0f);
    // 15680 is 0.49 times 32000, just below Nyquist. At 48 kHz the same factor would give 23520,
    // so the fixed top of 20000 applies instead.
    EXPECT_FLOAT_EQ (ModulationBlock::phaserMaximumCutoff (32000.0), 15680.0f);
    // The logarithmic middle of 20 Hz and 20000 Hz is the square root of their product, 632.4555.
    EXPECT_NEAR (ModulationBlock::phaserCutoff (0.0f, 48000.0), 632.4555f, 0.01f);

    ModulationBlock::PhaserEngine engine;
    engine.prepare ({ 48000.0, 512, 2 });
    // Starting at 3, the counter wraps to 0 after the first sample, the second sample triggers the
    // update, and the remaining steps 1, 2, 3 bring it back to 0 after the fifth. A sixth sample
    // would cause another update.
    engine.updateCounter = 3;
    const float before = engine.stages[0].getCutoffFrequency();
    juce::AudioBuffer<float> b (2, 5);
    b.clear();
    engine.process (b, nullptr);
    EXPECT_EQ (engine.updateCounter, 0);
    EXPECT_NE (engine.stages[0].getCutoffFrequency(), before);      // one update, at the second sample
    EXPECT_NEAR (engine.stages[0].getCutoffFrequency(), ModulationBlock::phaserCutoff (0.0f, 48000.0), 0.01f);
}
