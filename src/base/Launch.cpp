#include "base/Launch.h"

#include "base/ThreadNames.h"

#include <system_error>
#include <thread>

namespace ostrevane::threads
{

bool launch (std::function<void()> work)
{
    if (work == nullptr)
        return false;

    try
    {
        std::thread ([job = std::move (work)]() mutable
        {
            setCurrentThreadName ("anonymous");
            job();
            job = nullptr;   // what the job holds goes while the thread still runs
        }).detach();

        return true;
    }
    catch (const std::system_error&)
    {
        return false;
    }
}

} // namespace ostrevane::threads
