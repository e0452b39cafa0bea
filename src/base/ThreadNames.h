#pragma once

#include <juce_core/juce_core.h>
#include <string>

namespace ostrevane::threads
{

/** Names the calling thread for the console prefix and for the operating system
    (the kernel keeps the first 15 bytes). JUCE threads are named by JUCE already;
    this is for threads that JUCE did not start (raw pthreads, std::thread). */
void setCurrentThreadName (const juce::String& name);

/** Runs on every thread that names itself with setCurrentThreadName, once it has its
    name: the crash handlers give such threads an alternate signal stack. */
using ThreadStartHook = void (*)();
void setThreadStartHook (ThreadStartHook hook) noexcept;

/** The name every console line of this thread carries: "message" on the message
    thread; else the JUCE thread's name; else the name given to setCurrentThreadName;
    else "0x" and the kernel thread id in lower-case hexadecimal. */
std::string currentThreadName();

/** The kernel's id of the calling thread (gettid). */
long currentKernelThreadId() noexcept;

} // namespace ostrevane::threads
