#include "../HeadlessMainWindow.h"
#include "../te/GraphBenchSupport.h"
#include "app/MainWindow.h"
#include "engine/EngineManager.h"
#include "platform/webview/HeadlessPage.h"
#include "render/LiveAudioBuffer.h"
#include "render/StreamingPreviewPlayer.h"
#include "te/DeviceManager.h"
#include "te/devices/HeadlessAudioIODeviceType.h"

#include <benchmark/benchmark.h>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

using namespace ostrevane;
using namespace ostrevane::render;

// One 512-frame output block of the streaming player at 44.1 kHz, reading a 48 kHz
// stream (so through the linear resampler) while a feeder thread appends far faster
// than real time. The first 240 s are there before the player starts (more than the
// measured blocks play), so every block plays received audio while the feeder appends. The counters are the
// mean block's share of its 11.6 ms period in per cent (aim: at most 5) and the
// slowest block.
static void BM_StreamingPlayerBlock512 (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::AudioDeviceManager devices;   // no device opened: the benchmark calls the callback itself
    StreamingPreviewPlayer player (devices, 44100.0);
    auto buffer = std::make_shared<LiveAudioBuffer> (48000.0, 2);

    std::vector<std::int16_t> chunk (2 * 4800);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = (std::int16_t) ((int) (i * 37 % 20000) - 10000);

    for (int i = 0; i < 2400; ++i)      // 240 s
        buffer->append (chunk.data(), 4800, 2);

    std::atomic<bool> stop { false };
    std::thread feeder ([&]
    {
        // Up to 60 s more, 0.1 s at a time, as fast as it goes.
        for (int i = 0; i < 600 && ! stop.load(); ++i)
            buffer->append (chunk.data(), 4800, 2);
    });

    player.start (buffer, 0.0);
    juce::AudioBuffer<float> out (2, 512);
    const juce::AudioIODeviceCallbackContext context {};
    double totalUs = 0.0, worstUs = 0.0;

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        player.audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), 2, 512, context);
        const auto us = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
        totalUs += us;
        worstUs = std::max (worstUs, us);
        benchmark::DoNotOptimize (out.getReadPointer (0)[0]);
    }

    stop = true;
    feeder.join();
    player.detach();

    const auto periodUs = 512.0 / 44100.0 * 1.0e6;
    state.counters["pct_of_period"] = 100.0 * totalUs / ((double) state.iterations() * periodUs);
    state.counters["worst_us"] = worstUs;
}
// 20,000 blocks play about 232 s of the stream: never past what was there first.
BENCHMARK (BM_StreamingPlayerBlock512)->Iterations (20000)->Unit (benchmark::kMicrosecond);

namespace
{
    /** A headless main window with the page ready and the engine's headless device
        running on its real-time clock (the device the program opens without a sound
        card), in a private home. */
    struct PreviewSession
    {
        PreviewSession()
        {
            home.root.getChildFile ("config").createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.root.getChildFile ("config").getFullPathName().toRawUTF8(), 1);
            window = std::make_unique<MainWindow> ("Ostrevane Pro", true, &page);
            window->loadFrontend();
            for (int i = 0; i < 3000 && ! page.isTakingInput(); ++i)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
            call (R"({"method":"app.frontendReady","id":"r","params":{}})");
            auto& devices = window->getWorkstation().getEngineManager().getEngine().getDeviceManager();
            devices.openHeadlessDeviceIfNoneOpen();
            device = dynamic_cast<te::HeadlessAudioIODevice*> (devices.deviceManager.getCurrentAudioDevice());
        }

        ~PreviewSession()   { window.reset(); }

        juce::String call (const juce::String& text)    { return bench::callBridge (*window, text); }

        juce::ScopedJuceInitialiser_GUI juceInit;
        bench::Folder home;
        platform::HeadlessPage page { -1, [] (const std::string&) {}, nullptr };
        std::unique_ptr<MainWindow> window;
        te::HeadlessAudioIODevice* device = nullptr;
    };
} // namespace

// "preview.play" of a local 10 s WAV (48 kHz stereo 24-bit) through the headless page, on the engine's
// headless device running in real time: from the command to the end of the first
// device block whose output is not silent (aim: 50 ms), watched from another thread.
// Counters: the median and slowest start, the blocks the device ran in between, and
// how long the command itself held the message thread.
static void BM_FilePreviewStartToFirstAudibleBlock (benchmark::State& state)
{
    PreviewSession session;

    if (session.device == nullptr)
    {
        state.SkipWithError ("the headless device did not open");
        return;
    }

    bench::Folder folder;
    const auto file = bench::writeSource (folder.root.getChildFile ("preview.wav"), 0, 10.0, 0.25f);
    const auto play = R"({"method":"preview.play","id":"p","params":{"filePath":)" + juce::JSON::toString (file.getFullPathName()) + "}}";
    std::vector<double> startMs, commandMs;
    double mostBlocks = 0;

    for (auto _ : state)
    {
        // Silence first, so a block that was already audible is never taken for the start.
        while (session.device->getLastOutputPeak() > 0.0f)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

        std::atomic<bool> stop { false };
        std::atomic<double> heardAt { -1.0 };
        std::atomic<juce::int64> heardBlock { -1 };
        auto* device = session.device;
        std::thread watcher ([&]
        {
            while (! stop.load())
            {
                if (device->getLastOutputPeak() > 0.0f)
                {
                    heardAt = juce::Time::getMillisecondCounterHiRes();
                    heardBlock = device->getNumBlocksProcessed();
                    return;
                }

                std::this_thread::sleep_for (std::chrono::microseconds (50));
            }
        });

        const auto firstBlock = device->getNumBlocksProcessed();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const auto reply = session.call (play);
        commandMs.push_back (juce::Time::getMillisecondCounterHiRes() - start);

        for (int i = 0; i < 5000 && heardAt.load() < 0; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

        stop = true;
        watcher.join();

        if (! reply.contains ("\"started\": true") && ! reply.contains ("\"started\":true"))
        {
            state.SkipWithError (("preview.play answered " + reply).toRawUTF8());
            return;
        }

        if (heardAt.load() < 0)
        {
            state.SkipWithError ("the preview was never heard");
            return;
        }

        startMs.push_back (heardAt.load() - start);
        mostBlocks = std::max (mostBlocks, (double) (heardBlock.load() - firstBlock));
        session.call (R"({"method":"preview.stop","id":"s","params":{}})");
    }

    std::sort (startMs.begin(), startMs.end());
    std::sort (commandMs.begin(), commandMs.end());
    state.counters["median_ms"] = startMs[startMs.size() / 2];
    state.counters["max_ms"] = startMs.back();
    state.counters["max_blocks"] = mostBlocks;
    state.counters["command_median_ms"] = commandMs[commandMs.size() / 2];
    state.counters["block_ms"] = 1000.0 * session.device->getCurrentBufferSizeSamples() / session.device->getCurrentSampleRate();
}
BENCHMARK (BM_FilePreviewStartToFirstAudibleBlock)->Unit (benchmark::kMillisecond)->Iterations (20);
