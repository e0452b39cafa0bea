#include "realtime/RealtimeCounting.h"

#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "render/AudioFilePreviewPlayer.h"
#include "support/ScratchFolder.h"
#include "te/DeviceManager.h"
#include "te/devices/HeadlessAudioIODeviceType.h"
#include "te/graph/RealtimeThread.h"

#include <gtest/gtest.h>
#include <thread>

using namespace ostrevane;
using namespace ostrevane::render;
using ostrevane::engine::EngineManager;

namespace
{
    /** A 3 s 44.1 kHz stereo 16-bit WAV of a sine that is never silent for a block. */
    juce::File writeSine (const juce::File& file)
    {
        juce::AudioBuffer<float> audio (2, 3 * 44100);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (c, i, 0.25f * (float) std::sin (0.05 * i + 0.3 + c));

        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (file.createOutputStream().release(),
                                                                                                 44100.0, 2, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        return file;
    }
} // namespace

// A file preview on the engine's device: the device's thread (here the test's own,
// stepping the device block by block) plays the file, through a seek from the message
// thread and past the file's end, and never reads from a file itself; the read-ahead
// thread does all the reading. The counter is first shown to see a file read made on
// a real-time thread.
TEST (FilePreviewRealtime, TheAudioThreadNeverReadsTheFile)
{
   #if ! OSTREVANE_COUNTS_REALTIME_USE
    GTEST_SKIP() << "sanitizer builds count with their own allocator and interceptors";
   #endif

    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScopedScratchHome home;
    EngineManager engine { std::make_unique<settings::OstrevanePropertyStorage> (false) };
    auto& devices = engine.getEngine().getDeviceManager();
    devices.getHeadlessDeviceType()->setClock (te::HeadlessAudioIODeviceType::Clock::stepped);
    ASSERT_TRUE (devices.openHeadlessDeviceIfNoneOpen (2, 2));
    auto* device = dynamic_cast<te::HeadlessAudioIODevice*> (devices.deviceManager.getCurrentAudioDevice());
    ASSERT_NE (device, nullptr);
    const auto file = writeSine (home.scratch.file ("preview.wav"));

    {
        test::realtime::Counting counting;
        std::thread reader ([&]
        {
            const te::RealtimeThread::Scope realtime;
            juce::FileInputStream in (file);
            char bytes[64];
            EXPECT_EQ (in.read (bytes, (int) sizeof bytes), (int) sizeof bytes);
        });
        reader.join();
        ASSERT_GT (counting.stop().reads, 0) << "the interposer must see a file read on a real-time thread";
    }

    AudioFilePreviewPlayer player (engine);
    ASSERT_TRUE (player.play (file, 0.0));

    const auto blockSeconds = device->getCurrentBufferSizeSamples() / device->getCurrentSampleRate();
    const auto blocks = (int) (4.0 / blockSeconds);   // the whole file, a second of it again after the seek, and its end
    std::atomic<int> played { 0 };
    float loudest = 0.0f;

    test::realtime::Counting counting;
    std::thread audio ([&]
    {
        const te::RealtimeThread::Scope realtime;
        juce::AudioBuffer<float> out (2, device->getCurrentBufferSizeSamples());

        for (int b = 0; b < blocks; ++b)
        {
            if (! device->step (nullptr, &out))
                break;

            loudest = std::max (loudest, out.getMagnitude (0, out.getNumSamples()));
            played = b + 1;
        }
    });

    // A seek once the audio thread is a second in.
    while (played.load() < (int) (1.0 / blockSeconds) && played.load() < blocks)
        std::this_thread::yield();

    player.seek (2.0);
    audio.join();
    const auto counts = counting.stop();

    EXPECT_EQ (played.load(), blocks);
    EXPECT_GT (loudest, 0.2f) << "the file was heard";
    EXPECT_EQ (counts.reads, 0);
    player.stop();
}
