/*
 * Checks when an in-app overlay pushes a floating window behind the main window, and how the
 * window comes back. setInAppOverlays compares the overlay areas with the window's bounds and sets
 * heldBehindMain; acknowledgeOverlays, or a raise by the user, releases the window for the
 * overlays present at that moment. The recording chrome takes the platform's place: it keeps the
 * stacking order and owner links that the tests read, and the focus and click flags that they set.
 */
#include "midieditorwindow/FloatingPluginWindow.h"
#include "platform/window/RecordingWindowChrome.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::platform::InAppOverlay;
using Layer = FloatingPluginWindow::Layer;

namespace
{
    /** A floating window at (100, 100, 200, 200) over a main window, both visible and
        stacked in the recording chrome (the floating window on top). */
    struct Floating
    {
        explicit Floating (Layer layer, juce::Rectangle<int> bounds = { 100, 100, 200, 200 })
        {
            main.setVisible (true);
            window = std::make_unique<FloatingPluginWindow> ("W", juce::Colours::black, &main, layer, chrome, false);
            window->setBounds (bounds);
            window->setVisible (true);
            // The order runs from back to front, so the last entry is on top. A test swaps the two
            // to start with the window below.
            chrome.stacking = { &main, window.get() };
        }

        bool above()    { return chrome.isAbove (*window, main); }
        bool owned()    { return chrome.owners.count (window.get()) > 0; }

        // The window comes last so that it is destroyed first, while the main component and the
        // chrome it was given still exist.
        juce::ScopedJuceInitialiser_GUI gui;
        platform::RecordingWindowChrome chrome;
        juce::Component main;
        std::unique_ptr<FloatingPluginWindow> window;
    };

    std::vector<InAppOverlay> overlay (const juce::String& id, juce::Rectangle<int> area)   { return { { id, area } }; }
}

TEST (FloatingWindowOverlays, OnlyAnOverlayThatReallyCoversTheWindowHoldsItBehind)
{
    struct Case { const char* why; juce::Rectangle<int> window, overlay; bool held; };
    // Right and bottom edges are exclusive. An overlay from 0 with width 101 reaches pixel 100,
    // the window's first, and covers it; one with width 100 ends at 99 and merely touches. The
    // main component is never moved from the origin, so overlay and window numbers can be compared
    // directly. An empty rectangle on either side covers nothing.
    const Case cases[] = {
        { "overlapping by one pixel",              { 100, 100, 200, 200 }, { 0, 0, 101, 101 },     true },
        { "touching the left edge",                { 100, 100, 200, 200 }, { 0, 100, 100, 50 },    false },
        { "touching the bottom edge",              { 100, 100, 200, 200 }, { 150, 300, 50, 50 },   false },
        { "a zero-width overlay inside",           { 100, 100, 200, 200 }, { 150, 150, 0, 50 },    false },
        { "a zero-height overlay inside",          { 100, 100, 200, 200 }, { 150, 150, 50, 0 },    false },
        { "a window of zero size under a menu",    { 100, 100, 0, 0 },     { 0, 0, 500, 500 },     false },
    };

    for (const auto& c : cases)
    {
        Floating f (Layer::unowned, c.window);
        f.window->setInAppOverlays (overlay ("menu", c.overlay));
        EXPECT_EQ (f.window->heldBehindMain, c.held) << c.why;
    }
}

TEST (FloatingWindowOverlays, AcknowledgedOverlaysStayAcknowledgedOnlyWhileThePageSendsThem)
{
    Floating f (Layer::unowned);
    const juce::Rectangle<int> covering { 50, 50, 100, 100 };

    struct Step { const char* why; std::vector<InAppOverlay> overlays; bool acknowledge; bool held; };
    // The steps run on one window and build on each other, so their order matters. In an
    // acknowledging step the overlay column is not used; it just repeats what is already showing.
    // Acknowledgement goes by id: popover has the same area as menu and still holds the window
    // again, and an id left out of one update loses its acknowledgement.
    const Step steps[] = {
        { "a menu covers the window",                   overlay ("menu", covering),  false, true },
        { "a click on the window acknowledges it",      overlay ("menu", covering),  true,  false },
        { "the same menu sent again",                   overlay ("menu", covering),  false, false },
        { "a new overlay id",                           overlay ("popover", covering), false, true },
        { "acknowledged again",                         overlay ("popover", covering), true, false },
        { "the page stops sending it",                  {},                          false, false },
        { "the id comes back: no longer acknowledged",  overlay ("popover", covering), false, true },
    };

    for (const auto& s : steps)
    {
        if (s.acknowledge)
            f.window->acknowledgeOverlays();
        else
            f.window->setInAppOverlays (s.overlays);

        EXPECT_EQ (f.window->heldBehindMain, s.held) << s.why;
    }
}

