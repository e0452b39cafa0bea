/*
 * Tests the volume and pan plug-in from its scalar laws up to the audio it produces. Two
 * free-standing tests check the fader and pan laws as plain functions; the others work on the
 * edit's master volume plug-in. They check clamping, storage and undo of its values, then feed
 * blocks of constant 1.0, so that each output sample is the gain applied at that moment. reset()
 * makes the next block start at its target gain; without it a change is spread over one block.
 */
#include "PluginFixture.h"

#include "te/plugins/VolumeAndPanPlugin.h"

#include <cmath>
#include <limits>

namespace
{
using namespace te;
using te::test::PluginFixture;

struct VolumeTest : PluginFixture
{
    // Initialised after the PluginFixture base, so the edit must already exist once that base is
    // constructed.
    VolumeAndPanPlugin::Ptr volume = edit->getMasterVolumePlugin();

    /** Runs one block of constant 1.0 on both channels through the plug-in. */
    juce::AudioBuffer<float> runBlock (int numSamples = 64, int numChannels = 2)
    {
        // Each call makes a new buffer, so the gain state carried from block to block lives in the
        // plug-in alone. With numSamples at 0 the call still reaches applyToBuffer.
        juce::AudioBuffer<float> buffer (numChannels, numSamples);
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 1.0f, numSamples);

        PluginRenderContext rc;
        rc.destBuffer = &buffer;
        rc.bufferStartSample = 0;
        rc.bufferNumSamples = numSamples;
        volume->applyToBuffer (rc);
        return buffer;
    }
};

TEST (VolumeFaderLaw, PositionAndDecibelsMapBothWays)
{
    struct Case { float position, dB; };
    // The rows follow dB = 6 + 20 ln (position). For exp (-0.6) that is 6 - 12 = -6 dB, and for
    // exp (-5.3) it is 6 - 106 = -100 dB, the floor.
    const Case cases[] = {
        { 1.0f,                     6.0f },
        { std::exp (-0.3f),         0.0f },
        { std::exp (-0.6f),        -6.0f },
        { std::exp (-5.3f),      -100.0f },
        { 0.0f,                  -100.0f },
    };

    for (const auto& c : cases)
    {
        EXPECT_NEAR (volumeFaderPositionToDB (c.position), c.dB, 1e-4f) << c.position;
        // The way back is not exact at the floor: both exp (-5.3), about 0.005, and 0 give -100
        // dB, and -100 dB always returns to position 0.
        EXPECT_NEAR (decibelsToVolumeFaderPosition (c.dB), c.dB <= -100.0f ? 0.0f : c.position, 1e-6f) << c.dB;
    }

    EXPECT_EQ (decibelsToVolumeFaderPosition (-120.0f), 0.0f);
    EXPECT_EQ (volumeFaderPositionToDB (-0.5f), -100.0f);
}

TEST_F (VolumeTest, SetVolumeDbClampsToTheFaderRangeAndIgnoresNaN)
{
    ASSERT_NE (volume, nullptr);
    // The plug-in starts at 0 dB, which is position exp (-0.3), or 0.740818.
    EXPECT_NEAR (volume->getSliderPos(), 0.740818f, 1e-6f);

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();

    struct Case { float set, expectedDb, expectedPosition; };    // NaN expectations: unchanged
    // All rows act on the same plug-in, so their order counts: the NaN row expects the -6 dB left
    // by the row before it.
    const Case cases[] = {
        { 12.0f,    6.0f,    1.0f },
        { inf,      6.0f,    1.0f },
        { 3.0f,     3.0f,    std::exp (-0.15f) },
        { -120.0f, -100.0f,  0.0f },
        { -inf,    -100.0f,  0.0f },
        { -100.0f, -100.0f,  0.0f },
        { -6.0f,   -6.0f,    std::exp (-0.6f) },
        { nan,     -6.0f,    std::exp (-0.6f) },      // keeps the value before
    };

    for (const auto& c : cases)
    {
        volume->setVolumeDb (c.set);
        EXPECT_NEAR (volume->getVolumeDb(), c.expectedDb, 1e-4f) << c.set;
        EXPECT_NEAR (volume->getSliderPos(), c.expectedPosition, 1e-6f) << c.set;
        // The state holds the fader position and not the decibels: -6 dB is stored as about
        // 0.5488.
        EXPECT_NEAR (static_cast<float> (volume->state[IDs::volume]), c.expectedPosition, 1e-6f) << "stored, " << c.set;
    }
}

