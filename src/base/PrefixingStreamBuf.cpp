#include "base/PrefixingStreamBuf.h"

#include "base/ThreadNames.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sys/time.h>

namespace ostrevane
{
namespace
{
    std::atomic<PrefixingStreamBuf::TraceHook> traceHook { nullptr };
    std::atomic<PrefixingStreamBuf::JournalHook> journalHook { nullptr };
    std::atomic<bool> processPassThrough { false };

    // Set by the destructor of the thread's line buffer: after it, this thread's
    // characters pass straight through.
    thread_local bool threadPassThrough = false;

    struct ThreadLine
    {
        std::string text;
        ~ThreadLine() { threadPassThrough = true; }
    };

    // Constructed (and its destructor registered) the first time a thread writes.
    ThreadLine& threadLine()
    {
        thread_local ThreadLine line;
        return line;
    }
}

PrefixingStreamBuf::PrefixingStreamBuf (std::streambuf* targetToUse) : target (targetToUse) {}

PrefixingStreamBuf::~PrefixingStreamBuf() = default;

std::mutex& PrefixingStreamBuf::consoleWriteMutex()
{
    static std::mutex mutex;
    return mutex;
}

void PrefixingStreamBuf::setTraceHook (TraceHook hook) noexcept      { traceHook.store (hook); }
void PrefixingStreamBuf::setJournalHook (JournalHook hook) noexcept  { journalHook.store (hook); }

void PrefixingStreamBuf::stopPrefixingAtExit() noexcept
{
    processPassThrough.exchange (true);
}

bool PrefixingStreamBuf::installOnStandardStreams()
{
    static std::atomic<bool> installed { false };

    if (installed.exchange (true))
        return false;

    std::cout.rdbuf (new PrefixingStreamBuf (std::cout.rdbuf()));
    std::cerr.rdbuf (new PrefixingStreamBuf (std::cerr.rdbuf()));
    std::atexit ([] { stopPrefixingAtExit(); });
    return true;
}

std::string PrefixingStreamBuf::makePrefix()
{
    timeval tv {};
    ::gettimeofday (&tv, nullptr);
    const auto nowMs = (int64_t) tv.tv_sec * 1000 + tv.tv_usec / 1000;
    const auto seconds = (time_t) (nowMs / 1000);

    tm local {};
    const int minute = ::localtime_r (&seconds, &local) != nullptr ? local.tm_min : 0;

    char time[16];
    std::snprintf (time, sizeof (time), "%02d:%02d.%03d", minute, (int) (seconds % 60), (int) (nowMs % 1000));

    std::string prefix;
    prefix.reserve (48);
    prefix += "[thread ";
    prefix += threads::currentThreadName();
    prefix += "] ";
    prefix += time;
    prefix += " - ";
    return prefix;
}

void PrefixingStreamBuf::passThrough (const char* data, size_t n)
{
    const std::lock_guard lock (consoleWriteMutex());
    target->sputn (data, (std::streamsize) n);

    if (std::memchr (data, '\n', n) != nullptr)
        target->pubsync();
}

void PrefixingStreamBuf::writeLine (std::string& line)
{
    const auto prefix = makePrefix();

    {
        const std::lock_guard lock (consoleWriteMutex());
        target->sputn (prefix.data(), (std::streamsize) prefix.size());
        target->sputn (line.data(), (std::streamsize) line.size());
        target->sputc ('\n');
        target->pubsync();

        if (auto trace = traceHook.load())
            trace (prefix.data(), prefix.size(), line.data(), line.size());

        if (auto journal = journalHook.load())
            journal (prefix + line);
    }

    line.clear();   // keeps its capacity for the next line
}

PrefixingStreamBuf::int_type PrefixingStreamBuf::overflow (int_type ch)
{
    if (traits_type::eq_int_type (ch, traits_type::eof()))
        return ch;

    const char c = traits_type::to_char_type (ch);

    if (threadPassThrough || processPassThrough.load())
    {
        passThrough (&c, 1);
        return ch;
    }

    auto& line = threadLine().text;

    if (c == '\n')
        writeLine (line);
    else
        line.push_back (c);

    return ch;
}

std::streamsize PrefixingStreamBuf::xsputn (const char* data, std::streamsize n)
{
    if (threadPassThrough || processPassThrough.load())
    {
        passThrough (data, (size_t) n);
        return n;
    }

    // Same result as one overflow per byte, without the per-character call.
    auto& line = threadLine().text;
    const char* end = data + n;

    while (data < end)
    {
        const auto* newline = static_cast<const char*> (std::memchr (data, '\n', (size_t) (end - data)));

        if (newline == nullptr)
        {
            line.append (data, (size_t) (end - data));
            break;
        }

        line.append (data, (size_t) (newline - data));
        writeLine (line);
        data = newline + 1;
    }

    return n;
}

} // namespace ostrevane
