#include "diagnostics/RunRecordWriter.h"
#include "base/JsonReader.h"
#include "diagnostics/CrashCapture.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PrivateFiles.h"

namespace ostrevane::diagnostics
{

RunRecordWriter::~RunRecordWriter()
{
    // The thread uses this object's members until it is done: one stuck on the disk past
    // close()'s bounded wait is still waited for here, however long it takes, unless it is
    // left to the process's end.
    close (false);

    if (writerThread.joinable())
    {
        if (leftToProcessEnd)
            writerThread.detach();
        else
            writerThread.join();
    }
}

void RunRecordWriter::submit (const juce::var& record, bool wait)
{
    std::unique_lock lock (runFileMutex);
    const auto sequence = ++sequenceCounter;
    bool synchronous = wait || sequence == 1 || writerClosed;

    if (! synchronous)
    {
        pendingRecord = record;
        pendingSequence = sequence;

        if (! writerThread.joinable())
        {
            try
            {
                writerThread = std::thread ([this] { writerThreadLoop(); });
            }
            catch (const std::system_error&)
            {
                synchronous = true;
            }
        }
    }

    if (synchronous)
    {
        pendingRecord = juce::var();
        pendingSequence = 0;
        lock.unlock();
        writeToDisk (record, sequence, syncWriteSlotWaitMs);
        return;
    }

    lock.unlock();
    runFileCondition.notify_all();
}

void RunRecordWriter::writerThreadLoop()
{
    crashcapture::prepareThread();

    for (;;)
    {
        std::unique_lock lock (runFileMutex);
        runFileCondition.wait (lock, [this] { return stopRequested || pendingSequence != 0; });

        if (stopRequested)
        {
            writerExited = true;
            lock.unlock();
            runFileCondition.notify_all();
            return;
        }

        auto record = std::move (pendingRecord);
        const auto sequence = pendingSequence;
        pendingRecord = juce::var();
        pendingSequence = 0;
        lock.unlock();

        // The writer may wait as long as it takes: only the newest record matters.
        writeToDisk (record, sequence, 86400000);
    }
}

void RunRecordWriter::writeToDisk (const juce::var& record, juce::uint64 sequence, int slotWaitMs)
{
    {
        std::unique_lock lock (slotMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, slotWaitMs));

        if (! slotCondition.wait_until (lock, deadline, [this] { return slotBusy == 0; }))
            return;

        slotBusy = -1;
    }

    const auto release = [this]
    {
        {
            const std::lock_guard lock (slotMutex);
            slotBusy = 0;
        }
        slotCondition.notify_one();
    };

    // An older record than one already written is dropped; a deleted Diagnostics folder
    // is not created again.
    if (sequence > lastWrittenSequence)
    {
        lastWrittenSequence = sequence;

        if (writeHook != nullptr)
            writeHook();

        if (file.getParentDirectory().isDirectory())
        {
            // The first record finds the one an earlier run left, which the start has read
            // already. Renaming a new file over an existing one makes ext4 push the new
            // file's data out at once (auto_da_alloc), a disk wait the start would pay for
            // nothing: that first one goes, and the new record is written in place, which
            // leaves nothing worse than the old one would have if the process ends mid-way.
            const auto text = toOneLineJson (record);
            const bool first = writes.load() == 0;

            if (first)
                file.deleteFile();

            if (! (first && writeNewPrivateText (file, text)))
                writePrivateText (file, text);

            ++writes;
        }
    }

    release();
}

bool RunRecordWriter::close (bool writePending)
{
    juce::var record;
    juce::uint64 sequence = 0;
    bool exitedInTime = true;
    bool hadThread = false;

    {
        std::unique_lock lock (runFileMutex);
        writerClosed = true;
        stopRequested = true;
        record = std::move (pendingRecord);
        sequence = pendingSequence;
        pendingRecord = juce::var();
        pendingSequence = 0;
        hadThread = writerThread.joinable();

        if (hadThread)
        {
            // A thread given up on once is not waited for again by every later close.
            runFileCondition.notify_all();
            exitedInTime = runFileCondition.wait_for (lock, std::chrono::milliseconds (writerGivenUp ? 0 : 2000),
                                                      [this] { return writerExited; });
            writerGivenUp = ! exitedInTime;
        }
    }

    // A thread that did not end in time stays joinable: it is never left running over
    // freed members, and the destructor waits for it.
    if (hadThread && exitedInTime)
        writerThread.join();

    if (writePending && sequence != 0)
        writeToDisk (record, sequence, exitedInTime ? syncWriteSlotWaitMs : 0);

    return exitedInTime;
}

void RunRecordWriter::writeCleanShutdownRecord (const juce::var& recentEvents)
{
    auto record = readJsonFile (file);

    if (! json::isObject (record))
        record = juce::var (new juce::DynamicObject());

    auto* object = record.getDynamicObject();
    object->setProperty ("cleanShutdown", true);
    object->setProperty ("lastAction", "app.clean_shutdown");
    object->setProperty ("appState", "quitting");
    object->setProperty ("recentEvents", recentEvents);
    object->setProperty ("lastUpdatedAt", currentTimeIso8601());

    if (file.getParentDirectory().isDirectory())
        writePrivateText (file, toOneLineJson (record));
}

} // namespace ostrevane::diagnostics
