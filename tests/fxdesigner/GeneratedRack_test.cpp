/*
 * Builds racks from JSON chains and checks their output, their answer to edits, their meters and
 * the build error. rackOf parses the JSON and builds for 48 kHz and blocks of up to 512 samples,
 * and run sends a copy of a buffer through the rack. Fades take 960 samples at that rate, so
 * several expected values are a step number divided by 960. A rack keeps its state between runs,
 * so tests that edit a chain depend on the order of their calls.
 */
#include "ChainBuilding.h"
#include "processors/EffectHarness.h"

#include "processors/fxdesigner/GeneratedRack.h"

using namespace ostrevane;
using namespace ostrevane::processors;
using namespace ostrevane::test;
using namespace ostrevane::test::signals;

namespace
{
    std::shared_ptr<GeneratedRack> rackOf (const juce::String& json, int channels = 2)
    {
        juce::String error;
        auto rack = buildGeneratedRack (chainOf (json), 48000.0, 512, channels, error);
        // EXPECT instead of ASSERT, because ASSERT needs a function returning void. A failed build
        // is recorded with its error text and the null still goes back to the caller.
        EXPECT_NE (rack, nullptr) << error;
        return rack;
    }

    juce::AudioBuffer<float> ones (int channels, int length)
    {
        juce::AudioBuffer<float> b (channels, length);
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), 1.0f, length);
        return b;
    }

    // The buffer comes in by value and is processed in place, so the caller's input stays intact
    // for comparison with the result.
    juce::AudioBuffer<float> run (GeneratedRack& rack, juce::AudioBuffer<float> b, bool gr = false, bool levels = false)
    {
        runInBlocks ([&] (juce::AudioBuffer<float>& view) { rack.process (view, gr, levels); }, b);
        return b;
    }

    const char* unityGain = R"({"id": "a", "modules": [{"type": "gain", "params": {}}]})";
}

TEST (GeneratedRack, BranchesAreSummedAndTheDryInputComesOnlyWhenAllAreBypassed)
{
    const auto input = noise (2, 2048, 0.25f, 1);

    struct Case { const char* chain; float factor; };
    // Two unity blocks give 2.0 because blocks run in parallel and are added, not averaged. A
    // bypassed block beside an active one adds neither its +12 dB nor the dry input. In the last
    // case the two gains multiply to about 6.3e-5, so a sample of 0.25 comes out near 1.6e-5,
    // still well above the tolerance.
    const Case cases[] = {
        { "[]", 1.0f },
        { R"([{"id": "a", "modules": [{"type": "gain", "params": {}}]}])", 1.0f },
        { R"([{"id": "a", "modules": [{"type": "gain", "params": {}}]}, {"id": "b", "modules": [{"type": "gain", "params": {}}]}])", 2.0f },
        { R"([{"id": "a", "modules": [{"type": "gain", "params": {}}]}, {"id": "b", "bypassed": true, "modules": [{"type": "gain", "params": {"gainDb": 12}}]}])", 1.0f },
        { R"([{"id": "a", "bypassed": true, "modules": [{"type": "gain", "params": {"gainDb": -24}}]}])", 1.0f },   // dry from the first sample
        { R"([{"id": "a", "volumeDb": -60, "modules": [{"type": "gain", "params": {"gainDb": -24}}]}])", 0.001f * 0.063095734f },
    };

    for (const auto& c : cases)
    {
        auto rack = rackOf (c.chain);
        const auto out = run (*rack, input);

        // Comparing from sample 0 means a new rack must start at its settled gains; a fade from
        // some default would fail here.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < input.getNumSamples(); ++i)
                ASSERT_NEAR (out.getSample (ch, i), input.getSample (ch, i) * c.factor, 2.0e-6f) << c.chain << " " << i;
    }
}

