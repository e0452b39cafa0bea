/*
 * Exercises a splash built without a display: its status text, its continue button, its placement,
 * and the timing and drawing of its animation. Placement, opacity, sweep and button shades come
 * from static functions, so they are compared with fixed numbers. Button clicks travel through the
 * message queue, so those tests deliver the queue before they look at the result.
 */
#include "app/SplashWindow.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <thread>

using ostrevane::SplashComponent;
using ostrevane::SplashTextButton;
using ostrevane::SplashWindow;

namespace
{
    struct Splash : ::testing::Test
    {
        /** Delivers the messages posted so far (a button's click arrives as one). */
        static void deliverPosted() { ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar()); }

        // Declared before the splash so that JUCE is running when the window is built and still
        // running when it is destroyed, as members go in reverse order.
        juce::ScopedJuceInitialiser_GUI gui;
        SplashWindow splash { false };
    };
}

TEST_F (Splash, StatusesLoseTheirTrailingDotsButTheFirstTextKeepsThem)
{
    // This text is there before the first setStatus call and keeps its dots. In the table below
    // one or three trailing dots go, a dot inside the text stays, and a text of dots alone becomes
    // empty.
    EXPECT_EQ (splash.getStatus(), "Starting audio engine...");

    const std::pair<const char*, const char*> cases[] = {
        { "Scanning audio devices...", "Scanning audio devices" },
        { "Opening Ostrevane Pro.", "Opening Ostrevane Pro" },
        { "v1.2 ready", "v1.2 ready" },
        { "...", "" },
    };

    for (auto [given, shown] : cases)
    {
        splash.setStatus (given);
        EXPECT_EQ (splash.getStatus(), shown) << given;
    }
}

TEST_F (Splash, DeferredStatusShowsOnlyTheLastHeldTextWhenTheModeEnds)
{
    splash.setStatus ("Preparing plugin windows...");
    splash.setDeferredStatusMode (true);
    // Gets past the hold and shows at once, but still loses its trailing dots.
    splash.showStatusDirectly ("Scanning plugins...");

    // Held back from another thread too: the text is swapped in whole.
    std::thread other ([this] { splash.setStatus ("first held"); });
    // Joining first fixes the order: "first held" is stored before the next text replaces it, so
    // it is never shown.
    other.join();
    splash.setStatus ("Opening Ostrevane Pro...");
    EXPECT_EQ (splash.getStatus(), "Scanning plugins");

    splash.setDeferredStatusMode (false);
    EXPECT_EQ (splash.getStatus(), "Opening Ostrevane Pro");

    // Nothing held back: the shown status stays.
    splash.setDeferredStatusMode (true);
    splash.showStatusDirectly ("Scanning plugins (3/9): Gain");
    splash.setStatus ("dropped");
    // Forgets "dropped", which would otherwise be shown when the mode ends on the next line.
    splash.clearPendingStatus();
    splash.setDeferredStatusMode (false);
    EXPECT_EQ (splash.getStatus(), "Scanning plugins (3/9): Gain");
}

TEST_F (Splash, ContinueButtonIsOfferedOnceAndPressedAtMostOnce)
{
    int continued = 0;
    splash.onContinueInBackground = [&] { ++continued; };

    EXPECT_FALSE (splash.isContinueOffered());
    splash.offerContinueInBackground();
    splash.offerContinueInBackground();
    EXPECT_TRUE (splash.isContinueOffered());
    EXPECT_EQ (splash.content.continueButton.getButtonText(), "Continue in the background");

    // Return while focused presses it (the click arrives as a message); after that the
    // button is disabled and a second press, by key or click, does nothing.
    auto& button = splash.content.continueButton;
    EXPECT_TRUE (button.keyPressed (juce::KeyPress (13)));
    deliverPosted();
    EXPECT_EQ (continued, 1);
    EXPECT_FALSE (button.isEnabled());

    EXPECT_FALSE (button.keyPressed (juce::KeyPress (32)));
    // The click is only posted here, so the queue must be delivered before the count is compared;
    // otherwise the check would pass without the click having been handled.
    button.triggerClick();
    deliverPosted();
    EXPECT_EQ (continued, 1);
}

TEST_F (Splash, OnlyReturnAndSpacePressTheButtonAndNotWhileItsParentIsDisabled)
{
    int continued = 0;
    splash.onContinueInBackground = [&] { ++continued; };
    splash.offerContinueInBackground();
    auto& button = splash.content.continueButton;

    EXPECT_FALSE (button.keyPressed (juce::KeyPress ('a')));
    EXPECT_FALSE (button.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));

    // JUCE counts a component as enabled only while its parents are, so disabling the content is
    // enough to make the button refuse the key.
    splash.content.setEnabled (false);
    EXPECT_FALSE (button.keyPressed (juce::KeyPress (32)));
    deliverPosted();
    EXPECT_EQ (continued, 0);

    splash.content.setEnabled (true);
    EXPECT_TRUE (button.keyPressed (juce::KeyPress (32)));
    deliverPosted();
    EXPECT_EQ (continued, 1);
}

