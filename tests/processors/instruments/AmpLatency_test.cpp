/*
 * Renders the same impulse on two tracks, one through the guitar amp and one plain, and looks for
 * a single peak in the mix. It depends on the graph delaying the plain track by the latency the
 * amp reports.
 */
#include "processors/BuiltInProcessorTypes.h"
#include "processors/instruments/OstrevaneAmpPlugin.h"
#include "support/te/GraphTestSupport.h"

#include <gtest/gtest.h>

using namespace te;
using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::GraphFixture;

namespace
{
    struct AmpLatencyTest : testing::Test, GraphFixture
    {
        AmpLatencyTest()    { registerBuiltInPluginTypes (engine.getPluginManager()); }
    };
}

// The amp's reported latency is made up on the dry track: with the processed share off,
// the two impulses meet on one sample of the mix.
TEST_F (AmpLatencyTest, AnAmpTrackAndADryTrackMeetInTheRender)
{
    const auto impulse = impulseFile ("impulse", 48000.0, 2.0, 1.0, 0.25f);
    auto a = addTrack();
    auto b = addTrack();
    addClip (*a, impulse, 0.0, 2.0);
    addClip (*b, impulse, 0.0, 2.0);

    auto* amp = addPlugin<OstrevaneGuitarAmp> (*a, 0);
    ASSERT_NE (amp, nullptr);
    amp->getAutomatableParameterByID ("mix")->setParameter (0.0f, juce::dontSendNotification);

    Renderer::Parameters p (*edit);
    p.destFile = files.file ("out.wav");
    p.sampleRateForAudio = 48000.0;
    p.blockSizeForAudio = 512;
    p.bitDepth = 32;
    p.time = { TimePosition::fromSeconds (0.0), TimePosition::fromSeconds (2.0) };

    const auto outcome = render (p);
    ASSERT_TRUE (outcome.ok) << outcome.error;
    const auto audio = readAudio (outcome.file);
    // With zero latency the tracks would line up without any compensation, and the test would show
    // nothing.
    EXPECT_GT (amp->getLatencySeconds(), 0.0);

    std::vector<int> nonZero;
    for (int i = 0; i < audio.getNumSamples(); ++i)
        if (std::abs (audio.getSample (0, i)) > 1.0e-6f)
            nonZero.push_back (i);

    // A misalignment of even one sample leaves two peaks. This also guards the index below.
    ASSERT_EQ (nonZero.size(), 1u);
    EXPECT_EQ (nonZero[0], 48000);
    // The impulse sits at 1.0 s, sample 48000, and two copies of 0.25 add up to 0.5.
    EXPECT_NEAR (audio.getSample (0, 48000), 0.5f, 1.0e-4f);
}
