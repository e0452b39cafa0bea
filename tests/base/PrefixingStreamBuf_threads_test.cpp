/*
 * Lets eight threads write numbered lines in small pieces through one shared PrefixingStreamBuf,
 * then checks that every line arrives whole, in its thread's order and under its thread's name.
 * The target is read only after all writers have been joined.
 */
#include "base/PrefixingStreamBuf.h"
#include "base/ThreadNames.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using ostrevane::PrefixingStreamBuf;

TEST (PrefixingStreamBufThreads, LinesOfEightThreadsNeverTear)
{
    std::stringbuf target;
    PrefixingStreamBuf prefixing (&target);

    constexpr int threadCount = 8, linesPerThread = 400;
    std::vector<std::thread> writers;

    for (int t = 0; t < threadCount; ++t)
    {
        writers.emplace_back ([&, t]
        {
            ostrevane::threads::setCurrentThreadName ("writer" + juce::String (t));
            // Each thread has its own ostream, because one stream object must not be used by
            // several threads at once; only the buffer below is shared.
            std::ostream out (&prefixing);
            // Length and letter both depend on the thread: thread 2 writes 202 times 'c', so lost
            // or mixed-in text shows.
            const std::string payload (200 + t, char ('a' + t));

            for (int i = 0; i < linesPerThread; ++i)
            {
                // Written in pieces so a torn line would show.
                out << t << ':' << i << ':';
                for (size_t k = 0; k < payload.size(); k += 37)
                    out << payload.substr (k, 37);
                out << '\n';
            }
        });
    }

    for (auto& w : writers)
        w.join();

    const std::regex line (R"(^\[thread writer(\d)\] \d\d:\d\d\.\d\d\d - (\d):(\d+):([a-h]+)$)");
    std::map<int, int> nextIndex;
    std::istringstream lines (target.str());
    int count = 0;

    for (std::string text; std::getline (lines, text); ++count)
    {
        std::smatch m;
        ASSERT_TRUE (std::regex_match (text, m, line)) << text.substr (0, 80);
        const int thread = std::stoi (m[1]);
        EXPECT_EQ (thread, std::stoi (m[2])) << "a line carries its own thread's name";
        // An entry starts at 0 on first use, so a lost, repeated or swapped line breaks the count.
        EXPECT_EQ (std::stoi (m[3]), nextIndex[thread]++) << "lines of one thread stay in order";
        EXPECT_EQ (m[4].str(), std::string (200 + thread, char ('a' + thread)));
    }

    EXPECT_EQ (count, threadCount * linesPerThread);
}
