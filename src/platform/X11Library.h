#pragma once

#include <string>

namespace ostrevane::platform::x11
{

/** The program does not link Xlib and XInput (with XCB, Xext and the X authorisation
    libraries behind them): a start without a display never maps them. The workstation's
    X calls are entry points of its own (X11EntryPoints.cpp, linked into the program only)
    that lead to the libraries once load() has opened them; main() opens them when there
    is a display, before any other X call. A program linked to Xlib itself (the tests)
    has nothing to open.

    load() answers false with the loader's reason when a library is not installed; later
    calls, from any thread, answer the first outcome. */
bool load (std::string& error);

} // namespace ostrevane::platform::x11
