#include "app/MainWindow.h"
#include "engine/EngineManager.h"
#include "inserts/InsertManager.h"

#include "../../tests/support/platform/FakeWebView.h"
#include "../../tests/support/platform/IgnoreXErrors.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>

using namespace ostrevane;

namespace
{
    juce::var params (const juce::String& text)   { return juce::JSON::parse (text); }

    /** Opening a built-in insert's window on the display (run under Xvfb): from
        "inserts.openEditor" until "pluginWindowState" "ready" reaches the window's page,
        the page's own "pluginWindow.ready" included; the window is closed between runs. */
    void BM_OpenBuiltInWindowUntilReady (benchmark::State& state)
    {
        if (std::getenv ("DISPLAY") == nullptr)
        {
            state.SkipWithError ("needs a display (run under xvfb-run)");
            return;
        }

        test::IgnoreXErrors ignoreXErrors;
        juce::ScopedJuceInitialiser_GUI gui;
        test::FakeWebViewFactory views;
        auto window = std::make_unique<MainWindow> ("Ostrevane Pro", false, &views);
        window->dispatchCommand ("app.frontendReady", params ("{}"), {});
        window->getEngineManager().replaceWithEmptyEdit();
        window->getEngineManager().createTrack ("audio", "A", 0, "1", {}, {}, 2);
        auto& inserts = window->getInsertManager();
        inserts.createInsert ("1", "EQ", -1, "eq-1", {}, {}, nullptr, {});

        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            window->dispatchCommand ("inserts.openEditor", params (R"({"insertId": "eq-1"})"), {});
            auto* page = views.last;
            window->dispatchCommand ("pluginWindow.ready", params (R"({"contentWidth": 0, "contentHeight": 0})"), "eq-1");

            while (page == nullptr || ! page->pushes.joinIntoString ("\n").contains ("\"ready\""))
            {
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
                page = views.last;
            }

            state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());

            state.PauseTiming();
            inserts.closeEditorWindow ("eq-1");
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            state.ResumeTiming();
        }

        inserts.closeAllEditorWindows();
        window.reset();
    }
} // namespace

BENCHMARK (BM_OpenBuiltInWindowUntilReady)->UseManualTime()->Iterations (30)->Unit (benchmark::kMillisecond);
