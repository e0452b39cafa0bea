#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace ostrevane::test
{

/** Captures standard output (the program's log lines) for the life of the object. */
struct CapturedStdout
{
    CapturedStdout() : saved (std::cout.rdbuf (text.rdbuf())) {}
    ~CapturedStdout() { std::cout.rdbuf (saved); }
    bool contains (const std::string& s) const { return text.str().find (s) != std::string::npos; }
    std::ostringstream text;
    std::streambuf* saved;
};

} // namespace ostrevane::test