TEST_F (VolumeTest, PanAndLawAreClampedAndStored)
{
    volume->setPan (2.0f);
    EXPECT_EQ (volume->getPan(), 1.0f);
    volume->setPan (std::numeric_limits<float>::quiet_NaN());
    // NaN is ignored and not clamped, so the pan stays at the 1.0 set before.
    EXPECT_EQ (volume->getPan(), 1.0f);
    volume->setPan (-0.25f);
    EXPECT_EQ (static_cast<float> (volume->state[IDs::pan]), -0.25f);

    volume->setPanLaw (9);
    // Laws run from 0 to 4; a number outside goes to the nearer end.
    EXPECT_EQ (volume->getPanLaw(), 4);
    volume->setPanLaw (-1);
    EXPECT_EQ (volume->getPanLaw(), 0);
}

TEST_F (VolumeTest, ParameterValuesFollowUndoOfTheirProperty)
{
    // Starts a transaction of its own, so that the undo below takes back the volume change and
    // nothing from setting up the edit.
    edit->getUndoManager().beginNewTransaction();
    volume->setVolumeDb (-12.0f);
    EXPECT_NEAR (volume->getVolumeDb(), -12.0f, 1e-4f);

    edit->getUndoManager().undo();
    // Undo puts back the property in the state, and the parameter has to follow it without another
    // call to setVolumeDb.
    EXPECT_NEAR (volume->getVolumeDb(), 0.0f, 1e-4f);
    EXPECT_EQ (volume->getAutomatableParameterByID ("volume"), volume->volParam);
    EXPECT_EQ (volume->getAutomatableParameterByID ("pan"), volume->panParam);
    EXPECT_EQ (volume->getNumAutomatableParameters(), 2);
}

TEST (PanLaws, GainsForEachLaw)
{
    const float halfRoot = std::sqrt (0.5f);

    struct Case { int law; float pan, left, right; };
    const Case cases[] = {
        { 0,  0.0f, 1.0f, 1.0f },                       // balance: centre untouched
        { 0,  1.0f, 0.0f, 1.0f },
        { 0, -0.5f, 1.0f, halfRoot },                   // cos (pi/4) on the far side
        { 2,  0.0f, halfRoot, halfRoot },               // -3 dB at the centre
        { 4,  0.0f, 0.5f, 0.5f },                       // -6 dB
        { 1,  0.0f, std::pow (10.0f, -2.5f / 20.0f), std::pow (10.0f, -2.5f / 20.0f) },
        { 3,  0.0f, std::pow (10.0f, -4.5f / 20.0f), std::pow (10.0f, -4.5f / 20.0f) },
        { 2, -1.0f, 1.0f, 0.0f },                       // hard left: full level on the near side
        { 4,  1.0f, 0.0f, 1.0f },
        { 7,  1.0f, 0.0f, 1.0f },                       // unknown law: balance
    };

    for (const auto& c : cases)
    {
        // No row expects -1, so a gain that the function fails to write is noticed.
        float l = -1.0f, r = -1.0f;
        getPanLawGains (c.law, c.pan, l, r);
        // The tolerance covers both ways of writing a centre level: -3 dB is 0.7079 against the
        // root 0.7071, and -6 dB is 0.5012 against 0.5.
        EXPECT_NEAR (l, c.left, 2e-3f) << "law " << c.law << " pan " << c.pan;
        EXPECT_NEAR (r, c.right, 2e-3f) << "law " << c.law << " pan " << c.pan;
    }
}

