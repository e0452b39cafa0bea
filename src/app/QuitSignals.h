#pragma once

#include <functional>

namespace ostrevane
{

/** Turns SIGTERM, SIGINT and SIGHUP into a call of onQuit on the message thread, so
    that a quit from the operating system takes the same road as the close button.
    The handler only writes one byte to a pipe; the message loop reads it. Installed
    once per process, on the message thread, after JUCE's own SIGINT handler. */
void installQuitSignalHandlers (std::function<void()> onQuit);

} // namespace ostrevane
