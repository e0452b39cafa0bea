/*
 * Turns one call into a delayed process exit. The arming call stores the delay and exit code in
 * atomics and then starts a thread, which reads them back, sleeps, writes its line and terminates
 * the process. The armed flag lets only the first call through.
 */
#include "app/ExitDeadline.h"

#include "platform/process/ProcessExit.h"

#include <atomic>
#include <ctime>
#include <unistd.h>

namespace ostrevane
{
namespace
{
    std::atomic<bool> exitDeadlineArmed { false };
    std::atomic<int> exitDeadlineDelay { 0 };
    std::atomic<int> exitDeadlineCode { 0 };
    std::atomic<bool> exitDeadlineThreadStarted { false };

    static_assert (sizeof (exitDeadlineLine) - 1 == 65);

    void* deadlineBody (void*)
    {
        exitDeadlineThreadStarted.store (true);

        const auto delayMs = exitDeadlineDelay.load();
        // 3000 ms becomes 3 s and 0 ns.
        timespec remaining { delayMs / 1000, (long) (delayMs % 1000) * 1000000L };
        // A signal can cut the sleep short; nanosleep then leaves the unslept time in remaining,
        // so the next pass sleeps only the rest.
        while (::nanosleep (&remaining, &remaining) != 0) {}

        if (platform::process::stdoutIsFileOrPipe())
            platform::process::writeStdoutRaw (exitDeadlineLine, sizeof (exitDeadlineLine) - 1);

        platform::process::terminateNow (exitDeadlineCode.load());
    }
}

bool armExitDeadline (int exitCode)
{
    if (exitDeadlineArmed.exchange (true))
        return false;

    // Stored before the thread starts, because its body reads both values.
    exitDeadlineDelay.store (exitDeadlineDelayMs);
    exitDeadlineCode.store (exitCode);

    if (! platform::process::startRawThread (64 * 1024, &deadlineBody, nullptr))
        return false;

    // Waits up to 1000 sleeps of 1 ms for the thread to run; arming reports success even if that
    // wait runs out.
    for (int check = 0; check < 1000 && ! exitDeadlineThreadStarted.load(); ++check)
        ::usleep (1000);

    return true;
}

bool isExitDeadlineArmed() noexcept
{
    return exitDeadlineArmed.load();
}

} // namespace ostrevane
