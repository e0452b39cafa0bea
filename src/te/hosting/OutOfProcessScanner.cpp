/*
 * Examines a plug-in file by sending an XML request to a worker process and turning the XML reply
 * into plug-in descriptions. The scanning thread holds examinationLock for the whole examination
 * and polls Shared, which the connection's thread fills through Worker and which scanFinished()
 * marks as cancelled. A worker must be started and have sent its process id before a request goes
 * out, and it is kept for the next file unless the examination ends without an answer. The last
 * function is the worker's side: it connects the launched process back to its scanner.
 */
#include "te/hosting/OutOfProcessScanner.h"

#include "te/Engine.h"
#include "te/PluginScanChildProcess.h"
#include "te/plugins/PluginManager.h"

#include <condition_variable>
#include <csignal>
#include <sys/wait.h>
#include <time.h>

namespace te
{

namespace
{
    // Seconds and nanoseconds are joined into milliseconds: 2 s and 500,000,000 ns give 2500.0.
    double clockMs (clockid_t clock)
    {
        timespec t {};
        clock_gettime (clock, &t);
        return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
    }

    // How far the sleep-counting and wall clocks have moved against the monotonic one.
    struct ClockDrift
    {
        // The boot clock counts time spent suspended and the monotonic one does not, so this
        // difference grows by the length of each sleep.
        double boot = clockMs (CLOCK_BOOTTIME) - clockMs (CLOCK_MONOTONIC);
        double wall = clockMs (CLOCK_REALTIME) - clockMs (CLOCK_MONOTONIC);

        bool jumpedSince (const ClockDrift& before) const
        {
            // One second of tolerance keeps small clock corrections from counting as a jump. A 30
            // s suspend moves boot by about 30,000 and counts; a wall clock set back by an hour
            // counts too, because the size of the change is compared without its sign.
            return std::abs (boot - before.boot) > 1000.0 || std::abs (wall - before.wall) > 1000.0;
        }
    };

    juce::MemoryBlock toMessage (const juce::XmlElement& xml)
    {
        const auto text = xml.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
        return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
    }
}

//==============================================================================
struct OutOfProcessScanner::Shared
{
    std::mutex lock;
    std::condition_variable changed;
    int pid = 0;                    // 0 until the worker has said hello, and once reaped
    bool lost = false, cancelled = false;
    // Only a result with this id is accepted, so a late answer to an earlier request cannot be
    // taken for the current file's.
    int awaitedID = 0;
    std::unique_ptr<juce::XmlElement> reply;

    // Only for a pid not yet reaped: after a wait a number may belong to a new process.
    void killNow()
    {
        if (pid > 0)
            ::kill (pid, SIGKILL);
    }

    // Call with the lock held. WNOHANG makes waitpid return 0 at once while the worker still runs;
    // once it has ended, the pid is cleared so that killNow() cannot signal a reused number.
    bool reapIfEnded()
    {
        if (pid > 0 && ::waitpid (pid, nullptr, WNOHANG) == pid)
        {
            pid = 0;
            return true;
        }

        return false;
    }
};

class OutOfProcessScanner::Worker final : public juce::ChildProcessCoordinator
{
public:
    explicit Worker (std::shared_ptr<Shared> s) : shared (std::move (s)) {}
    // Ends the connection while this object is still whole, before the members its callbacks use
    // are destroyed.
    ~Worker() override { killWorkerProcess(); }

    // Both run on the connection's thread.
    void handleMessageFromWorker (const juce::MemoryBlock& message) override
    {
        // Parsed before the lock is taken, so the scanning thread is not held up by a long reply.
        auto xml = juce::parseXML (message.toString());

        if (xml == nullptr)
            return;

        const std::lock_guard<std::mutex> sl (shared->lock);

        if (xml->hasTagName ("SCANWORKER"))
            shared->pid = xml->getIntAttribute ("pid");
        else if (xml->hasTagName ("SCANRESULT") && xml->getIntAttribute ("id") == shared->awaitedID)
            shared->reply = std::move (xml);

        shared->changed.notify_all();
    }

