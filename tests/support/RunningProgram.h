#pragma once

#include <juce_core/juce_core.h>
#include <sys/types.h>

namespace ostrevane::test
{

/** Another program started by a test, its standard output and error read through one
    pipe as they arrive. Killed when the object goes away. */
class RunningProgram
{
public:
    RunningProgram (const juce::String& executable, const juce::StringArray& arguments,
                    const juce::StringArray& extraEnvironment, const juce::File& workingDirectory = {});
    ~RunningProgram();

    bool started() const noexcept { return pid > 0; }

    /** The program's process id (what /proc/<id> shows of it). */
    pid_t processId() const noexcept { return pid; }

    /** Reads output until it contains text; false after timeoutMs (or generousTimeoutMs
        when that is longer: a busy machine starts programs slowly). */
    bool waitForOutput (const juce::String& text, int timeoutMs);

    /** Waits for the program to end; -1 after timeoutMs or generousTimeoutMs, whichever
        is longer (it keeps running). */
    int waitForExit (int timeoutMs);

    void sendSignal (int signal);

    /** Writes one line (a line feed is added) to the program's standard input. */
    bool writeLine (const juce::String& line);

    /** Closes the program's standard input: it sees the end of its input. */
    void closeInput();

    /** Everything read so far. */
    juce::String output() const;

    /** The milliseconds since the program started. */
    double elapsedMs() const;

    /** Reads what the program writes until some output arrives or maxWaitMs pass: the
        step of a caller's own wait for a condition on output(). */
    void readMore (int maxWaitMs);

private:
    void readAvailable();

    pid_t pid = -1;
    int readFd = -1, writeFd = -1;
    bool exited = false;
    int exitCode = -1;
    juce::MemoryOutputStream collected;
    double startMs = 0;
};

/** The workstation executable built beside the tests. */
juce::String workstationExecutable();

} // namespace ostrevane::test
