/*
 * Checks the designer plug-in around its rack: which chains it accepts and stores, the tail it
 * reports, when it swaps the rack, and how meter readings leave it. A chain comes in either
 * through setChainJson, which refuses bad input with an error, or from the chainJson property of
 * the state, read on restoring and on preparation. In both cases a chain that cannot be used must
 * leave the last accepted one in force.
 */
#include "processors/EffectHarness.h"

#include "processors/fxdesigner/OstrevaneFxDesigner.h"

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::ProcessorFixture;

TEST_F (ProcessorFixture, DesignerKeepsOnlyAcceptedChains)
{
    auto designer = createAs<OstrevaneFxDesigner> ("OSTREVANE_FX_DESIGNER");
    ASSERT_NE (designer, nullptr);
    EXPECT_EQ (designer->getStateString ("chainJson"), "[]");
    EXPECT_EQ (designer->getTailLength(), 0.0);

    juce::String error;
    ASSERT_TRUE (designer->setChainJson (R"([{"modules": [{"type": "delay", "params": {"timeMs": 5000, "feedback": 0.85}}]}])", error, false)) << error;
    // With feedback 0.85, 43 is the first repeat count whose level falls below 0.001 (0.85^43 is
    // about 0.0009). 43 * 5 s would be 215 s, so the 120 s limit decides.
    EXPECT_EQ (designer->getTailLength(), 120.0);       // 43 repeats of 5 s, capped
    EXPECT_DOUBLE_EQ (designer->getLongestDelaySeconds (120.0), 5.0);
    const auto stored = designer->getStateString ("chainJson");

    // A refusal must leave both the stored text and the chain in use alone, so the text read after
    // the accepted call is the reference from here on.
    EXPECT_FALSE (designer->setChainJson ("[{}]", error, false));
    EXPECT_EQ (error, "Block modules must be an array");
    EXPECT_EQ (designer->getStateString ("chainJson"), stored);

    // A stored chain that no longer parses keeps the accepted one at preparation.
    designer->state.setProperty ("chainJson", "not json", nullptr);
    designer->initialise ({ {}, 48000.0, 512 });
    EXPECT_EQ (designer->describeCurrentChain(), stored);
    EXPECT_EQ (designer->getTailLength(), 120.0);
}

TEST_F (ProcessorFixture, RestoredDesignerTakesUpItsStoredChain)
{
    auto first = createAs<OstrevaneFxDesigner> ("OSTREVANE_FX_DESIGNER");
    juce::String error;
    ASSERT_TRUE (first->setChainJson (R"([{"id": "b1", "modules": [{"type": "reverb", "params": {"roomSize": 0.35}}]}])", error, false));

    auto copy = edit->getPluginCache().createNewPlugin (first->state.createCopy());
    // A plain pointer into the plug-in that copy owns, so copy has to stay in scope while it is
    // used.
    auto* restored = dynamic_cast<OstrevaneFxDesigner*> (copy.get());
    ASSERT_NE (restored, nullptr);
    EXPECT_EQ (restored->describeCurrentChain(), first->describeCurrentChain());
    // An empty chain reports a tail of 0.0, so this value shows that the restored plug-in works
    // with the chain and did not merely keep its text.
    EXPECT_NEAR (restored->getTailLength(), 1.1225, 0.0005);
}

//==============================================================================
namespace
{
    using ostrevane::test::EffectHarness;

    juce::AudioBuffer<float> steady (int length, float value)
    {
        juce::AudioBuffer<float> b (2, length);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), value, length);
        return b;
    }
}

TEST_F (EffectHarness, DesignerRunsItsChainAndPassesAudioWithoutOne)
{
    auto& designer = dynamic_cast<OstrevaneFxDesigner&> (make ("OSTREVANE_FX_DESIGNER"));
    prepare();
    EXPECT_EQ (process (steady (1024, 0.5f)).getSample (0, 700), 0.5f);

    juce::String error;
    ASSERT_TRUE (designer.setChainJson (R"([{"id": "a", "modules": [{"type": "gain", "params": {"gainDb": -6.0206}}]}])", error, false)) << error;
    // -6.0206 dB is a factor of 0.5, so 0.5 becomes 0.25. The samples are read late in the buffer,
    // which leaves open what happens right after the new chain takes over.
    const auto halved = process (steady (1024, 0.5f));
    EXPECT_NEAR (halved.getSample (0, 700), 0.25f, 1.0e-5f);
    EXPECT_NEAR (halved.getSample (1, 1000), 0.25f, 1.0e-5f);
}

