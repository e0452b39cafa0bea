/*
 * Times how long plug-in editor windows take to come up on an X display, driving the main window
 * through named commands. Both benchmarks build a DisplayedSession, create one insert on its
 * track, then repeat the same round: open, wait, close. The waiting code turns the message loop
 * itself, because the benchmark occupies the message thread. Each measured span is handed over as
 * manual time, so closing the window is left out of it. The hosted-editor benchmark is compiled
 * only when OSTREVANE_TEST_PLUGIN_EDITOR is defined.
 */
#include "app/MainWindow.h"
#include "engine/EngineManager.h"
#include "inserts/InsertManager.h"
#include "inserts/PluginEditorWindow.h"
#include "te/Engine.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/plugins/PluginManager.h"

#include "../../tests/support/platform/FakeWebView.h"
#include "../../tests/support/platform/IgnoreXErrors.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>

using namespace ostrevane;

namespace
{
    juce::var params (const juce::String& text)   { return juce::JSON::parse (text); }

    /** A desktop main window whose pages are fakes, with a session of one audio track "1".
        Needs a display (run under xvfb-run). */
    struct DisplayedSession
    {
        // The window already exists when this body runs, because the default member initialisers
        // come first. The session has to be put in place before the track can be created in it.
        DisplayedSession()
        {
            window->dispatchCommand ("app.frontendReady", params ("{}"), {});
            window->getWorkstation().getEngineManager().replaceWithEmptyEdit();
            window->getWorkstation().getEngineManager().createTrack ("audio", "A", 0, "1", {}, {}, 2);
        }

        // Must be asked before a DisplayedSession is built, since building one already opens the
        // main window. On true the error is recorded and the caller returns at once.
        static bool skippedWithoutDisplay (benchmark::State& state)
        {
            if (std::getenv ("DISPLAY") != nullptr)
                return false;

            state.SkipWithError ("needs a display (run under xvfb-run)");
            return true;
        }

        // The order of these members matters: they are built from top to bottom and destroyed from
        // bottom to top. The window keeps to the end of the list because it is given the address
        // of views and needs JUCE initialised, both when it is made and when it goes.
        test::IgnoreXErrors ignoreXErrors;
        juce::ScopedJuceInitialiser_GUI gui;
        test::FakeWebViewFactory views;
        std::unique_ptr<MainWindow> window = std::make_unique<MainWindow> ("Ostrevane Pro", false, &views);
    };

    /** Opening a built-in insert's window on the display (run under Xvfb): from
        "inserts.openEditor" until "pluginWindowState" "ready" reaches the window's page,
        the page's own "pluginWindow.ready" included; the window is closed between runs. */
    void BM_OpenBuiltInWindowUntilReady (benchmark::State& state)
    {
        if (DisplayedSession::skippedWithoutDisplay (state))
            return;

        DisplayedSession session;
        auto& window = session.window;
        auto& views = session.views;
        auto& inserts = window->getWorkstation().getInsertManager();
        // Created once, outside the loop, so that the iterations time the window and not the
        // making of the insert.
        inserts.createInsert ("1", "EQ", -1, "eq-1", {}, {}, nullptr, {});

        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            window->dispatchCommand ("inserts.openEditor", params (R"({"insertId": "eq-1"})"), {});
            auto* page = views.last;
            // Sent here on the page's behalf, since a fake page does not send it by itself.
            window->dispatchCommand ("pluginWindow.ready", params (R"({"contentWidth": 0, "contentHeight": 0})"), "eq-1");

            // The pushes are searched as one text for the word with its quotes, so
            // "pluginWindow.ready" would not match: a dot stands before its "ready", not a quote.
            // The page may still be null on the first check, which is why it is read again after
            // each turn.
            while (page == nullptr || ! page->pushes.joinIntoString ("\n").contains ("\"ready\""))
            {
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
                page = views.last;
            }

            // Seconds, as the library expects. The wait advances in loop turns of about 1 ms, so
            // differences smaller than that mean little.
            state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());

            // Manual time already leaves the closing out; the pause keeps it out of the reported
            // CPU time as well.
            state.PauseTiming();
            inserts.closeEditorWindow ("eq-1");
            // Gives messages left behind by the closing a chance to run before the next opening is
            // timed.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            state.ResumeTiming();
        }

        inserts.closeAllEditorWindows();
        window.reset();
    }

