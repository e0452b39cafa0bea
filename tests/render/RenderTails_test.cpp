/*
 * Checks how far a render runs on for effect tails and which tracks are rendered together. The
 * tail tests compare the seconds asked for with what enabled plug-ins report, both as a computed
 * value and as written into the renderer's parameters. The bus test joins tracks through sends and
 * a return on one bus number, then compares the resulting sets of track bits.
 */
#include "render/RenderTails.h"
#include "processors/BuiltInProcessorTypes.h"
#include "processors/fxdesigner/OstrevaneFxDesigner.h"
#include "support/te/GraphTestSupport.h"
#include "te/AudioTrack.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;
using test::GraphFixture;
using test::TailTestPlugin;
using ostrevane::processors::OstrevaneFxDesigner;

struct RenderTails : ::testing::Test, GraphFixture
{
    te::AudioTrack::Ptr withClip()
    {
        auto track = addTrack();
        // The counter gives each clip a file name of its own, so a second track does not overwrite
        // the first one's impulse.
        addClip (*track, impulseFile ("i" + juce::String (++files_), 48000.0, 1.0, 0.5, 0.5f), 0.0, 1.0);
        return track;
    }

    // Builds the expected set in the form makeTrackRenderSet returns, with one bit at each track's
    // index.
    juce::BigInteger bits (std::initializer_list<const te::Track*> tracks)
    {
        juce::BigInteger set;
        for (auto* t : tracks)
            set.setBit (indexOf (*t));
        return set;
    }

    int files_ = 0;
};

TEST_F (RenderTails, TheTailIsTheLongestOfTheRequestAndEnabledPluginTails)
{
    auto track = addTrack();
    auto* tail = addPlugin<TailTestPlugin> (*track, 0);   // reports 1 s
    ASSERT_NE (tail, nullptr);

    struct Case { double requested; bool enabled; double expected; };
    // A request of zero or less gives no tail whatever the plug-in reports. Otherwise the longer
    // one wins: 0.5 against 1 gives 1, 5 against 1 gives 5, and with the plug-in disabled 0.5
    // stands.
    const Case cases[] { { 0.0, true, 0.0 }, { -1.0, true, 0.0 }, { 0.5, true, 1.0 }, { 5.0, true, 5.0 }, { 0.5, false, 0.5 } };

    for (const auto& c : cases)
    {
        tail->setEnabled (c.enabled);
        EXPECT_DOUBLE_EQ (computeRenderTail (*edit, c.requested), c.expected) << c.requested << " " << c.enabled;
    }

    te::Renderer::Parameters params (*edit);
    applyEffectTail (*edit, params);
    EXPECT_EQ (params.tailSilenceSeconds, 0.0) << "no allowance, no effect tail";
}

TEST_F (RenderTails, BusesFedBySendsAndTheirFeeders)
{
    // The bus track holds a return but no clip, so its content can only come through the sends on
    // bus 3.
    auto bus = addTrack();
    auto* ret = addPlugin<te::AuxReturnPlugin> (*bus);
    auto a = withClip();
    auto b = withClip();
    auto* sendA = addPlugin<te::AuxSendPlugin> (*a);
    auto* sendB = addPlugin<te::AuxSendPlugin> (*b);
    ASSERT_TRUE (ret != nullptr && sendA != nullptr && sendB != nullptr);
    ret->setBusNumber (3);
    sendA->setBusNumber (3);
    sendB->setBusNumber (3);

    EXPECT_TRUE (isFedBusWithContent (*edit, *bus));
    EXPECT_FALSE (isFedBusWithContent (*edit, *a)) << "a track with clips is no fed bus";
    EXPECT_EQ (collectFeedingTracks (*edit, *bus).size(), 2);

    EXPECT_EQ (makeTrackRenderSet (*edit, *a, false), bits ({ a.get() }));
    // The flag adds the bus that a feeds. Track b stays out, although it feeds the same bus.
    EXPECT_EQ (makeTrackRenderSet (*edit, *a, true), bits ({ a.get(), bus.get() }));

    sendA->setEnabled (false);
    sendB->setEnabled (false);
    EXPECT_FALSE (isFedBusWithContent (*edit, *bus)) << "disabled sends feed nothing";
    EXPECT_EQ (makeTrackRenderSet (*edit, *a, true), bits ({ a.get(), bus.get() })) << "baking follows sends enabled or not";
}

} // namespace

namespace
{
TEST_F (RenderTails, ADesignedChainsLongestEchoLengthensTheRenderLikeADelay)
{
    // The designer's type has to be registered before the insert below can create it by name.
    ostrevane::processors::registerBuiltInPluginTypes (engine.getPluginManager());
    auto track = addTrack();
    auto designer = track->getPluginList().insertPlugin (juce::ValueTree (te::IDs::PLUGIN, { { te::IDs::type, "OSTREVANE_FX_DESIGNER" } }), 0);
    auto* fx = dynamic_cast<OstrevaneFxDesigner*> (designer.get());
    ASSERT_NE (fx, nullptr);

    juce::String error;
    ASSERT_TRUE (fx->setChainJson (R"([{"modules": [{"type": "delay", "params": {"timeMs": 750, "mix": 0.5}}]}])", error, false)) << error;

    te::Renderer::Parameters params (*edit);
    params.endAllowance = 1.0;
    applyEffectTail (*edit, params);
    // The 750 ms echo gives 0.75 s, and the allowance of 1.0 does not raise it.
    EXPECT_DOUBLE_EQ (params.tailSilenceSeconds, 0.75);

    designer->setEnabled (false);
    // The same parameters go in again, so the 0.75 from the first call has to be overwritten and
    // not kept.
    applyEffectTail (*edit, params);
    EXPECT_DOUBLE_EQ (params.tailSilenceSeconds, 0.0) << "a disabled designer adds nothing";
}
}
