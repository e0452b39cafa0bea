#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PluginFaultCapture.h"
#include "SpawnQuietly.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
    juce::File scratchFolder (const char* name)
    {
        auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name).getNonexistentSibling();
        folder.createDirectory();
        return folder;
    }

    /** `count` copies of a tiny shared object, each in a bundle of its own
        (Plug<i>.vst3/Contents/x86_64-linux/Plug<i>.so), loaded with dlopen. Copies have
        their own inodes, so the loader maps every one separately. */
    struct LoadedBundles
    {
        juce::File folder = scratchFolder ("ostrevane-bench-modules");
        std::vector<void*> handles;
        juce::StringArray bundles;

        explicit LoadedBundles (int count)
        {
            const juce::File module (OSTREVANE_BENCH_TINY_MODULE);

            for (int i = 0; i < count; ++i)
            {
                const auto name = "Plug" + juce::String (i);
                const auto bundle = folder.getChildFile (name + ".vst3");
                const auto binary = bundle.getChildFile ("Contents/x86_64-linux/" + name + ".so");
                binary.getParentDirectory().createDirectory();
                module.copyFileTo (binary);

                if (auto* handle = ::dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL))
                    handles.push_back (handle);

                bundles.add (bundle.getFullPathName());
            }
        }

        ~LoadedBundles()
        {
            for (auto* handle : handles)
                ::dlclose (handle);

            folder.deleteRecursively();
        }
    };

    /** The same answer read from /proc/self/maps: the lowest and highest address of the
        mappings whose file lies inside the bundle. */
    std::pair<std::uint64_t, std::uint64_t> rangeFromProcMaps (const std::string& bundle)
    {
        std::ifstream maps ("/proc/self/maps");
        std::string line;
        std::uint64_t low = UINT64_MAX, high = 0;
        const auto prefix = bundle + "/";

        while (std::getline (maps, line))
        {
            const auto slash = line.find ('/');

            if (slash == std::string::npos || line.compare (slash, prefix.size(), prefix) != 0)
                continue;

            char* end = nullptr;
            const auto start = std::strtoull (line.c_str(), &end, 16);
            const auto stop = std::strtoull (end + 1, nullptr, 16);
            low = std::min<std::uint64_t> (low, start);
            high = std::max<std::uint64_t> (high, stop);
        }

        return { low, high };
    }

    LoadedBundles& threeHundredBundles()
    {
        // Loaded once for both benchmarks; unloaded and deleted at exit.
        static LoadedBundles bundles (300);
        return bundles;
    }
}

// Recording the ranges of a plug-in just instantiated while 300 shared objects are
// loaded: the enumeration through dl_iterate_phdr, the match and the map file.
static void BM_RecordPluginModules300Loaded (benchmark::State& state)
{
    auto& bundles = threeHundredBundles();
    const auto stateFolder = scratchFolder ("ostrevane-bench-fault-capture");
    ostrevane::diagnostics::installPluginFaultCapture (stateFolder);
    const auto identifier = bundles.bundles[150];
    int ranges = 0;

    for (auto _ : state)
        ranges = ostrevane::diagnostics::recordPluginModules (identifier, "key", "Plug150");

    state.counters["loaded"] = (double) bundles.handles.size();
    state.counters["ranges"] = ranges;
    stateFolder.deleteRecursively();
}
BENCHMARK (BM_RecordPluginModules300Loaded)->Unit (benchmark::kMicrosecond);

// The same range read by parsing /proc/self/maps (no map file written).
static void BM_PluginRangeFromProcMaps300Loaded (benchmark::State& state)
{
    auto& bundles = threeHundredBundles();
    const auto identifier = bundles.bundles[150].toStdString();
    std::pair<std::uint64_t, std::uint64_t> range;

    for (auto _ : state)
        benchmark::DoNotOptimize (range = rangeFromProcMaps (identifier));

    state.counters["found"] = range.second > range.first ? 1 : 0;
}
BENCHMARK (BM_PluginRangeFromProcMaps300Loaded)->Unit (benchmark::kMicrosecond);

