// Google Test comes before any header that brings in Xlib, whose macros (None, Bool,
// Status) would otherwise rewrite names inside it.
#include <gtest/gtest.h>

#include "midieditorwindow/FloatingPluginWindow.h"
#include "platform/window/X11WindowChrome.h"
#include "support/platform/ScopedWindowManager.h"
#include "support/platform/IgnoreXErrors.h"


#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <optional>

using namespace ostrevane::platform;

namespace
{
    using ostrevane::test::IgnoreXErrors;

    ::Window windowOf (juce::Component& c)
    {
        return (::Window) reinterpret_cast<juce::pointer_sized_uint> (c.getPeer()->getNativeHandle());
    }

    /** Runs the message loop until the condition holds or a generous time-out passes. */
    bool waitFor (std::function<bool()> condition)
    {
        for (int i = 0; i < 2000 && ! condition(); ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        return condition();
    }

    struct Chrome : ::testing::Test
    {
        IgnoreXErrors ignoreXErrors;
        juce::ScopedJuceInitialiser_GUI gui;
        ::Display* display = XOpenDisplay (nullptr);
        X11WindowChrome chrome;

        ~Chrome() override    { if (display != nullptr) XCloseDisplay (display); }

        std::unique_ptr<juce::DocumentWindow> makeWindow (int x)
        {
            auto w = std::make_unique<juce::DocumentWindow> ("w", juce::Colours::black, 0, false);
            w->setUsingNativeTitleBar (false);
            w->setTitleBarHeight (0);
            w->setBounds (x, 50, 300, 200);
            w->addToDesktop();
            w->setVisible (true);
            return w;
        }

        std::vector<::Window> rootChildren()
        {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            std::vector<::Window> order;
            if (XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &count))
            {
                order.assign (children, children + count);
                XFree (children);
            }
            return order;
        }
    };
}

TEST_F (Chrome, OwnersAreTransientForHintsAndTheRestackPutsTheWindowDirectlyAbove)
{
    ASSERT_NE (display, nullptr);
    auto owner = makeWindow (0), floating = makeWindow (400), third = makeWindow (800);

    chrome.setOwnerWindow (*floating, owner.get());
    ::Window hint = 0;
    ASSERT_TRUE (waitFor ([&] { return XGetTransientForHint (display, windowOf (*floating), &hint) != 0; }));
    EXPECT_EQ (hint, windowOf (*owner));

    // Layer 1 has no owner; a window is never its own.
    chrome.setOwnerWindow (*floating, nullptr);
    EXPECT_TRUE (waitFor ([&] { return XGetTransientForHint (display, windowOf (*floating), &hint) == 0; }));
    chrome.setOwnerWindow (*third, third.get());
    EXPECT_TRUE (waitFor ([&] { return XGetTransientForHint (display, windowOf (*third), &hint) == 0; }));

    // Without a window manager the restack is the server's: right above the other.
    ASSERT_TRUE (chrome.placeDirectlyAbove (*owner, *floating));
    EXPECT_TRUE (waitFor ([&]
    {
        const auto order = rootChildren();
        const auto a = std::find (order.begin(), order.end(), windowOf (*owner));
        const auto b = std::find (order.begin(), order.end(), windowOf (*floating));
        return a != order.end() && b != order.end() && a == b + 1;
    }));
    EXPECT_TRUE (chrome.isAbove (*owner, *floating));

    floating->setVisible (false);
    EXPECT_FALSE (chrome.placeDirectlyAbove (*floating, *owner)) << "a hidden window is not restacked";
}

TEST_F (Chrome, CaptionColourIsStoredAndEdgesAreExact)
{
    auto window = makeWindow (0);

    EXPECT_TRUE (chrome.install (*window));
    EXPECT_TRUE (chrome.setCaptionColour (*window, 0xff1e1e1e));
    EXPECT_FALSE (chrome.beginWindowResize (*window, "Top"));

    juce::Component unplaced;
    EXPECT_FALSE (chrome.install (unplaced));
    EXPECT_FALSE (chrome.setCaptionColour (unplaced, 0xff1e1e1e));
    EXPECT_FALSE (chrome.beginWindowDrag (unplaced));
}

