/*
 * Drives the program's windows over an Xlib connection of its own, beside the framework's. Public
 * calls turn a component into its X window id, and most then fetch that window's record, which is
 * made and watched for focus changes on first use. Events reach processPendingEvents through the
 * message loop or a direct call; they update the last press, the last focus loss and the focused
 * window, from which each new activation is judged. Moves go to the window manager if it offers
 * them, else a timer here follows the pointer.
 */
#include "platform/window/X11WindowChrome.h"

#include "platform/X11Library.h"
#include "platform/window/NativeWindowMoves.h"
#include "platform/window/WindowChromeRules.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wshadow"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#pragma GCC diagnostic pop
#include <iostream>

#include "base/MonotonicClock.h"

namespace ostrevane::platform
{

namespace
{
    ::Display* dpy (void* d)    { return static_cast<::Display*> (d); }

    // Reads a whole list property of atoms or window ids, up to 65536 items. A missing property, a
    // failed read or another format gives an empty list, so callers cannot tell these apart.
    std::vector<unsigned long> windowListProperty (::Display* display, ::Window window, const char* name)
    {
        std::vector<unsigned long> result;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;

        if (XGetWindowProperty (display, window, XInternAtom (display, name, False), 0, 65536, False, AnyPropertyType,
                                &type, &format, &count, &after, &data) == Success && data != nullptr)
        {
            // Xlib hands format 32 items over as longs, even where a long has 64 bits, so the data
            // is read as unsigned long and not as 32-bit integers.
            if (format == 32)
            {
                auto* items = reinterpret_cast<unsigned long*> (data);
                result.assign (items, items + count);
            }
            XFree (data);
        }

        return result;
    }

    // Asks the server for the state at this moment. XQueryPointer answers False when the pointer
    // is on another screen, which counts here as the button being up.
    bool buttonDown (::Display* display, unsigned int buttonMask)
    {
        ::Window rootReturn = 0, childReturn = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        return XQueryPointer (display, DefaultRootWindow (display), &rootReturn, &childReturn, &rx, &ry, &wx, &wy, &mask)
            && (mask & buttonMask) != 0;
    }
}

/** Ends an interactive move or resize once the button is up and the window has stopped
    changing for 250 ms (the window manager sends no end of its own). */
class X11WindowChrome::SizeMoveWatch final : private juce::Timer
{
public:
    SizeMoveWatch (X11WindowChrome& c, juce::Component& w) : chrome (c), window (&w)
    {
        lastBounds = w.getScreenBounds();
        startTimer (16);
    }

private:
    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounter();

        // The component may be deleted during the move. The watch then only stops, since there is
        // no record left to take an exit callback from.
        if (window == nullptr)
            return finish();

        if (const auto bounds = window->getScreenBounds(); bounds != lastBounds)
        {
            lastBounds = bounds;
            lastChangeMs = now;
        }

        if (chrome.display != nullptr && buttonDown (dpy (chrome.display), Button1Mask))
        {
            // While the button is held the quiet time keeps restarting, so holding the window
            // still in mid-drag does not end the move.
            lastChangeMs = now;
            return;
        }

        // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFFF0 to
        // 0x10A it gives 282. If the button goes up at 1000 and the last change is seen at 1100,
        // the move ends on the first tick from 1350 on.
        if (now - lastChangeMs >= 250)
            finish();
    }

    void finish()
    {
        stopTimer();
        std::function<void()> exit;

        // The callback is copied out of the record before it is called, so it may set new
        // callbacks for the window without destroying the function that is running.
        if (window != nullptr)
            if (auto* record = chrome.recordFor (*window))
                exit = record->onExitSizeMove;

        if (exit != nullptr)
            exit();
    }

    X11WindowChrome& chrome;
    juce::Component::SafePointer<juce::Component> window;
    juce::Rectangle<int> lastBounds;
    juce::uint32 lastChangeMs = juce::Time::getMillisecondCounter();
};

/** Without a window manager that moves windows for us, the window follows the pointer
    itself, every 16 ms, until the button is released. */
