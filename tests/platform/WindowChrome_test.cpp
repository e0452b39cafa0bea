/*
 * Checks the rules for borderless windows and for activation with plain numbers and a recording
 * chrome, so no real window is needed. The rule functions are compared with tables of cases, while
 * the chrome keeps owners, stacking and brush counts in memory for the tests to set and read. The
 * activation gate is taken through one long sequence in which each step builds on the state left
 * by the one before. Stacking lists run from the bottom window to the top one.
 */
#include "platform/window/ActivationGate.h"
#include "platform/window/FloatingWindows.h"
#include "platform/window/RecordingWindowChrome.h"
#include "platform/window/WindowChromeRules.h"

#include <gtest/gtest.h>

using namespace ostrevane::platform;
namespace wc = ostrevane::platform::windowchrome;

TEST (WindowChrome, HitTestGivesCornersBeforeEdgesAndNeverTheCaption)
{
    // The right and bottom values lie just outside, so the last pixel of the window is 899, 799.
    const juce::Rectangle<int> window (100, 200, 800, 600);   // right 900, bottom 800
    const int bx = 8, by = 8;

    struct Case { int x, y; wc::HitCode code; };
    // With borders of 8, the left zone covers x 100 to 107 and the right one 892 to 899. So 107,
    // 207 is still a corner, 108, 207 only the top edge, and 108, 208 already client area. A point
    // near the top such as 500, 215 is client as well, not caption.
    const Case cases[] = {
        { 100, 200, wc::topLeft },     { 107, 207, wc::topLeft },   { 108, 207, wc::top },
        { 899, 200, wc::topRight },    { 892, 207, wc::topRight },  { 891, 207, wc::top },
        { 100, 799, wc::bottomLeft },  { 899, 799, wc::bottomRight },
        { 100, 500, wc::left },        { 899, 500, wc::right },     { 500, 200, wc::top },   { 500, 799, wc::bottom },
        { 500, 215, wc::client },      { 108, 208, wc::client },    { 500, 500, wc::client },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.x) + "," + juce::String (c.y));
        EXPECT_EQ (wc::hitTest (window, { c.x, c.y }, bx, by), c.code);
    }
}

TEST (WindowChrome, EdgeTextsAreExactAndMapToTheWindowManagersDirections)
{
    // The third value is the direction number the window manager expects, counted clockwise from 0
    // at the top left to 7 at the left.
    const std::tuple<const char*, int, int> edges[] = {
        { "topleft", wc::topLeft, 0 }, { "top", wc::top, 1 }, { "topright", wc::topRight, 2 }, { "right", wc::right, 3 },
        { "bottomright", wc::bottomRight, 4 }, { "bottom", wc::bottom, 5 }, { "bottomleft", wc::bottomLeft, 6 },
        { "left", wc::left, 7 },
    };

    for (const auto& [text, code, direction] : edges)
    {
        SCOPED_TRACE (text);
        const auto found = wc::resizeEdgeFromText (text);
        ASSERT_TRUE (found.has_value());
        EXPECT_EQ ((int) *found, code);
        EXPECT_EQ (wc::moveResizeDirection (*found), direction);
    }

    // Matching is exact: other letter case, a trailing space or a hyphen gives no edge.
    for (const char* other : { "Top", "TOPLEFT", "top ", "", "middle", "bottom-right" })
        EXPECT_FALSE (wc::resizeEdgeFromText (other).has_value()) << other;
}

TEST (WindowChrome, CaptionColourIsStoredNativeAndTheSameColourKeepsItsBrush)
{
    // Red and blue change places and alpha is dropped, so red 1e moves from the high end of the
    // value to the lowest byte.
    EXPECT_EQ (wc::nativeCaptionColour (0xff1e2a3bu), 0x003b2a1eu);
    EXPECT_EQ (wc::nativeCaptionColour (0x00123456u), 0x00563412u);

    RecordingWindowChrome chrome;
    juce::Component window;
    EXPECT_FALSE (chrome.setCaptionColour (window, 0xff102030u));   // no native window

    // From here on the recording chrome behaves as if the window had a native handle.
    chrome.hasNativeWindow = true;
    EXPECT_TRUE (chrome.setCaptionColour (window, 0xff102030u));
    EXPECT_TRUE (chrome.setCaptionColour (window, 0x80102030u));    // alpha is dropped: the same colour
    // Two calls but one brush: the comparison is made on the stored colour, after alpha has gone.
    EXPECT_EQ (chrome.captionBrushes, 1);
    EXPECT_EQ (chrome.captionColour, 0x00302010u);
    // Blue differs by one, which is enough for a new brush.
    EXPECT_TRUE (chrome.setCaptionColour (window, 0xff102031u));
    EXPECT_EQ (chrome.captionBrushes, 2);
}

