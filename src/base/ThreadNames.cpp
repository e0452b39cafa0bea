/*
 * Gives threads a name and looks it up again for log lines. setCurrentThreadName() keeps the full
 * name in thread-local storage, passes a shortened one to the kernel, then calls the start hook if
 * one is set.
 */
#include "base/ThreadNames.h"

#include <atomic>

#include <juce_events/juce_events.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrevane::threads
{
namespace
{
    thread_local std::string givenName;
}

namespace
{
    std::atomic<ThreadStartHook> threadStartHook { nullptr };
}

void setThreadStartHook (ThreadStartHook hook) noexcept { threadStartHook.store (hook); }

void setCurrentThreadName (const juce::String& name)
{
    givenName = name.toStdString();
    // The kernel's limit is 16 bytes with the terminator, and a longer name is refused rather than
    // cut.
    auto kernelName = givenName.substr (0, 15);
    ::pthread_setname_np (::pthread_self(), kernelName.c_str());

    if (auto hook = threadStartHook.load())
        hook();
}

long currentKernelThreadId() noexcept
{
    return (long) ::syscall (SYS_gettid);
}

std::string currentThreadName()
{
    // Looking up a name must not create the message manager as a side effect.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
        if (mm->isThisTheMessageThread())
            return "message";

    if (auto* thread = juce::Thread::getCurrentThread())
    {
        const auto& name = thread->getThreadName();
        if (name.isNotEmpty())
            return name.toStdString();
    }

    if (! givenName.empty())
        return givenName;

    char text[32];
    std::snprintf (text, sizeof (text), "0x%lx", (unsigned long) currentKernelThreadId());
    return text;
}

} // namespace ostrevane::threads
