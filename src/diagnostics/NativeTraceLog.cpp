/*
 * Moves trace lines from the code that prints them to a file through a ring buffer, so that
 * printing does not wait for the disk. append copies a line into the ring without locking; a
 * background thread, or a caller of flushNow or writeOutNow, drains it into the file. The lock
 * guards the stream, the folder, the flags and the reading side of the ring, while the two
 * positions are atomics. beginCapture can collect lines before the file is opened, and open first
 * renames the last run's files so that previousRunFiles can still name them.
 */
#include "diagnostics/NativeTraceLog.h"

#include "base/PrefixingStreamBuf.h"
#include "diagnostics/CrashCapture.h"
#include "diagnostics/DiagnosticLog.h"
#include "diagnostics/PrivateFiles.h"

#include <cstring>

namespace ostrevane::diagnostics
{
namespace
{
    // The log that receives lines from appendLine; null while none is open or capturing.
    std::atomic<NativeTraceLog*> active { nullptr };
}

class NativeTraceLog::Writer final : public juce::Thread
{
public:
    explicit Writer (NativeTraceLog& l) : juce::Thread ("OV Native Trace"), log (l) {}

    void run() override
    {
        crashcapture::prepareThread();

        while (! threadShouldExit())
        {
            // Waits up to 200 ms and returns early when the thread is told to stop. Another flush
            // follows either way.
            wait (200);
            log.flushNow();
        }
    }

private:
    NativeTraceLog& log;
};

NativeTraceLog& NativeTraceLog::getInstance()
{
    static NativeTraceLog instance;
    return instance;
}

NativeTraceLog::NativeTraceLog()
    : ring (new char[ringCapacity]), scratch (new char[ringCapacity])
{
    // JUCE keeps its record of the running threads in a function-local static made on
    // first use. Making it now, before this log is complete, has it destroyed after the
    // log at exit: the log's destructor stops a writer thread that may still be starting,
    // and a writer entering JUCE after that record was gone would crash the exit.
    juce::Thread::getCurrentThread();
}

NativeTraceLog::~NativeTraceLog()
{
    close();
}

NativeTraceLog* NativeTraceLog::activeInstance() noexcept { return active.load(); }

// A static function, so it fits the plain function pointer of the print hook. Lines that arrive
// without an active log are discarded.
void NativeTraceLog::appendLine (const char* prefix, size_t prefixBytes, const char* text, size_t textBytes)
{
    if (auto* log = active.load())
        log->append (prefix, prefixBytes, text, textBytes);
}

// The writing side of the ring. It reserves no space atomically, so two appends must not run at
// the same time; a drain may run alongside.
void NativeTraceLog::append (const char* prefix, size_t prefixBytes, const char* text, size_t textBytes) noexcept
{
    // Only the text is cut to the limit. The prefix and the newline are added to that length.
    textBytes = std::min (textBytes, maxLineTextBytes);
    const auto needed = prefixBytes + textBytes + 1;
    const auto write = writePos.load (std::memory_order_relaxed);
    const auto read = readPos.load (std::memory_order_acquire);
    // Adding the capacity keeps the difference from going below zero after a wrap: with a capacity
    // of 100, write 10 and read 90 give (10 + 100 - 90) % 100 = 20 bytes in use.
    const auto used = (write + ringCapacity - read) % ringCapacity;

    // One byte always stays free, since equal positions mean an empty ring. A line that does not
    // fit is dropped whole and counted, and the next drain reports the count.
    if (ringCapacity - 1 - used < needed)
    {
        droppedLines.fetch_add (1, std::memory_order_relaxed);
        return;
    }

    auto position = (size_t) write;
    const auto copy = [&] (const char* data, size_t size)
    {
        // Splits a copy at the end of the ring: at position 95 of 100, ten bytes go as five at the
        // end and five at the start.
        const auto first = std::min (size, ringCapacity - position);
        std::memcpy (ring.get() + position, data, first);
        std::memcpy (ring.get(), data + first, size - first);
        position = (position + size) % ringCapacity;
    };

    copy (prefix, prefixBytes);
    copy (text, textBytes);
    copy ("\n", 1);
    // Published last and with release order, so a reader that sees the new position also sees the
    // complete line.
    writePos.store ((std::uint32_t) position, std::memory_order_release);
}

void NativeTraceLog::open (const juce::File& newFolder, bool startWriter)
{
    {
        const juce::ScopedLock sl (lock);

        // An open log stays as it is: no second renaming and no second writer.
        if (stream != nullptr)
            return;

        // A capture's folder was made by the start; one deleted since is not made again.
        folder = newFolder;

        if (! captureWaiting)
            folder.createDirectory();

        const auto file = [&] (const char* name) { return folder.getChildFile (name); };
        // The older pair has to go first, because the files of the run that just ended take over
        // its names.
        file ("native-trace.last-run.log").deleteFile();
        file ("native-trace.last-run.previous.log").deleteFile();

        if (file ("native-trace.log").existsAsFile())
            file ("native-trace.log").moveFileTo (file ("native-trace.last-run.log"));

        if (file ("native-trace.previous.log").existsAsFile())
            file ("native-trace.previous.log").moveFileTo (file ("native-trace.last-run.previous.log"));

        rotated = true;

        // Unbuffered: every drain hands its one chunk to the system at once, so a reader
        // of the file sees it without the file being forced to disk.
        stream = std::make_unique<juce::FileOutputStream> (file ("native-trace.log"), 0);

        if (! stream->openedOk())
        {
            // Without a stream isOpen stays false, and neither the hook nor the writer is set up.
            stream.reset();
            return;
        }

        restrictToOwner (file ("native-trace.log"));

        // Lines printed before this moment (or before the capture began) belong to
        // nobody's file.
        if (! captureWaiting)
            readPos.store (writePos.load());

        captureWaiting = false;
        active.store (this);
    }

    // Only the shared instance installs the print hook; other instances leave it alone.
    if (this == &getInstance())
        PrefixingStreamBuf::traceLineHook.store (&NativeTraceLog::appendLine);

    if (startWriter)
    {
        writer = std::make_unique<Writer> (*this);
        writer->startThread (juce::Thread::Priority::background);
    }
}

// Starts collecting lines in memory without touching the files. Draining does nothing while there
// is no stream, so the lines wait in the ring until openCaptured, and those beyond its capacity
// are counted as dropped.
void NativeTraceLog::beginCapture (const juce::File& newFolder)
{
    {
        const juce::ScopedLock sl (lock);

        if (stream != nullptr)
            return;

        // Lines printed before this moment belong to nobody's file; a second start before
        // the first one's file opened moves the waiting capture to its folder.
        if (! captureWaiting)
            readPos.store (writePos.load());

        folder = newFolder;
        captureWaiting = true;
        rotated = false;
        active.store (this);
    }

    if (this == &getInstance())
        PrefixingStreamBuf::traceLineHook.store (&NativeTraceLog::appendLine);
}

void NativeTraceLog::openCaptured (bool startWriter)
{
    juce::File folderToOpen;
    {
        const juce::ScopedLock sl (lock);

        if (! captureWaiting)
            return;

        // Just the folder is copied under the lock; open takes the lock itself and starts the
        // writer after releasing it.
        folderToOpen = folder;
    }

    open (folderToOpen, startWriter);
}

std::pair<juce::File, juce::File> NativeTraceLog::previousRunFiles() const
{
    const juce::ScopedLock sl (lock);

    // Until open has renamed them, the previous run's files still carry the current names.
    if (! rotated && captureWaiting)
        return { folder.getChildFile ("native-trace.log"), folder.getChildFile ("native-trace.previous.log") };

    return { folder.getChildFile ("native-trace.last-run.log"), folder.getChildFile ("native-trace.last-run.previous.log") };
}

void NativeTraceLog::close()
{
    if (this == &getInstance())
    {
        // Only while it is still ours: another log may have taken the slot since.
        auto ours = &NativeTraceLog::appendLine;
        PrefixingStreamBuf::traceLineHook.compare_exchange_strong (ours, nullptr);
    }

    // The writer is stopped before the lock is taken below, as its own flush needs that lock. The
    // flush after it picks up the lines that came in since the last drain.
    if (writer != nullptr)
    {
        writer->stopThread (2000);
        writer.reset();
    }

    flushNow();

    const juce::ScopedLock sl (lock);
    NativeTraceLog* self = this;
    active.compare_exchange_strong (self, nullptr);
    stream.reset();
    captureWaiting = false;
}

bool NativeTraceLog::isOpen() const
{
    const juce::ScopedLock sl (lock);
    return stream != nullptr;
}

juce::File NativeTraceLog::getFolder() const
{
    const juce::ScopedLock sl (lock);
    return folder;
}

void NativeTraceLog::flushNow()
{
    const juce::ScopedLock sl (lock);

    if (stream == nullptr)
        return;

    drainLocked();

    // Checked again because the drain may have dropped the stream when a new file could not be
    // opened.
    if (stream != nullptr)
        stream->flush();
}

void NativeTraceLog::writeOutNow()
{
    const juce::ScopedLock sl (lock);

    if (stream != nullptr)
        drainLocked();
}

void NativeTraceLog::flushFromSignal() noexcept
{
    // Only tries the lock: the thread holding it may not get to run again, and waiting would then
    // hang the handler. If it is taken, the lines stay in the ring.
    const juce::ScopedTryLock sl (lock);

    if (! sl.isLocked() || stream == nullptr)
        return;

    drainLocked();

    if (stream != nullptr)
        stream->flush();
}

void NativeTraceLog::drainLocked()
{
    const auto read = (size_t) readPos.load (std::memory_order_relaxed);
    const auto write = (size_t) writePos.load (std::memory_order_acquire);
    const auto used = (write + ringCapacity - read) % ringCapacity;
    const auto first = std::min (used, ringCapacity - read);
    std::memcpy (scratch.get(), ring.get() + read, first);
    std::memcpy (scratch.get() + first, ring.get(), used - first);
    // The space is released as soon as the bytes are in scratch, before the file is written, so
    // new lines find room during a slow write. Scratch is as large as the ring and holds any
    // drain.
    readPos.store ((std::uint32_t) write, std::memory_order_release);
    writeChunkLocked (scratch.get(), used);

    const auto dropped = droppedLines.load();

    // The counter only grows, so the notice gives the difference: with 7 dropped and 5 already
    // reported it says 2.
    if (dropped != reportedDrops)
    {
        const auto notice = "[native-trace] " + juce::String ((juce::int64) (dropped - reportedDrops))
                          + " trace line(s) dropped: trace buffer full\n";
        writeChunkLocked (notice.toRawUTF8(), notice.getNumBytesAsUTF8());
        reportedDrops = dropped;
    }
}

void NativeTraceLog::writeChunkLocked (const char* data, size_t size)
{
    if (stream == nullptr || size == 0)
        return;

    // The check comes before the write and a chunk is not split: one that ends exactly at the
    // limit still goes into the current file, a larger one starts a new file.
    if (stream->getPosition() + (juce::int64) size > fileLimitBytes)
    {
        // The stream is closed before its file is renamed. The former previous file is deleted, so
        // at most two files remain.
        stream.reset();
        const auto current = folder.getChildFile ("native-trace.log");
        const auto previous = folder.getChildFile ("native-trace.previous.log");
        previous.deleteFile();
        current.moveFileTo (previous);
        stream = std::make_unique<juce::FileOutputStream> (current, 0);

        if (! stream->openedOk())
        {
            stream.reset();
            return;
        }

        restrictToOwner (current);
    }

    stream->write (data, size);
}

// Returns the end of both files as one text, older part first, within tailBytes in total. With a
// limit of 100 and a newer file of 30 bytes, up to 70 bytes come from the older one.
juce::String NativeTraceLog::readTail (const juce::File& newerFile, const juce::File& olderFile)
{
    const auto lastBytes = [] (const juce::File& file, juce::int64 limit, bool& cut, juce::int64& taken)
    {
        cut = false;
        taken = 0;

        if (limit <= 0 || ! file.existsAsFile())
            return juce::String();

        const auto size = file.getSize();
        cut = size > limit;
        taken = juce::jmin (size, limit);
        return readFileRange (file, size - taken, size);
    };

    bool newerCut = false, olderCut = false;
    juce::int64 newerBytes = 0, olderBytes = 0;
    const auto newer = lastBytes (newerFile, tailBytes, newerCut, newerBytes);
    juce::String older;

    // Skipped when the newer file alone exceeds the limit, as older lines would then be joined
    // across a gap.
    if (! newerCut)
        older = lastBytes (olderFile, tailBytes - newerBytes, olderCut, olderBytes);

    auto text = older + newer;

    // A cut can fall in the middle of a line, so everything up to the first newline is dropped.
    if (newerCut || olderCut)
        text = text.fromFirstOccurrenceOf ("\n", false, false);

    return text;
}

} // namespace ostrevane::diagnostics
