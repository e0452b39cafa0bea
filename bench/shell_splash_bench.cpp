#include "app/SplashWindow.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <ctime>

using namespace ostrevane;

namespace
{

double processCpuMs() noexcept
{
    timespec now {};
    ::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) * 1.0e3 + static_cast<double> (now.tv_nsec) * 1.0e-6;
}

/*  The process's CPU time over 10 s of running the message loop, as a share of one core:
    with the splash shown and faded in (range 1), or with nothing on screen (range 0), in
    the same process. Needs a display (run under xvfb-run); skipped without one. */
void BM_SplashCpuAfterFadeIn (benchmark::State& state)
{
    if (std::getenv ("DISPLAY") == nullptr)
    {
        state.SkipWithError ("no display: run under xvfb-run");
        return;
    }

    // A bare server (no window manager) refuses some of the window properties the splash
    // asks for; as in the splash's own test, those errors are not what is measured.
    const auto previousHandler = XSetErrorHandler ([] (::Display*, XErrorEvent*) { return 0; });

    const bool withSplash = state.range (0) != 0;
    juce::ScopedJuceInitialiser_GUI gui;
    auto* messages = juce::MessageManager::getInstance();
    std::unique_ptr<SplashWindow> splash;
    int paints = 0;

    if (withSplash)
    {
        splash = std::make_unique<SplashWindow> (true);
        for (int i = 0; i < 2000 && ! splash->hasFinishedFadeIn(); ++i)
            messages->runDispatchLoopUntil (5);
        splash->content.onPaintArea = [&] (juce::Rectangle<int>) { ++paints; };
    }

    double share = 0;

    for (auto _ : state)
    {
        const auto cpuBefore = processCpuMs();
        const auto wallBefore = juce::Time::getMillisecondCounterHiRes();
        messages->runDispatchLoopUntil (10000);
        const auto wall = juce::Time::getMillisecondCounterHiRes() - wallBefore;
        share = (processCpuMs() - cpuBefore) / wall;
    }

    state.counters["cpuPercentOfOneCore"] = share * 100.0;
    state.counters["paintsPerSecond"] = paints / 10.0;
    splash.reset();
    XSetErrorHandler (previousHandler);
}

BENCHMARK (BM_SplashCpuAfterFadeIn)->Arg (0)->Arg (1)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();

} // namespace
