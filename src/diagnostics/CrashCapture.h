#pragma once

#include <juce_core/juce_core.h>

/** The Diagnostics side of crash capture: what the fault and abort handlers write.
    "native-crash.txt" holds "Captured at: <time>", a blank line, the exception header
    ("Exception: 0x… NAME at module+0x… (read of 0x…)") and one line per frame; the plug-in
    fault record is written first when plug-in fault capture is armed. Everything is
    formatted into static buffers and written with open(2) and write(2). */
namespace ostrevane::diagnostics::crashcapture
{

/** Installs the fault handlers, std::terminate and the SIGABRT record, writing into
    these files; prepares the calling thread's alternate stack. */
void installCrashHandlers (const juce::File& nativeCrashFile, const juce::File& terminationSignalFile);

/** Puts the previous SIGABRT action back. */
void removeAbortHandler();

/** Gives the calling thread an alternate signal stack (threads that can overflow). */
void prepareThread();

} // namespace ostrevane::diagnostics::crashcapture