class X11WindowChrome::PointerFollow final : private juce::Timer
{
public:
    PointerFollow (X11WindowChrome& c, juce::Component& w, WindowMoveKind k, juce::Point<int> pointer)
        : chrome (c), window (&w), kind (k), startPointer (pointer), startBounds (w.getBounds())
    {
        startTimer (16);
    }

private:
    void timerCallback() override
    {
        ::Window rootReturn = 0, childReturn = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        auto* display = dpy (chrome.display);

        // The follow ends when the window or display is gone, the pointer cannot be read or the
        // button is up. A resize begun with the button already up therefore ends on the first
        // tick.
        if (window == nullptr || display == nullptr
            || ! XQueryPointer (display, DefaultRootWindow (display), &rootReturn, &childReturn, &rx, &ry, &wx, &wy, &mask)
            || (mask & Button1Mask) == 0)
        {
            stopTimer();

            if (window != nullptr)
                if (auto* record = chrome.recordFor (*window); record != nullptr && record->onExitSizeMove != nullptr)
                    record->onExitSizeMove();
            return;
        }

        // Bounds are worked out from the start position on every tick, not from the previous tick,
        // so a stop at the minimum size leaves no lasting offset between pointer and edge.
        window->setBounds (followedBounds (startBounds, kind, juce::Point<int> (rx, ry) - startPointer));
    }

    static juce::Rectangle<int> followedBounds (juce::Rectangle<int> b, WindowMoveKind k, juce::Point<int> d)
    {
        // The dragged edge stops 100 short of the opposite one, which stays put. With left 200 and
        // right 500, a pointer 250 further right gives min (450, 400), so left becomes 400 and the
        // width 100.
        constexpr int minimum = 100;
        auto left = b.getX(), top = b.getY(), right = b.getRight(), bottom = b.getBottom();
        const bool moveLeft = k == WindowMoveKind::left || k == WindowMoveKind::topLeft || k == WindowMoveKind::bottomLeft;
        const bool moveRight = k == WindowMoveKind::right || k == WindowMoveKind::topRight || k == WindowMoveKind::bottomRight;
        const bool moveTop = k == WindowMoveKind::top || k == WindowMoveKind::topLeft || k == WindowMoveKind::topRight;
        const bool moveBottom = k == WindowMoveKind::bottom || k == WindowMoveKind::bottomLeft || k == WindowMoveKind::bottomRight;

        if (k == WindowMoveKind::move)
            return b + d;

        if (moveLeft)   left = juce::jmin (left + d.x, right - minimum);
        if (moveRight)  right = juce::jmax (right + d.x, left + minimum);
        if (moveTop)    top = juce::jmin (top + d.y, bottom - minimum);
        if (moveBottom) bottom = juce::jmax (bottom + d.y, top + minimum);

        return juce::Rectangle<int>::leftTopRightBottom (left, top, right, bottom);
    }

    X11WindowChrome& chrome;
    juce::Component::SafePointer<juce::Component> window;
    const WindowMoveKind kind;
    const juce::Point<int> startPointer;
    const juce::Rectangle<int> startBounds;
};

X11WindowChrome::X11WindowChrome()
{
    // Without Xlib the chrome has no connection, as without a display.
    if (std::string reason; x11::load (reason))
        display = XOpenDisplay (nullptr);
    else
        std::cerr << "[Ostrevane][window] Xlib cannot be loaded (" << reason << "); windows keep their plain frames" << std::endl;

    startWatching();
}

X11WindowChrome::~X11WindowChrome()
{
    // The timers use this object and its display, so they go first. The descriptor is unregistered
    // next, while the connection it is read from is still open.
    sizeMoveWatch.reset();
    pointerFollow.reset();

    if (watchingConnection)
        juce::LinuxEventLoop::unregisterFdCallback (ConnectionNumber (dpy (display)));

    if (display != nullptr)
    {
        // Whatever ends the program, no pointer grab of ours outlives it.
        XUngrabPointer (dpy (display), CurrentTime);
        XCloseDisplay (dpy (display));
    }
}

ActivationGate& X11WindowChrome::activationGate()
{
    // One gate serves the whole process, created on first use, so every chrome object judges
    // activations by the same state.
    static ActivationGate gate;
    return gate;
}

// The id is the key of the records and 0 means no native window. It can change when a component
// gets a new native window, so it is looked up on each call and not kept.
juce::uint64 X11WindowChrome::windowOf (juce::Component& component)
{
    auto* peer = component.getPeer();

    if (peer == nullptr)
        if (auto* top = component.getTopLevelComponent())
            peer = top->getPeer();

    return peer != nullptr ? static_cast<juce::uint64> (reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle())) : 0;
}

