#include "realtime/RealtimeCounting.h"

#include "render/LiveAudioBuffer.h"
#include "render/StreamingPreviewPlayer.h"
#include "te/graph/RealtimeThread.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

using namespace ostrevane;
using namespace ostrevane::render;

// The streaming player on the audio thread while the stream still arrives: a 48 kHz
// stream played at 44.1 kHz (the resampling path), with a seek and the buffering wait
// at the end of what arrived, neither allocates, locks nor reads. The feeder's own chunk
// allocations happen on its thread and are not counted.
TEST (StreamingPlayerRealtime, PlaysAGrowingStreamWithoutAllocatingOrLocking)
{
   #if ! OSTREVANE_COUNTS_REALTIME_USE
    GTEST_SKIP() << "sanitizer builds count with their own allocator";
   #endif

    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::AudioDeviceManager devices;   // nothing opened: the test is the device
    StreamingPreviewPlayer player (devices, 44100.0);
    auto buffer = std::make_shared<LiveAudioBuffer> (48000.0, 2);

    std::vector<std::int16_t> chunk (2 * 4800);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = (std::int16_t) ((int) (i * 37 % 20000) - 10000);

    ASSERT_TRUE (buffer->append (chunk.data(), 4800, 2));
    player.start (buffer, 0.0);

    constexpr int blocks = 2000;   // about 23 s of output; the feeder brings about 20 s
    std::atomic<int> blocksPlayed { 0 };
    std::atomic<bool> halfway { false };

    test::realtime::Counting counting;

    std::thread feeder ([&]
    {
        for (int i = 0; i < 200 && blocksPlayed.load() < blocks; ++i)
        {
            buffer->append (chunk.data(), 4800, 2);
            std::this_thread::yield();
        }

        buffer->markFinished();
    });

    std::thread audio ([&]
    {
        const te::RealtimeThread::Scope realtime;
        juce::AudioBuffer<float> out (2, 512);
        const juce::AudioIODeviceCallbackContext context {};

        for (int b = 0; b < blocks; ++b)
        {
            if (b == blocks / 2)
                halfway = true;

            player.audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), 2, 512, context);
            blocksPlayed.store (b + 1);
        }
    });

    // A seek from the message thread while the audio thread plays: one atomic slot.
    while (! halfway.load())
        std::this_thread::yield();
    player.seek (1.0);

    audio.join();
    feeder.join();
    const auto counts = counting.stop();
    player.detach();

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
    EXPECT_EQ (counts.reads, 0);
}