TEST (FloatingWindowOverlays, EachLayerStepsBehindAndComesBackInItsOwnWay)
{
    // Ends at 150 in both directions, so it overlaps the upper left 50 by 50 pixels of a window at
    // (100, 100).
    const juce::Rectangle<int> covering { 50, 50, 100, 100 };

    // Layer 2 ignores overlays.
    {
        Floating f (Layer::owned);
        f.window->setInAppOverlays (overlay ("menu", covering));
        EXPECT_FALSE (f.window->heldBehindMain);
        EXPECT_TRUE (f.above());
        EXPECT_TRUE (f.owned());
    }

    // Layer 0 drops its owner link while held behind and takes it back after.
    {
        Floating f (Layer::keptAboveOwner);
        ASSERT_TRUE (f.owned());
        f.window->setInAppOverlays (overlay ("menu", covering));
        EXPECT_TRUE (f.window->heldBehindMain);
        // The link has to go for the window to get behind: on this layer it is what keeps the
        // window above its owner.
        EXPECT_FALSE (f.owned());
        EXPECT_FALSE (f.above());

        f.window->present();
        EXPECT_FALSE (f.owned()) << "presenting keeps a held window unowned";

        f.window->setInAppOverlays ({});
        EXPECT_FALSE (f.window->heldBehindMain);
        EXPECT_TRUE (f.owned());
    }

    // Layer 1 returns above the main window only when it stood there before.
    struct Case { const char* why; bool startsAbove; bool endsAbove; };
    const Case cases[] = {
        { "above before the overlay", true,  true },
        { "below before the overlay", false, false },
    };

    for (const auto& c : cases)
    {
        Floating f (Layer::unowned);
        // Puts the main window on top before the overlay arrives, since the order at that moment
        // decides whether the window is raised afterwards.
        if (! c.startsAbove)
            f.chrome.stacking = { f.window.get(), &f.main };

        f.window->setInAppOverlays (overlay ("menu", covering));
        EXPECT_TRUE (f.window->heldBehindMain) << c.why;
        // Held in both cases, including the one where the window was already below and had nowhere
        // to go.
        EXPECT_FALSE (f.above()) << c.why;

        // An empty list ends the hold. A window that began below stays there, so closing a menu
        // does not bring up a window the user had covered.
        f.window->setInAppOverlays ({});
        EXPECT_EQ (f.above(), c.endsAbove) << c.why;
        EXPECT_FALSE (f.owned()) << c.why;
    }
}

// Raised by the user (a click the chrome counted as an activation of this window), a window
// held behind an overlay comes back with the overlays acknowledged; raised any other way it
// stays behind.
TEST (FloatingWindowOverlays, ARaiseByTheUserAcknowledgesTheOverlaysOfAHeldWindow)
{
    struct Case { const char* why; bool nativeWindow, focused, clicked; bool held; };
    // All three conditions are needed for a raise to count as the user's: a native window, the
    // focus on it and a click that activated it. The last three rows each take one of them away.
    const Case cases[] = {
        { "the user clicked it to the front",       true,  true,  true,  false },
        { "raised by the program, not clicked",     true,  true,  false, true },
        { "clicked but the focus went elsewhere",   true,  false, true,  true },
        { "no native window",                       false, true,  true,  true },
    };

    for (const auto& c : cases)
    {
        Floating f (Layer::keptAboveOwner);
        f.window->setInAppOverlays (overlay ("menu", { 50, 50, 100, 100 }));
        ASSERT_TRUE (f.window->heldBehindMain) << c.why;

        f.chrome.hasNativeWindow = c.nativeWindow;
        f.chrome.focused = c.focused;
        f.chrome.clickActivated = c.clicked;
        // Called directly after the chrome's answers are set, so no real window event is needed. A
        // release also restores the owner link, which this layer drops while held.
        f.window->broughtToFront();

        EXPECT_EQ (f.window->heldBehindMain, c.held) << c.why;
        EXPECT_EQ (f.owned(), ! c.held) << c.why << ": the owner link comes back with it";

        // An acknowledged overlay sent again does not hold it behind again.
        f.window->setInAppOverlays (overlay ("menu", { 50, 50, 100, 100 }));
        EXPECT_EQ (f.window->heldBehindMain, c.held) << c.why;
    }
}