TEST (WindowChrome, DragNeedsThePrimaryButtonAndAWindowThatIsNotMaximised)
{
    // The primary button is the left one, or the right one when the buttons are swapped. The
    // fourth row therefore refuses a held left button, and a maximised window is refused whichever
    // button is held.
    struct Case { bool maximised, left, right, swapped, allowed; };
    const Case cases[] = {
        { false, true,  false, false, true },
        { false, false, true,  false, false },
        { false, false, true,  true,  true },
        { false, true,  false, true,  false },
        { true,  true,  false, false, false },
        { false, false, false, false, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (wc::mayBeginDrag (c.maximised, c.left, c.right, c.swapped), c.allowed)
            << c.maximised << c.left << c.right << c.swapped;
}

TEST (WindowChrome, RestoringAMaximisedWindowTakes82PercentCentred)
{
    // 82 percent of 1920 is 1574.4 and of 1040 is 852.8, both cut to whole pixels. The margins are
    // halved: (1920 - 1574) / 2 = 173 and (1040 - 852) / 2 = 94.
    EXPECT_EQ (wc::restoredBounds ({ 0, 0, 1920, 1040 }), juce::Rectangle<int> (173, 94, 1574, 852));
    // The position is relative to the area given, as on a second monitor that starts at 1920, 40.
    EXPECT_EQ (wc::restoredBounds ({ 1920, 40, 1920, 1040 }), juce::Rectangle<int> (1920 + 173, 40 + 94, 1574, 852));
}

TEST (WindowChrome, WithoutANativeWindowEveryCallAnswersFalse)
{
    RecordingWindowChrome chrome;
    juce::Component window, other;

    // The recording chrome starts with no native window, and each call must report that by its
    // result.
    EXPECT_FALSE (chrome.install (window));
    EXPECT_FALSE (chrome.setSizeMoveCallbacks (window, {}, {}));
    EXPECT_FALSE (chrome.setCloaked (window, true));
    EXPECT_FALSE (chrome.beginWindowDrag (window));
    EXPECT_FALSE (chrome.beginWindowResize (window, "bottomright"));
    EXPECT_FALSE (chrome.isChromeWindowActive (window));
    EXPECT_FALSE (chrome.isAbove (window, other));
}

TEST (WindowChrome, PlaceDirectlyAboveRefusesAHiddenWindow)
{
    RecordingWindowChrome chrome;
    juce::Component a, b, c;
    // From bottom to top. Placing a directly above b turns a, b, c into b, a, c, which leaves a
    // still below c.
    chrome.stacking = { &a, &b, &c };

    a.setVisible (false);
    // Only the window being moved has to be visible; b is never shown, yet a can be placed above
    // it further down.
    EXPECT_FALSE (chrome.placeDirectlyAbove (a, c));

    a.setVisible (true);
    EXPECT_TRUE (chrome.placeDirectlyAbove (a, b));
    EXPECT_EQ (chrome.stacking, (std::vector<const juce::Component*> { &b, &a, &c }));
    EXPECT_TRUE (chrome.isAbove (a, b));
    EXPECT_FALSE (chrome.isAbove (a, c));
}

TEST (ActivationGate, DecidesActivationsAndWantsItsHookExactlyWhileNeeded)
{
    // An attempt lists the window, whether the mouse caused it, whether the window is visible,
    // whether this program is active, whether another program is in front, and the chain of
    // owners.
    constexpr ActivationGate::WindowId main = 1, editor = 2, tool = 3;
    ActivationGate gate;
    EXPECT_FALSE (gate.hookWanted());

    // An entry pending while another window of the program is active: refused.
    gate.addActivationEntry (editor);
    EXPECT_TRUE (gate.hookWanted());
    // Asking can change the gate: a refusal leaves the entry pending, while a click clears it.
    EXPECT_FALSE (gate.mayActivate ({ editor, false, true, true, false, {} }));
    EXPECT_FALSE (gate.mayActivate ({ editor, false, true, false, true, {} }));   // another program in front
    EXPECT_TRUE (gate.isPending (editor));

    // A click activates it, and from then on it behaves normally.
    EXPECT_TRUE (gate.mayActivate ({ editor, true, true, true, false, { main } }));
    EXPECT_FALSE (gate.isPending (editor));
    EXPECT_FALSE (gate.hookWanted());
    // The same attempt that was refused at the start, allowed now that nothing is pending.
    EXPECT_TRUE (gate.mayActivate ({ editor, false, true, true, false, {} }));

    // While a suppression is active nothing is activated but by the mouse.
    gate.beginSuppression();
    EXPECT_TRUE (gate.hookWanted());
    EXPECT_FALSE (gate.mayActivate ({ main, false, true, false, false, {} }));
    EXPECT_TRUE (gate.mayActivate ({ main, true, true, false, false, {} }));
    gate.endSuppression();
    EXPECT_FALSE (gate.hookWanted());

    // A hidden registered floating window is not activated by the program.
    gate.registerFloatingWindow (tool, true);
    // Registration alone keeps the hook wanted, with no entry pending and no suppression running.
    EXPECT_TRUE (gate.hookWanted());
    EXPECT_FALSE (gate.mayActivate ({ tool, false, false, false, false, {} }));
    EXPECT_TRUE (gate.mayActivate ({ tool, false, true, false, false, {} }));

    // A click marks the owner chain.
    gate.addActivationEntry (main);
    // The click lands on the tool window, but main is in its owner chain, so main's pending entry
    // is cleared too.
    EXPECT_TRUE (gate.mayActivate ({ tool, true, true, false, false, { main } }));
    EXPECT_FALSE (gate.isPending (main));

    // The last floating window going, with nothing pending, removes the hook.
    gate.forgetWindow (tool);
    EXPECT_FALSE (gate.hookWanted());
}

TEST (WindowChrome, AttachingAFloatingWindowSetsItsOwnerAndKeepsItAboveItWhileAnotherProgramIsInFront)
{
    RecordingWindowChrome chrome;
    juce::Component owner, floating, other;
    // The floating window starts at the bottom, so the order checked below can only come from the
    // attach call.
    chrome.stacking = { &floating, &other, &owner };

    EXPECT_FALSE (attachFloatingWindow (chrome, floating, &owner, false)) << "no native window";

    chrome.hasNativeWindow = true;
    chrome.otherProcessInFront = true;
    floating.setVisible (true);
    owner.setVisible (true);

    EXPECT_TRUE (attachFloatingWindow (chrome, floating, &owner, false));
    EXPECT_EQ (chrome.owners[&floating], &owner);
    EXPECT_EQ (chrome.stacking, (std::vector<const juce::Component*> { &other, &owner, &floating }));

    // Detached: no owner, and just below the former owner.
    EXPECT_TRUE (attachFloatingWindow (chrome, floating, &owner, true));
    // Uses count because indexing the map would itself add an entry for the window.
    EXPECT_EQ (chrome.owners.count (&floating), 0u);
    EXPECT_EQ (chrome.stacking, (std::vector<const juce::Component*> { &other, &floating, &owner }));

    // A hidden window only gets its owner.
    floating.setVisible (false);
    // Drops the records of the earlier attach calls, which would otherwise hide whether this one
    // placed the window.
    chrome.calls.clear();
    EXPECT_TRUE (attachFloatingWindow (chrome, floating, &owner, false));
    EXPECT_FALSE (chrome.calls.contains ("placeAbove"));
    EXPECT_EQ (chrome.owners[&floating], &owner);
}
