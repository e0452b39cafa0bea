#pragma once

#include <atomic>
#include <mutex>
#include <streambuf>
#include <string>

namespace ostrevane
{

/** Gives every console line a "[thread <name>] MM:SS.mmm - " prefix and writes it whole.

    Characters are collected per thread (one buffer per thread serves both standard
    output and standard error), so lines of different threads never mix; a finished
    line is written to the wrapped buffer under one process-wide lock, and copied to
    the trace and journal hooks under the same lock, so each consumer sees lines in
    console order. The prefix carries the time at which the line was finished.

    Once the process runs its exit handlers, or once a thread's line buffer has been
    destroyed, characters pass straight through without a prefix, so lines written
    during static destruction still reach the console.
*/
class PrefixingStreamBuf final : public std::streambuf
{
public:
    /** Receives every finished line (without its line feed) under the console lock.
        It must not write to standard output or standard error. */
    using TraceLineHook = void (*) (const char* prefix, size_t prefixBytes, const char* text, size_t textBytes);

    /** Receives prefix + text of every finished line under the console lock. */
    using ProfilerLineHook = void (*) (const std::string& line);

    /** The two console line hooks, each null when unset. Every complete line of either
        stream reaches each hook once, after it was written, in console order, under the
        console lock: the trace hook first, then the profiler's. The native trace sets and
        clears the first; the profiler stores and clears the second with exchanges. */
    static inline std::atomic<TraceLineHook> traceLineHook { nullptr };
    static inline std::atomic<ProfilerLineHook> profilerLineHook { nullptr };

    explicit PrefixingStreamBuf (std::streambuf* target);

    /** Does not restore the stream's former buffer: the buffers live to the end of the process. */
    ~PrefixingStreamBuf() override;

    /** Installs prefixing on std::cout and std::cerr, once per process. Returns true
        when this call installed it. */
    static bool installOnStandardStreams();

    /** The process-wide lock every console write happens under. */
    static std::mutex& consoleWriteMutex();

    /** Builds the prefix for a line finished now on the calling thread. */
    static std::string makePrefix();
    static void appendPrefix (std::string& out);

    /** Writes one whole line (a line feed is added) to standard output without a prefix,
        under the console lock, so it never interleaves with a prefixed line. Machine-read
        protocol lines use this. */
    static void writeUnprefixedStdoutLine (const std::string& line);

    /** Switches every thread to pass-through; registered as an exit handler. */
    static void stopPrefixingAtExit() noexcept;

protected:
    int_type overflow (int_type ch) override;
    std::streamsize xsputn (const char* data, std::streamsize n) override;

private:
    void writeLine (std::string& line);
    void passThrough (const char* data, size_t n);

    std::streambuf* target;
};

} // namespace ostrevane
