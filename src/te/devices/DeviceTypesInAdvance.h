#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace te
{

/** The engine's audio device types, made on a worker thread as soon as start-up may go
    on and scanned there one after the other in the device manager's order (or side by
    side, see Scans), while the rest of start-up runs. The engine's device manager then takes these very types
    (DeviceManager::AudioDevicesWithEngineTypes), and each type's first scan request is
    answered by the scan already run, so no driver is scanned twice.

    A driver can block in its scan for ever (a stale JACK lock does): start-up waits for
    each type within a bound of its own (waitForFirstScan) and gives up a type that does
    not return; the types after it are then scanned on a fresh worker. The types are never
    deleted while a scan may still run in them: a type not taken stays alive for the
    process, and a taken one is kept by the program's own wrapper (PrewarmAudioDeviceType)
    until its scan is known to have returned.

    Any thread unless marked otherwise. */
class DeviceTypesInAdvance
{
public:
    /** Makes the list of types (calls no driver). Each type whose first scan can run
        ahead is a ScansAhead, itself or inside a ForwardingDeviceType. */
    using MakeTypes = std::function<void (juce::OwnedArray<juce::AudioIODeviceType>&)>;

    /** How the first scans run once the types are made: one after the other on the
        worker that made them, or each on a worker of its own, so that a slow driver (JACK
        without a server spends milliseconds in its client library) does not hold back the
        types after it. Either way each type is scanned once and waited for in order. */
    enum class Scans { inOrder, sideBySide };

    /** Begins making the types with `make` on a worker, then scanning them there. Null
        when no thread could be started. The workers share the result. */
    static std::shared_ptr<DeviceTypesInAdvance> start (MakeTypes make, Scans scans = Scans::inOrder);

    /** The program's: started once per process by start-up, with the engine's own types
        (DeviceManager::makeDeviceTypes, reading the described types and
        OSTREVANE_AUDIO_HEADLESS_ONLY as they are then), scanned side by side; later
        calls do nothing. */
    static void startForProcess();
    static DeviceTypesInAdvance* forProcess();

    /** The types made, in order, waiting for them to be made (not scanned). False when
        they were taken already. */
    bool take (juce::OwnedArray<juce::AudioIODeviceType>& into);

    enum class Outcome
    {
        scanned,        ///< its first scan returned; the type is ready to take it
        givenUp,        ///< its scan ran past the bound; it is left out for this run
        stopped,        ///< the caller stopped waiting (nothing is given up)
        notAhead        ///< not a type made here: the caller scans it itself
    };

    struct FirstScan
    {
        Outcome outcome = Outcome::notAhead;
        double scanMs = 0;      ///< how long the scan took (scanned), or had run (givenUp)
    };

    /** Message thread, once the types were taken: waits for the first scan of `type` (as
        made here, before the program's wrapping), calling `wait` for each slice (it
        dispatches what the message loop has pending) and then waiting up to a millisecond
        for the scan to end, so that start-up goes on the moment it does; it stops when
        `shouldStop` says so. A scan that has run for boundMs is given up, and the types
        after it go on on a fresh worker. */
    FirstScan waitForFirstScan (const juce::AudioIODeviceType* type, double boundMs,
                                const std::function<void()>& wait, const std::function<bool()>& shouldStop);

    /** No scan starts any more in a type that has not begun one (a quit). */
    void stopScanning() noexcept;

    struct Entry;
    ~DeviceTypesInAdvance();

private:
    DeviceTypesInAdvance();

    std::mutex lock;
    std::vector<std::unique_ptr<Entry>> entries;
    std::future<std::vector<juce::AudioIODeviceType*>> made;
    bool taken = false;
    std::atomic<bool> stopped { false };

    // A first scan that ends wakes whoever waits for it.
    std::mutex endLock;
    std::condition_variable scanEnded;
    std::weak_ptr<DeviceTypesInAdvance> self;

    void scanFrom (size_t first, size_t end = static_cast<size_t> (-1));
    void scanSideBySide();
    bool startWorker (size_t first);
};

} // namespace te