TEST_F (Chrome, WithoutAWindowManagerADragFollowsThePointerUntilTheButtonIsReleased)
{
    ASSERT_NE (display, nullptr);
    auto window = makeWindow (100);
    ASSERT_TRUE (waitFor ([&] { return window->isShowing(); }));

    int entered = 0, exited = 0;
    chrome.setSizeMoveCallbacks (*window, [&] { ++entered; }, [&] { ++exited; });

    // The button is up: no drag.
    XTestFakeMotionEvent (display, -1, 200, 100, CurrentTime);
    XSync (display, False);
    EXPECT_FALSE (chrome.beginWindowDrag (*window));

    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XSync (display, False);
    const auto start = window->getBounds();
    ASSERT_TRUE (chrome.beginWindowDrag (*window));
    EXPECT_EQ (entered, 1);

    XTestFakeMotionEvent (display, -1, 260, 140, CurrentTime);
    XSync (display, False);
    EXPECT_TRUE (waitFor ([&] { return window->getBounds() == start + juce::Point<int> (60, 40); }))
        << window->getBounds().toString() << " from " << start.toString();

    XTestFakeButtonEvent (display, 1, False, CurrentTime);
    XSync (display, False);
    EXPECT_TRUE (waitFor ([&] { return exited == 1; }));

    // Moving on after the release moves nothing.
    XTestFakeMotionEvent (display, -1, 400, 300, CurrentTime);
    XSync (display, False);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (window->getBounds(), start + juce::Point<int> (60, 40));

    // A resize from the bottom-right corner changes the size.
    XTestFakeMotionEvent (display, -1, 300, 200, CurrentTime);
    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XSync (display, False);
    const auto before = window->getBounds();
    ASSERT_TRUE (chrome.beginWindowResize (*window, "bottomright"));
    XTestFakeMotionEvent (display, -1, 350, 230, CurrentTime);
    XSync (display, False);
    EXPECT_TRUE (waitFor ([&] { return window->getWidth() == before.getWidth() + 50 && window->getHeight() == before.getHeight() + 30; }))
        << window->getBounds().toString();
    XTestFakeButtonEvent (display, 1, False, CurrentTime);
    XSync (display, False);
    EXPECT_TRUE (waitFor ([&] { return exited == 2; }));
}

TEST_F (Chrome, FullScreenIsAskedOfAWindowManagerThatOffersIt)
{
    ASSERT_NE (display, nullptr);
    auto window = makeWindow (0);
    const auto root = DefaultRootWindow (display);
    const auto netSupported = XInternAtom (display, "_NET_SUPPORTED", False);
    const auto netState = XInternAtom (display, "_NET_WM_STATE", False);
    const auto fullScreen = XInternAtom (display, "_NET_WM_STATE_FULLSCREEN", False);

    // No window manager on this display: the caller fills the monitor itself.
    XDeleteProperty (display, root, netSupported);
    XSync (display, False);
    EXPECT_FALSE (chrome.setFullScreen (*window, true));

    // Stand in for a window manager that offers full screen: its requests arrive at the root.
    const unsigned long offered[] { netState, fullScreen };
    XChangeProperty (display, root, netSupported, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*> (offered), 2);
    XSelectInput (display, root, SubstructureNotifyMask);
    XSync (display, False);

    const auto nextStateRequest = [&]
    {
        std::optional<XClientMessageEvent> request;
        waitFor ([&]
        {
            while (! request.has_value() && XPending (display) > 0)
            {
                XEvent event {};
                XNextEvent (display, &event);
                if (event.type == ClientMessage && event.xclient.message_type == netState)
                    request = event.xclient;
            }
            return request.has_value();
        });
        return request;
    };

    for (bool on : { true, false })
    {
        ASSERT_TRUE (chrome.setFullScreen (*window, on)) << on;
        const auto request = nextStateRequest();
        ASSERT_TRUE (request.has_value()) << on;
        EXPECT_EQ (request->window, windowOf (*window));
        EXPECT_EQ (request->data.l[0], on ? 1 : 0) << "add, then remove";
        EXPECT_EQ ((Atom) request->data.l[1], fullScreen);
        EXPECT_EQ (request->data.l[3], 1) << "asked by an application";
    }

    XSelectInput (display, root, NoEventMask);
    XDeleteProperty (display, root, netSupported);
    XSync (display, False);
}

