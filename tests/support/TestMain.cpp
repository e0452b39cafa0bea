#include "support/ChildProcess.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    int childExitCode = 0;
    if (ostrevane::test::runChildIfRequested (argc, argv, childExitCode))
        return childExitCode;

    testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