TEST_F (Splash, SplashIsAlways560By360CentredOnTheUserArea)
{
    // Each corner is the area's origin plus half the spare room. For the second row that is 1920 +
    // (1280 - 560) / 2 = 2280 and 30 + (1000 - 360) / 2 = 350; in the third the spare room is
    // negative, which gives -80 and -30.
    const std::pair<juce::Rectangle<int>, juce::Rectangle<int>> cases[] = {
        { { 0, 0, 1920, 1040 }, { 680, 340, 560, 360 } },
        { { 1920, 30, 1280, 1000 }, { 2280, 350, 560, 360 } },
        { { 0, 0, 400, 300 }, { -80, -30, 560, 360 } },   // smaller than the splash: it spills over
    };

    for (auto [area, expected] : cases)
        EXPECT_EQ (SplashWindow::boundsForUserArea (area), expected) << area.toString();

    EXPECT_EQ (splash.getWidth(), 560);
    EXPECT_EQ (splash.content.getBounds(), splash.getLocalBounds());
}

TEST_F (Splash, FadeInEasesOutOverSixHundredMillisecondsAndTheSweepCrossesTheWidth)
{
    // Times outside 0 to 600 ms are clamped. Halfway, at 300 ms, the opacity is already 1 - 0.5³ =
    // 0.875, so most of the fade happens early.
    const std::pair<double, float> fade[] = { { -5.0, 0.0f }, { 0.0, 0.0f }, { 300.0, 0.875f }, { 600.0, 1.0f }, { 5000.0, 1.0f } };
    for (auto [ms, opacity] : fade)
        EXPECT_NEAR (SplashComponent::fadeInOpacity (ms), opacity, 1e-6) << ms;

    // Enters at the left edge, leaves at the right edge, repeats every 1800 ms.
    const std::pair<double, float> sweep[] = { { 0.0, -120.0f }, { 900.0, 220.0f }, { 1799.999, 560.0f }, { 1800.0, -120.0f }, { 450.0, -35.0f } };
    // One cycle covers 560 + 120 = 680 units. The motion is eased, not linear: a quarter of the
    // way through, at 450 ms, it has covered 2 × 0.25² × 680 = 85 units, and -120 + 85 = -35.
    for (auto [ms, x] : sweep)
        EXPECT_NEAR (SplashComponent::sweepX (ms, 560.0f), x, 0.01f) << ms;
}

TEST_F (Splash, RepaintedAreasAndButtonStatesFollowTheComponentSize)
{
    // The row starts 36 px above the bottom: 360 - 36 = 324. In a height of 20 it would span -16
    // to 4, and clipping to the component leaves the 4 px from 0.
    EXPECT_EQ (SplashComponent::statusRowBounds (560, 360), juce::Rectangle<int> (0, 324, 560, 20));
    EXPECT_EQ (SplashComponent::statusRowBounds (100, 20), juce::Rectangle<int> (0, 0, 100, 4));
    EXPECT_EQ (SplashComponent::progressStripBounds (560, 360), juce::Rectangle<int> (0, 358, 560, 2));
    EXPECT_TRUE (SplashComponent::progressStripBounds (560, 0).isEmpty());

    struct Case { bool enabled, highlighted, down; float fill, text; };
    // Disabled wins over the other two flags, and down wins over highlighted.
    const Case states[] = {
        { false, true, true, 0.04f, 0.32f },
        { true, true, true, 0.23f, 1.0f },
        { true, true, false, 0.16f, 0.92f },
        { true, false, false, 0.10f, 0.80f },
    };

    for (auto c : states)
    {
        const auto alphas = SplashTextButton::alphasFor (c.enabled, c.highlighted, c.down);
        EXPECT_FLOAT_EQ (alphas.fill, c.fill);
        EXPECT_FLOAT_EQ (alphas.text, c.text);
    }

    const auto& button = splash.content.continueButton.getBounds();
    EXPECT_EQ (button.getX(), 20);
    EXPECT_EQ (button.getY(), 360 - 68);
    EXPECT_EQ (button.getHeight(), 26);
    EXPECT_GT (button.getWidth(), 24);
}

TEST_F (Splash, FadeInRunsFromTheFirstPaintAndAHeadlessSplashNeverWaitsForIt)
{
    EXPECT_TRUE (splash.hasFinishedFadeIn());

    // Cleared to transparent, so a corner pixel with alpha 0 after painting shows that nothing was
    // drawn there.
    juce::Image image (juce::Image::ARGB, 560, 360, true);
    {
        juce::Graphics g (image);
        splash.content.paintEntireComponent (g, false);
    }
    // The first paint has only just started the clock, although the window above it already
    // reports its fade-in as finished.
    EXPECT_FALSE (splash.content.hasFinishedIntro());

    // The frame is drawn: dark inside, transparent beyond the rounded corner.
    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (280, 60).getAlpha(), 255);

    juce::Thread::sleep (650);
    {
        juce::Graphics g (image);
        splash.content.paintEntireComponent (g, false);
    }
    EXPECT_TRUE (splash.content.hasFinishedIntro());
}