// Null means no native window or no display, so a caller that got a record may use both. A new
// record starts watching the window's focus at once, before the caller does anything else with it.
X11WindowChrome::Record* X11WindowChrome::recordFor (juce::Component& component)
{
    const auto window = windowOf (component);

    if (window == 0 || display == nullptr)
        return nullptr;

    const auto [found, added] = records.try_emplace (window);

    if (added)
        watchWindow (window);

    return &found->second;
}

//==============================================================================
void X11WindowChrome::startWatching()
{
    if (display == nullptr)
        return;

    auto* d = dpy (display);
    int event = 0, error = 0, major = 2, minor = 2;

    // Raw presses reach every client that asks, whichever window or grab they go to (from
    // version 2.1 of the extension on):
    // the page's web view (another connection's window) reports its clicks this way too.
    if (XQueryExtension (d, "XInputExtension", &inputExtensionOpcode, &event, &error)
        && XIQueryVersion (d, &major, &minor) == Success)
    {
        unsigned char bits[XIMaskLen (XI_LASTEVENT)] = {};
        // Raw events are delivered only through a selection on the root window, hence the root
        // below and not the program's own windows.
        XISetMask (bits, XI_RawButtonPress);
        XIEventMask mask { XIAllMasterDevices, (int) sizeof (bits), bits };
        XISelectEvents (d, DefaultRootWindow (d), &mask, 1);
    }
    else
    {
        // No extension has a negative opcode, so the test in processPendingEvents then matches no
        // event and presses go unrecorded.
        inputExtensionOpcode = -1;
    }

    XFlush (d);
    juce::LinuxEventLoop::registerFdCallback (ConnectionNumber (d), [this] (int) { processPendingEvents(); });
    watchingConnection = true;
}

void X11WindowChrome::watchWindow (juce::uint64 window)
{
    // Only this connection's own interest changes: the framework's and the web view's
    // selections on the same window stay as they are.
    XSelectInput (dpy (display), (::Window) window, FocusChangeMask);
    syncBeforeTheFrameworkActs();
}

void X11WindowChrome::syncBeforeTheFrameworkActs()
{
    // What this connection asked must be in force before this returns: the framework's
    // connection maps and focuses the window straight after, and a busy server can serve
    // those requests before a merely flushed one (a window's first activation went unseen).
    auto* d = dpy (display);
    XSync (d, False);

    // The round trip may have read events off the socket; queued there, they no longer wake
    // the connection's callback.
    if (XEventsQueued (d, QueuedAlready) > 0)
        queuedEventsDrain.triggerAsyncUpdate();
}

void X11WindowChrome::processPendingEvents()
{
    if (display == nullptr)
        return;

    auto* d = dpy (display);

    // XPending also reads what waits on the socket, so the loop ends only when nothing is left.
    // Order matters: a press has to be recorded before the focus change it causes is judged.
    while (XPending (d) > 0)
    {
        XEvent event {};
        XNextEvent (d, &event);

        if (event.type == GenericEvent && event.xcookie.extension == inputExtensionOpcode
            && XGetEventData (d, &event.xcookie))
        {
            if (event.xcookie.evtype == XI_RawButtonPress)
            {
                ::Window rootReturn = 0, childReturn = 0;
                int rx = 0, ry = 0, wx = 0, wy = 0;
                unsigned int buttons = 0;
                // Raw events carry no position on the screen, so the pointer is asked for its
                // place while the event is handled.
                XQueryPointer (d, DefaultRootWindow (d), &rootReturn, &childReturn, &rx, &ry, &wx, &wy, &buttons);
                lastPressMs = clock::nowMs();
                lastPressPosition = { rx, ry };
            }

            // Data fetched by XGetEventData belongs to this code and must be freed for each event,
            // whatever its kind.
            XFreeEventData (d, &event.xcookie);
            continue;
        }

        // Focus moving between a window and its own children (the page's view) is no
        // activation; nor is the pointer's own focus without a window manager.
        if (event.type != FocusIn && event.type != FocusOut)
            continue;

        const auto detail = event.xfocus.detail;
        if (detail == NotifyInferior || detail == NotifyPointer || detail == NotifyPointerRoot || detail == NotifyDetailNone)
            continue;

        if (event.type == FocusIn)
            handleFocusIn (event.xfocus.window);
        else
            handleFocusOut (event.xfocus.window);
    }
}

