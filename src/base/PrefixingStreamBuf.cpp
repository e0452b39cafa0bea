#include "base/PrefixingStreamBuf.h"

#include "base/ThreadNames.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sys/time.h>

namespace ostrevane
{
namespace
{
    std::atomic<bool> processPassThrough { false };
    std::atomic<PrefixingStreamBuf*> stdoutPrefixer { nullptr };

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

void PrefixingStreamBuf::stopPrefixingAtExit() noexcept
{
    processPassThrough.exchange (true);
}

bool PrefixingStreamBuf::installOnStandardStreams()
{
    static std::atomic<bool> installed { false };

    if (installed.exchange (true))
        return false;

    auto* forStdout = new PrefixingStreamBuf (std::cout.rdbuf());
    stdoutPrefixer = forStdout;
    std::cout.rdbuf (forStdout);
    std::cerr.rdbuf (new PrefixingStreamBuf (std::cerr.rdbuf()));
    std::atexit ([] { stopPrefixingAtExit(); });
    return true;
}

namespace
{
    // The thread's name as the prefix shows it. A JUCE thread's name, or one given
    // through threads::setCurrentThreadName, does not change once the thread has
    // written, so it is looked up once per thread; only the message thread test is
    // repeated, because the message manager may come into being after the first line.
    const std::string& cachedThreadName()
    {
        thread_local std::string name;
        thread_local bool resolved = false;

        if (! resolved)
        {
            name = threads::currentThreadName();
            resolved = name.rfind ("0x", 0) != 0;   // a bare id may still be named later
        }

        return name;
    }

    // The local minute changes at most once a minute (and with the time zone), so the
    // conversion runs only when the second changes.
    int localMinute (time_t seconds)
    {
        thread_local time_t lastSeconds = -1;
        thread_local int lastMinute = 0;

        if (seconds != lastSeconds)
        {
            tm local {};
            lastMinute = ::localtime_r (&seconds, &local) != nullptr ? local.tm_min : 0;
            lastSeconds = seconds;
        }

        return lastMinute;
    }
}

void PrefixingStreamBuf::appendPrefix (std::string& out)
{
    timeval tv {};
    ::gettimeofday (&tv, nullptr);
    const auto nowMs = (int64_t) tv.tv_sec * 1000 + tv.tv_usec / 1000;
    const auto seconds = (time_t) (nowMs / 1000);

    char time[16];
    std::snprintf (time, sizeof (time), "%02d:%02d.%03d", localMinute (seconds), (int) (seconds % 60), (int) (nowMs % 1000));

    out += "[thread ";

    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
        out += "message";
    else
        out += cachedThreadName();

    out += "] ";
    out += time;
    out += " - ";
}

std::string PrefixingStreamBuf::makePrefix()
{
    std::string prefix;
    appendPrefix (prefix);
    return prefix;
}

void PrefixingStreamBuf::writeUnprefixedStdoutLine (const std::string& line)
{
    if (auto* prefixer = stdoutPrefixer.load())
    {
        const std::lock_guard lock (consoleWriteMutex());
        prefixer->target->sputn (line.data(), (std::streamsize) line.size());
        prefixer->target->sputc ('\n');
        prefixer->target->pubsync();
        return;
    }

    const std::lock_guard lock (consoleWriteMutex());
    std::cout.write (line.data(), (std::streamsize) line.size()).put ('\n').flush();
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
    thread_local std::string prefix;
    prefix.clear();
    appendPrefix (prefix);

    {
        const std::lock_guard lock (consoleWriteMutex());
        target->sputn (prefix.data(), (std::streamsize) prefix.size());
        target->sputn (line.data(), (std::streamsize) line.size());
        target->sputc ('\n');
        target->pubsync();

        if (auto trace = traceLineHook.load())
            trace (prefix.data(), prefix.size(), line.data(), line.size());

        if (auto profiler = profilerLineHook.load())
            profiler (prefix + line);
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
