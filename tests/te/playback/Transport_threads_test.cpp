#include "PlaybackTestSupport.h"

#include <gtest/gtest.h>
#include <thread>

namespace
{
using namespace te;

/** A device thread that calls the engine's callback about every millisecond, the
    way a real driver would, while the test's thread is the message thread. */
struct DeviceThread
{
    explicit DeviceThread (DeviceCallback& c) : callback (c)
    {
        callback.prepare (48000.0, 48);
        thread = std::thread ([this]
        {
            juce::AudioBuffer<float> out (2, 48);

            while (! stopRequested.load())
            {
                callback.process (nullptr, 0, out.getArrayOfWritePointers(), 2, 48);
                numBlocks.fetch_add (1);

                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 48; ++i)
                        if (! std::isfinite (out.getSample (ch, i)))
                            badSamples.fetch_add (1);

                std::this_thread::sleep_for (std::chrono::microseconds (500));
            }
        });
    }

    ~DeviceThread()
    {
        stopRequested = true;
        thread.join();
        callback.audioDeviceStopped();
    }

    void waitForBlocks (int n)
    {
        const auto target = numBlocks.load() + n;

        while (numBlocks.load() < target)
            ostrevane::test::PlaybackFixture::pumpMessages (1);
    }

    DeviceCallback& callback;
    std::atomic<bool> stopRequested { false };
    std::atomic<int> numBlocks { 0 }, badSamples { 0 };
    std::thread thread;
};

struct TransportThreadsTest : testing::Test
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    Engine engine { nullptr, nullptr, std::make_unique<ostrevane::test::NoDeviceBehaviour>() };
    std::unique_ptr<Edit> edit = Edit::createEmptyEdit ({ engine, {}, {} });
};

TEST_F (TransportThreadsTest, TransportAndRebuildsWhileTheDeviceRuns)
{
    auto& transport = edit->getTransport();
    DeviceThread device (engine.getDeviceManager().getDeviceCallback());
    edit->setClickTrackEnabled (true);

    ASSERT_TRUE (transport.play (false));
    device.waitForBlocks (5);
    EXPECT_TRUE (transport.isPlaying());

    for (int round = 0; round < 40; ++round)
    {
        switch (round % 8)
        {
            case 0: transport.setPosition (TimePosition::fromSeconds (round * 0.25)); break;
            case 1: transport.setLoopRange ({ TimePosition::fromSeconds (0.1), TimePosition::fromSeconds (0.2) }); transport.setLooping (true); break;
            case 2: edit->insertNewAudioTrack ({ nullptr, nullptr }); break;
            case 3: transport.rebuildGraphNow(); break;
            case 4: edit->restartPlayback(); edit->restartPlayback(); break;
            case 5: transport.stop (false, false); break;
            case 6: transport.play (false); transport.setLooping (false); break;
            case 7: { TransportControl::ReallocationInhibitor hold (transport); edit->restartPlayback(); } break;
        }

        // Read what the audio thread publishes while it runs.
        const auto position = transport.getPosition().inSeconds();
        EXPECT_TRUE (std::isfinite (position));
        EXPECT_GE (transport.getCurrentPlaybackContext()->getNumGraphRebuilds(), 1);
        const auto stats = engine.getDeviceManager().getDeviceCallback().getCpuStatistics();
        EXPECT_GE (stats.maxCallbackSeconds, stats.meanCallbackSeconds);

        device.waitForBlocks (2);
    }

    // A seek is seen at once (the device may already have played blocks past it: how
    // many depends on how busy the machine is) and acknowledged by the device thread
    // soon after.
    transport.setPosition (TimePosition::fromSeconds (7.0));
    EXPECT_GE (transport.getPosition().inSeconds(), 7.0);
    device.waitForBlocks (3);
    EXPECT_GE (transport.getPosition().inSeconds(), 7.0);

    // Graphs handed back by the audio thread are freed by the message thread.
    EXPECT_TRUE (ostrevane::test::pumpUntil ([&] { return transport.getCurrentPlaybackContext()->getNumGraphsAwaitingRelease() == 0; }));

    // Freeing the context while the device runs waits for the callback to leave it.
    transport.stop (false, true);
    EXPECT_FALSE (transport.isPlayContextActive());
    EXPECT_FALSE (transport.isPlaying());

    ASSERT_TRUE (transport.play (false));
    device.waitForBlocks (3);
    EXPECT_TRUE (transport.isPlaying());

    EXPECT_EQ (device.badSamples.load(), 0);
}

TEST_F (TransportThreadsTest, EditsComeAndGoWhileTheDeviceRuns)
{
    DeviceThread device (engine.getDeviceManager().getDeviceCallback());

    for (int i = 0; i < 10; ++i)
    {
        auto other = Edit::createEmptyEdit ({ engine, {}, {} });
        ASSERT_TRUE (other->getTransport().play (false));
        device.waitForBlocks (2);
        other = nullptr;
    }

    edit->getTransport().play (false);
    device.waitForBlocks (2);
    EXPECT_TRUE (edit->getTransport().isPlaying());
}

} // namespace
