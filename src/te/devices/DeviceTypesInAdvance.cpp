#include "te/devices/DeviceTypesInAdvance.h"

#include "base/ThreadNames.h"
#include "platform/process/ProcessExit.h"
#include "te/DeviceManager.h"
#include "te/JackMessages.h"
#include "te/devices/ScannedAhead.h"

#include <thread>

namespace te
{
namespace
{
    double nowMs()  { return juce::Time::getMillisecondCounterHiRes(); }

    enum class ScanState { queued, scanning, scanned, givenUp };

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

    bool runDetached (std::function<void()> work)
    {
        try
        {
            // Detached: a driver stuck in enumeration keeps its worker, never start-up.
            std::thread (std::move (work)).detach();
            return true;
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }

    std::mutex processLock;
    bool processStarted = false;

    /** Never released: a worker stuck in a driver keeps using it for the rest of the process. */
    std::shared_ptr<DeviceTypesInAdvance>* processInstance = nullptr;
}

struct DeviceTypesInAdvance::Entry
{
    juce::AudioIODeviceType* type = nullptr;
    ScansAhead* scan = nullptr;
    std::atomic<ScanState> state { ScanState::queued };
    std::atomic<double> startedAtMs { 0 }, scanMs { 0 };
};

DeviceTypesInAdvance::DeviceTypesInAdvance() = default;
DeviceTypesInAdvance::~DeviceTypesInAdvance() = default;

std::shared_ptr<DeviceTypesInAdvance> DeviceTypesInAdvance::start (MakeTypes make, Scans scans)
{
    std::shared_ptr<DeviceTypesInAdvance> advance (new DeviceTypesInAdvance());
    advance->self = advance;

    std::promise<std::vector<juce::AudioIODeviceType*>> types;
    advance->made = types.get_future();

    auto work = [advance, scans, make = std::move (make), types = std::make_shared<decltype (types)> (std::move (types))]
    {
        ostrevane::threads::setCurrentThreadName ("DevicePreScan");

        juce::OwnedArray<juce::AudioIODeviceType> list;
        make (list);

        std::vector<juce::AudioIODeviceType*> handed;

        for (auto* type : list)
        {
            auto entry = std::make_unique<Entry>();
            entry->type = type;
            entry->scan = findScansAhead (type);
            advance->entries.push_back (std::move (entry));
            handed.push_back (type);
        }

        list.clear (false);     // owned by whoever takes them (or by nobody, for good)
        types->set_value (std::move (handed));

        // The drivers' own messages reach the prefixed console from their first scan.
        routeAlsaMessagesToConsole();
        routeJackMessagesToConsole();

        if (scans == Scans::sideBySide)
            advance->scanSideBySide();
        else
            advance->scanFrom (0);
    };

    return runDetached (std::move (work)) ? advance : nullptr;
}

void DeviceTypesInAdvance::startForProcess()
{
    const std::scoped_lock hold (processLock);

    if (std::exchange (processStarted, true))
        return;

    // Without a worker the device manager makes and scans its own, as it would without this.
    if (auto advance = start ([] (juce::OwnedArray<juce::AudioIODeviceType>& list) { DeviceManager::makeDeviceTypes (list, true); },
                             Scans::sideBySide))
        processInstance = new std::shared_ptr<DeviceTypesInAdvance> (std::move (advance));
}

DeviceTypesInAdvance* DeviceTypesInAdvance::forProcess()
{
    const std::scoped_lock hold (processLock);
    return processInstance != nullptr ? processInstance->get() : nullptr;
}

//==============================================================================
void DeviceTypesInAdvance::scanSideBySide()
{
    // Each type after the first gets a worker of its own; the first is scanned here. A
    // type whose worker cannot start is scanned here too, after the first, and so are
    // the ones after it: none is left unscanned.
    auto keep = self.lock();
    auto ownUpTo = keep != nullptr ? entries.size() : std::min<size_t> (1, entries.size());

    for (size_t i = 1; i < ownUpTo; ++i)
    {
        if (! runDetached ([keep, i] { keep->scanFrom (i, i + 1); }))
        {
            ownUpTo = i;
            break;
        }
    }

    scanFrom (0, 1);

    if (ownUpTo < entries.size())
        scanFrom (ownUpTo);
}

void DeviceTypesInAdvance::scanFrom (size_t first, size_t end)
{
    ostrevane::threads::setCurrentThreadName ("DevicePreScan");
    [[maybe_unused]] ostrevane::platform::process::ScopedComApartment com;

    for (auto i = first; i < std::min (end, entries.size()) && ! stopped.load(); ++i)
    {
        auto& entry = *entries[i];
        auto expected = ScanState::queued;

        // Another worker has it already: its start, and so its bound, stay as they are.
        if (entry.state.load() != ScanState::queued)
            continue;

        // The start is known before anyone can see the scan running, and its bound with it.
        const auto start = nowMs();
        entry.startedAtMs.store (start);

        if (! entry.state.compare_exchange_strong (expected, ScanState::scanning))
            continue;

        if (entry.scan != nullptr)
            entry.scan->runFirstScanAhead();

        entry.scanMs.store (nowMs() - start);
        expected = ScanState::scanning;

        // Given up meanwhile: the message thread has started the next type on another worker.
        if (! entry.state.compare_exchange_strong (expected, ScanState::scanned))
            return;

        {
            const std::scoped_lock hold (endLock);
        }
        scanEnded.notify_all();
    }
}

bool DeviceTypesInAdvance::startWorker (size_t first)
{
    auto keep = self.lock();
    return keep != nullptr && runDetached ([keep, first] { keep->scanFrom (first); });
}

bool DeviceTypesInAdvance::take (juce::OwnedArray<juce::AudioIODeviceType>& into)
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

DeviceTypesInAdvance::FirstScan DeviceTypesInAdvance::waitForFirstScan (const juce::AudioIODeviceType* type, double boundMs,
                                                                        const std::function<void()>& wait,
                                                                        const std::function<bool()>& shouldStop)
{
    {
        // The entries are complete once the types were taken.
        const std::scoped_lock hold (lock);

        if (! taken || type == nullptr)
            return {};
    }

    size_t index = 0;
    while (index < entries.size() && entries[index]->type != type)
        ++index;

    if (index == entries.size())
        return {};

    auto& entry = *entries[index];

    for (;;)
    {
        const auto state = entry.state.load();

        if (state == ScanState::scanned)
            return { Outcome::scanned, entry.scanMs.load() };

        if (state == ScanState::givenUp)
            return { Outcome::givenUp, 0 };

        if (shouldStop())
            return { Outcome::stopped, 0 };

        // The bound counts from the scan's own start: a type still waiting for the one
        // before it is not late yet.
        if (state == ScanState::scanning)
        {
            const auto ranMs = nowMs() - entry.startedAtMs.load();

            if (ranMs >= boundMs)
            {
                auto expected = ScanState::scanning;

                if (entry.state.compare_exchange_strong (expected, ScanState::givenUp))
                {
                    // Its worker stays inside the driver: the rest are scanned on another.
                    if (! startWorker (index + 1))
                        for (auto i = index + 1; i < entries.size(); ++i)
                            entries[i]->state.store (ScanState::givenUp);

                    return { Outcome::givenUp, ranMs };
                }

                continue;   // it has just finished
            }
        }

        wait();

        std::unique_lock hold (endLock);
        scanEnded.wait_for (hold, std::chrono::milliseconds (1), [&entry]
        {
            const auto now = entry.state.load();
            return now == ScanState::scanned || now == ScanState::givenUp;
        });
    }
}

void DeviceTypesInAdvance::stopScanning() noexcept
{
    stopped.store (true);
}

} // namespace te