TEST (GeneratedRack, BypassingTheLastActiveBlockFadesTheDryInOverTwentyMilliseconds)
{
    const float branch = juce::Decibels::decibelsToGain (-24.0f);
    auto rack = rackOf (R"([{"id": "a", "modules": [{"type": "gain", "params": {"gainDb": -24}}]}])");
    auto quiet = run (*rack, ones (2, 512));
    EXPECT_NEAR (quiet.getSample (0, 100), branch, 1.0e-6f);

    // The branch fades out while the dry input fades in, over 960 samples each.
    ASSERT_TRUE (rack->updateInPlace (chainOf (R"([{"id": "a", "bypassed": true, "modules": [{"type": "gain", "params": {"gainDb": -24}}]}])")));
    const auto out = run (*rack, ones (2, 1536));
    // Sample 479 is step 480 of 960, so both fades stand at one half: 0.5 + 0.5 * 0.0631 is about
    // 0.5315. Step 960 falls on sample 959, where the dry input is left alone.
    EXPECT_NEAR (out.getSample (0, 479), 0.5f + 0.5f * branch, 1.0e-5f);
    EXPECT_NEAR (out.getSample (0, 959), 1.0f, 1.0e-5f);
    EXPECT_NEAR (out.getSample (1, 1500), 1.0f, 1.0e-6f);
}

// At 48 kHz 1 ms is 48 samples, and with full mix and no feedback the delay gives out just its
// input of 48 samples ago, so the output shows what its line holds.
TEST (GeneratedRack, ABypassedModuleFadesToItsInputWhileStillProcessing)
{
    const char* on = R"([{"id": "a", "modules": [{"type": "delay", "params": {"timeMs": 1, "mix": 1, "feedback": 0}}]}])";
    const char* off = R"([{"id": "a", "modules": [{"type": "delay", "bypassed": true, "params": {"timeMs": 1, "mix": 1, "feedback": 0}}]}])";
    auto rack = rackOf (on);
    juce::AudioBuffer<float> zeros (2, 512);
    zeros.clear();
    run (*rack, zeros);

    // Bypassed, ones come through once the 960-sample crossfade is over.
    ASSERT_TRUE (rack->updateInPlace (chainOf (off)));
    const auto bypassed = run (*rack, ones (2, 2048));
    EXPECT_NEAR (bypassed.getSample (0, 20), 21.0f / 960.0f, 1.0e-4f);   // the delay's first 48 samples were still silent
    EXPECT_NEAR (bypassed.getSample (0, 1500), 1.0f, 1.0e-6f);

    // The module kept running: switched on again, its line holds the ones it was fed.
    ASSERT_TRUE (rack->updateInPlace (chainOf (on)));
    const auto back = run (*rack, zeros);
    // At sample 10 the delayed ones have weight 11/960, about 0.0115, over a zero input. Had the
    // module stood still while bypassed, its line would hold the earlier zeros and this would read
    // 0. By sample 100 the 48 stored ones have run out.
    EXPECT_NEAR (back.getSample (0, 10), 11.0f / 960.0f, 1.0e-4f);
    EXPECT_NEAR (back.getSample (0, 100), 0.0f, 1.0e-6f);
}

