#pragma once

#include <functional>

namespace ostrevane::threads
{

/** Runs `work` once on a new detached thread named "anonymous"; false when no thread
    could be started.

    This stands in for juce::Thread::launch, whose thread deletes itself when its work is
    done while the launching call may still hold that thread's start lock: a short job
    can end before the lock is let go, which is then released inside freed memory. */
bool launch (std::function<void()> work);

} // namespace ostrevane::threads