TEST_F (VolumeTest, GainChangesRampOverOneBlock)
{
    // The block size matches runBlock's default of 64 samples, so one call is one full block.
    PluginInitialisationInfo info { {}, 48000.0, 64 };
    volume->baseClassInitialise (info);

    auto first = runBlock();
    EXPECT_NEAR (first.getSample (0, 0), 1.0f, 1e-5f) << "0 dB from the first sample";
    EXPECT_NEAR (first.getSample (1, 63), 1.0f, 1e-5f);

    volume->setVolumeDb (-6.0f);
    auto ramp = runBlock();
    const float target = std::pow (10.0f, -6.0f / 20.0f);
    // The ramp leaves from the gain of the block before, 1.0, and heads for 0.5012. Halfway, at
    // sample 32, it is near 0.75; at sample 63 one step is still to go, so it is about 0.509,
    // hence the wider tolerance there.
    EXPECT_NEAR (ramp.getSample (0, 0), 1.0f, 1e-5f);
    EXPECT_GT (ramp.getSample (0, 32), target);
    EXPECT_LT (ramp.getSample (0, 32), 1.0f);
    EXPECT_NEAR (ramp.getSample (0, 63), target, 0.01f);

    auto settled = runBlock();
    EXPECT_NEAR (settled.getSample (0, 0), target, 1e-5f);
    EXPECT_NEAR (settled.getSample (1, 63), target, 1e-5f);

    // Pan law 2 hard right: left silent, right at the fader level.
    volume->setPanLaw (2);
    volume->setPan (1.0f);
    // Without the reset this block would ramp from the old gains, and sample 10 on the left would
    // not be silent yet.
    volume->reset();
    auto panned = runBlock();
    EXPECT_NEAR (panned.getSample (0, 10), 0.0f, 1e-5f);
    EXPECT_NEAR (panned.getSample (1, 10), target, 1e-5f);

    // A mono buffer gets the fader gain only.
    volume->reset();
    // Pan is still hard right under law 2, which would silence a left channel; the single channel
    // keeps the full fader gain of 0.5012.
    auto mono = runBlock (64, 1);
    EXPECT_NEAR (mono.getSample (0, 63), target, 1e-5f);

    volume->setEnabled (false);
    auto bypassed = runBlock();
    // A disabled plug-in leaves the samples exactly as they came in, with neither fader nor pan
    // applied.
    EXPECT_EQ (bypassed.getSample (0, 5), 1.0f);
    EXPECT_EQ (bypassed.getSample (1, 5), 1.0f);

    volume->baseClassDeinitialise();
}

// A call with no samples sets where the next ramp starts, but only when nothing has
// played since a jump: a fader move that is already ramping is never cut short.
TEST_F (VolumeTest, ACallWithNoSamplesOnlySetsTheStartOfTheFirstRamp)
{
    PluginInitialisationInfo info { {}, 48000.0, 64 };
    volume->baseClassInitialise (info);
    // As plain gains these are about 0.5012 and 0.2512.
    const float minus6 = std::pow (10.0f, -6.0f / 20.0f), minus12 = std::pow (10.0f, -12.0f / 20.0f);

    struct Case { const char* name; bool playedBefore; float expectedFirst; };
    const Case cases[] = {
        { "after a jump: the ramp starts where the empty call said", false, minus6 },
        { "while playing: the ramp starts where the last block ended", true, 1.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        volume->setVolumeDb (0.0f);
        // Puts both rows at the same starting point: 0 dB and nothing played since the jump.
        volume->reset();

        // Playing one block at 0 dB uses up the jump, so the empty call that follows may no longer
        // move the start of the ramp.
        if (c.playedBefore)
            runBlock();

        volume->setVolumeDb (-6.0f);
        const auto empty = runBlock (0);
        EXPECT_EQ (empty.getNumSamples(), 0);

        volume->setVolumeDb (-12.0f);
        const auto out = runBlock();
        EXPECT_NEAR (out.getSample (0, 0), c.expectedFirst, 1e-5f);
        EXPECT_NEAR (out.getSample (1, 0), c.expectedFirst, 1e-5f);
        // The last sample is one sixty-fourth of the way short of the target: about 0.2512 +
        // 0.2500 / 64 = 0.2551 in the first row, and 0.2512 + 0.7488 / 64 = 0.2629 in the second.
        EXPECT_NEAR (out.getSample (0, 63), minus12 + (c.expectedFirst - minus12) / 64.0f, 1e-5f);
    }

    volume->baseClassDeinitialise();
}

TEST_F (VolumeTest, SilenceAtTheBottomOfTheFader)
{
    volume->setVolumeDb (-100.0f);
    volume->reset();
    auto out = runBlock();
    // Taken as a plain gain, -100 dB would still let through 0.00001. The exact comparison asks
    // for real silence at the bottom of the fader.
    EXPECT_EQ (out.getMagnitude (0, 64), 0.0f);
}

} // namespace
