#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <csignal>

int main (int argc, char** argv)
{
    int childExitCode = 0;
    if (ostrevane::test::runChildIfRequested (argc, argv, childExitCode))
        return childExitCode;

    // A test that writes to a program which has already ended must see an error, not die.
    std::signal (SIGPIPE, SIG_IGN);

    testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
