/*
 * Checks that text sent through PrefixingStreamBuf reaches its target a finished line at a time,
 * with the thread's name and the time in front, and that such lines also go to two static hooks.
 * Unfinished text waits in a buffer that belongs to the thread and not to the stream, so a test
 * has to end its last line or the next one on that thread would begin with it.
 */
#include "base/PrefixingStreamBuf.h"
#include "base/ThreadNames.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>

using ostrevane::PrefixingStreamBuf;

namespace
{
    std::vector<std::string> traced, journaled;

    void trace (const char* prefix, size_t prefixBytes, const char* text, size_t textBytes)
    {
        // The bar marks where the prefix ends, so the checks can tell the two parts apart.
        traced.push_back (std::string (prefix, prefixBytes) + "|" + std::string (text, textBytes));
    }

    void journal (const std::string& line) { journaled.push_back (line); }

    const std::regex prefixPattern (R"(^\[thread ([^\]]+)\] \d\d:\d\d\.\d\d\d - )");
}

TEST (PrefixingStreamBuf, PrefixesEachFinishedLineAndFeedsTheHooks)
{
    std::stringbuf target;
    PrefixingStreamBuf prefixing (&target);
    std::ostream out (&prefixing);

    traced.clear();
    journaled.clear();
    PrefixingStreamBuf::traceLineHook.store (&trace);
    PrefixingStreamBuf::profilerLineHook.store (&journal);

    out << "hello " << 42 << '\n' << '\n' << "unfinished";

    // The hooks are shared by all instances, so they are taken out before the checks; otherwise
    // later lines would still land in these vectors.
    PrefixingStreamBuf::traceLineHook.store (nullptr);
    PrefixingStreamBuf::profilerLineHook.store (nullptr);

    std::istringstream lines (target.str());
    std::string first, second, rest;
    std::getline (lines, first);
    std::getline (lines, second);
    EXPECT_FALSE (std::getline (lines, rest)) << "an unfinished line is not written";

    std::smatch match;
    ASSERT_TRUE (std::regex_search (first, match, prefixPattern)) << first;
    EXPECT_EQ (match.suffix().str(), "hello 42");
    ASSERT_TRUE (std::regex_search (second, match, prefixPattern)) << second;
    EXPECT_EQ (match.suffix().str(), "") << "an empty line is the prefix alone";

    ASSERT_EQ (traced.size(), 2u);
    // "hello 42" has eight characters, so cutting eight off the end leaves the prefix alone.
    EXPECT_EQ (traced[0], first.substr (0, first.size() - 8) + "|hello 42");
    EXPECT_EQ (traced[1], second + "|");
    ASSERT_EQ (journaled.size(), 2u);
    EXPECT_EQ (journaled[0], first);

    out << '\n';   // finish the pending line so it does not leak into other tests
}

TEST (PrefixingStreamBuf, OneLineBufferPerThreadServesBothStreams)
{
    std::stringbuf outTarget, errTarget;
    PrefixingStreamBuf outBuf (&outTarget), errBuf (&errTarget);
    std::ostream out (&outBuf), err (&errBuf);

    out << "started on out, ";
    err << "finished on err" << '\n';

    // The stream that receives the newline gets the whole line, including the part begun on the
    // other one.
    EXPECT_EQ (outTarget.str(), "");
    std::smatch match;
    const auto text = errTarget.str();
    ASSERT_TRUE (std::regex_search (text, match, prefixPattern));
    EXPECT_EQ (match.suffix().str(), "started on out, finished on err\n");
}

TEST (PrefixingStreamBuf, ThreadNameFallsBackToTheKernelIdInHex)
{
    std::string name;
    // A new thread has no name set yet, and join makes its write to name visible before the check.
    std::thread ([&] { name = ostrevane::threads::currentThreadName(); }).join();
    EXPECT_TRUE (std::regex_match (name, std::regex ("0x[0-9a-f]+"))) << name;

    std::thread ([&] { ostrevane::threads::setCurrentThreadName ("Ostrevane IO"); name = ostrevane::threads::currentThreadName(); }).join();
    EXPECT_EQ (name, "Ostrevane IO");
}
