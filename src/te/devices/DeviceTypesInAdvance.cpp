#include "te/devices/DeviceTypesInAdvance.h"

#include "base/ThreadNames.h"
#include "platform/process/ProcessExit.h"
#include "te/DeviceManager.h"
#include "te/JackMessages.h"
#include "te/devices/ScannedAhead.h"

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace te::devicetypesinadvance
{
namespace
{
    double nowMs()  { return juce::Time::getMillisecondCounterHiRes(); }

    enum class State { queued, scanning, scanned, givenUp };

    struct Entry
    {
        juce::AudioIODeviceType* type = nullptr;
        ScansAhead* scan = nullptr;
        std::atomic<State> state { State::queued };
        std::atomic<double> startedAtMs { 0 }, scanMs { 0 };
    };

    /** Shared by the workers and the message thread; never destroyed, since a worker
        stuck in a driver may hold it for the rest of the process. */
    struct Batch
    {
        std::vector<std::unique_ptr<Entry>> entries;
        std::atomic<bool> stopped { false };
    };

    ScansAhead* findScansAhead (juce::AudioIODeviceType* type)
    {
        while (type != nullptr)
        {
            if (auto* scans = dynamic_cast<ScansAhead*> (type))
                return scans;

            auto* forwarding = dynamic_cast<ForwardingDeviceType*> (type);
            type = forwarding != nullptr ? &forwarding->getWrappedType() : nullptr;
        }

        return nullptr;
    }

    /** Scans the entries from `first` on, in order. A worker whose entry was given up
        while it scanned stops there: the message thread has started the next one. */
    void scanFrom (Batch& batch, size_t first)
    {
        ostrevane::threads::setCurrentThreadName ("DevicePreScan");
        [[maybe_unused]] ostrevane::platform::process::ScopedComApartment com;

        for (auto i = first; i < batch.entries.size() && ! batch.stopped.load(); ++i)
        {
            auto& entry = *batch.entries[i];
            auto expected = State::queued;

            if (! entry.state.compare_exchange_strong (expected, State::scanning))
                continue;

            const auto start = nowMs();
            entry.startedAtMs.store (start);

            if (entry.scan != nullptr)
                entry.scan->runFirstScanAhead();

            entry.scanMs.store (nowMs() - start);
            expected = State::scanning;

            if (! entry.state.compare_exchange_strong (expected, State::scanned))
                return;
        }
    }

    bool startWorker (Batch& batch, size_t first)
    {
        try
        {
            // Detached: a driver stuck in enumeration keeps its worker, never start-up.
            std::thread ([&batch, first] { scanFrom (batch, first); }).detach();
            return true;
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }

    std::mutex lock;
    bool started = false, taken = false;
    Batch* batch = nullptr;     // made by start(), never deleted
    std::future<std::vector<juce::AudioIODeviceType*>> made;
}

void start()
{
    const std::scoped_lock hold (lock);

    if (std::exchange (started, true))
        return;

    auto* newBatch = new Batch();
    std::promise<std::vector<juce::AudioIODeviceType*>> types;
    auto future = types.get_future();

    try
    {
        std::thread ([newBatch, types = std::move (types)]() mutable
        {
            ostrevane::threads::setCurrentThreadName ("DevicePreScan");

            // Making a type calls no driver; the scans below do.
            juce::OwnedArray<juce::AudioIODeviceType> list;
            DeviceManager::makeDeviceTypes (list, true);

            std::vector<juce::AudioIODeviceType*> handed;

            for (auto* type : list)
            {
                auto entry = std::make_unique<Entry>();
                entry->type = type;
                entry->scan = findScansAhead (type);
                newBatch->entries.push_back (std::move (entry));
                handed.push_back (type);
            }

            list.clear (false);     // owned by whoever takes them (or by nobody, for good)
            types.set_value (std::move (handed));

            // The drivers' own messages reach the prefixed console from their first scan.
            routeAlsaMessagesToConsole();
            routeJackMessagesToConsole();
            scanFrom (*newBatch, 0);
        }).detach();
    }
    catch (const std::system_error&)
    {
        // Without a worker the device manager makes and scans its own, as it would without this.
        delete newBatch;
        return;
    }

    batch = newBatch;
    made = std::move (future);
}

bool take (juce::OwnedArray<juce::AudioIODeviceType>& into)
{
    std::future<std::vector<juce::AudioIODeviceType*>> pending;
    {
        const std::scoped_lock hold (lock);
        pending = std::move (made);
    }

    if (! pending.valid())
        return false;

    const auto types = pending.get();

    {
        const std::scoped_lock hold (lock);
        taken = true;
    }

    for (auto* type : types)
        into.add (type);

    return true;
}

FirstScan waitForFirstScan (const juce::AudioIODeviceType* type, double boundMs,
                            const std::function<void()>& wait, const std::function<bool()>& shouldStop)
{
    Batch* current = nullptr;
    {
        // The entries are complete once the types were taken.
        const std::scoped_lock hold (lock);
        current = taken ? batch : nullptr;
    }

    if (current == nullptr || type == nullptr)
        return {};

    size_t index = 0;
    while (index < current->entries.size() && current->entries[index]->type != type)
        ++index;

    if (index == current->entries.size())
        return {};

    auto& entry = *current->entries[index];

    for (;;)
    {
        const auto state = entry.state.load();

        if (state == State::scanned)
            return { Outcome::scanned, entry.scanMs.load() };

        if (state == State::givenUp)
            return { Outcome::givenUp, 0 };

        if (shouldStop())
            return { Outcome::stopped, 0 };

        // The bound counts from the scan's own start: a type still waiting for the one
        // before it is not late yet.
        if (state == State::scanning)
        {
            const auto ranMs = nowMs() - entry.startedAtMs.load();

            if (ranMs >= boundMs)
            {
                auto expected = State::scanning;

                if (entry.state.compare_exchange_strong (expected, State::givenUp))
                {
                    // Its worker stays inside the driver: the rest are scanned on another.
                    if (! startWorker (*current, index + 1))
                        for (auto i = index + 1; i < current->entries.size(); ++i)
                            current->entries[i]->state.store (State::givenUp);

                    return { Outcome::givenUp, ranMs };
                }

                continue;   // it has just finished
            }
        }

        wait();
    }
}

void stopScanning()
{
    const std::scoped_lock hold (lock);

    if (batch != nullptr)
        batch->stopped.store (true);
}

} // namespace te::devicetypesinadvance
