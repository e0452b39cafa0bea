#pragma once

namespace ostrevane
{

/** Ends the process a fixed time after shutdown begins, whatever is still running.

    Once the main window has existed, a wedged driver, plug-in or worker must not keep
    a half-dead process alive: armExitDeadline starts a raw thread (64 KiB of stack,
    never joined) that sleeps exitDeadlineDelayMs, writes one line straight to the
    standard output descriptor when that is a file or a pipe, and ends the process with
    the given code. The thread takes no lock and allocates nothing, so it works even
    while another thread holds the console lock or the heap is damaged.

    Returns true when this call started the thread; false when the deadline was armed
    before or the thread could not be created.
*/
bool armExitDeadline (int exitCode);

/** The line the deadline thread writes, with its CR LF: 65 bytes. */
inline constexpr char exitDeadlineLine[] = "[Ostrevane][shutdown] exit deadline reached; ending the process\r\n";

inline constexpr int exitDeadlineDelayMs = 3000;

bool isExitDeadlineArmed() noexcept;

} // namespace ostrevane
