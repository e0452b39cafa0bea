/*
 * Runs a child program with pipes on its standard streams. The constructor spawns it; the wait
 * methods then move its output from a non-blocking pipe into one growing buffer, which output()
 * decodes and waitForOutput searches. Output is only collected while a caller is inside one of the
 * reading methods. Once waitForExit has reaped the child, exited stops any later signal from
 * reaching a process id the system may have reused.
 */
#include "support/RunningProgram.h"
#include "support/Waiting.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrevane::test
{

juce::String workstationExecutable()
{
    return OSTREVANE_EXECUTABLE;
}

RunningProgram::RunningProgram (const juce::String& executable, const juce::StringArray& arguments,
                                const juce::StringArray& extraEnvironment, const juce::File& workingDirectory)
{
    std::vector<std::string> argStrings { executable.toStdString() };
    for (auto& a : arguments)
        argStrings.push_back (a.toStdString());

    std::vector<std::string> envStrings;
    // An inherited variable is dropped when an extra entry has the same name, so the child sees
    // one value: an extra "HOME=/tmp/x" replaces the inherited HOME.
    for (char** e = environ; *e != nullptr; ++e)
    {
        const juce::String entry (*e);
        const auto name = entry.upToFirstOccurrenceOf ("=", false, false);
        bool overridden = false;
        for (auto& extra : extraEnvironment)
            overridden = overridden || extra.upToFirstOccurrenceOf ("=", false, false) == name;
        if (! overridden)
            envStrings.emplace_back (*e);
    }
    for (auto& extra : extraEnvironment)
        envStrings.push_back (extra.toStdString());

    // The pointers are taken only after both string lists are complete, since growing a vector can
    // move its strings and leave earlier pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& s : argStrings) argv.push_back (s.data());
    argv.push_back (nullptr);
    for (auto& s : envStrings) envp.push_back (s.data());
    envp.push_back (nullptr);

    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on
    // 0, 1 and 2 do not inherit the flag.
    int fds[2], inputFds[2];
    if (::pipe2 (fds, O_CLOEXEC) != 0)
        return;
    if (::pipe2 (inputFds, O_CLOEXEC) != 0)
        return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, fds[1], 2);
    posix_spawn_file_actions_adddup2 (&actions, inputFds[0], 0);
    if (workingDirectory != juce::File())
        posix_spawn_file_actions_addchdir_np (&actions, workingDirectory.getFullPathName().toRawUTF8());

    startMs = juce::Time::getMillisecondCounterHiRes();
    // The path is used as given, without a PATH search. On failure pid goes back to -1, which
    // started() reports.
    if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;

    posix_spawn_file_actions_destroy (&actions);
    ::close (fds[1]);
    ::close (inputFds[0]);
    // Only the reading end is made non-blocking, as readAvailable depends on it; writes to the
    // child's input may block.
    readFd = fds[0];
    writeFd = inputFds[1];
    ::fcntl (readFd, F_SETFL, O_NONBLOCK);
}

RunningProgram::~RunningProgram()
{
    // The kill is followed by a wait so that no zombie process is left behind.
    if (pid > 0 && ! exited)
    {
        ::kill (pid, SIGKILL);
        int status = 0;
        ::waitpid (pid, &status, 0);
    }

    if (readFd >= 0)
        ::close (readFd);
    closeInput();
}

bool RunningProgram::writeLine (const juce::String& line)
{
    if (writeFd < 0)
        return false;

    const auto text = line.toStdString() + "\n";
    size_t done = 0;

    // A pipe may accept only part of the text, so the loop continues from the first unwritten
    // byte.
    while (done < text.size())
    {
        const auto n = ::write (writeFd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += (size_t) n;
    }

    return true;
}

void RunningProgram::closeInput()
{
    if (writeFd >= 0)
        ::close (writeFd);
    // Marks the pipe as closed, so a second call or the destructor does not close a reused
    // descriptor.
    writeFd = -1;
}

void RunningProgram::readAvailable()
{
    char buffer[8192];
    // Ends when the pipe is empty for now (-1) or at the end of the output (0).
    for (ssize_t n; (n = ::read (readFd, buffer, sizeof (buffer))) > 0;)
        collected.write (buffer, (size_t) n);
}

void RunningProgram::readMore (int maxWaitMs)
{
    pollfd p { readFd, POLLIN, 0 };
    ::poll (&p, 1, maxWaitMs);
    readAvailable();
}

bool RunningProgram::waitForOutput (const juce::String& text, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + std::max (timeoutMs, generousTimeoutMs);

    for (;;)
    {
        readAvailable();
        // Searches everything collected, so text split between two reads is found, and so is text
        // from before this call.
        if (output().contains (text))
            return true;
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;

        pollfd p { readFd, POLLIN, 0 };
        ::poll (&p, 1, 10);
    }
}

int RunningProgram::waitForExit (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + std::max (timeoutMs, generousTimeoutMs);

    while (! exited)
    {
        // Draining on every pass matters: a child blocked on a full pipe would never exit.
        readAvailable();
        int status = 0;

        if (::waitpid (pid, &status, WNOHANG) == pid)
        {
            exited = true;
            // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
            exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            break;
        }

        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return -1;

        ::usleep (5000);
    }

    // Picks up what the child wrote between the last read and its end.
    readAvailable();
    return exitCode;
}

void RunningProgram::sendSignal (int signal)
{
    if (pid > 0 && ! exited)
        ::kill (pid, signal);
}

juce::String RunningProgram::output() const
{
    return juce::String::fromUTF8 (static_cast<const char*> (collected.getData()), (int) collected.getDataSize());
}

double RunningProgram::elapsedMs() const
{
    return juce::Time::getMillisecondCounterHiRes() - startMs;
}

} // namespace ostrevane::test
