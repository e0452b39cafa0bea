#include "platform/window/NativeWindowMoves.h"

#include "platform/GtkLibrary.h"
#include "platform/X11Library.h"
#include "platform/webview/WebKitGtkIncludes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wshadow"
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#pragma GCC diagnostic pop

namespace ostrevane::platform
{

std::optional<WindowMoveKind> windowResizeEdgeFromText (const juce::String& direction)
{
    static const std::pair<const char*, WindowMoveKind> edges[] = {
        { "top", WindowMoveKind::top }, { "bottom", WindowMoveKind::bottom },
        { "left", WindowMoveKind::left }, { "right", WindowMoveKind::right },
        { "topleft", WindowMoveKind::topLeft }, { "topright", WindowMoveKind::topRight },
        { "bottomleft", WindowMoveKind::bottomLeft }, { "bottomright", WindowMoveKind::bottomRight } };

    for (const auto& [name, kind] : edges)
        if (direction == name)
            return kind;
    return std::nullopt;
}

bool beginNativeWindowMove (juce::uint64 windowId, WindowMoveKind kind)
{
    // The window manager protocol's numbers for each edge, and 8 for a move.
    auto action = [] (WindowMoveKind k) -> long
    {
        switch (k)
        {
            case WindowMoveKind::topLeft:     return 0;
            case WindowMoveKind::top:         return 1;
            case WindowMoveKind::topRight:    return 2;
            case WindowMoveKind::right:       return 3;
            case WindowMoveKind::bottomRight: return 4;
            case WindowMoveKind::bottom:      return 5;
            case WindowMoveKind::bottomLeft:  return 6;
            case WindowMoveKind::left:        return 7;
            case WindowMoveKind::move:        break;
        }
        return 8;
    };

    if (std::string reason; ! x11::load (reason))
        return false;

    auto* gdkDisplay = gtk::isLoaded() ? gdk_display_get_default() : nullptr;
    const bool viaGdk = gdkDisplay != nullptr && GDK_IS_X11_DISPLAY (gdkDisplay);

    // Without the toolkit (native windows with pages that are not web views) the move
    // goes over a connection of its own.
    static ::Display* const ownDisplay = viaGdk ? nullptr : XOpenDisplay (nullptr);
    auto* display = viaGdk ? gdk_x11_display_get_xdisplay (gdkDisplay) : ownDisplay;

    if (windowId == 0 || display == nullptr)
        return false;
    const auto root = DefaultRootWindow (display);

    ::Window rootReturn = 0, childReturn = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (! XQueryPointer (display, root, &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY, &mask)
        || (mask & Button1Mask) == 0)
        return false;

    // The page's view got the button press, so its toolkit holds the pointer; the
    // window manager can only take over once that grab is gone.
    if (viaGdk)
        if (auto* seat = gdk_display_get_default_seat (gdkDisplay))
            gdk_seat_ungrab (seat);
    XUngrabPointer (display, CurrentTime);

    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<::Window> (windowId);
    event.xclient.message_type = XInternAtom (display, "_NET_WM_MOVERESIZE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = rootX;
    event.xclient.data.l[1] = rootY;
    event.xclient.data.l[2] = action (kind);
    event.xclient.data.l[3] = Button1;
    event.xclient.data.l[4] = 1;   // sent by a normal application

    XSendEvent (display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush (display);
    return true;
}

} // namespace ostrevane::platform