namespace
{
    /** A window whose content takes the keyboard focus, as a page's view does. */
    struct FocusableWindow : juce::DocumentWindow
    {
        explicit FocusableWindow (int x) : juce::DocumentWindow ("f", juce::Colours::black, 0, false)
        {
            content.setWantsKeyboardFocus (true);
            setUsingNativeTitleBar (false);
            setTitleBarHeight (0);
            setContentNonOwned (&content, false);
            setBounds (x, 60, 300, 200);
            addToDesktop();
        }

        ~FocusableWindow() override    { clearContentComponent(); }

        juce::Component content;
    };

    ::Window focusedWindow (::Display* display)
    {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus (display, &focus, &revert);
        return focus;
    }
}

// A floating window opened "without activation" stays out of the user's way: the focus
// that the program (or the window manager, on mapping it) gives it is handed back to the
// window of this program that had it. The window is focused straight after it is made and
// shown, as a new editor is: its first activation is seen however busy the server is.
TEST_F (Chrome, APendingFloatingWindowHandsAProgramActivationBack)
{
    ASSERT_NE (display, nullptr);
    ostrevane::test::ScopedWindowManager windowManager;
    auto& gate = X11WindowChrome::activationGate();

    FocusableWindow main (0);
    chrome.install (main);
    main.setVisible (true);
    main.content.grabKeyboardFocus();
    ASSERT_TRUE (waitFor ([&] { main.content.grabKeyboardFocus(); return focusedWindow (display) == windowOf (main); }));
    EXPECT_FALSE (chrome.isChromeWindowActive (main)) << "focused by the program, not by a click";

    FocusableWindow floating (400);
    const auto id = (juce::uint64) windowOf (floating);
    chrome.setOwnerWindow (floating, &main);
    gate.registerFloatingWindow (id, true);
    gate.addActivationEntry (id);
    ASSERT_TRUE (gate.hookWanted());

    const auto refusedBefore = chrome.getRefusedActivations();
    floating.setVisible (true);
    ASSERT_TRUE (waitFor ([&]
    {
        XWindowAttributes attributes {};
        return XGetWindowAttributes (display, windowOf (floating), &attributes) && attributes.map_state == IsViewable;
    }));
    floating.content.grabKeyboardFocus();   // the program asks; the gate says no

    ASSERT_TRUE (waitFor ([&] { return chrome.getRefusedActivations() > refusedBefore && focusedWindow (display) == windowOf (main); }))
        << "refused " << chrome.getRefusedActivations() - refusedBefore;
    EXPECT_TRUE (gate.isPending (id));
    EXPECT_FALSE (chrome.isChromeWindowActive (floating));

    gate.forgetWindow (id);
    EXPECT_FALSE (gate.hookWanted()) << "the last floating window gone, no entry and no suppression: no hook";
}

// A floating window is shown without taking the focus: the window manager is told, before
// it maps the window, not to focus it (a user time of 0; whether the manager honours it is
// the manager's).
TEST_F (Chrome, AFloatingWindowTellsTheWindowManagerNotToFocusItOnMap)
{
    ASSERT_NE (display, nullptr);
    ostrevane::test::ScopedWindowManager windowManager;

    FocusableWindow main (0);
    chrome.install (main);
    main.setVisible (true);

    ostrevane::FloatingPluginWindow floating ("editor", juce::Colours::black, &main,
                                              ostrevane::FloatingPluginWindow::Layer::owned, chrome, true);
    floating.setBounds (400, 60, 300, 200);
    floating.present();
    ASSERT_TRUE (waitFor ([&]
    {
        XWindowAttributes attributes {};
        return XGetWindowAttributes (display, windowOf (floating), &attributes) && attributes.map_state == IsViewable;
    }));

    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ (XGetWindowProperty (display, windowOf (floating), XInternAtom (display, "_NET_WM_USER_TIME", False), 0, 1, False,
                                   XA_CARDINAL, &type, &format, &count, &after, &data), Success);
    ASSERT_EQ (count, 1u);
    EXPECT_EQ (*reinterpret_cast<long*> (data), 0);
    XFree (data);
}