// Decides whether a focus change came from a click: the last press must be recent enough and lie
// within the window's present area on the screen.
bool X11WindowChrome::pointerPressInside (juce::uint64 window, double nowMs)
{
    if (nowMs - lastPressMs > clickActivationWindowMs)
        return false;

    XWindowAttributes attributes {};
    ::Window child = 0;
    int x = 0, y = 0;
    auto* d = dpy (display);

    // The position in the attributes is relative to the parent, which may be a window manager's
    // frame. Translating the window's own 0, 0 to the root gives screen coordinates that match the
    // stored press.
    if (! XGetWindowAttributes (d, (::Window) window, &attributes)
        || ! XTranslateCoordinates (d, (::Window) window, DefaultRootWindow (d), 0, 0, &x, &y, &child))
        return false;

    return juce::Rectangle<int> (x, y, attributes.width, attributes.height).contains (lastPressPosition);
}

// IsViewable asks for more than being mapped: all the window's ancestors must be mapped too. A
// window that is gone answers false.
bool X11WindowChrome::isViewable (juce::uint64 window)
{
    XWindowAttributes attributes {};
    return XGetWindowAttributes (dpy (display), (::Window) window, &attributes) && attributes.map_state == IsViewable;
}

// Follows the transient-for hints set by setOwnerWindow, nearest owner first. A window without the
// hint gives an empty list.
std::vector<juce::uint64> X11WindowChrome::ownerChain (juce::uint64 window)
{
    std::vector<juce::uint64> owners;

    for (::Window owner = 0; XGetTransientForHint (dpy (display), (::Window) window, &owner) && owner != 0;)
    {
        // Hints can form a ring, which would loop for ever. If A is owned by B and B by A, the
        // walk from A collects B, then A, and stops when B comes up again.
        if (std::find (owners.begin(), owners.end(), (juce::uint64) owner) != owners.end() || owner == window)
            break;

        owners.push_back (owner);
        window = owner;
    }

    return owners;
}

// The window is remembered with its time because the FocusIn of the next window follows
// separately. handleFocusIn uses the pair to see that the focus passed between two of the
// program's windows.
void X11WindowChrome::handleFocusOut (juce::uint64 window)
{
    if (records.count (window) == 0)
        return;

    if (focusedWindow == window)
        focusedWindow = 0;

    lastFocusOutWindow = window;
    lastFocusOutMs = clock::nowMs();
}

void X11WindowChrome::handleFocusIn (juce::uint64 window)
{
    const auto found = records.find (window);

    // A repeated FocusIn for the window that already has the focus is ignored; judging it again,
    // perhaps long after the press, would turn clickActivated off.
    if (found == records.end() || focusedWindow == window)
        return;

    const auto now = clock::nowMs();
    auto& gate = activationGate();

    ActivationGate::Request request;
    request.window = window;
    request.byMouse = pointerPressInside (window, now);
    request.windowVisible = isViewable (window);

    // The window of this program that just gave the focus up is still the active one
    // as far as the activation is concerned: both changes come in one burst.
    const bool handedOverByUs = lastFocusOutWindow != 0 && lastFocusOutWindow != window
                             && now - lastFocusOutMs <= clickActivationWindowMs && records.count (lastFocusOutWindow) != 0;
    // The order of events matters here: the FocusOut of the old window has already cleared
    // focusedWindow, so the hand-over is read from the last focus loss. In that case the root's
    // active window property is not consulted.
    request.threadHasActiveWindow = handedOverByUs;
    request.foregroundIsOtherProcess = ! handedOverByUs && foregroundBelongsToOtherProcess();
    request.owners = ownerChain (window);

    // The gate is only asked while it wants the hook; otherwise the activation stands. After a
    // refusal focusedWindow is not set to this window, so its next FocusIn is judged afresh.
    if (gate.hookWanted() && ! gate.mayActivate (request))
    {
        found->second.clickActivated = false;
        ++refusedActivations;

        // Undone at once: the focus goes back where it was.
        if (handedOverByUs && isViewable (lastFocusOutWindow))
        {
            // Setting the focus to a window that is not viewable is an X error, hence the
            // isViewable test before it.
            XSetInputFocus (dpy (display), (::Window) lastFocusOutWindow, RevertToParent, CurrentTime);
            XFlush (dpy (display));
        }

        return;
    }

    focusedWindow = window;
    found->second.clickActivated = request.byMouse;
}

