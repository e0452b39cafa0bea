#include "platform/LazyLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{

using ostrevane::platform::lazylibrary::EntryTarget;
using ostrevane::platform::lazylibrary::Library;
using ostrevane::platform::lazylibrary::load;

struct LoadCase
{
    const char* fileName;
    const char* entryName;
    bool loads;
    const char* reasonHolds;    // a part of the reason given when it does not load
};

// A library opened on first use that is not installed, or lacks a function the program
// calls, is a refused load with the loader's reason: never a partly filled table.
TEST (LazyLibrary, AnswersWhetherTheLibraryAndEveryFunctionWereFound)
{
    const LoadCase cases[] = {
        { "libostrevane-not-installed.so.7", "anything", false, "libostrevane-not-installed.so.7" },
        { "libm.so.6", "ostrevane_no_such_function", false, "has no ostrevane_no_such_function" },
        { "libm.so.6", "cos", true, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fileName + std::string (" ") + c.entryName);
        const char* names[] = { c.entryName };
        EntryTarget targets[] = { &ostrevane::platform::lazylibrary::calledBeforeLoad };
        Library library { c.fileName, names, 1, targets };

        for (int attempt = 0; attempt < 2; ++attempt)   // a later call answers the first outcome
        {
            std::string reason;
            EXPECT_EQ (load (library, reason), c.loads);

            if (c.loads)
            {
                EXPECT_TRUE (reason.empty());
                const auto cosine = reinterpret_cast<double (*) (double)> (targets[0]);
                EXPECT_DOUBLE_EQ (cosine (0.5), std::cos (0.5));
            }
            else
            {
                EXPECT_NE (reason.find (c.reasonHolds), std::string::npos) << reason;
                EXPECT_EQ (targets[0], &ostrevane::platform::lazylibrary::calledBeforeLoad);
            }
        }
    }
}

} // namespace
