#include "diagnostics/PluginFaultCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <thread>

// The walk over the loaded modules runs while other threads open and close libraries (a
// device scan opening a driver's module, a plug-in being loaded). A walk that takes the
// loader's locks in the other order than dlopen does waits for ever on such a thread.
TEST (LoadedModuleWalk, FinishesWhileAnotherThreadOpensAndClosesLibraries)
{
    // A small system library the test program does not link, so that each open really
    // loads it and each close really unloads it.
    constexpr const char* library = "libacl.so.1";
    if (auto* probe = dlopen (library, RTLD_NOW | RTLD_LOCAL))
        dlclose (probe);
    else
        GTEST_SKIP() << library << " is not installed";

    std::atomic<bool> stop { false };
    std::thread opener ([&]
    {
        while (! stop.load())
            if (auto* handle = dlopen (library, RTLD_NOW | RTLD_LOCAL))
                dlclose (handle);
    });

    std::mutex lock;
    std::condition_variable finishedChanged;
    bool finished = false;
    bool sawTheExecutable = true;

    std::thread walker ([&]
    {
        bool allHadIt = true;
        for (int i = 0; i < 400; ++i)
        {
            const auto modules = ostrevane::diagnostics::enumerateLoadedModules();
            bool main = false;
            for (auto& m : modules)
                main = main || (m.isMainExecutable && m.path.isNotEmpty());
            allHadIt = allHadIt && main;
        }
        const std::lock_guard<std::mutex> g (lock);
        finished = true;
        sawTheExecutable = allHadIt;
        finishedChanged.notify_all();
    });

    std::unique_lock<std::mutex> g (lock);
    if (! finishedChanged.wait_for (g, std::chrono::minutes (3), [&] { return finished; }))
    {
        // The two threads wait on each other inside the loader: nothing can join them.
        ADD_FAILURE() << "the module walk never finished while libraries were opened beside it";
        std::fflush (nullptr);
        std::_Exit (1);
    }
    g.unlock();

    stop = true;
    walker.join();
    opener.join();
    EXPECT_TRUE (sawTheExecutable);
}
