#include "app/QuitSignals.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ostrevane
{
namespace
{
    int signalPipe[2] = { -1, -1 };

    void onSignal (int)
    {
        const auto savedErrno = errno;
        const char byte = 1;
        [[maybe_unused]] auto written = ::write (signalPipe[1], &byte, 1);
        errno = savedErrno;
    }
}

void installQuitSignalHandlers (std::function<void()> onQuit)
{
    if (signalPipe[0] >= 0)
        return;

    if (::pipe2 (signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    juce::LinuxEventLoop::registerFdCallback (signalPipe[0], [quit = std::move (onQuit)] (int fd)
    {
        char buffer[64];
        while (::read (fd, buffer, sizeof (buffer)) > 0) {}
        quit();
    }, POLLIN);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;

    for (auto sig : { SIGTERM, SIGINT, SIGHUP })
        ::sigaction (sig, &action, nullptr);
}

} // namespace ostrevane
