// The program's Xlib and XInput functions, opened by platform::x11::load(). Only the
// workstation itself links this file: programs that link Xlib (the tests) call it directly.

#include "platform/LazyLibrary.h"

#include <string>

// Every Xlib and XInput function the program calls. A call to one missing here fails at
// link time with an undefined reference: add its name to its library's list.
#define OSTREVANE_X11_ENTRIES(X, table) \
    X (table, XChangeProperty) \
    X (table, XCloseDisplay) \
    X (table, XConfigureWindow) \
    X (table, XDeleteProperty) \
    X (table, XEventsQueued) \
    X (table, XFlush) \
    X (table, XFree) \
    X (table, XFreeEventData) \
    X (table, XGetEventData) \
    X (table, XGetSelectionOwner) \
    X (table, XGetTransientForHint) \
    X (table, XGetWindowAttributes) \
    X (table, XGetWindowProperty) \
    X (table, XInitThreads) \
    X (table, XInternAtom) \
    X (table, XNextEvent) \
    X (table, XOpenDisplay) \
    X (table, XPending) \
    X (table, XQueryExtension) \
    X (table, XQueryPointer) \
    X (table, XQueryTree) \
    X (table, XSelectInput) \
    X (table, XSendEvent) \
    X (table, XSetInputFocus) \
    X (table, XSetTransientForHint) \
    X (table, XSetWindowBackground) \
    X (table, XSync) \
    X (table, XTranslateCoordinates) \
    X (table, XUngrabPointer)

#define OSTREVANE_XI_ENTRIES(X, table) \
    X (table, XIQueryVersion) \
    X (table, XISelectEvents)

OSTREVANE_LAZY_ENTRY_POINTS (ostrevaneX11Targets, "libX11.so.6", OSTREVANE_X11_ENTRIES)
OSTREVANE_LAZY_ENTRY_POINTS (ostrevaneXiTargets, "libXi.so.6", OSTREVANE_XI_ENTRIES)

extern "C" bool ostrevaneOpenX11EntryPoints (std::string& error)
{
    using ostrevane::platform::lazylibrary::load;
    return load (ostrevaneX11TargetsLibrary, error) && load (ostrevaneXiTargetsLibrary, error);
}