namespace
{
    constexpr const char* faultChildVariable = "OSTREVANE_BENCH_FAULT_CHILD";

    volatile int* volatile nowhere = nullptr;

    std::int64_t realtimeNs() noexcept
    {
        timespec now {};
        ::clock_gettime (CLOCK_REALTIME, &now);
        return (std::int64_t) now.tv_sec * 1000000000 + now.tv_nsec;
    }

    /** The child: diagnostics started the normal way (handlers installed), the time
        written just before a null write. */
    [[noreturn]] void runFaultChild (const char* stampPath)
    {
        const rlimit noCore { 0, 0 };
        ::setrlimit (RLIMIT_CORE, &noCore);

        ostrevane::diagnostics::DiagnosticManager::getInstance().initialise ({});

        const auto stamp = std::to_string (realtimeNs());
        const int fd = ::open (stampPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        [[maybe_unused]] const auto written = ::write (fd, stamp.data(), stamp.size());
        ::close (fd);

        *nowhere = 1;
        ::_exit (3);
    }
}

// From a null write to "native-crash.txt" on disk: a child of this program (started with
// an argument array, in a scratch home) writes the time just before it faults; the file's
// modification time is when the crash writer's last write landed.
static void BM_FaultToCrashFile (benchmark::State& state)
{
    if (auto* stampPath = std::getenv (faultChildVariable))
        runFaultChild (stampPath);

    std::vector<double> delays, ends;

    for (auto _ : state)
    {
        const auto home = scratchFolder ("ostrevane-bench-fault-home");
        const auto config = home.getChildFile ("config");
        const auto stamp = home.getChildFile ("fault-at.txt");
        const auto crashFile = config.getChildFile ("Ostrevane Pro/Diagnostics/native-crash.txt");

        std::vector<std::string> environment;
        for (auto** e = environ; *e != nullptr; ++e)
            if (! juce::String (*e).startsWith ("HOME=") && ! juce::String (*e).startsWith ("XDG_CONFIG_HOME="))
                environment.emplace_back (*e);
        environment.push_back ("HOME=" + home.getFullPathName().toStdString());
        environment.push_back ("XDG_CONFIG_HOME=" + config.getFullPathName().toStdString());
        environment.push_back (std::string (faultChildVariable) + "=" + stamp.getFullPathName().toStdString());

        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        const auto status = ostrevane::bench::spawnQuietly ({ "/proc/self/exe", "--benchmark_filter=^BM_FaultToCrashFile/" }, envp.data());
        const auto endedAt = realtimeNs();

        struct stat info {};
        const auto faultAt = stamp.loadFileAsString().getLargeIntValue();

        if (status != -1 && WIFSIGNALED (status) && faultAt > 0 && ::stat (crashFile.getFullPathName().toRawUTF8(), &info) == 0)
        {
            const auto writtenAt = (std::int64_t) info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec;
            delays.push_back ((double) (writtenAt - faultAt) / 1.0e6);
            ends.push_back ((double) (endedAt - faultAt) / 1.0e6);
        }

        home.deleteRecursively();
    }

    if (delays.empty())
    {
        state.SkipWithError ("no crash file was written");
        return;
    }

    // File times come from the kernel's coarse clock (one tick, a few ms); the child's end
    // as the parent sees it bounds the write from above.
    std::sort (delays.begin(), delays.end());
    std::sort (ends.begin(), ends.end());
    state.counters["file_median_ms"] = delays[delays.size() / 2];
    state.counters["file_max_ms"] = delays.back();
    state.counters["ended_max_ms"] = ends.back();
    state.counters["crashes"] = (double) delays.size();
}
BENCHMARK (BM_FaultToCrashFile)->Iterations (10)->Unit (benchmark::kMillisecond);
