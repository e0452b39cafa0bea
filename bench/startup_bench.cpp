#include <benchmark/benchmark.h>

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;

/** A program started from an argument array with its input and output on pipes (errors
    joined to the output), in the given environment changes. */
struct Started
{
    Started (std::vector<std::string> args, const std::vector<std::string>& changes)
    {
        std::vector<std::string> env;

        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            const auto name = entry.substr (0, entry.find ('='));
            const bool replaced = std::any_of (changes.begin(), changes.end(), [&] (const std::string& c)
                                               { return c.substr (0, c.find ('=')) == name; });
            if (! replaced)
                env.push_back (entry);
        }

        for (const auto& c : changes)
            if (c.back() != '=')    // "NAME=" removes NAME
                env.push_back (c);

        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back (a.data());
        argv.push_back (nullptr);
        for (auto& e : env) envp.push_back (e.data());
        envp.push_back (nullptr);

        int out[2], in[2];
        if (::pipe2 (out, O_CLOEXEC) != 0 || ::pipe2 (in, O_CLOEXEC) != 0)
            return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
        posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
        posix_spawn_file_actions_adddup2 (&actions, out[1], 2);
        start = Clock::now();
        if (::posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy (&actions);
        ::close (out[1]);
        ::close (in[0]);
        readFd = out[0];
        writeFd = in[1];
    }

    ~Started()
    {
        if (writeFd >= 0)
            ::close (writeFd);

        if (pid > 0)
        {
            // The end of its input ends either program; a kill only if it does not.
            int status = 0;
            for (int i = 0; i < 600 && ::waitpid (pid, &status, WNOHANG) == 0; ++i)
            {
                pollfd p { readFd, POLLIN, 0 };
                if (::poll (&p, 1, 100) > 0)
                {
                    char sink[4096];
                    if (::read (readFd, sink, sizeof (sink)) <= 0)
                        ::usleep (10000);
                }
            }
            if (::waitpid (pid, &status, WNOHANG) == 0)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, &status, 0);
            }
        }

        if (readFd >= 0)
            ::close (readFd);
    }

    void write (const std::string& line) const
    {
        const auto text = line + "\n";
        [[maybe_unused]] const auto written = ::write (writeFd, text.data(), text.size());
    }

    /** Milliseconds from the start until a line of the output starts with prefix (or,
        with anywhere, holds it), or -1 when none comes within a minute. */
    double msUntilLineWith (const std::string& prefix, bool anywhere = false)
    {
        const auto deadline = Clock::now() + std::chrono::seconds (60);

        for (;;)
        {
            for (std::size_t end; (end = pending.find ('\n')) != std::string::npos;)
            {
                const auto line = pending.substr (0, end);
                pending.erase (0, end + 1);

                if (anywhere ? line.find (prefix) != std::string::npos : line.compare (0, prefix.size(), prefix) == 0)
                    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
            }

            if (Clock::now() > deadline)
                return -1;

            pollfd p { readFd, POLLIN, 0 };
            if (::poll (&p, 1, 100) > 0)
            {
                char chunk[4096];
                const auto got = ::read (readFd, chunk, sizeof (chunk));
                if (got <= 0)
                    return -1;
                pending.append (chunk, (std::size_t) got);
            }
        }
    }

    pid_t pid = -1;
    int readFd = -1, writeFd = -1;
    Clock::time_point start;
    std::string pending;
};

/** A home and runtime folder of the program's own, kept over the iterations. */
std::vector<std::string> scratchEnvironment (const juce::File& home)
{
    const auto runtime = home.getChildFile ("runtime");
    runtime.createDirectory();
    ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);
    const auto path = home.getFullPathName().toStdString();
    return { "HOME=" + path, "XDG_CONFIG_HOME=" + path + "/.config", "XDG_DATA_HOME=" + path + "/.local/share",
             "XDG_CACHE_HOME=" + path + "/.cache", "XDG_STATE_HOME=" + path + "/.local/state",
             "XDG_RUNTIME_DIR=" + runtime.getFullPathName().toStdString() };
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

