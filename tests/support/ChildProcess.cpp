/*
 * Re-executes the test binary to run one registered body in a process of its own. Registration
 * fills a name-to-function table during static initialisation; the parent passes the name in a
 * flag, and the child's main() looks it up through runChildIfRequested(). Meanwhile the parent
 * collects output, polls for the exit and kills a child that overstays.
 */
#include "support/ChildProcess.h"
#include "support/Waiting.h"

#include <algorithm>

#include <map>
#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrevane::test
{
namespace
{
    constexpr const char* childFlag = "--ostrevane-test-child=";

    // A function-local static is built on first use, so ChildBody objects in other source files
    // can register whatever the order of static initialisation.
    std::map<std::string, std::function<int()>>& bodies()
    {
        static std::map<std::string, std::function<int()>> registry;
        return registry;
    }

    juce::String selfPath()
    {
        return juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName();
    }
}

ChildBody::ChildBody (const char* name, std::function<int()> body)
{
    // A second body registered under the same name replaces the first.
    bodies()[name] = std::move (body);
}

bool runChildIfRequested (int argc, char** argv, int& exitCode)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg (argv[i]);

        if (arg.rfind (childFlag, 0) == 0)
        {
            const auto name = arg.substr (std::strlen (childFlag));
            auto found = bodies().find (name);
            // An unknown name exits with 97, which tells a misspelt or unregistered body from one
            // that ran, as long as no body returns 97 itself.
            exitCode = found != bodies().end() ? found->second() : 97;
            return true;
        }
    }

    return false;
}

ChildResult runChild (const juce::String& name, int timeoutMs,
                      const juce::StringArray& extraEnvironment, const juce::File& stdoutFile)
{
    // When the pipe or the spawn fails, this goes back with its defaults: exit code -1 and not
    // finished.
    ChildResult result;

    const auto exe = selfPath().toStdString();
    const auto flag = (juce::String (childFlag) + name).toStdString();
    // These pointers refer into exe and flag, which must stay alive until the spawn; the null ends
    // the list.
    std::vector<char*> argv { const_cast<char*> (exe.c_str()), const_cast<char*> (flag.c_str()), nullptr };

    // The extra entries replace inherited ones of the same name: getenv returns the first match.
    std::vector<std::string> envStrings;
    for (auto& extra : extraEnvironment)
        envStrings.push_back (extra.toStdString());
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        // The '=' is kept in the prefix so that only whole names match: an inherited HOME=/a gives
        // "HOME=", which an extra HOMEPAGE=x does not replace.
        const auto variable = entry.substr (0, entry.find ('=') + 1);
        bool replaced = false;
        for (auto& extra : extraEnvironment)
            replaced = replaced || extra.toStdString().rfind (variable, 0) == 0;
        if (! replaced)
            envStrings.push_back (entry);
    }
    // Pointers are taken only once envStrings is complete, because adding entries could move the
    // strings.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back (s.data());
    envp.push_back (nullptr);

    int pipeFds[2] = { -1, -1 };
    int outFd = -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);

    if (stdoutFile != juce::File())
    {
        // O_CLOEXEC closes the original descriptor in the child, while the copies made by dup2 as
        // 1 and 2 stay open.
        outFd = ::open (stdoutFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_adddup2 (&actions, outFd, 1);
        posix_spawn_file_actions_adddup2 (&actions, outFd, 2);
    }
    else
    {
        if (::pipe2 (pipeFds, O_CLOEXEC) != 0)
            return result;
        posix_spawn_file_actions_adddup2 (&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2 (&actions, pipeFds[1], 2);
    }

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const auto spawned = posix_spawn (&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);

    if (outFd >= 0)
        ::close (outFd);
    if (pipeFds[1] >= 0)
        ::close (pipeFds[1]);

    if (spawned != 0)
    {
        if (pipeFds[0] >= 0)
            ::close (pipeFds[0]);
        return result;
    }

    juce::MemoryOutputStream collected;
    // A blocking read on a silent child would hold up the loop and keep the timeout from being
    // checked.
    if (pipeFds[0] >= 0)
        ::fcntl (pipeFds[0], F_SETFL, O_NONBLOCK);

    int status = 0;
    for (;;)
    {
        if (pipeFds[0] >= 0)
        {
            char buffer[4096];
            // Emptied on every pass, since a child writing into a full pipe would block and never
            // exit.
            for (ssize_t n; (n = ::read (pipeFds[0], buffer, sizeof (buffer))) > 0;)
                collected.write (buffer, (size_t) n);
        }

        const auto waited = ::waitpid (pid, &status, WNOHANG);
        if (waited == pid)
        {
            result.finished = true;
            break;
        }

        const auto elapsed = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        if (elapsed > std::max (timeoutMs, generousTimeoutMs))
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
            break;
        }

        ::usleep (2000);
    }

    result.elapsedMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();

    if (pipeFds[0] >= 0)
    {
        // Picks up what the child wrote between the last read in the loop and its exit.
        char buffer[4096];
        for (ssize_t n; (n = ::read (pipeFds[0], buffer, sizeof (buffer))) > 0;)
            collected.write (buffer, (size_t) n);
        ::close (pipeFds[0]);
        result.output = collected.toUTF8();
    }
    else
    {
        result.output = stdoutFile.loadFileAsString();
    }

    // Death by signal is reported as the shell does it: signal 11 gives 139. A child killed for
    // the timeout keeps -1.
    if (result.finished)
        result.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);

    return result;
}

} // namespace ostrevane::test
