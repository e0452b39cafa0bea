#pragma once

#include <juce_core/juce_core.h>
#include <functional>

namespace ostrevane::test
{

/** Tests that must observe a whole process (exit codes, what reaches a redirected
    standard output, atexit hooks) run a registered body in a re-executed copy of the
    test binary. Register the body at namespace scope:

        static const ostrevane::test::ChildBody deadline { "exit-deadline", [] { ...; return 0; } };

    then start it with runChild ("exit-deadline", ...). The child's exit code is the
    body's return value unless the body ends the process itself.
*/
struct ChildBody
{
    ChildBody (const char* name, std::function<int()> body);
};

struct ChildResult
{
    int exitCode = -1;
    bool finished = false;     // false when the child outlived the timeout and was killed
    juce::String output;       // standard output and standard error, merged
    double elapsedMs = 0.0;
};

/** Runs the named body in a new process and waits for it to end; after timeoutMs, or
    generousTimeoutMs when that is longer (a busy machine starts processes slowly), it
    is killed and reported as not finished.
    When stdoutFile is given, the child's standard output and error go to that file
    (which is then read back into output) instead of a pipe. */
ChildResult runChild (const juce::String& name,
                      int timeoutMs,
                      const juce::StringArray& extraEnvironment = {},
                      const juce::File& stdoutFile = {});

/** Called from main(): when argv names a child body, runs it and returns true,
    storing its exit code. */
bool runChildIfRequested (int argc, char** argv, int& exitCode);

} // namespace ostrevane::test