bool X11WindowChrome::install (juce::Component& component)
{
    return recordFor (component) != nullptr;
}

bool X11WindowChrome::setSizeMoveCallbacks (juce::Component& component, std::function<void()> enter, std::function<void()> exit)
{
    auto* record = recordFor (component);

    if (record == nullptr)
        return false;

    record->onEnterSizeMove = std::move (enter);
    record->onExitSizeMove = std::move (exit);
    return true;
}

bool X11WindowChrome::setCaptionColour (juce::Component& component, juce::uint32 argb)
{
    auto* record = recordFor (component);

    if (record == nullptr)
        return false;

    const auto native = windowchrome::nativeCaptionColour (argb);

    // hasCaption makes the first call reach the server even if the colour equals the record's
    // starting value. Later calls with the same colour send nothing.
    if (record->hasCaption && record->captionColour == native)
        return true;

    // The record and the server take different byte orders: 0xFF102030 is stored as 0x302010 but
    // set as pixel 0x102030. Setting the background repaints nothing; it is used the next time the
    // server clears part of the window.
    record->captionColour = native;
    record->hasCaption = true;

    // A true-colour visual takes 0xRRGGBB as its pixel.
    XSetWindowBackground (dpy (display), (::Window) windowOf (component), argb & 0xffffffu);
    XFlush (dpy (display));
    return true;
}

// A compositing manager owns the selection named after its screen, _NET_WM_CM_S0 for screen 0, so
// an owner means that window opacity has an effect.
bool X11WindowChrome::hasCompositor()
{
    const auto name = "_NET_WM_CM_S" + juce::String (DefaultScreen (dpy (display)));
    return XGetSelectionOwner (dpy (display), XInternAtom (dpy (display), name.toRawUTF8(), False)) != None;
}

// The list is read from the root on each call, so a window manager started or replaced while the
// program runs is taken into account.
bool X11WindowChrome::supports (const char* atom)
{
    const auto wanted = XInternAtom (dpy (display), atom, False);

    for (auto supported : windowListProperty (dpy (display), DefaultRootWindow (dpy (display)), "_NET_SUPPORTED"))
        if (supported == wanted)
            return true;

    return false;
}

bool X11WindowChrome::setCloaked (juce::Component& component, bool cloak)
{
    if (recordFor (component) == nullptr)
        return false;

    // Without a compositor nothing is translucent: an unmapped window is the cloak, and
    // the window's owner maps it only at the reveal.
    if (! hasCompositor())
        return true;

    const auto window = (::Window) windowOf (component);
    const auto opacity = XInternAtom (dpy (display), "_NET_WM_WINDOW_OPACITY", False);

    if (cloak)
    {
        // Format 32 data is passed as long, so a 32-bit variable would be read past its end where
        // a long is wider.
        const unsigned long transparent = 0;
        XChangeProperty (dpy (display), window, opacity, XA_CARDINAL, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char*> (&transparent), 1);
    }
    else
    {
        // A window without the property is fully opaque, so removing it is the reveal.
        XDeleteProperty (dpy (display), window, opacity);
    }

    XFlush (dpy (display));
    return true;
}

