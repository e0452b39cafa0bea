#include "processors/ProcessorFixture.h"

#include "processors/fxdesigner/OstrevaneFxDesigner.h"

using namespace ostrevane;
using ostrevane::test::ProcessorFixture;

TEST_F (ProcessorFixture, DesignerKeepsOnlyAcceptedChains)
{
    auto designer = createAs<OstrevaneFxDesigner> ("OSTREVANE_FX_DESIGNER");
    ASSERT_NE (designer, nullptr);
    EXPECT_EQ (designer->getStateString ("chainJson"), "[]");
    EXPECT_EQ (designer->getTailLength(), 0.0);

    juce::String error;
    ASSERT_TRUE (designer->setChainJson (R"([{"modules": [{"type": "delay", "params": {"timeMs": 5000, "feedback": 0.85}}]}])", error, false)) << error;
    EXPECT_EQ (designer->getTailLength(), 120.0);       // 43 repeats of 5 s, capped
    EXPECT_DOUBLE_EQ (designer->getLongestDelaySeconds (120.0), 5.0);
    const auto stored = designer->getStateString ("chainJson");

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
    auto* restored = dynamic_cast<OstrevaneFxDesigner*> (copy.get());
    ASSERT_NE (restored, nullptr);
    EXPECT_EQ (restored->describeCurrentChain(), first->describeCurrentChain());
    EXPECT_NEAR (restored->getTailLength(), 1.1225, 0.0005);
}