// A click is the user's own choice: a floating window still waiting for its activation
// takes the focus from the program's active window when the user clicks it, and counts
// as activated by a click.
TEST_F (Chrome, AClickOnAPendingFloatingWindowActivatesIt)
{
    ASSERT_NE (display, nullptr);
    auto& gate = X11WindowChrome::activationGate();

    FocusableWindow main (0);
    chrome.install (main);
    main.setVisible (true);
    ASSERT_TRUE (waitFor ([&] { main.content.grabKeyboardFocus(); return focusedWindow (display) == windowOf (main); }));

    FocusableWindow floating (400);
    const auto id = (juce::uint64) windowOf (floating);
    chrome.setOwnerWindow (floating, &main);
    gate.registerFloatingWindow (id, true);
    gate.addActivationEntry (id);

    floating.setVisible (true);
    ASSERT_TRUE (waitFor ([&]
    {
        XWindowAttributes attributes {};
        return XGetWindowAttributes (display, windowOf (floating), &attributes) && attributes.map_state == IsViewable;
    }));
    // Showing it asks for the focus (the framework does on every new window); without a
    // click that is refused and the focus is handed back.
    ASSERT_TRUE (waitFor ([&] { return chrome.getRefusedActivations() > 0 && focusedWindow (display) == windowOf (main); }));
    EXPECT_TRUE (gate.isPending (id));

    struct PressCounter : juce::MouseListener
    {
        std::atomic<int> presses { 0 };
        void mouseDown (const juce::MouseEvent&) override    { ++presses; }
    } counter;
    floating.content.addMouseListener (&counter, false);

    XTestFakeMotionEvent (display, -1, 550, 160, CurrentTime);
    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XTestFakeButtonEvent (display, 1, False, CurrentTime);
    XSync (display, False);

    EXPECT_TRUE (waitFor ([&] { return counter.presses.load() > 0; })) << "the press reaches the window";
    EXPECT_TRUE (waitFor ([&] { return focusedWindow (display) == windowOf (floating) && chrome.isChromeWindowActive (floating); }))
        << "focused " << (focusedWindow (display) == windowOf (floating)) << ", refused " << chrome.getRefusedActivations();
    EXPECT_FALSE (gate.isPending (id)) << "the click used the entry";

    floating.content.removeMouseListener (&counter);
    gate.forgetWindow (id);
}

// A floating window whose native window is made again (taken off the desktop and put back,
// as a change of its style does) is tied to its owner again: a new window has no
// transient-for hint of its own.
TEST_F (Chrome, AFloatingWindowMadeAgainIsOwnedAgain)
{
    ASSERT_NE (display, nullptr);
    auto main = makeWindow (0);

    ostrevane::FloatingPluginWindow floating ("editor", juce::Colours::black, main.get(),
                                              ostrevane::FloatingPluginWindow::Layer::keptAboveOwner, chrome, true);
    floating.setBounds (400, 60, 300, 200);
    floating.present();

    ::Window hint = 0;
    ASSERT_TRUE (waitFor ([&] { return XGetTransientForHint (display, windowOf (floating), &hint) != 0; }));
    EXPECT_EQ (hint, windowOf (*main));
    const auto first = windowOf (floating);

    floating.removeFromDesktop();
    floating.addToDesktop();
    ASSERT_NE (floating.getPeer(), nullptr);
    ASSERT_NE (windowOf (floating), first) << "a new native window";

    hint = 0;
    EXPECT_TRUE (waitFor ([&] { return XGetTransientForHint (display, windowOf (floating), &hint) != 0; }));
    EXPECT_EQ (hint, windowOf (*main));
}
