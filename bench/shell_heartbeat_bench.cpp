#include "HeadlessMainWindow.h"
#include "app/MainWindow.h"
#include "engine/EngineManager.h"
#include "platform/webview/HeadlessPage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

// The main window's 16 ms heartbeat with a large session playing: 128 audio tracks with
// their meters, the transport running on the headless device, the page ready. Ticks run
// back to back; what is due on a tick is counted in ticks, not read from the clock, so
// every 2nd tick builds a meter frame and every 12th the transport state, as at 16 ms
// (what is sent is fewer: unchanged texts and silent frames are thinned).

using namespace ostrevane;

namespace
{
    struct PlayingSession
    {
        PlayingSession()
        {
            window = bench::openReadyWindow (page);

            for (int i = 1; i <= 128; ++i)
                call (R"({"method":"tracks.create","id":"t","params":{"id":")" + juce::String (i) + R"(","name":"T)"
                      + juce::String (i) + R"("}})");

            // The transport moves with the headless device's clock, so its state changes.
            window->getWorkstation().getEngineManager().getEngine().getDeviceManager().openHeadlessDeviceIfNoneOpen();
            call (R"({"method":"transport.play","id":"p","params":{}})");
        }

        ~PlayingSession()   { window.reset(); }

        juce::String call (const juce::String& text)    { return bench::callBridge (*window, text); }

        // The heartbeat is the window's private 16 ms timer; the benchmark calls it as the
        // timer would (only a C-style cast reaches a private base).
        void tick()     { ((juce::Timer&) *window).timerCallback(); }

        juce::ScopedJuceInitialiser_GUI juceInit;
        int lines = 0, meterFrames = 0, transportStates = 0;
        platform::HeadlessPage page { -1, [this] (const std::string& line)
        {
            ++lines;
            if (line.find ("meterFrame") != std::string::npos)        ++meterFrames;
            if (line.find ("transportState") != std::string::npos)    ++transportStates;
        }, nullptr };
        std::unique_ptr<MainWindow> window;
    };
}

static void BM_HeartbeatTick128TracksPlaying (benchmark::State& state)
{
    PlayingSession session;
    std::vector<double> micros;
    micros.reserve (10000);

    for (auto _ : state)
    {
        for (int i = 0; i < 10000; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            session.tick();
            micros.push_back (std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count());
        }
    }

    // Events reach the page through the message loop.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    bench::reportPercentiles (state, micros);
    state.counters["max_us"] = micros.back();
    state.counters["lines"] = session.lines;
    state.counters["meterFrames"] = session.meterFrames;
    state.counters["transportStates"] = session.transportStates;
}

BENCHMARK (BM_HeartbeatTick128TracksPlaying)->Iterations (1)->Unit (benchmark::kMillisecond);
