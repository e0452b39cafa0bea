#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

namespace ostrevane::diagnostics
{

/** A copy of every console line in "native-trace.log" of the Diagnostics folder, so that
    a report, a crash record or the next start can show what the process printed last.

    The console hook only copies the line into a fixed ring (no allocation, no lock, no
    system call); a writer thread "OV Native Trace" moves the ring to the file every
    200 ms, and the crash, signal and exit paths drain it at once. The file rotates at
    1 MiB ("native-trace.previous.log"); opening moves the previous run's files to
    "native-trace.last-run.log" and "native-trace.last-run.previous.log".
*/
class NativeTraceLog
{
public:
    static NativeTraceLog& getInstance();
    NativeTraceLog();
    ~NativeTraceLog();

    /** Nothing while a file is open. Without startWriter only flushNow writes. */
    void open (const juce::File& folder, bool startWriter);
    void close();
    bool isOpen() const;

    /** The start's first half, which touches no file: from now on the console's lines are
        kept in the ring for the folder's file, which openCaptured() opens later (the
        rotation of the previous run's files waits on the file system). Nothing while a
        file is open; a capture still waiting moves to this folder. */
    void beginCapture (const juce::File& folder);
    /** The second half: open() on the folder of the capture, keeping the lines the ring
        holds since beginCapture. Nothing when no capture waits (never begun, already
        open, or closed meanwhile) or the folder is gone: it is not made again. */
    void openCaptured (bool startWriter);

    /** The previous run's files (newer, older): "native-trace.last-run.log" and
        "native-trace.last-run.previous.log" once the files rotated, and before that, while
        a capture waits, the files that are still under their own names. */
    std::pair<juce::File, juce::File> previousRunFiles() const;

    /** Drains the ring into the file and flushes it. */
    void flushNow();
    /** Drains the ring into the file without waiting for the disk: a reader of the file
        sees every line; the writer thread (within 200 ms), the crash paths and the exit
        make them durable. For readers of the tail, on any thread. */
    void writeOutNow();
    /** The same from a crash handler: skipped when another thread holds the log. */
    void flushFromSignal() noexcept;

    /** The folder given at open or beginCapture; empty when never opened. */
    juce::File getFolder() const;

    /** The console hook: any thread, under the console lock. */
    static void appendLine (const char* prefix, size_t prefixBytes, const char* text, size_t textBytes);
    /** The same for this instance (tests feed instances of their own). */
    void append (const char* prefix, size_t prefixBytes, const char* text, size_t textBytes) noexcept;

    /** The last lines of a pair of files: at most 32768 bytes, starting on a line
        boundary when cut. Reads files only. */
    static juce::String readTail (const juce::File& newerFile, const juce::File& olderFile);

    static NativeTraceLog* activeInstance() noexcept;

    static constexpr size_t ringCapacity = 262144;
    static constexpr size_t maxLineTextBytes = 4096;
    static constexpr juce::int64 fileLimitBytes = 1048576;
    static constexpr int tailBytes = 32768;

private:
    class Writer;

    void drainLocked();
    void writeChunkLocked (const char* data, size_t size);

    std::unique_ptr<char[]> ring, scratch;
    std::atomic<std::uint32_t> readPos { 0 }, writePos { 0 };
    std::atomic<std::uint64_t> droppedLines { 0 };
    std::uint64_t reportedDrops = 0;

    juce::CriticalSection lock;
    juce::File folder;
    bool captureWaiting = false, rotated = false;
    std::unique_ptr<juce::FileOutputStream> stream;
    std::unique_ptr<Writer> writer;

    JUCE_DECLARE_NON_COPYABLE (NativeTraceLog)
};

} // namespace ostrevane::diagnostics