TEST (GeneratedRack, OnlyTheShapeDecidesBetweenUpdatingInPlaceAndRebuilding)
{
    const auto base = juce::String (R"([{"id": "a", "name": "A", "modules": [{"type": "gain", "params": {}}, {"type": "compressor", "params": {}}]}])");

    struct Case { const char* chain; bool inPlace; };
    // Levels, pan, parameters, names and a module's bypass can change in place. Another module
    // type, module count or block id cannot, and a refused update must leave the old specs whole.
    const Case cases[] = {
        { R"([{"id": "a", "volumeDb": -6, "pan": 0.5, "modules": [{"type": "gain", "params": {"gainDb": 3}}, {"type": "compressor", "bypassed": true, "params": {}}]}])", true },
        { R"([{"id": "a", "name": "Renamed", "modules": [{"type": "gain", "name": "x", "params": {}}, {"type": "compressor", "params": {}}]}])", true },
        { R"([{"id": "a", "modules": [{"type": "pan", "params": {}}, {"type": "compressor", "params": {}}]}])", false },
        { R"([{"id": "a", "modules": [{"type": "gain", "params": {}}]}])", false },
        { R"([{"id": "b", "modules": [{"type": "gain", "params": {}}, {"type": "compressor", "params": {}}]}])", false },
        { R"([])", false },
    };

    for (const auto& c : cases)
    {
        auto rack = rackOf (base);
        const auto before = rack->getBlockSpecs();
        const auto next = chainOf (c.chain);
        EXPECT_EQ (rack->updateInPlace (next), c.inPlace) << c.chain;
        EXPECT_TRUE (rack->getBlockSpecs() == (c.inPlace ? next : before)) << c.chain;
    }

    // A volume change ramps over 20 ms.
    auto rack = rackOf (R"([{"id": "a", "modules": [{"type": "gain", "params": {}}]}])");
    run (*rack, ones (2, 512));
    ASSERT_TRUE (rack->updateInPlace (chainOf (R"([{"id": "a", "volumeDb": -60, "modules": [{"type": "gain", "params": {}}]}])")));
    const auto out = run (*rack, ones (2, 1024));
    // The ramp is linear in gain, not in decibels: at step 480 of 960 the gain is 0.5005, where a
    // ramp in decibels would stand at -30 dB, about 0.032.
    EXPECT_NEAR (out.getSample (0, 479), 1.0f - 0.999f * 0.5f, 1.0e-5f);
    EXPECT_NEAR (out.getSample (0, 1000), 0.001f, 1.0e-6f);
}

TEST (GeneratedRack, PanActsOnStereoOnlyAndOversizedBuffersPassUnprocessed)
{
    auto right = rackOf (R"([{"id": "a", "pan": 1, "modules": [{"type": "gain", "params": {}}]}])");
    const auto stereo = run (*right, ones (2, 512));
    EXPECT_EQ (stereo.getSample (0, 100), 0.0f);
    EXPECT_EQ (stereo.getSample (1, 100), 1.0f);

    auto mono = rackOf (R"([{"id": "a", "pan": 1, "modules": [{"type": "gain", "params": {}}]}])", 1);
    EXPECT_EQ (run (*mono, ones (1, 512)).getSample (0, 100), 1.0f);

    auto quiet = rackOf (R"([{"id": "a", "modules": [{"type": "gain", "params": {"gainDb": -24}}]}])");
    // Calling process directly hands over the oversized buffer in one piece. The rack was built
    // for 2 channels and 512 samples, so 3 channels or 513 samples come back at 1.0 instead of
    // 0.063.
    auto wide = ones (3, 512);
    quiet->process (wide, false, false);
    EXPECT_EQ (wide.getSample (0, 100), 1.0f);
    auto longer = ones (2, 513);
    quiet->process (longer, false, false);
    EXPECT_EQ (longer.getSample (0, 100), 1.0f);
}