// Both directions must be set: a window maximised only in height, as when tiled to one side, still
// counts as movable.
bool X11WindowChrome::isMaximised (juce::uint64 window)
{
    const auto vert = XInternAtom (dpy (display), "_NET_WM_STATE_MAXIMIZED_VERT", False);
    const auto horz = XInternAtom (dpy (display), "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    bool v = false, h = false;

    for (auto state : windowListProperty (dpy (display), (::Window) window, "_NET_WM_STATE"))
    {
        v = v || state == vert;
        h = h || state == horz;
    }

    return v && h;
}

// Common path of drags and resizes. It answers false before any callback has run, so an enter
// callback is called only for a move that has really begun; the exit callback comes later, from a
// timer.
bool X11WindowChrome::startSizeMove (juce::Component& component, WindowMoveKind kind)
{
    auto* record = recordFor (component);

    if (record == nullptr || isMaximised (windowOf (component)))
        return false;

    if (supports ("_NET_WM_MOVERESIZE"))
    {
        if (! beginNativeWindowMove (windowOf (component), kind))
            return false;

        if (record->onEnterSizeMove != nullptr)
            record->onEnterSizeMove();

        // The watch is kept in a member because the move outlasts this call; its timer stops if
        // the object is destroyed.
        sizeMoveWatch = std::make_unique<SizeMoveWatch> (*this, component);
        return true;
    }

    // No window manager to hand the move to: follow the pointer here.
    ::Window rootReturn = 0, childReturn = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;

    if (! XQueryPointer (dpy (display), DefaultRootWindow (dpy (display)), &rootReturn, &childReturn, &rx, &ry, &wx, &wy, &mask))
        return false;

    XUngrabPointer (dpy (display), CurrentTime);

    if (record->onEnterSizeMove != nullptr)
        record->onEnterSizeMove();

    // The pointer position read above becomes the zero point, so the window does not jump on the
    // first tick.
    pointerFollow = std::make_unique<PointerFollow> (*this, component, kind, juce::Point<int> (rx, ry));
    return true;
}

// Sends a request and does not wait: true means that it was sent to a window manager listing the
// state, not that the window has changed. No record is needed or made.
bool X11WindowChrome::setFullScreen (juce::Component& component, bool fullScreen)
{
    const auto window = (::Window) windowOf (component);

    if (display == nullptr || window == 0 || ! supports ("_NET_WM_STATE_FULLSCREEN"))
        return false;

    auto* d = dpy (display);
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (d, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = fullScreen ? 1 : 0;   // add or remove the state
    event.xclient.data.l[1] = (long) XInternAtom (d, "_NET_WM_STATE_FULLSCREEN", False);
    event.xclient.data.l[3] = 1;                     // asked by an application

    // State changes of a mapped window are asked for by a message to the root; with these two
    // masks it reaches the window manager, which holds the redirect selection there.
    XSendEvent (d, DefaultRootWindow (d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush (d);
    return true;
}

bool X11WindowChrome::beginWindowDrag (juce::Component& component)
{
    // The X server's pointer mapping already puts a left-handed user's primary button
    // on Button1.
    if (display == nullptr || ! buttonDown (dpy (display), Button1Mask))
        return false;

    return startSizeMove (component, WindowMoveKind::move);
}

// An unknown edge name stops here, before the window is looked up. Unlike a drag, a resize is not
// refused because the button is up.
bool X11WindowChrome::beginWindowResize (juce::Component& component, const juce::String& edge)
{
    const auto kind = windowResizeEdgeFromText (edge);
    return kind.has_value() && startSizeMove (component, *kind);
}

void X11WindowChrome::bringToFront (juce::Component& component)
{
    // Focus events still waiting are handled first, as the request below is built from
    // focusedWindow.
    processPendingEvents();

    const auto window = windowOf (component);
    ActivationGate::Request request;
    request.window = window;
    request.windowVisible = component.isVisible();
    // Only another window of this program counts here; the window that is to be raised does not
    // vouch for itself.
    request.threadHasActiveWindow = focusedWindow != 0 && focusedWindow != window;
    request.foregroundIsOtherProcess = foregroundBelongsToOtherProcess();

    if (! activationGate().mayActivate (request))
        return;

    // The window must be shown before it is raised and focused, since a hidden one cannot take the
    // keyboard focus.
    component.setVisible (true);
    component.toFront (true);
    component.grabKeyboardFocus();
}

void X11WindowChrome::withholdFocusOnMap (juce::Component& component)
{
    const auto window = windowOf (component);

    if (window == 0 || display == nullptr)
        return;

    // A user time of 0 tells an EWMH window manager that the window is not to be
    // focused when it is mapped.
    const long zero = 0;
    XChangeProperty (dpy (display), (::Window) window, XInternAtom (dpy (display), "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
                     PropModeReplace, reinterpret_cast<const unsigned char*> (&zero), 1);
    syncBeforeTheFrameworkActs();
}

// clickActivated describes the last judged activation and is not cleared when the focus leaves, so
// the peer must also have the focus now. Waiting events are handled first to bring the flag up to
// date.
bool X11WindowChrome::isChromeWindowActive (juce::Component& component)
{
    processPendingEvents();

    auto* peer = component.getPeer();
    auto* record = recordFor (component);
    return peer != nullptr && record != nullptr && peer->isFocused() && record->clickActivated;
}

void X11WindowChrome::setOwnerWindow (juce::Component& component, juce::Component* owner)
{
    const auto window = windowOf (component);
    const auto ownerWindow = owner != nullptr ? windowOf (*owner) : 0;

    if (window == 0 || recordFor (component) == nullptr)
        return;

    // A null owner, an owner without a native window and the window itself all remove the hint, so
    // an earlier owner does not linger.
    if (ownerWindow != 0 && ownerWindow != window)
        XSetTransientForHint (dpy (display), (::Window) window, (::Window) ownerWindow);
    else
        XDeleteProperty (dpy (display), (::Window) window, XA_WM_TRANSIENT_FOR);

    XFlush (dpy (display));
}

// Both sources list the bottom window first, which isAbove relies on when it compares positions.
std::vector<juce::uint64> X11WindowChrome::stackingOrder()
{
    std::vector<juce::uint64> order;

    for (auto w : windowListProperty (dpy (display), DefaultRootWindow (dpy (display)), "_NET_CLIENT_LIST_STACKING"))
        order.push_back (w);

    if (! order.empty())
        return order;

    // Without a window manager: the root's children, bottom first.
    ::Window rootReturn = 0, parentReturn = 0, *children = nullptr;
    unsigned int count = 0;

    if (XQueryTree (dpy (display), DefaultRootWindow (dpy (display)), &rootReturn, &parentReturn, &children, &count))
    {
        order.assign (children, children + count);
        XFree (children);
    }

    return order;
}

bool X11WindowChrome::isAbove (juce::Component& component, juce::Component& other)
{
    const auto a = windowOf (component), b = windowOf (other);

    if (display == nullptr || a == 0 || b == 0 || a == b || ! component.isVisible())
        return false;

    // Above means anywhere higher, not directly: with other at index 1 and the component at index
    // 3 the answer is true. A window missing from the list makes it false.
    const auto order = stackingOrder();
    const auto ia = std::find (order.begin(), order.end(), a), ib = std::find (order.begin(), order.end(), b);
    return ia != order.end() && ib != order.end() && ia > ib;
}

bool X11WindowChrome::placeDirectlyAbove (juce::Component& component, juce::Component& other)
{
    const auto a = windowOf (component), b = windowOf (other);

    if (display == nullptr || a == 0 || b == 0 || a == b || ! component.isVisible())
        return false;

    // Under a window manager the stacking is its to change, so it is sent a request. Without that
    // support the windows are restacked directly, which needs both to have the same parent.
    if (supports ("_NET_RESTACK_WINDOW"))
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = (::Window) a;
        event.xclient.message_type = XInternAtom (dpy (display), "_NET_RESTACK_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;   // from a pager-like tool: honoured as asked
        event.xclient.data.l[1] = (long) b;
        event.xclient.data.l[2] = Above;
        XSendEvent (dpy (display), DefaultRootWindow (dpy (display)), False,
                    SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }
    else
    {
        // Only the sibling and stack mode flags are passed, so the zeros in the position and size
        // fields are ignored.
        XWindowChanges changes {};
        changes.sibling = (::Window) b;
        changes.stack_mode = Above;
        XConfigureWindow (dpy (display), (::Window) a, CWSibling | CWStackMode, &changes);
    }

    XFlush (dpy (display));
    return true;
}

bool X11WindowChrome::foregroundBelongsToOtherProcess()
{
    if (display == nullptr)
        return false;

    const auto active = windowListProperty (dpy (display), DefaultRootWindow (dpy (display)), "_NET_ACTIVE_WINDOW");

    // With no active window known, the foreground counts as foreign. That is also the answer
    // without a window manager that keeps this property.
    if (active.empty() || active[0] == 0)
        return true;

    // The active window is compared with the windows of all components on the desktop, including
    // those that have no record here.
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent (i); c != nullptr && windowOf (*c) == active[0])
            return false;

    return true;
}

} // namespace ostrevane::platform
