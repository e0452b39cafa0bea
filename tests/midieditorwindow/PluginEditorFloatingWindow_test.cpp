/*
 * Checks how a floating plug-in editor window sizes itself, copes with an editor too large for the
 * display, becomes visible, and asks again for an editor it does not have. Each test builds a
 * HostedWindow, which puts the real window on doubled services, a doubled plug-in and a clock that
 * the test advances. Sizing is spread between the attach and later timer ticks, so the order of
 * attaching, starting the timer and advancing the clock decides what can be checked.
 */
#include "midieditorwindow/PluginEditorFloatingWindow.h"
#include "support/InstanceDouble.h"
#include "support/SecondaryWindowTestSupport.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using midieditorwindow::PluginEditorFloatingWindow;

namespace
{
    /** An editor that remembers the scale it was asked for; one that is not resizable
        keeps its size, as a plug-in's fixed editor does. */
    struct SizedEditor final : public juce::AudioProcessorEditor
    {
        // width, height and fixed are set in the initialiser list because setSize calls resized(),
        // which reads them.
        SizedEditor (juce::AudioProcessor& p, int w, int h, bool canResize)
            : juce::AudioProcessorEditor (p), width (w), height (h), fixed (! canResize)
        {
            setResizable (canResize, false);
            setSize (w, h);
        }

        void resized() override
        {
            // The size is compared first because setSize calls resized() again; the nested call
            // finds the wanted size and stops.
            if (fixed && (getWidth() != width || getHeight() != height))
                setSize (width, height);
        }

        void setScaleFactor (float scale) override  { scales.push_back (scale); }

        const int width, height;
        const bool fixed;
        std::vector<float> scales;
    };

    struct HostedWindow
    {
        explicit HostedWindow (std::vector<DisplayArea> displays = {})
        {
            env.displays = std::move (displays);
            window = std::make_unique<PluginEditorFloatingWindow> ("k", "Knobs", true, env.views ("k"), "plugin-window.html",
                                                                   nullptr, env.services);
            // Only counts the requests and attaches nothing, so a window that asks still has no
            // editor at its next tick.
            window->onOpenEditor = [this] { ++attachRequests; };
        }

        SizedEditor* attach (int w, int h, bool resizable)
        {
            auto editor = std::make_unique<SizedEditor> (processor, w, h, resizable);
            // The window takes ownership below, so this pointer is good only while the window
            // keeps the editor.
            auto* raw = editor.get();
            juce::String error;
            EXPECT_TRUE (window->attachNativeEditor (std::move (editor), error)) << error;
            return raw;
        }

        // Destruction runs backwards through this order: the window and the editor it holds go
        // first, then the processor the editor refers to, then the services, and JUCE last.
        juce::ScopedJuceInitialiser_GUI gui;
        test::TestWindowServices env;
        test::InstanceDouble processor { test::describeDouble ("Knobs", "VST3", "/d/Knobs.vst3", 1) };
        std::unique_ptr<PluginEditorFloatingWindow> window;
        int attachRequests = 0;
    };

    const std::vector<DisplayArea> fullHd { { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, true } };
} // namespace

TEST (PluginEditorFloatingWindow, TheWindowFollowsItsEditorsSize)
{
    struct Case { int w, h; juce::Point<int> atAttach, afterTick; };
    // The window adds 24 to the editor's width and 100 to its height: 800 x 600 gives 824 x 700,
    // and 300 x 150 gives 324 x 250 once the minimum no longer holds.
    const Case cases[] = {
        { 300, 150, { 344, 280 }, { 324, 250 } },   // small: at least 344 x 280 until the tick
        { 800, 600, { 824, 700 }, { 824, 700 } },
    };

    for (const auto& c : cases)
    {
        HostedWindow h (fullHd);
        h.window->startEditorTimer();
        h.attach (c.w, c.h, false);
        // The difference of the two corners is the width and height as one Point.
        EXPECT_EQ (h.window->getBounds().getBottomRight() - h.window->getBounds().getTopLeft(), c.atAttach) << c.w;

        h.env.clock.advance (100);
        EXPECT_EQ (h.window->getWidth(), c.afterTick.x) << c.w;
        EXPECT_EQ (h.window->getHeight(), c.afterTick.y) << c.w;
        EXPECT_TRUE (h.window->getBounds().getY() >= 0 && h.window->getBounds().getBottom() <= 1040) << "inside the work area";
    }
}

