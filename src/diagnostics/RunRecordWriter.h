#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ostrevane::diagnostics
{

/** Gets the run record ("current-run.json") onto disk without blocking the message thread
    and without letting an older record overwrite a newer one.

    The first submission, a waiting one and every one after close() are written on the
    caller's thread; the others become the one pending record (a burst leaves only the
    newest) that a plain writer thread, started on the first of them, writes. All writes
    go through one write slot and are ordered by sequence number, so after any interleaving
    the file holds the newest record that reached the write step. A synchronous write waits
    at most 2000 ms for the slot, then gives up silently. A missing Diagnostics folder is
    never created again. The first write deletes a record an earlier run left (the start
    has read that one) and writes the new one in place: no rename over an existing file.

    Locks: the writer's mutex and the slot's mutex are never held together, nor while a
    record is serialised or the file written (the write runs with the slot marked busy).
*/
class RunRecordWriter
{
public:
    static constexpr int syncWriteSlotWaitMs = 2000;

    RunRecordWriter() = default;
    /** Closes without writing the pending record, then waits for a thread still writing
        however long it takes (see leaveStuckThreadToProcessEnd). */
    ~RunRecordWriter();

    /** For the process-wide writer, destroyed as the process ends: a thread still stuck on
        the disk after close()'s bounded wait is left running instead of holding the exit. */
    void leaveStuckThreadToProcessEnd() noexcept { leftToProcessEnd = true; }

    /** The record's file; set once at start, before the first submission. */
    void setFile (const juce::File& runFile) { file = runFile; }
    juce::File getFile() const { return file; }

    /** Hands a record to the writer; with wait, writes it before returning. Any thread. */
    void submit (const juce::var& record, bool wait);

    /** Ends the writer thread (waiting at most 2000 ms, and not again once a wait ran out)
        and optionally writes the record still pending. True when the thread ended in time
        or there was none. From then on every submission is written synchronously. */
    bool close (bool writePending);

    /** The clean end's form of the record on disk, written directly (after close): the
        last record read back, with "cleanShutdown" true, "lastAction" "app.clean_shutdown",
        "appState" "quitting", the given recent events and "lastUpdatedAt" now. */
    void writeCleanShutdownRecord (const juce::var& recentEvents);

    /** Seam for tests: called inside the write step, before the file is written. */
    void setWriteHook (std::function<void()> hook) { writeHook = std::move (hook); }
    /** How many records reached the disk. */
    int writeCount() const noexcept { return writes.load(); }

private:
    void writeToDisk (const juce::var& record, juce::uint64 sequence, int slotWaitMs);
    void writerThreadLoop();

    juce::File file;

    std::mutex runFileMutex;
    std::condition_variable runFileCondition;
    juce::var pendingRecord;
    juce::uint64 pendingSequence = 0, sequenceCounter = 0;
    std::thread writerThread;
    bool stopRequested = false, writerExited = false, writerClosed = false, writerGivenUp = false,
         leftToProcessEnd = false;

    std::mutex slotMutex;
    std::condition_variable slotCondition;
    int slotBusy = 0;
    juce::uint64 lastWrittenSequence = 0;

    std::atomic<int> writes { 0 };
    std::function<void()> writeHook;

    JUCE_DECLARE_NON_COPYABLE (RunRecordWriter)
};

} // namespace ostrevane::diagnostics
