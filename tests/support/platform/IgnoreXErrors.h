#pragma once

#include <X11/Xlib.h>

namespace ostrevane::test
{

/** While it lives, X errors are ignored rather than ending the process: a bare test server
    (no window manager) refuses some of the window properties the program asks for. */
struct IgnoreXErrors
{
    IgnoreXErrors()  { previous = XSetErrorHandler ([] (::Display*, XErrorEvent*) { return 0; }); }
    ~IgnoreXErrors() { XSetErrorHandler (previous); }
    XErrorHandler previous = nullptr;
};

} // namespace ostrevane::test