TEST_F (EffectHarness, DesignerUpdatesInPlaceRebuildsOnShapeAndRateAndFreesWhatItReplaced)
{
    auto& designer = dynamic_cast<OstrevaneFxDesigner&> (make ("OSTREVANE_FX_DESIGNER"));
    prepare();
    juce::String error;
    ASSERT_TRUE (designer.setChainJson (R"([{"id": "a", "modules": [{"type": "gain", "params": {}}]}])", error, false));
    const auto first = designer.getCurrentRack();
    ASSERT_NE (first, nullptr);

    struct Step { const char* chain; bool sameRack; };
    // Each step is compared with the chain the step before it left, so their order matters. The
    // first changes only values, the second adds a module, and the third keeps both modules but
    // renames the block from a to b, which is enough for a new rack.
    const Step steps[] = {
        { R"([{"id": "a", "volumeDb": -6, "modules": [{"type": "gain", "params": {"gainDb": 3}}]}])", true },
        { R"([{"id": "a", "modules": [{"type": "gain", "params": {}}, {"type": "pan", "params": {}}]}])", false },
        { R"([{"id": "b", "modules": [{"type": "gain", "params": {}}, {"type": "pan", "params": {}}]}])", false },
    };

    for (const auto& step : steps)
    {
        const auto before = designer.getCurrentRack();
        ASSERT_TRUE (designer.setChainJson (step.chain, error, false)) << error;
        EXPECT_EQ (designer.getCurrentRack() == before, step.sameRack) << step.chain;
        EXPECT_EQ (designer.getNumRetiredRacks(), 0u) << "no audio call holds the replaced rack";
        process (steady (512, 0.1f));
    }

    // A forced rebuild and a new sample rate both give a new rack for the same chain.
    const auto beforeForce = designer.getCurrentRack();
    // The chain is its own description, so without the force flag nothing in its shape would call
    // for a new rack.
    ASSERT_TRUE (designer.setChainJson (designer.describeCurrentChain(), error, true));
    EXPECT_NE (designer.getCurrentRack(), beforeForce);

    const auto beforeRate = designer.getCurrentRack();
    prepare (44100.0);
    EXPECT_NE (designer.getCurrentRack(), beforeRate);

    // A refused chain, and a stored chain that no longer parses, keep the running rack.
    const auto running = designer.getCurrentRack();
    EXPECT_FALSE (designer.setChainJson (R"([{"modules": []}])", error, false));
    EXPECT_EQ (error, "Block must contain at least one module");
    designer.state.setProperty ("chainJson", "{", nullptr);
    // The rate changes here as well, from 44100 to 48000, yet the rack stays: with no readable
    // chain in the state there is nothing to build a new one from.
    prepare (48000.0);
    EXPECT_EQ (designer.getCurrentRack(), running);
}

TEST_F (EffectHarness, DesignerHandsItsModuleMetersToTheTelemetry)
{
    auto& designer = dynamic_cast<OstrevaneFxDesigner&> (make ("OSTREVANE_FX_DESIGNER"));
    prepare();
    juce::String error;
    ASSERT_TRUE (designer.setChainJson (R"([{"id": "x", "modules": [{"type": "limiter", "params": {"thresholdDb": -6}}]}])", error, false));

    std::vector<ModuleGainReductionReading> gr;
    std::vector<ModuleLevelReading> levels;
    process (steady (512, 1.0f));
    designer.collectModuleGainReductions (gr);
    EXPECT_TRUE (gr.empty()) << "nothing is measured until the kinds are subscribed";

    // Metering follows the mask, so the block processed before this line left no readings behind.
    // The constant 1.0 held to -6 dB then reads as 6 dB of reduction.
    designer.setTelemetryMask (TelemetryKinds::gainReduction | TelemetryKinds::levels);
    process (steady (512, 1.0f));
    designer.collectModuleGainReductions (gr);
    designer.collectModuleLevels (levels);
    ASSERT_EQ (gr.size(), 1u);
    EXPECT_EQ (gr[0].blockId, "x");
    EXPECT_NEAR (gr[0].gainReductionDb, 6.0f, 0.05f);
    ASSERT_EQ (levels.size(), 1u);
    EXPECT_NEAR (levels[0].inputPeak, 1.0f, 1.0e-6f);
}