TEST (GeneratedRack, DynamicsModulesAreMeteredOnceEachAndOnlyWhenAsked)
{
    auto rack = rackOf (R"([{"id": "b1", "modules": [{"type": "gain", "params": {}}, {"type": "compressor", "params": {"ratio": 1}},
                                                    {"type": "limiter", "params": {"thresholdDb": -6}}]},
                            {"id": "b2", "modules": [{"type": "gate", "params": {}}]}])");
    const auto input = noise (2, 2048, 1.0f, 5);

    std::vector<ModuleGainReductionReading> gr;
    std::vector<ModuleLevelReading> levels;
    run (*rack, input, false, false);
    rack->takeGainReductionReadings (gr);
    rack->takeLevelReadings (levels);
    EXPECT_TRUE (gr.empty());
    EXPECT_TRUE (levels.empty());

    run (*rack, input, true, true);
    rack->takeGainReductionReadings (gr);
    rack->takeLevelReadings (levels);
    // The gain at index 0 gives no reading, and the others follow in block and module order. The
    // 2048 samples need at least four calls of up to 512, yet each dynamics module reports once.
    ASSERT_EQ (gr.size(), 3u);
    EXPECT_EQ (gr[0].blockId, "b1");
    EXPECT_EQ (gr[0].moduleIndex, 1);
    EXPECT_EQ (gr[1].moduleIndex, 2);
    EXPECT_NEAR (gr[1].gainReductionDb, 6.0, 0.1);      // a peak near 1.0 held to -6 dB
    EXPECT_EQ (gr[2].blockId, "b2");
    ASSERT_EQ (levels.size(), 3u);
    EXPECT_NEAR (levels[1].outputPeak, 0.5011872f, 1.0e-5f);

    // With the vectors emptied by hand, a second take can show only what the rack still holds, so
    // the first take must have cleared it.
    gr.clear();
    levels.clear();
    rack->takeGainReductionReadings (gr);
    rack->takeLevelReadings (levels);
    EXPECT_TRUE (gr.empty());
    EXPECT_TRUE (levels.empty());
}

TEST (GeneratedRack, ModuleReductionComesFromThePeaksWithTheMakeupAddedBack)
{
    struct Case { float in, out, makeup, expected; };
    // The expected value is 20 * log10 (in / out) plus makeup, so 1.0 over 0.5 gives 6.02. A
    // silent output stays at 120 even with 12 dB of makeup, and an input of 1e-6 already counts as
    // silent.
    const Case cases[] = {
        { 0.5f, 0.0f, 0.0f, 120.0f },           // silent output of a sounding input
        { 0.5f, 0.0f, 12.0f, 120.0f },
        { 0.0f, 0.0f, 0.0f, 0.0f },             // silent input
        { 1.0e-6f, 0.0f, 0.0f, 0.0f },
        { 1.0f, 0.5f, 0.0f, 6.0206f },
        { 1.0f, 1.0f, 6.0f, 6.0f },             // makeup hides reduction at the output
        { 0.5f, 1.0f, 0.0f, 0.0f },             // never below 0
    };

    for (const auto& c : cases)
        EXPECT_NEAR (moduleGainReductionDb (c.in, c.out, c.makeup), c.expected, 1.0e-3f) << c.in << " " << c.out << " " << c.makeup;

    // A closed gate (range -80 dB) reports its range once it has settled.
    auto rack = rackOf (R"([{"id": "a", "modules": [{"type": "gate", "params": {"thresholdDb": 0, "rangeDb": -80, "attackMs": 0.01}}]}])");
    auto quiet = ones (2, 512);
    quiet.applyGain (0.5f);
    // The first call lets the gate close unmetered, as 0.5 is about -6 dB and below the threshold.
    // It works in place, so the second call gates the first one's output, but a ratio of peaks
    // still comes to 80.
    rack->process (quiet, false, false);
    rack->process (quiet, true, false);
    std::vector<ModuleGainReductionReading> gr;
    rack->takeGainReductionReadings (gr);
    ASSERT_EQ (gr.size(), 1u);
    EXPECT_NEAR (gr[0].gainReductionDb, 80.0f, 0.1f);
}

TEST (GeneratedRack, AModuleWithoutABlockFailsTheWholeBuild)
{
    // The type is changed on the parsed specs, not in the JSON, so the build itself meets a type
    // it cannot make. The valid gain before it does not earn a partial rack.
    auto chain = chainOf (juce::String ("[") + unityGain + "]");
    chain[0].modules.push_back (chain[0].modules[0]);
    chain[0].modules[1].type = "noise";

    juce::String error;
    EXPECT_EQ (buildGeneratedRack (chain, 48000.0, 512, 2, error), nullptr);
    EXPECT_EQ (error, "No DSP factory for module type 'noise'");
}