TEST (PluginEditorFloatingWindow, ATooLargeEditorIsAskedOnceToShrinkAndOnceToScale)
{
    struct Case { int w, h; bool resizable; std::vector<float> scales; };
    // The work area is 1040 high and the window needs 100 of it, which leaves 940 for the editor.
    // For a height of 2000 that is 940 / 2000 = 0.47, and the request is 0.469, just below it. For
    // 8000 it would be 0.1175, but the request stops at 0.25. An editor that fits is asked
    // nothing.
    const Case cases[] = {
        { 3000, 2000, false, { 0.469f } },
        { 12000, 8000, false, { 0.25f } },
        { 400, 300, false, {} },
    };

    for (const auto& c : cases)
    {
        HostedWindow h (fullHd);
        testing::internal::CaptureStdout();
        auto* editor = h.attach (c.w, c.h, c.resizable);
        h.window->startEditorTimer();
        // Time for several ticks: the fixed editor stays too large whatever it is asked, so a
        // repeated request would show as a second entry in scales.
        h.env.clock.advance (1000);
        const auto out = juce::String (testing::internal::GetCapturedStdout());

        ASSERT_EQ (editor->scales.size(), c.scales.size()) << c.w;
        for (size_t i = 0; i < c.scales.size(); ++i)
            EXPECT_FLOAT_EQ (editor->scales[i], c.scales[i]) << c.w;

        if (c.w == 3000)
        {
            EXPECT_TRUE (out.contains ("[InsertManager] plug-in window: editor 3000x2000 is too large for the work area; asking host scale 0.469")) << out;
        }
        EXPECT_FALSE (h.window->fitPending) << "it gave up, keeping its position legal";
    }

    // A resizable one is first asked to take the largest size of its aspect that fits.
    HostedWindow h (fullHd);
    auto* editor = h.attach (3000, 2000, true);
    h.window->startEditorTimer();
    h.env.clock.advance (1000);
    EXPECT_TRUE (h.window->resizeTried);
    EXPECT_FALSE (h.window->fitPending);
    // 940 is the greatest height left, and the 3:2 aspect makes the width 940 * 3000 / 2000 =
    // 1410. The resize was enough, so no scale is requested.
    EXPECT_EQ (h.window->getWidth(), 1410 + 24);
    EXPECT_EQ (h.window->getHeight(), 940 + 100);
    EXPECT_TRUE (editor->scales.empty());
}

TEST (PluginEditorFloatingWindow, ItShowsOnlyWhenThePageAndTheEditorAreReady)
{
    HostedWindow h;
    auto* view = h.env.made["k"];
    EXPECT_EQ (h.window->getAlpha(), 0.0f);

    h.window->markWebSurfaceReady();
    h.window->requestPresent();
    EXPECT_FALSE (h.window->isRevealed()) << "no editor, no error, no crash notice yet";

    // An error counts as something to show, so the present request made above is now met without a
    // second one.
    h.window->showEditorError ("The plugin editor could not be opened.");
    EXPECT_TRUE (h.window->isRevealed());
    EXPECT_TRUE (h.window->editorFailed);
    EXPECT_TRUE (view->pushes[view->pushes.size() - 1].contains (R"("status": "error", "message": "The plugin editor could not be opened.")"))
        << view->pushes.joinIntoString ("\n");

    // An envelope of 16384 bytes arrives; one byte more is dropped.
    const auto before = view->pushes.size();
    // The envelope with empty data is 26 characters, so 16358 letters make exactly 16384 and 16359
    // make 16385. It is all ASCII, so characters and bytes agree.
    const auto overhead = juce::String (R"({"event": "e", "data": ""})").length();
    h.window->pushEvent ("e", juce::String::repeatedString ("x", 16384 - overhead));
    h.window->pushEvent ("e", juce::String::repeatedString ("x", 16385 - overhead));
    EXPECT_EQ (view->pushes.size(), before + 1);
}

TEST (PluginEditorFloatingWindow, OpenAnywayAsksForTheEditorAgain)
{
    HostedWindow h;
    h.window->awaitingOpenApproval = true;
    h.window->approveOpenAnyway();
    EXPECT_TRUE (h.window->openAnywayApproved);
    EXPECT_FALSE (h.window->awaitingOpenApproval);
    EXPECT_EQ (h.window->status, "loading");

    // The timer keeps asking once the page is ready.
    h.window->webSurfaceReady = true;
    h.env.clock.advance (300);
    // With no editor ever attached the asking goes on: 300 ms give three requests, one for each
    // 100 ms.
    EXPECT_EQ (h.attachRequests, 3);
}