#if defined (OSTREVANE_TEST_PLUGIN_EDITOR)
    /** A hosted editor through its window (run under Xvfb): the test editor plug-in's own
        editor construction alone (construct_ms), then from "inserts.openEditor" until the
        editor is attached in the window, its page's "pluginWindow.ready" included
        (attach_ms). The window is closed between runs. */
    void BM_AttachHostedEditor (benchmark::State& state)
    {
        if (DisplayedSession::skippedWithoutDisplay (state))
            return;

        DisplayedSession session;
        auto& window = session.window;
        auto& plugins = window->getWorkstation().getEngineManager().getEngine().getPluginManager();
        auto& inserts = window->getWorkstation().getInsertManager();

        juce::OwnedArray<juce::PluginDescription> found;
        // Formats are first asked whether the path could be theirs, and only those that accept it
        // go on to examine the file.
        for (auto* format : plugins.pluginFormatManager.getFormats())
            if (format->fileMightContainThisPluginType (OSTREVANE_TEST_PLUGIN_EDITOR))
                format->findAllTypesForFile (found, OSTREVANE_TEST_PLUGIN_EDITOR);

        if (found.isEmpty())
        {
            state.SkipWithError ("the test editor plug-in was not found");
            return;
        }

        plugins.knownPluginList.addType (*found.getFirst());
        inserts.createInsert ("1", found.getFirst()->createIdentifierString(), -1, "ed", {}, {}, nullptr, {});
        // One null check below covers three cases: no such insert, an insert that is not an
        // external plug-in, and an external plug-in without an instance. A dynamic_cast of null
        // gives null.
        auto* plugin = dynamic_cast<te::ExternalPlugin*> (inserts.findInsert ("ed"));
        auto* instance = plugin != nullptr ? plugin->getAudioPluginInstance() : nullptr;

        if (instance == nullptr)
        {
            state.SkipWithError ("the test editor plug-in did not load");
            return;
        }

        const auto msSince = [] (std::chrono::steady_clock::time_point start)
        {
            return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        };

        double constructMs = 0.0, attachMs = 0.0;

        for (auto _ : state)
        {
            const auto constructStart = std::chrono::steady_clock::now();
            // The caller owns the editor returned here. JUCE hands back the existing editor while
            // a processor has one, so this one must be deleted before the window opens, or the
            // window would not construct its own. The time is taken before the deletion, which is
            // therefore not counted.
            std::unique_ptr<juce::AudioProcessorEditor> alone (instance->createEditorIfNeeded());
            constructMs += msSince (constructStart);
            alone.reset();

            const auto start = std::chrono::steady_clock::now();
            window->dispatchCommand ("inserts.openEditor", params (R"({"insertId": "ed"})"), {});
            window->dispatchCommand ("pluginWindow.ready", params (R"({"contentWidth": 0, "contentHeight": 0})"), "ed");

            // The window is looked up again after every turn, because a pointer kept across a loop
            // turn could outlive the window.
            for (auto* w = inserts.findEditorWindow ("ed"); w != nullptr && ! w->hasNativeEditor(); w = inserts.findEditorWindow ("ed"))
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

            const auto elapsed = msSince (start);
            attachMs += elapsed;
            state.SetIterationTime (elapsed / 1000.0);

            state.PauseTiming();
            inserts.closeEditorWindow ("ed");
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            state.ResumeTiming();
        }

        // Sums over all the runs are turned into means: 20 runs adding up to 800 ms are shown as
        // 40.
        state.counters["construct_ms"] = constructMs / (double) state.iterations();
        state.counters["attach_ms"] = attachMs / (double) state.iterations();
        inserts.closeAllEditorWindows();
        plugins.knownPluginList.clear();
        window.reset();
    }
#endif
} // namespace

#if defined (OSTREVANE_TEST_PLUGIN_EDITOR)
// UseManualTime makes SetIterationTime the figure that counts. The fixed number of iterations
// spares the library's trial runs, each of which would build the whole session again.
BENCHMARK (BM_AttachHostedEditor)->UseManualTime()->Iterations (20)->Unit (benchmark::kMillisecond);
#endif
BENCHMARK (BM_OpenBuiltInWindowUntilReady)->UseManualTime()->Iterations (30)->Unit (benchmark::kMillisecond);
