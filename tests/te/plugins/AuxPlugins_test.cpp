/*
 * Drives an aux send and an aux return directly on small buffers, so that gains can be read off
 * the bus as plain numbers. The fixture puts a send for bus 3 at the front of a new track, and
 * sendBlock() feeds it constant levels and returns what reached the bus. The table tests share
 * that one send between rows, so a row sets each value its table varies before it renders. The
 * return gets a bus filled by hand, so the two plug-ins are checked apart.
 */
#include "PluginFixture.h"

#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"

#include <cmath>

namespace
{
using namespace te;
using te::test::PluginFixture;

struct AuxTest : PluginFixture
{
    // Declared before the send, whose initialiser inserts into this track's list.
    AudioTrack::Ptr track = appendTrack();
    // Index 0 puts the send ahead of the plug-ins a new track already holds. A refused insertion
    // or a plug-in of another class leaves this null, which the first test asserts against.
    AuxSendPlugin::Ptr send = dynamic_cast<AuxSendPlugin*> (track->pluginList.insertPlugin (AuxSendPlugin::create (3), 0).get());

    /** One block of 1.0 on the left and 0.5 on the right through the send into a
        cleared bus; returns the bus. */
    juce::AudioBuffer<float> sendBlock (int numSourceChannels = 2, int numSamples = 32)
    {
        // The bus stays stereo when the source is mono, so a one-channel source can still be
        // checked on both sides.
        juce::AudioBuffer<float> source (numSourceChannels, numSamples), bus (2, numSamples);
        juce::FloatVectorOperations::fill (source.getWritePointer (0), 1.0f, numSamples);
        if (numSourceChannels > 1)
            juce::FloatVectorOperations::fill (source.getWritePointer (1), 0.5f, numSamples);
        bus.clear();

        PluginRenderContext rc;
        rc.destBuffer = &source;
        rc.bufferNumSamples = numSamples;
        // The same send serves one block after another with different gains, and the callers
        // expect the full new gain as early as sample 3 or 7 of the block.
        send->reset();
        send->applyToBus (rc, bus);

        EXPECT_EQ (source.getSample (0, 0), 1.0f) << "the track's audio is left alone";
        return bus;
    }
};

TEST_F (AuxTest, TheSendHasItsBusParametersAndProperties)
{
    ASSERT_NE (send, nullptr);
    EXPECT_EQ (send->getBusNumber(), 3);
    send->setBusNumber (5);
    EXPECT_EQ (static_cast<int> (send->state[IDs::busNum]), 5);

    for (auto* id : { "send level", "send pan L", "send pan R", "send mute" })
        EXPECT_NE (send->getAutomatableParameterByID (id), nullptr) << id;

    EXPECT_NEAR (send->getGainDb(), 0.0f, 1e-4f);
    // The level is held between two ends: -120 dB becomes parameter value 0, which reads back as
    // the -100 dB floor, while 20 dB stops at 6 dB.
    send->setGainDb (-120.0f);
    EXPECT_EQ (send->sendLevelParam->getCurrentValue(), 0.0f);
    EXPECT_EQ (send->getGainDb(), -100.0f);
    send->setGainDb (20.0f);
    EXPECT_NEAR (send->getGainDb(), 6.0f, 1e-4f);

    // Out-of-range settings are pulled to the nearest limit, not refused: a depth of -10 becomes
    // -6 and law 7 becomes 2.
    send->setSendPanDepth (-10.0f);
    EXPECT_EQ (send->getSendPanDepth(), -6.0f);
    send->setSendPanLaw (7);
    EXPECT_EQ (send->getSendPanLaw(), 2);
    send->setSendFollowsTrackFader (true);
    EXPECT_TRUE (static_cast<bool> (send->state[IDs::sendFollowsTrackFader]));

    // Every stored property name must be a valid XML attribute name (the ids have
    // spaces), or a saved copy of the state would not read back.
    send->setGainDb (-3.0f);
    send->sendPanLParam->setParameter (0.5f, juce::sendNotification);
    send->sendPanRParam->setParameter (0.5f, juce::sendNotification);
    send->sendMuteParam->setParameter (1.0f, juce::sendNotification);
    // parseXML gives null for malformed text, as a name with a space would cause. The attribute
    // count then shows that no property was lost on the way.
    auto parsed = juce::parseXML (send->state.toXmlString());
    ASSERT_NE (parsed, nullptr);
    EXPECT_EQ (parsed->getNumAttributes(), send->state.getNumProperties());
}

TEST_F (AuxTest, SendGainsPerPanLaw)
{
    // About 0.7071, the gain of a pan position that is 3 dB down.
    const float halfRoot = std::sqrt (0.5f);

    struct Case
    {
        const char* name;
        int law; float panL, panR; int sourceChannels;
        float outL, outR;
    };

    // With law 0 each source channel has its own pan, so two centred pans sum on both sides: (1.0
    // + 0.5) * 0.7071 = 1.0607. The law 1 row takes the left source alone, giving 1.0 * 0.7071 on
    // each side with no trace of the 0.5. Law 2 turns down the side being moved away from: at -0.5
    // the left stays 1.0 and the right is 0.5 * 0.7071 = 0.3536.
    const Case cases[] = {
        { "stereo defaults keep L and R",       0, -1.0f,  1.0f, 2, 1.0f,            0.5f },
        { "both pans centred, -3 dB depth",     0,  0.0f,  0.0f, 2, 1.5f * halfRoot, 1.5f * halfRoot },
        { "mono source panned by pan L",        1,  0.0f,  1.0f, 2, halfRoot,        halfRoot },
        { "mono buffer is always law 1",        0,  1.0f, -1.0f, 1, 0.0f,            1.0f },
        { "balance hard right",                 2,  1.0f,  0.0f, 2, 0.0f,            0.5f },
        { "balance half left",                  2, -0.5f,  0.0f, 2, 1.0f,            0.5f * halfRoot },
    };

    for (const auto& c : cases)
    {
        send->setSendPanLaw (c.law);
        send->sendPanLParam->setParameter (c.panL, juce::sendNotification);
        send->sendPanRParam->setParameter (c.panR, juce::sendNotification);

        const auto bus = sendBlock (c.sourceChannels);
        EXPECT_NEAR (bus.getSample (0, 7), c.outL, 1e-4f) << c.name;
        EXPECT_NEAR (bus.getSample (1, 7), c.outR, 1e-4f) << c.name;
    }
}

TEST_F (AuxTest, LevelMuteEnableAndTrackFaderShapeTheSend)
{
    struct Case
    {
        const char* name;
        float levelDb; bool muted, enabled, follows; float trackDb;
        float expectedLeft;
    };

    // The left source is 1.0, so the expected value is the gain itself: -6 dB is 10^(-6/20) =
    // 0.501187. The last two rows differ just in the follow flag, which decides whether the same
    // -6 dB fader counts.
    const Case cases[] = {
        { "unity",                   0.0f,    false, true,  false,  0.0f, 1.0f },
        { "-6 dB",                  -6.0f,    false, true,  false,  0.0f, 0.501187f },
        { "silent at -100",       -100.0f,    false, true,  false,  0.0f, 0.0f },
        { "muted",                   0.0f,    true,  true,  false,  0.0f, 0.0f },
        { "disabled",                0.0f,    false, false, false,  0.0f, 0.0f },
        { "follows a -6 dB fader",   0.0f,    false, true,  true,  -6.0f, 0.501187f },
        { "fader ignored otherwise", 0.0f,    false, true,  false, -6.0f, 1.0f },
    };

    for (const auto& c : cases)
    {
        send->setGainDb (c.levelDb);
        send->sendMuteParam->setParameter (c.muted ? 1.0f : 0.0f, juce::sendNotification);
        send->setEnabled (c.enabled);
        send->setSendFollowsTrackFader (c.follows);
        track->getVolumePlugin()->setVolumeDb (c.trackDb);

        // The block size of 32 matches sendBlock()'s default length. Each initialise is paired
        // with a deinitialise before the next row changes the settings.
        send->baseClassInitialise ({ {}, 48000.0, 32 });
        const auto bus = sendBlock();
        send->baseClassDeinitialise();

        EXPECT_NEAR (bus.getSample (0, 3), c.expectedLeft, 1e-4f) << c.name;
    }
}

TEST_F (AuxTest, TheReturnAddsItsBusWhenEnabled)
{
    auto ret = dynamic_cast<AuxReturnPlugin*> (edit->getMasterPluginList().insertPlugin (AuxReturnPlugin::create (3), -1).get());
    ASSERT_NE (ret, nullptr);
    EXPECT_EQ (ret->getBusNumber(), 3);

    juce::AudioBuffer<float> dest (2, 16), bus (2, 16);
    dest.clear();
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (bus.getWritePointer (ch), 0.25f * (float) (ch + 1), 16);

    // The range covers samples 8 to 15, so sample 7 is the last one outside it and sample 8 the
    // first inside.
    PluginRenderContext rc;
    rc.destBuffer = &dest;
    rc.bufferStartSample = 8;
    rc.bufferNumSamples = 8;

    ret->applyFromBus (rc, bus);
    EXPECT_EQ (dest.getSample (0, 7), 0.0f) << "outside the context's range";
    EXPECT_EQ (dest.getSample (0, 8), 0.25f);
    EXPECT_EQ (dest.getSample (1, 15), 0.5f);

    // The destination still holds the first pass, so a return that went on adding would give 0.25
    // + 0.25 = 0.5 here.
    ret->setEnabled (false);
    ret->applyFromBus (rc, bus);
    EXPECT_EQ (dest.getSample (0, 8), 0.25f) << "a disabled return adds nothing";
}

} // namespace
