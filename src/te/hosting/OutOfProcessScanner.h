#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>
#include <memory>
#include <mutex>

namespace te
{

class PluginManager;

/** Examines plug-in files in a worker process, so that a plug-in that crashes or hangs
    while it loads takes down only the worker.

    The worker is the executable EngineBehaviour::getScanWorkerExecutable() names,
    started with "--PluginScan:<pipe>" through juce::ChildProcessCoordinator (see
    PluginScanChildProcess for its side). It stays up from one file to the next and is
    ended by scanFinished().

    Each examination sets PluginManager::lastScanOutcome:
    - none (0): the worker answered; its descriptions are the result (true);
    - timed out (1): no answer within scanTimeoutMs; the worker is killed (false, so the
      file is blacklisted);
    - worker crashed (2): the worker died twice on this file, being restarted once in
      between (false);
    - worker unavailable (3): no worker executable, or it did not connect (false);
    - cancelled (4): the scan was abandoned or finished meanwhile (true with nothing
      found: the file is not to blame and is examined again next time);
    - sleep or clock change (5): the wait ran out across a system sleep or a clock jump
      (true with nothing found, for the same reason).
    With out-of-process scanning switched off the file is examined in this process.

    Time-outs are measured on the monotonic clock, which stands still while the system
    sleeps.
*/
class OutOfProcessScanner final : public juce::KnownPluginList::CustomScanner
{
public:
    explicit OutOfProcessScanner (PluginManager&);
    ~OutOfProcessScanner() override;

    bool findPluginTypesFor (juce::AudioPluginFormat&, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override;

    /** Kills the worker, at once, even in the middle of an examination (which then ends
        as cancelled). Any thread. */
    void scanFinished() override;

    /** The running worker's process id, or 0. */
    int getWorkerProcessID() const;

    /** Workers started since construction (restarts included). */
    int getNumWorkersStarted() const noexcept       { return numWorkersStarted.load(); }

    /** How long a worker may take to start and connect. */
    static constexpr int connectTimeoutMs = 10000;

private:
    class Worker;
    enum class Reply { answered, crashed, timedOut, cancelled, sleptOrClockChanged };

    struct Shared;

    PluginManager& manager;
    std::mutex examinationLock;                 // one examination at a time
    std::unique_ptr<Worker> worker;             // guarded by examinationLock
    std::shared_ptr<Shared> shared;             // what the worker's threads and scanFinished() touch
    int nextRequestID = 0;
    std::atomic<int> numWorkersStarted { 0 };

    bool startWorker();
    void stopWorker();
    Reply examine (const juce::String& format, const juce::String& fileOrIdentifier,
                   juce::OwnedArray<juce::PluginDescription>& result);

    JUCE_DECLARE_NON_COPYABLE (OutOfProcessScanner)
};

} // namespace te
