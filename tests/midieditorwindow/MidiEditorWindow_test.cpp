/*
 * Follows an editor window through its life: built transparent, started to load its page, revealed
 * and stopped. A fake web view records page loads and pushed events and can report a dead
 * renderer, while a clock under the test's control drives the wait after a move and ages the
 * renderer deaths. The window reports back through onCloseRequested and onBoundsChanged, which the
 * fixture counts and collects. Close requests travel through the message queue, so the tests pump
 * it before looking at the count.
 */
#include "midieditorwindow/MidiEditorWindow.h"
#include "support/SecondaryWindowTestSupport.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using midieditorwindow::MidiEditorWindow;
using test::FakeWebView;

namespace
{
    struct WindowUnderTest
    {
        explicit WindowUnderTest (const juce::String& surface = "midi_editor_window")
        {
            window = std::make_unique<MidiEditorWindow> ("Bass", "plugin-window.html?x=1", env.views ("w"),
                                                         juce::Rectangle<int> (10, 20, 800, 500), nullptr,
                                                         juce::Point<int> (640, 400), true, surface,
                                                         FloatingPluginWindow::Layer::unowned, env.services);
            // The window's constructor has called the view factory by now, so the view is
            // registered under the tag "w".
            view = env.made["w"];
            window->onCloseRequested = [this] { ++closeRequests; };
            window->onBoundsChanged = [this] (juce::Rectangle<int> b) { settled.push_back (b); };
        }

        juce::ScopedJuceInitialiser_GUI gui;
        test::TestWindowServices env;
        std::unique_ptr<MidiEditorWindow> window;
        FakeWebView* view = nullptr;
        int closeRequests = 0;
        std::vector<juce::Rectangle<int>> settled;
    };
}

TEST (MidiEditorWindow, StartsTransparentAndShowsItselfOnlyWhenRevealed)
{
    WindowUnderTest w;
    EXPECT_EQ (w.window->getAlpha(), 0.0f);
    // Building the window loads nothing; the page is requested by start. From then on the window
    // counts as visible but stays at alpha 0 until reveal.
    EXPECT_TRUE (w.view->loads.isEmpty());

    w.window->start();
    EXPECT_EQ (w.view->loads, juce::StringArray { "plugin-window.html?x=1" });
    EXPECT_TRUE (w.window->isVisible());
    EXPECT_EQ (w.window->getAlpha(), 0.0f);

    w.window->reveal (false);
    EXPECT_EQ (w.window->getAlpha(), 1.0f);
    EXPECT_TRUE (w.window->isRevealed());
}

TEST (MidiEditorWindow, PushesEnvelopesUpToTheLimitAndNothingOnceStopped)
{
    WindowUnderTest w;

    // {"event": "e", "data": "…"} with the data's length chosen to give the envelope's size.
    const auto envelopeOfSize = [] (int bytes)
    {
        // The envelope with empty data takes 26 bytes, so a 16384 byte envelope needs 16358
        // letters. The letter a is one byte and is not escaped, which keeps the sum exact.
        const int overhead = (int) juce::String (R"({"event": "e", "data": ""})").getNumBytesAsUTF8();
        return juce::String::repeatedString ("a", bytes - overhead);
    };

    struct Case { int bytes; bool delivered; };
    // The limit applies to the whole envelope, not the data alone, and 16384 itself is still
    // delivered. A larger event is dropped, not cut short.
    for (auto c : { Case { 16384, true }, Case { 16385, false } })
    {
        w.view->pushes.clear();
        w.window->pushEvent ("e", envelopeOfSize (c.bytes));
        EXPECT_EQ (w.view->pushes.size(), c.delivered ? 1 : 0) << c.bytes;
    }

    w.view->pushes.clear();
    w.window->pushEvent ("midiEditorContext", juce::JSON::parse (R"({"a": 1})"));
    ASSERT_EQ (w.view->pushes.size(), 1);
    // Parsed JSON goes into the envelope as an object, not as quoted text.
    EXPECT_EQ (w.view->pushes[0], R"({"event": "midiEditorContext", "data": {"a": 1}})");

    w.window->stop();
    w.window->pushEvent ("e", 1);
    EXPECT_EQ (w.view->pushes.size(), 1);
}

TEST (MidiEditorWindow, ACloseRequestPostedBeforeStopDoesNothingAfterIt)
{
    WindowUnderTest w;
    w.window->closeButtonPressed();
    ASSERT_TRUE (test::pumpMessagesPostedSoFar());
    EXPECT_EQ (w.closeRequests, 1);

    // The request is already in the queue when stop runs and is delivered only by the pump after
    // it. The window has to check again on delivery, or the count would reach 2.
    w.window->closeButtonPressed();
    w.window->stop();
    ASSERT_TRUE (test::pumpMessagesPostedSoFar());
    EXPECT_EQ (w.closeRequests, 1);
}

