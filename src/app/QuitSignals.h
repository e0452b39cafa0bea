#pragma once

#include <functional>

namespace ostrevane
{

/** Turns SIGTERM, SIGINT and SIGHUP into a call of onQuit on the message thread. A
    signal comes from the system or the user's terminal, not from the page, so the quit
    it starts is not put to the page: onQuit confirms it and the staged teardown runs.
    The handler only writes one byte to a pipe; the message loop reads it. Installed
    once per process, on the message thread, after JUCE's own SIGINT handler. */
void installQuitSignalHandlers (std::function<void()> onQuit);

} // namespace ostrevane