    void handleConnectionLost() override
    {
        const std::lock_guard<std::mutex> sl (shared->lock);
        shared->lost = true;
        shared->changed.notify_all();
    }

private:
    std::shared_ptr<Shared> shared;
};

//==============================================================================
OutOfProcessScanner::OutOfProcessScanner (PluginManager& m)
    : manager (m), shared (std::make_shared<Shared>())
{
}

OutOfProcessScanner::~OutOfProcessScanner()
{
    // Waits for a running examination to return, since that examination uses the worker.
    const std::lock_guard<std::mutex> ex (examinationLock);
    stopWorker();
}

int OutOfProcessScanner::getWorkerProcessID() const
{
    const std::lock_guard<std::mutex> sl (shared->lock);
    return shared->pid;
}

bool OutOfProcessScanner::startWorker()
{
    const auto executable = manager.engine.getEngineBehaviour().getScanWorkerExecutable();

    if (executable == juce::File() || ! executable.existsAsFile())
        return false;

    {
        // Clears what the previous worker left behind, before the new one can report anything. The
        // cancelled flag is left alone, so a cancel that arrives during the start is still seen by
        // examine().
        const std::lock_guard<std::mutex> sl (shared->lock);
        shared->pid = 0;
        shared->lost = false;
        shared->reply.reset();
    }

    worker = std::make_unique<Worker> (shared);
    // Counted before the launch, so a launch that fails is included.
    ++numWorkersStarted;

    if (! worker->launchWorkerProcess (executable, PluginScanChildProcess::commandLineUid, connectTimeoutMs, 0))
    {
        worker.reset();
        return false;
    }

    // The worker says hello (with its process id) as soon as it has connected.
    std::unique_lock<std::mutex> sl (shared->lock);
    // A lost connection also ends the wait, so a worker that dies before its hello does not cost
    // the full time-out.
    const bool greeted = shared->changed.wait_for (sl, std::chrono::milliseconds (connectTimeoutMs),
                                                  [this] { return shared->pid > 0 || shared->lost; });

    if (greeted && shared->pid > 0 && ! shared->lost)
        return true;

    // stopWorker() takes this same non-recursive mutex and would deadlock if it were still held.
    sl.unlock();
    stopWorker();
    return false;
}

void OutOfProcessScanner::stopWorker()
{
    int pid = 0;

    {
        const std::lock_guard<std::mutex> sl (shared->lock);
        shared->killNow();
        pid = std::exchange (shared->pid, 0);
    }

    // Done outside the shared lock, because the handlers on the connection's thread take that lock
    // too.
    worker.reset();

    // Reap the killed worker so that it does not linger as a zombie.
    for (int i = 0; pid > 0 && i < 1000; ++i)
    {
        // Zero means still running. The pid itself or an error such as "no such child" ends the
        // loop, which otherwise gives up after 1000 sleeps of 1 ms.
        if (::waitpid (pid, nullptr, WNOHANG) != 0)
            break;

        juce::Thread::sleep (1);
    }
}

void OutOfProcessScanner::scanFinished()
{
    {
        const std::lock_guard<std::mutex> sl (shared->lock);
        // Set under the same lock as the kill, so the polling loop, which tests cancelled before
        // lost, reports a cancel and not a crash.
        shared->cancelled = true;
        shared->killNow();
        shared->changed.notify_all();
    }

    // A running examination notices and cleans up itself.
    const std::unique_lock<std::mutex> ex (examinationLock, std::try_to_lock);

    if (ex.owns_lock())
        stopWorker();
}

OutOfProcessScanner::Reply OutOfProcessScanner::examine (const juce::String& format, const juce::String& fileOrIdentifier,
                                                         juce::OwnedArray<juce::PluginDescription>& result)
{
    const auto id = ++nextRequestID;

    {
        const std::lock_guard<std::mutex> sl (shared->lock);
        // Set before the request is sent; otherwise a quick reply could arrive with an id not yet
        // awaited and be dropped.
        shared->awaitedID = id;
        shared->reply.reset();
    }

    juce::XmlElement request ("SCANREQUEST");
    request.setAttribute ("id", id);
    request.setAttribute ("format", format);
    request.setAttribute ("fileOrIdentifier", fileOrIdentifier);

    if (! worker->sendMessageToWorker (toMessage (request)))
        return Reply::crashed;

    const auto timeoutMs = juce::jmax (0.0, manager.scanTimeoutMs.load());
    const auto deadline = clockMs (CLOCK_MONOTONIC) + timeoutMs;
    const ClockDrift before;

    for (;;)
    {
        std::unique_lock<std::mutex> sl (shared->lock);
        // No predicate is needed, as a spurious wake only repeats the checks below. The 5 ms limit
        // sets how often the exit flags, the worker's end and the deadline are looked at.
        shared->changed.wait_for (sl, std::chrono::milliseconds (5));

        // Tested first, so an answer that arrived counts even if the worker has died or a cancel
        // came since. A reply without children is still an answer, with nothing found.
        if (shared->reply != nullptr)
        {
            for (auto* child : shared->reply->getChildIterator())
            {
                auto desc = std::make_unique<juce::PluginDescription>();

                if (desc->loadFromXml (*child))
                    result.add (desc.release());
            }

            return Reply::answered;
        }

        if (shared->cancelled)
            return Reply::cancelled;

        // Checking the process itself notices a worker's death even before the connection reports
        // its loss.
        if (shared->lost || shared->reapIfEnded())
            return Reply::crashed;

        sl.unlock();

        // The scan may run on a pool job or on a thread of its own; a cancel told to
        // either must end the examination, even one that arrived before it began.
        if (shouldExit() || juce::Thread::currentThreadShouldExit())
            return Reply::cancelled;

        // With a time-out of 30,000 ms and the wall clock set forward an hour during the wait, the
        // drift differs by 3,600,000, so the file is not reported as timed out.
        if (clockMs (CLOCK_MONOTONIC) >= deadline)
            return ClockDrift().jumpedSince (before) ? Reply::sleptOrClockChanged : Reply::timedOut;
    }
}

bool OutOfProcessScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                              juce::OwnedArray<juce::PluginDescription>& result,
                                              const juce::String& fileOrIdentifier)
{
    if (! manager.usesSeparateProcessForScanning())
    {
        format.findAllTypesForFile (result, fileOrIdentifier);
        manager.lastScanOutcome = PluginManager::scanNone;
        return true;
    }

    const std::lock_guard<std::mutex> ex (examinationLock);

    {
        const std::lock_guard<std::mutex> sl (shared->lock);
        // A cancel left by an earlier scanFinished() would otherwise end each later examination at
        // once.
        shared->cancelled = false;
    }

    for (int attempt = 0;; ++attempt)
    {
        if (worker == nullptr && ! startWorker())
        {
            manager.lastScanOutcome = PluginManager::scanWorkerUnavailable;
            return false;
        }

        switch (examine (format.getName(), fileOrIdentifier, result))
        {
            case Reply::answered:
                manager.lastScanOutcome = PluginManager::scanNone;
                return true;

            case Reply::crashed:
                stopWorker();

                // Continues the outer loop: the worker is now null, so attempt 1 starts a fresh
                // one and sends the file again. A crash there falls through to the failure below.
                if (attempt == 0)
                    continue;   // once: the first crash may have been the worker's, not the plug-in's

                manager.lastScanOutcome = PluginManager::scanWorkerCrashed;
                return false;

            case Reply::timedOut:
                stopWorker();
                manager.lastScanOutcome = PluginManager::scanTimedOut;
                return false;

            case Reply::cancelled:
                stopWorker();
                manager.lastScanOutcome = PluginManager::scanCancelled;
                return true;

            case Reply::sleptOrClockChanged:
                stopWorker();
                manager.lastScanOutcome = PluginManager::scanSleepOrClockChange;
                return true;
        }
    }
}

//==============================================================================
bool PluginManager::startChildProcessPluginScan (const juce::String& commandLine)
{
    // The worker serves until its scanner lets it go; it lives as long as the process.
    static std::unique_ptr<PluginScanChildProcess> worker;

    if (worker != nullptr)
        return false;

    // Held locally until it has initialised, so a command line that is not for a scan worker
    // leaves the static empty and a later call can still succeed.
    auto candidate = std::make_unique<PluginScanChildProcess>();

    if (! candidate->initialiseFromCommandLine (commandLine, PluginScanChildProcess::commandLineUid))
        return false;

    worker = std::move (candidate);
    return true;
}

} // namespace te