TEST (MidiEditorWindow, ADragIsReportedOnce250MsAfterItsLastMoveAndOnlyOnceRevealed)
{
    WindowUnderTest w;
    w.window->start();

    // Before the first reveal nothing is reported.
    w.window->setTopLeftPosition (30, 30);
    // Far longer than the 250 ms wait, so the missing report is due to the window not being
    // revealed yet.
    w.env.clock.advance (1000);
    EXPECT_TRUE (w.settled.empty());

    w.window->reveal (false);

    // A drag of three seconds, a move every 20 ms.
    for (int step = 0; step < 150; ++step)
    {
        w.window->setTopLeftPosition (40 + step, 50);
        // At 20 ms per move the wait starts over long before it runs out, so three seconds of
        // dragging report nothing.
        w.env.clock.advance (20);
    }
    EXPECT_TRUE (w.settled.empty());

    // The loop already advanced 20 ms after the last move: 20 + 229 = 249, and one more
    // millisecond makes 250. The last step was 149, so the reported x is 40 + 149 = 189.
    w.env.clock.advance (229);
    EXPECT_TRUE (w.settled.empty());
    w.env.clock.advance (1);
    ASSERT_EQ (w.settled.size(), 1u);
    EXPECT_EQ (w.settled[0], juce::Rectangle<int> (189, 50, 800, 500));

    w.env.clock.advance (5000);
    EXPECT_EQ (w.settled.size(), 1u);
}

TEST (MidiEditorWindow, RevealWithFocusWhileAnOverlayHoldsItBehindNeitherRaisesNorFocuses)
{
    WindowUnderTest w;
    w.window->start();
    w.window->setInAppOverlays ({ { "menu", { 0, 0, 100, 100 } } });
    ASSERT_TRUE (w.window->heldBehindMain);

    w.env.chrome.calls.clear();
    w.window->reveal (true);
    // The reveal itself still happens; just the raise is left out, since it would put the window
    // over the overlay.
    EXPECT_TRUE (w.window->isVisible());
    EXPECT_FALSE (w.env.chrome.calls.contains ("bringToFront")) << w.env.chrome.calls.joinIntoString (" ");

    // Acknowledged, it comes forward with focus.
    w.window->acknowledgeOverlays();
    w.window->reveal (true);
    EXPECT_TRUE (w.env.chrome.calls.contains ("bringToFront"));
}

TEST (MidiEditorWindow, RendererDeathsReloadThreeTimesWithinTwoMinutesThenAskToClose)
{
    struct Case { const char* surface; std::vector<int> gapsMs; int reloads; int closes; };
    // A death is answered with a reload while fewer than three others lie within the last 120000
    // ms. With gaps of 1000 the fourth finds three and asks to close. In the third row the deaths
    // fall at 0, 40001, 80001 and 120001, so the first has dropped out by the fourth and a fourth
    // reload follows.
    const Case cases[] = {
        { "midi_editor_window", { 0, 1000, 1000, 1000 },    3, 1 },
        { "automation_window",  { 0, 1000, 1000, 1000 },    3, 1 },
        { "midi_editor_window", { 0, 40001, 40000, 40000 }, 4, 0 },   // the first is 120001 ms old at the fourth
        { "midi_editor_window", { 0, 40000, 40000, 40000 }, 3, 1 },   // exactly 120000 ms old still counts
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.surface + juce::String (" ") + juce::String (c.gapsMs[1]));
        WindowUnderTest w (c.surface);
        w.window->start();
        // Removes the load made by start, so that what remains is reloads.
        w.view->loads.clear();

        for (auto gap : c.gapsMs)
        {
            w.env.clock.nowMs += gap;
            w.view->events.webProcessTerminated ("render_process_exited");
        }

        ASSERT_TRUE (test::pumpMessagesPostedSoFar());
        // Builds a list with the page address repeated once per expected reload; the address has
        // no spaces, so splitting on them is exact.
        EXPECT_EQ (w.view->loads, juce::StringArray::fromTokens (juce::String::repeatedString ("plugin-window.html?x=1 ", c.reloads).trim(), false));
        EXPECT_EQ (w.closeRequests, c.closes);

        juce::StringArray expected;
        // Four deaths are reported per case whatever the answer: the first ones as reloaded, and
        // any beyond the reload count as closed_window, with the surface name passed to the
        // constructor.
        for (int i = 0; i < 4; ++i)
            expected.add ("render_process_exited " + juce::String (c.surface) + (i < c.reloads ? " reloaded" : " closed_window"));
        EXPECT_EQ (w.env.rendererExits, expected);
    }
}