/** From exec to the reply to the first "app.frontendReady" of a headless start, and, in
    the same iteration, from exec to the one-line answer of a program linked with the same
    JUCE modules (bench/support/MinimalJsonLine.cpp, every module in it, as a program built
    from JUCE's modules has them) and of the same line with only the modules it calls: the
    three alternate, so that all see the machine alike. Counters are medians and minima in
    ms, and the ratios of the medians ("ratio" to the floor, "coreRatio" to the line with
    only the modules it calls). */
void BM_HeadlessStartToFirstReply (benchmark::State& state)
{
    const juce::TemporaryFile scratch;
    const auto home = scratch.getFile();
    home.createDirectory();
    auto environment = scratchEnvironment (home);
    environment.push_back ("DISPLAY=");
    environment.push_back ("WAYLAND_DISPLAY=");
    const std::string readyLine = R"({"call":"{\"method\":\"app.frontendReady\",\"id\":1}"})";

    // The first start in a fresh home makes its folders and settings.
    {
        Started first ({ OSTREVANE_EXECUTABLE, "--headless" }, environment);
        first.write (readyLine);
        first.msUntilLineWith (R"({"reply")");
    }

    std::vector<double> program, floor, coreFloor;

    const auto answer = [&] (std::vector<std::string> args)
    {
        Started started (std::move (args), environment);
        started.write (readyLine);
        return started.msUntilLineWith (R"({"reply")");
    };

    for (auto _ : state)
    {
        floor.push_back (answer ({ OSTREVANE_BENCH_MINIMAL_PROGRAM }));
        coreFloor.push_back (answer ({ OSTREVANE_BENCH_MINIMAL_CORE_PROGRAM }));
        program.push_back (answer ({ OSTREVANE_EXECUTABLE, "--headless" }));

        if (program.back() < 0 || floor.back() < 0 || coreFloor.back() < 0)
            return state.SkipWithError ("a program gave no answer within a minute");
    }

    state.counters["programMs"] = median (program);
    state.counters["programMinMs"] = *std::min_element (program.begin(), program.end());
    state.counters["floorMs"] = median (floor);
    state.counters["floorMinMs"] = *std::min_element (floor.begin(), floor.end());
    state.counters["coreFloorMs"] = median (coreFloor);
    state.counters["ratio"] = median (program) / median (floor);
    state.counters["coreRatio"] = median (program) / median (coreFloor);
}

/** A windowed start (needs a display: run under xvfb-run; skipped without one): from exec
    to the splash on screen, and to the first page loaded and reporting ready. Medians in ms. */
void BM_WindowedStartToSplashAndPage (benchmark::State& state)
{
    if (std::getenv ("DISPLAY") == nullptr || *std::getenv ("DISPLAY") == 0)
        return state.SkipWithError ("no display: run under xvfb-run");

    const juce::TemporaryFile scratch;
    const auto home = scratch.getFile();
    home.createDirectory();
    const auto environment = scratchEnvironment (home);
    std::vector<double> splash, page;

    for (auto _ : state)
    {
        Started windowed ({ OSTREVANE_EXECUTABLE }, environment);
        splash.push_back (windowed.msUntilLineWith ("[Ostrevane][lifecycle] splash window shown", true));
        page.push_back (windowed.msUntilLineWith ("[Ostrevane][lifecycle] frontend reported ready", true));
        ::kill (windowed.pid, SIGTERM);

        if (splash.back() < 0 || page.back() < 0)
            return state.SkipWithError ("the windowed start showed no splash or page within a minute");
    }

    state.counters["splashMs"] = median (splash);
    state.counters["pageReadyMs"] = median (page);
}

} // namespace

BENCHMARK (BM_HeadlessStartToFirstReply)->Iterations (20)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_WindowedStartToSplashAndPage)->Iterations (5)->Unit (benchmark::kMillisecond);
