/*
 * Runs probes on a background thread during launch and offers their findings as one object. The
 * thread gets a reference to the Shared record alone, and run fills it: cheap probes first, then a
 * timed wait, then the expensive ones unless the profile ended or the collection was cancelled.
 * stop and profileEnded reach the thread through flags and the wake condition. results may be
 * called while probes are still running, because findings, times and status texts are read and
 * written under Shared's mutex.
 */
#include "profiling/LaunchProbe.h"

#include <chrono>

namespace ostrevane::profiling::launchprobe
{
namespace
{
    juce::var statusObject (const juce::String& status)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("status", status);
        return juce::var (object);
    }

    template <typename Probe, typename... Args>
    void runTimed (LaunchCollection::Shared& shared, const juce::String& name, Probe& probe, Args&... args)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        juce::var finding;

        try
        {
            // The probe runs without the mutex, so a slow one does not hold up results, stop or
            // profileEnded. One that throws still gets a finding and a time.
            finding = probe (args...);
        }
        catch (...)
        {
            finding = statusObject ("failed");
        }

        const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
        const std::lock_guard guard (shared.mutex);
        shared.findings[name] = finding;
        shared.collectionMs[name] = ms;
    }
}

double roundToTenth (double value)
{
    // 12.34 becomes 123.4 steps, which round to 123 and give 12.3.
    return (double) std::llround (value / 0.1) * 0.1;
}

LaunchCollection::LaunchCollection() : shared (std::make_shared<Shared>()) {}

std::shared_ptr<LaunchCollection> LaunchCollection::start (Probes probes, double delayMs, ThreadStarter starter)
{
    std::shared_ptr<LaunchCollection> collection (new LaunchCollection());

    try
    {
        // The closure holds the Shared record and not the collection. Holding the collection would
        // keep it alive as long as its thread, so its destructor could not end the wait.
        auto body = [state = collection->shared, p = std::move (probes), delayMs]() mutable { run (std::move (state), std::move (p), delayMs); };
        collection->worker = starter != nullptr ? starter (std::move (body)) : std::thread (std::move (body));
    }
    catch (...)
    {
        const std::lock_guard guard (collection->shared->mutex);
        // The caller still gets a usable collection: worker is not joinable, so stop answers true,
        // and results reports the probes as "not_collected".
        collection->shared->status = "not_started";
        collection->shared->finished = true;
    }

    return collection;
}

LaunchCollection::~LaunchCollection()
{
    stop (0);
}

void LaunchCollection::run (std::shared_ptr<Shared> shared, Probes probes, double delayMs)
{
    auto& s = *shared;
    const auto started = std::chrono::steady_clock::now();

    if (probes.onThreadStart != nullptr)
        probes.onThreadStart();

    if (probes.otherProcesses != nullptr && ! s.cancelled)
        runTimed (s, "otherProcesses", probes.otherProcesses);

    if (probes.power != nullptr && ! s.cancelled)
        runTimed (s, "power", probes.power);

    bool expensive = false;
    {
        std::unique_lock guard (s.mutex);
        // The delay counts from the start of the thread, so time spent in the cheap probes is part
        // of it: with a delay of 2000 ms and 300 ms of probes, 1700 ms are left. A negative delay
        // counts as 0.
        const auto deadline = started + std::chrono::microseconds ((juce::int64) (juce::jmax (0.0, delayMs) * 1000.0));
        s.wake.wait_until (guard, deadline, [&] { return s.profileHasEnded || s.cancelled.load(); });

        // Cancellation is tested first and so wins when the profile has ended as well.
        s.expensiveCollection = s.cancelled ? "cancelled" : s.profileHasEnded ? "skipped_profile_ended_first" : "started";

        if (s.cancelled)
        {
            s.status = "cancelled";
            s.finished = true;
            return;
        }

        expensive = s.expensiveCollection == "started";
    }

    if (expensive)
    {
        if (probes.disks != nullptr && ! s.interrupted)
            runTimed (s, "disks", probes.disks, s.interrupted);

        if (probes.antivirus != nullptr && ! s.interrupted)
            runTimed (s, "antivirus", probes.antivirus, s.interrupted);

        const std::lock_guard guard (s.mutex);
        // An interruption that comes after both findings were stored changes nothing, and the
        // stage is still "complete".
        const bool missing = s.findings.count ("disks") == 0 || s.findings.count ("antivirus") == 0;
        s.expensiveCollection = s.interrupted && missing ? "stopped_profile_ended" : "complete";
    }

    {
        const std::lock_guard guard (s.mutex);
        s.status = s.cancelled ? "cancelled" : "complete";
    }

    // Whatever the probes captured is released before finished tells stop that the thread is done.
    probes = {};
    s.finished = true;
}

bool LaunchCollection::stop (int waitMs)
{
    {
        const std::lock_guard guard (shared->mutex);
        // Set under the mutex so that the change cannot fall between run's test of the condition
        // and its sleep, where the notification would be lost.
        shared->cancelled = true;
    }
    shared->interrupted = true;
    shared->wake.notify_all();

    // Joining and detaching both change worker, so two callers of stop must take turns.
    const std::lock_guard serialised (stopMutex);

    if (! worker.joinable())
        return shared->finished;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (waitMs, 0));

    while (! shared->finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));

    if (shared->finished)
    {
        // finished is set at the very end of run, so this join is short.
        worker.join();
        return true;
    }

    // Still inside an operating-system call: it ends by itself and writes only into
    // the shared state, which it keeps alive.
    worker.detach();
    return false;
}

void LaunchCollection::profileEnded()
{
    {
        const std::lock_guard guard (shared->mutex);
        shared->profileHasEnded = true;
    }
    shared->interrupted = true;
    shared->wake.notify_all();
}

juce::var LaunchCollection::results()
{
    const std::lock_guard guard (shared->mutex);
    auto* result = new juce::DynamicObject();
    result->setProperty ("status", shared->status);
    result->setProperty ("expensiveCollection", shared->expensiveCollection);

    for (auto* name : { "otherProcesses", "power", "disks", "antivirus" })
    {
        if (auto found = shared->findings.find (name); found != shared->findings.end())
        {
            result->setProperty (name, found->second);
            continue;
        }

        const bool expensive = juce::String (name) == "disks" || juce::String (name) == "antivirus";
        const auto stage = shared->expensiveCollection;
        // A missing disks finding shows why the stage was passed over, such as
        // "skipped_profile_ended_first". Otherwise a missing probe is "pending" while status is
        // "running" and "not_collected" afterwards.
        result->setProperty (name, statusObject (expensive && stage != "waiting" && stage != "started" ? stage
                                                 : shared->status == "running" ? juce::String ("pending")
                                                                               : juce::String ("not_collected")));
    }

    auto* times = new juce::DynamicObject();
    for (auto& [name, ms] : shared->collectionMs)   // std::map: ascending names
        times->setProperty (name, roundToTenth (ms));
    result->setProperty ("collectionMs", juce::var (times));

    return juce::var (result);
}

} // namespace ostrevane::profiling::launchprobe
