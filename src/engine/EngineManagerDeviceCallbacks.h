#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrevane::engine
{

class EngineManager;

//==============================================================================
/** Runs `work` on the message thread with the target, unless the target is gone by
    then (its weak reference is cleared as it is destroyed, on the message thread).
    Device and worker threads use it to hand events to objects they do not own.
    Any thread. */
template <class Target>
void postToMessageThread (juce::WeakReference<Target> target, std::function<void (Target&)> work)
{
    struct Message final : juce::CallbackMessage
    {
        Message (juce::WeakReference<Target> t, std::function<void (Target&)> w)
            : target (std::move (t)), work (std::move (w)) {}

        void messageCallback() override
        {
            if (auto* t = target.get())
                work (*t);
        }

        juce::WeakReference<Target> target;
        std::function<void (Target&)> work;
    };

    (new Message (std::move (target), std::move (work)))->post();
}

//==============================================================================
/** One driver type of the engine's device manager, wrapped so that worker threads can
    build its devices ahead of time and park one here for the device manager to take.

    While workers build, a rescan would disturb them: it is deferred (the lists-changed
    flag) and run on the message thread once the last worker finishes. A device list
    change reported by the wrapped type makes the parked device stale and is passed on
    to this type's own listeners (the device manager).

    Everything is message thread only except the worker count, the flag and the
    generation (atomics) and the parked device (under its mutex).
*/
class PrewarmAudioDeviceType final : public juce::AudioIODeviceType,
                                     private juce::AudioIODeviceType::Listener
{
public:
    explicit PrewarmAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> wrapped);
    ~PrewarmAudioDeviceType() override;

    juce::AudioIODeviceType& getWrappedType() noexcept     { return *wrapped; }

    //==============================================================================
    // The start-up scan. A driver can block in enumeration for ever (a stale JACK lock
    // does), so a wrapper made while the start-up scan is pending leaves every scan to
    // it: the start-up scan runs the wrapped type's first scan on a worker and gives the
    // type up for the run when it does not return in time. A given-up wrapper never
    // calls into its wrapped type again: it scans nothing, lists no devices, creates
    // none, and is never destroyed (its worker may still be inside the driver).

    /** Whether wrappers made from now on wait for the start-up scan. Any thread. */
    static void setStartupScanPending (bool pending) noexcept;

    /** Worker: the first scan of the wrapped type. */
    void runStartupScan();
    bool isStartupScanDone() const noexcept                 { return scanState.load() == ScanState::done; }

    /** Message thread: the start-up scan did not return in time. */
    void giveUp() noexcept                                  { scanState.store (ScanState::givenUp); }
    bool isGivenUp() const noexcept                         { return scanState.load() == ScanState::givenUp; }

    //==============================================================================
    /** Deferred (the flag is raised) while a worker builds; otherwise scans now. */
    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames = false) const override;
    /** The default device rule's index when it has one (0 or more), else the wrapped
        type's own default; for inputs and outputs alike. */
    int getDefaultDeviceIndex (bool forInput) const override;

    /** Where every wrapper asks for a default device first (the engine's driver rules);
        an answer below 0 leaves the choice to the wrapped type. Message thread. */
    using DefaultDeviceRule = std::function<int (const PrewarmAudioDeviceType&)>;
    static void setDefaultDeviceRule (DefaultDeviceRule);
    int getIndexOfDevice (juce::AudioIODevice*, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;

    /** Hands over the parked device when it was built for exactly these endpoints;
        otherwise creates one through the wrapped type. */
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

    //==============================================================================
    // Workers. Any thread.
    void beginWorker() noexcept                             { runningWorkers.fetch_add (1); }

    /** The last worker to finish runs a deferred rescan (posted to the message thread). */
    void finishWorker();

    int getNumRunningWorkers() const noexcept               { return runningWorkers.load(); }
    bool areDeviceListsChanged() const noexcept             { return listsChanged.load(); }

    /** Raised whenever parked devices become stale; a worker whose build began under an
        older generation drops its result. */
    int getGeneration() const noexcept                      { return generation.load(); }

    /** Parks a device built for these endpoints, replacing (and deleting) any parked one.
        `ownerTag` is the request that built it (0 at launch); a device built ahead at
        launch is what discardStandbyDevice deletes. */
    void parkStandbyDevice (std::unique_ptr<juce::AudioIODevice>, const juce::String& outputName,
                            const juce::String& inputName, int ownerTag = 0, bool builtAhead = true);
    bool holdsStandbyDevice() const;
    bool holdsStandbyDevice (int ownerTag) const;

    /** Raises the generation and deletes a parked device built ahead. */
    void discardStandbyDevice();

    /** Deletes the standby of this tag (every one for a negative tag) unless it was built
        ahead, and the pre-built devices of the tag. */
    void releaseStandbyDevices (int ownerTag);

    /** Devices built by a worker to compare sample rates, handed over by createDevice. */
    void addPrebuiltDevice (std::unique_ptr<juce::AudioIODevice>, const juce::String& outputName,
                            const juce::String& inputName, int ownerTag);

    //==============================================================================
    // The standby workers. Each runs on a detached thread and clears `running` last.

    /** Builds (output, input) through the wrapped type and parks it as built ahead,
        unless the generation changed meanwhile. */
    static void standbyBuildWorker (PrewarmAudioDeviceType&, juce::String inputName, juce::String outputName,
                                    std::shared_ptr<std::atomic<bool>> running);

    /** Opens the parked standby device with these channels at its own rate; closes it
        again when it was released meanwhile. */
    static void standbyOpenWorker (PrewarmAudioDeviceType&, juce::String inputName, juce::String outputName,
                                   juce::BigInteger inputChannels, juce::BigInteger outputChannels,
                                   std::shared_ptr<std::atomic<bool>> running);

    /** What a device action asks a worker to build: the endpoints, the single-direction
        devices to build first for a rate comparison, the settle wait, and the channels
        and rate to open it with when it is to be opened on the worker. */
    struct SessionCreationJob
    {
        juce::String outputName, inputName;
        std::vector<std::pair<juce::String, juce::String>> comparisons;
        int settleMs = 0;
        bool openOnWorker = false;
        juce::BigInteger inputChannels, outputChannels;
        double sampleRate = 0;
        int generation = 0;

        /** Read once the device is parked: true releases it again at once. */
        std::function<bool()> isCancelled;

        /** Called last, with the milliseconds since the worker began (posts its report). */
        std::function<void (double)> report;

        /** Set by startSessionCreationWorker: the worker was counted as running when it was
            started, and ends that count itself. */
        bool countedFromStart = false;
    };

    /** Settles, builds the comparison devices, then builds (or takes over the one built
        at launch) and maybe opens the device, and parks it under the job's generation,
        unless a newer job parked one meanwhile. */
    static void sessionCreationWorker (PrewarmAudioDeviceType&, SessionCreationJob, std::shared_ptr<std::atomic<bool>> running);

    /** Message thread: starts sessionCreationWorker through `startThread` (false when no
        thread could be started). The worker counts as running from this call, before its
        thread first runs, so a scan asked for meanwhile is deferred like any other. */
    static bool startSessionCreationWorker (PrewarmAudioDeviceType&, SessionCreationJob, std::shared_ptr<std::atomic<bool>> running,
                                            const std::function<bool (std::function<void()>)>& startThread);

    /** Closes and deletes a device nobody took. */
    static void standbyCloseWorker (std::unique_ptr<juce::AudioIODevice>, std::shared_ptr<std::atomic<bool>> running);

    /** Message thread (the session lifecycle): a standby that a worker opens is told to
        close by the generation; an opened, built-ahead standby is taken out (to be closed
        on a worker). */
    std::unique_ptr<juce::AudioIODevice> takeOpenedStandbyForClosing();

    /** What createDevice handed over or created since the last call; read and reset by
        the apply step's summary line. */
    struct Counters { int claimed = 0, created = 0; double creationMs = 0; };
    Counters takeCounters();

    //==============================================================================
    // The message-thread callbacks.

    /** A deferred rescan: does nothing while a worker builds (the flag stays raised) or
        when no rescan is pending. Otherwise rescans the wrapped type; when its input or
        output names changed, the parked device goes and this type's listeners hear. */
    void handleDeviceListsChanged();

    /** Tells this type's listeners that its device list changed. */
    void notifyDeviceTypeListeners()                        { callDeviceChangeListeners(); }

    /** Any thread: the two callbacks above, run on the message thread if this type
        still exists then. */
    void postDeviceListsChanged();
    void postNotifyDeviceTypeListeners();

private:
    enum class ScanState { waiting, scanning, done, givenUp };

    std::unique_ptr<juce::AudioIODeviceType> wrapped;
    std::atomic<ScanState> scanState { ScanState::done };

    // Made on the message thread at construction, so workers only ever copy it.
    juce::WeakReference<PrewarmAudioDeviceType> selfReference;

    std::atomic<int> runningWorkers { 0 }, generation { 0 };
    std::atomic<bool> listsChanged { false };

    mutable std::mutex standbyLock;
    std::unique_ptr<juce::AudioIODevice> standby;

    /** parkStandbyDevice for a caller that holds `standbyLock`: returns the device it
        replaced, for the caller to delete once the lock is released. */
    std::unique_ptr<juce::AudioIODevice> parkLocked (std::unique_ptr<juce::AudioIODevice>, const juce::String& outputName,
                                                     const juce::String& inputName, int ownerTag, bool builtAhead);
    juce::String standbyOutputName, standbyInputName;
    int standbyOwnerTag = 0;
    bool standbyBuiltAhead = false, standbyOpening = false;
    std::vector<std::pair<juce::String, juce::String>> buildsInFlight;
    std::condition_variable buildsChanged;

    struct PrebuiltDevice { juce::String outputName, inputName; int ownerTag = 0; std::unique_ptr<juce::AudioIODevice> device; };
    std::vector<PrebuiltDevice> prebuilt;
    Counters counters;

    void audioDeviceListChanged() override;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PrewarmAudioDeviceType)
    JUCE_DECLARE_NON_COPYABLE (PrewarmAudioDeviceType)
};


//==============================================================================
/** A device a worker built, and what it was built for. */
struct WorkerDeviceResult
{
    std::unique_ptr<juce::AudioIODevice> device;
    juce::String typeName, outputName, inputName;
    int requestTag = 0;
};

/** Any thread: hands the result to EngineManager::onWorkerDeviceCreated on the message
    thread. When the engine manager is gone the device is deleted there unused. The
    reference is taken on the message thread (EngineManager::getWeakReference()). */
void postWorkerDeviceBuilt (juce::WeakReference<EngineManager>, WorkerDeviceResult);

} // namespace ostrevane::engine

namespace ostrevane::engine
{

/** How a driver type builds and opens its devices, by its name: whether its devices are
    created on a worker, whether a chosen session's default devices are opened on a worker
    at once, and whether it holds its endpoints exclusively (a second open fails). A
    described test type that is none of the known names answers its own description. */
struct DriverTypePolicy
{
    bool createdOnWorker = false, openOnWorkerAtEnterDaw = false, exclusive = false;

    static DriverTypePolicy forType (const juce::AudioIODeviceType&);
    static DriverTypePolicy forName (const juce::String& typeName);
};

} // namespace ostrevane::engine
