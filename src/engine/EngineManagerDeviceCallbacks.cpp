/*
 * Wraps a JUCE audio device type so that devices can be created, and even opened, on worker
 * threads before they are asked for. Workers leave their devices in one standby slot or in a list
 * of prebuilt ones; createDevice hands one over when both endpoint names match, and otherwise
 * builds one on the spot. standbyLock guards the slot, the list, the builds in flight and the
 * counters, while the generation number lets a discard call off launch work still running. A scan
 * requested while workers run is put off until the last one ends.
 */
#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/EngineManager.h"
#include "engine/SessionAudio.h"

#include <iostream>

namespace ostrevane::engine
{

namespace
{
    std::atomic<bool> startupScanPending { false };

    /** Device lines go to standard output and the session log, from any thread. */
    void logLine (const juce::String& text)
    {
        std::cout << text << std::endl;

        if (juce::Logger::getCurrentLogger() != nullptr)
            juce::Logger::writeToLog (text);
    }
}

void PrewarmAudioDeviceType::setStartupScanPending (bool pending) noexcept
{
    startupScanPending.store (pending);
}

// The base class reads the name from w before wrapped takes it over; bases are initialised first.
// A wrapper made while the startup scan is pending begins in waiting, and scanForDevices then does
// nothing until runStartupScan has finished.
PrewarmAudioDeviceType::PrewarmAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> w)
    : juce::AudioIODeviceType (w->getTypeName()),
      wrapped (std::move (w)),
      scanState (startupScanPending.load() ? ScanState::waiting : ScanState::done)
{
    selfReference = this;
    wrapped->addListener (this);
}

void PrewarmAudioDeviceType::runStartupScan()
{
    // Only the caller that moves the state from waiting to scanning goes on, so a second call
    // returns without entering the driver.
    auto expected = ScanState::waiting;

    if (! scanState.compare_exchange_strong (expected, ScanState::scanning))
        return;

    wrapped->scanForDevices();

    // The exchange compares against scanning this time, so a state set during the scan, such as
    // givenUp, is not overwritten with done.
    expected = ScanState::scanning;
    scanState.compare_exchange_strong (expected, ScanState::done);
}

PrewarmAudioDeviceType::~PrewarmAudioDeviceType()
{
    if (scanState.load() != ScanState::done)
    {
        // A worker may still be inside the driver: the wrapped type stays alive, and
        // nothing here touches it.
        (void) wrapped.release();
        masterReference.clear();
        return;
    }

    wrapped->removeListener (this);
    masterReference.clear();

    // The standby is moved out under the lock and deleted after it. As a local it is also gone
    // before any member is destroyed, so the device goes before the wrapped type.
    std::unique_ptr<juce::AudioIODevice> parked;
    {
        const std::lock_guard<std::mutex> lock (standbyLock);
        parked = std::move (standby);
    }
}

//==============================================================================
void PrewarmAudioDeviceType::scanForDevices()
{
    if (scanState.load() != ScanState::done)
        return;

    if (runningWorkers.load() > 0)
    {
        // The flag is set before the count is read again. If the last worker ended between the two
        // checks it saw no flag and posted nothing, so the second check finds zero and the scan
        // runs here. Otherwise finishWorker sees the flag and posts the message.
        listsChanged.store (true);

        if (runningWorkers.load() > 0)
            return;
    }

    listsChanged.store (false);
    wrapped->scanForDevices();
}

juce::StringArray PrewarmAudioDeviceType::getDeviceNames (bool wantInputNames) const
{
    // The wrapped type is not touched while the startup scan is inside it or after it was given
    // up; callers see an empty list. In the waiting state the call still goes through.
    if (scanState.load() == ScanState::givenUp || scanState.load() == ScanState::scanning)
        return {};

    return wrapped->getDeviceNames (wantInputNames);
}

namespace
{
    PrewarmAudioDeviceType::DefaultDeviceRule& defaultDeviceRule()
    {
        static PrewarmAudioDeviceType::DefaultDeviceRule rule;
        return rule;
    }
}

void PrewarmAudioDeviceType::setDefaultDeviceRule (DefaultDeviceRule rule)
{
    defaultDeviceRule() = std::move (rule);
}

int PrewarmAudioDeviceType::getDefaultDeviceIndex (bool forInput) const
{
    if (scanState.load() == ScanState::givenUp || scanState.load() == ScanState::scanning)
        return -1;

    // A negative answer from the rule means no preference and falls through to the wrapped type's
    // own default.
    if (const auto& rule = defaultDeviceRule(); rule != nullptr)
        if (const auto index = rule (*this); index >= 0)
            return index;

    return wrapped->getDefaultDeviceIndex (forInput);
}

int PrewarmAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    if (scanState.load() == ScanState::givenUp || scanState.load() == ScanState::scanning)
        return -1;

    return wrapped->getIndexOfDevice (device, asInput);
}

bool PrewarmAudioDeviceType::hasSeparateInputsAndOutputs() const
{
    // Unlike the name and index queries, this one still asks the wrapped type during the startup
    // scan.
    if (scanState.load() == ScanState::givenUp)
        return false;

    return wrapped->hasSeparateInputsAndOutputs();
}

// Looks in the standby slot first, then in the prebuilt list, and calls the driver only when
// neither has exactly these two names. The caller owns the returned device, and null means that
// creation failed or the type is not usable at the moment.
juce::AudioIODevice* PrewarmAudioDeviceType::createDevice (const juce::String& outputName, const juce::String& inputName)
{
    if (scanState.load() == ScanState::givenUp || scanState.load() == ScanState::scanning)
        return nullptr;

    const auto endpoints = "(out='" + outputName + "' in='" + inputName + "')";
    std::unique_ptr<juce::AudioIODevice> stale;

    {
        std::unique_lock<std::mutex> lock (standbyLock);

        if (standby != nullptr && standbyOutputName == outputName && standbyInputName == inputName)
        {
            logLine ("[Ostrevane][startup] using prewarmed '" + getTypeName() + "' device " + endpoints
                     + (standbyBuiltAhead ? " built at launch" : ""));
            ++counters.claimed;
            standbyBuiltAhead = false;
            return standby.release();
        }

        for (auto it = prebuilt.begin(); it != prebuilt.end(); ++it)
        {
            if (it->outputName == outputName && it->inputName == inputName)
            {
                logLine ("[Ostrevane][devices] using pre-built '" + getTypeName() + "' device " + endpoints + " to compare sample rates");
                ++counters.claimed;
                auto device = std::move (it->device);
                prebuilt.erase (it);
                return device.release();
            }
        }

        // A standby built for both endpoints survives a request that leaves one out.
        if (standby != nullptr && ((outputName.isNotEmpty() && inputName.isNotEmpty())
                                    || standbyOutputName.isEmpty() || standbyInputName.isEmpty()))
        {
            // With a standby for out='A' in='B', a request for out='A' in='C' drops it, while
            // out='A' with no input leaves it for a later full request.
            standbyBuiltAhead = false;
            stale = std::move (standby);
        }
    }

    // The old device is deleted outside the lock and before the driver is asked for a new one, so
    // the two never exist side by side.
    stale.reset();

    const auto start = juce::Time::getMillisecondCounterHiRes();
    auto* device = wrapped->createDevice (outputName, inputName);
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

    {
        // The lock was not held during the driver call, so workers could go on meanwhile. A failed
        // creation is counted and timed as well.
        const std::lock_guard<std::mutex> lock (standbyLock);
        ++counters.created;
        counters.creationMs += elapsed;
    }

    logLine ("[Ostrevane][devices] created '" + getTypeName() + "' device " + endpoints + " without a prewarm in "
             + juce::String (juce::roundToInt (elapsed)) + "ms" + (device == nullptr ? " (creation FAILED)" : ""));
    return device;
}

//==============================================================================
void PrewarmAudioDeviceType::finishWorker()
{
    // fetch_sub returns the count before the subtraction: with two workers the first to end gets 2
    // and posts nothing, the second gets 1 and posts if a scan was put off.
    if (runningWorkers.fetch_sub (1) == 1 && listsChanged.load())
        postDeviceListsChanged();
}

void PrewarmAudioDeviceType::parkStandbyDevice (std::unique_ptr<juce::AudioIODevice> device, const juce::String& outputName,
                                                const juce::String& inputName, int ownerTag, bool builtAhead)
{
    std::unique_ptr<juce::AudioIODevice> replaced;
    {
        const std::lock_guard<std::mutex> lock (standbyLock);
        replaced = parkLocked (std::move (device), outputName, inputName, ownerTag, builtAhead);
    }
    // A device is closed and deleted outside the lock: closing can take a while.
}

// The caller must hold standbyLock, and should let the returned device die only after unlocking. A
// null device empties the slot, though the names and the tag are still overwritten. builtAhead
// separates launch devices, which any session may take over, from those built for one session.
std::unique_ptr<juce::AudioIODevice> PrewarmAudioDeviceType::parkLocked (std::unique_ptr<juce::AudioIODevice> device,
                                                                         const juce::String& outputName,
                                                                         const juce::String& inputName, int ownerTag,
                                                                         bool builtAhead)
{
    auto replaced = std::exchange (standby, std::move (device));
    standbyOutputName = outputName;
    standbyInputName = inputName;
    standbyOwnerTag = ownerTag;
    standbyBuiltAhead = builtAhead;
    return replaced;
}

bool PrewarmAudioDeviceType::holdsStandbyDevice() const
{
    const std::lock_guard<std::mutex> lock (standbyLock);
    return standby != nullptr;
}

bool PrewarmAudioDeviceType::holdsStandbyDevice (int ownerTag) const
{
    const std::lock_guard<std::mutex> lock (standbyLock);
    return standby != nullptr && standbyOwnerTag == ownerTag;
}

// Drops only a device built ahead; one built for a session stays in the slot.
void PrewarmAudioDeviceType::discardStandbyDevice()
{
    // Raised before the lock is taken: a launch worker that parks first leaves its device in the
    // slot to be found below, and one that checks later sees the new number and drops its own.
    generation.fetch_add (1);

    std::unique_ptr<juce::AudioIODevice> stale;
    {
        const std::lock_guard<std::mutex> lock (standbyLock);

        if (standbyBuiltAhead)
        {
            standbyBuiltAhead = false;
            stale = std::move (standby);
        }
    }
}

// A negative tag releases everything. Any other tag releases only that session's devices, and a
// standby built ahead stays even when its tag is equal.
void PrewarmAudioDeviceType::releaseStandbyDevices (int ownerTag)
{
    // Declared outside the locked block, so the collected devices are deleted once the lock is
    // free.
    std::vector<std::unique_ptr<juce::AudioIODevice>> released;
    {
        const std::lock_guard<std::mutex> lock (standbyLock);

        if (standby != nullptr && (ownerTag < 0 || (ownerTag == standbyOwnerTag && ! standbyBuiltAhead)))
        {
            standbyBuiltAhead = false;
            released.push_back (std::move (standby));
        }

        for (auto it = prebuilt.begin(); it != prebuilt.end();)
        {
            if (ownerTag < 0 || it->ownerTag == ownerTag)
            {
                released.push_back (std::move (it->device));
                it = prebuilt.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }
}

// Equal endpoint pairs may be in the list more than once. createDevice takes the first match, and
// the rest wait for another request or for releaseStandbyDevices.
void PrewarmAudioDeviceType::addPrebuiltDevice (std::unique_ptr<juce::AudioIODevice> device, const juce::String& outputName,
                                                const juce::String& inputName, int ownerTag)
{
    const std::lock_guard<std::mutex> lock (standbyLock);
    prebuilt.push_back ({ outputName, inputName, ownerTag, std::move (device) });
}

// Gives the caller a launch device that is already open, for example to pass to
// standbyCloseWorker. One that was built but not opened stays in the slot, and the result is then
// empty.
std::unique_ptr<juce::AudioIODevice> PrewarmAudioDeviceType::takeOpenedStandbyForClosing()
{
    const std::lock_guard<std::mutex> lock (standbyLock);

    // The worker that is still opening the standby closes it itself once it sees this.
    if (standbyOpening)
        generation.fetch_add (1);

    if (standby != nullptr && standbyBuiltAhead && standby->isOpen())
    {
        generation.fetch_add (1);
        standbyBuiltAhead = false;
        return std::move (standby);
    }

    return {};
}

// Reading and clearing happen under one lock, so a count added by another thread lands either in
// this result or in the next.
PrewarmAudioDeviceType::Counters PrewarmAudioDeviceType::takeCounters()
{
    const std::lock_guard<std::mutex> lock (standbyLock);
    return std::exchange (counters, {});
}

//==============================================================================
namespace
{
    using EndpointPair = std::pair<juce::String, juce::String>;

    // The caller holds standbyLock. Pairs are stored with the output name first, although the
    // launch workers take the input name first.
    bool inFlight (const std::vector<EndpointPair>& builds, const EndpointPair& pair)
    {
        return std::find (builds.begin(), builds.end(), pair) != builds.end();
    }

    void endBuild (std::vector<EndpointPair>& builds, const EndpointPair& pair)
    {
        if (auto i = std::find (builds.begin(), builds.end(), pair); i != builds.end())
            builds.erase (i);
    }
}

// Builds a device at launch, without opening it, and parks it with tag 0 as built ahead. It gives
// up when the slot is already taken or a discard came in between.
void PrewarmAudioDeviceType::standbyBuildWorker (PrewarmAudioDeviceType& type, juce::String inputName, juce::String outputName,
                                                 std::shared_ptr<std::atomic<bool>> running)
{
    const auto pair = std::make_pair (outputName, inputName);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    int generationAtStart = 0;
    juce::String outcome;
    bool claimed = false;

    {
        // Another build of the same endpoints finishes first; what it leaves decides.
        std::unique_lock<std::mutex> lock (type.standbyLock);
        // Read before the wait, so a discard that arrives while another build is finishing also
        // stops this one.
        generationAtStart = type.generation.load();
        type.beginWorker();
        type.buildsChanged.wait (lock, [&] { return ! inFlight (type.buildsInFlight, pair); });

        if (type.standby == nullptr && type.generation.load() == generationAtStart)
        {
            // Registered under the same lock as the check, so a second worker for these endpoints
            // waits instead of creating a duplicate device.
            type.buildsInFlight.push_back (pair);
            claimed = true;
        }
    }

    if (! claimed)
    {
        outcome = "not built (released or another device waits)";
    }
    else
    {
        std::unique_ptr<juce::AudioIODevice> device (type.wrapped->createDevice (outputName, inputName));
        // Counted from before the wait: 300 ms of waiting and 200 ms of creation are logged as
        // 500ms.
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;
        std::unique_ptr<juce::AudioIODevice> dropped;

        {
            const std::lock_guard<std::mutex> lock (type.standbyLock);
            endBuild (type.buildsInFlight, pair);

            if (device == nullptr)
            {
                outcome = "creation FAILED";
            }
            else if (type.standby != nullptr || type.generation.load() != generationAtStart)
            {
                outcome = "built but dropped (released meanwhile)";
                // Moved out so that it is deleted after the lock is released but before
                // finishWorker, which keeps scans away from the driver while the device closes.
                dropped = std::move (device);
            }
            else
            {
                type.parkLocked (std::move (device), outputName, inputName, 0, true);
                outcome = "built in " + juce::String (juce::roundToInt (elapsed)) + "ms";
            }
        }

        type.buildsChanged.notify_all();
    }

    logLine ("[Ostrevane][startup] standby '" + type.getTypeName() + "' device (out='" + outputName + "' in='" + inputName + "') " + outcome);
    type.finishWorker();
    running->store (false);
}

// Takes the launch device out of the slot, opens it and puts it back, so that the session build
// can find it already open. Anything that raises the generation meanwhile makes this worker close
// the device instead.
void PrewarmAudioDeviceType::standbyOpenWorker (PrewarmAudioDeviceType& type, juce::String inputName, juce::String outputName,
                                                juce::BigInteger inputChannels, juce::BigInteger outputChannels,
                                                std::shared_ptr<std::atomic<bool>> running)
{
    const auto pair = std::make_pair (outputName, inputName);
    int generationAtStart = 0;
    std::unique_ptr<juce::AudioIODevice> device;

    // The worker owns the device while it opens it: nothing else can hand it over or
    // delete it meanwhile. It goes back into the slot only when nobody released it.
    {
        std::unique_lock<std::mutex> lock (type.standbyLock);

        // Counted as opening while it waits for the launch build too, so that going back
        // to the session list before that build is done also calls the open off.
        generationAtStart = type.generation.load();
        type.beginWorker();
        type.standbyOpening = true;
        type.buildsChanged.wait (lock, [&] { return ! inFlight (type.buildsInFlight, pair); });

        // The slot is checked again after the wait, because a session may have claimed the device
        // or a discard removed it. A device built for a session is never taken.
        if (type.standby != nullptr && type.standbyBuiltAhead && type.generation.load() == generationAtStart
             && type.standbyOutputName == outputName && type.standbyInputName == inputName)
        {
            device = std::move (type.standby);
            type.standbyBuiltAhead = false;
            // A session build for the same endpoints waits for this open instead of
            // building a second device.
            type.buildsInFlight.push_back (pair);
        }
        else
        {
            type.standbyOpening = false;
        }
    }

    if (device == nullptr)
    {
        type.finishWorker();
        logLine ("[Ostrevane][startup] no standby '" + type.getTypeName() + "' device to open (released or taken)");
        running->store (false);
        return;
    }

    // The session's rate is not known yet: the device opens at its own.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto error = device->open (inputChannels, outputChannels, 0.0, device->getDefaultBufferSize());
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;
    double rate = 0;

    // A device that failed to open is closed but still goes back into the slot, where
    // sessionCreationWorker can take it over and try again with the session's settings.
    if (error.isNotEmpty())
        device->close();
    else
        rate = device->getCurrentSampleRate();

    std::unique_ptr<juce::AudioIODevice> unwanted;

    {
        const std::lock_guard<std::mutex> lock (type.standbyLock);
        endBuild (type.buildsInFlight, pair);
        type.standbyOpening = false;

        // A filled slot means another worker parked a device during the open; that one stays and
        // this one is closed.
        if (type.generation.load() != generationAtStart || type.standby != nullptr)
        {
            unwanted = std::move (device);
        }
        else
        {
            type.parkLocked (std::move (device), outputName, inputName, 0, true);
        }
    }

    type.buildsChanged.notify_all();
    // Noted before the reset for the log line below. The device is deleted before finishWorker, so
    // a postponed scan cannot start while it is closing.
    const auto released = unwanted != nullptr;
    unwanted.reset();
    type.finishWorker();

    juce::String line ("[Ostrevane][startup] standby '" + type.getTypeName() + "' device ");

    if (error.isNotEmpty())
        line << "open FAILED (" << error << ")";
    else
        line << "opened at " << juce::roundToInt (rate) << " Hz";

    line << " on a worker in " << juce::roundToInt (elapsed) << "ms" << (released ? " (released meanwhile: closed)" : "");
    logLine (line);
    running->store (false);
}

// Builds the comparison devices first, then the session's main device, which it may take over from
// the launch workers. The main device is parked under job.generation for createDevice to claim,
// opened beforehand if the job asks for it.
void PrewarmAudioDeviceType::sessionCreationWorker (PrewarmAudioDeviceType& type, SessionCreationJob job,
                                                    std::shared_ptr<std::atomic<bool>> running)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto since = [] (double from) { return juce::String (juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - from)); };

    if (job.settleMs > 0)
        juce::Thread::sleep (job.settleMs);

    for (const auto& [output, input] : job.comparisons)
    {
        type.beginWorker();
        const auto built = juce::Time::getMillisecondCounterHiRes();
        std::unique_ptr<juce::AudioIODevice> device (type.wrapped->createDevice (output, input));
        const auto created = device != nullptr;

        if (created)
            type.addPrebuiltDevice (std::move (device), output, input, job.generation);

        type.finishWorker();
        logLine ("[Ostrevane][devices] pre-built '" + type.getTypeName() + "' device (out='" + output + "' in='" + input
                 + "') for a rate comparison in " + since (built) + "ms" + (created ? "" : " (creation FAILED)"));
    }

    type.beginWorker();
    const auto buildStart = juce::Time::getMillisecondCounterHiRes();
    const auto pair = std::make_pair (job.outputName, job.inputName);
    std::unique_ptr<juce::AudioIODevice> device;
    bool tookOver = false;

    {
        // Waits for a launch build or open of the same endpoints, so its device can be taken over
        // below instead of being created twice.
        std::unique_lock<std::mutex> lock (type.standbyLock);
        type.buildsChanged.wait (lock, [&] { return std::find (type.buildsInFlight.begin(), type.buildsInFlight.end(), pair)
                                                       == type.buildsInFlight.end(); });

        if (type.standby != nullptr && type.standbyBuiltAhead && type.standbyOutputName == job.outputName
             && type.standbyInputName == job.inputName)
        {
            device = std::move (type.standby);
            type.standbyBuiltAhead = false;
            tookOver = true;
        }

        // Registered even after a takeover: the device may still be opened outside the lock, and
        // other workers for this pair have to wait for that.
        type.buildsInFlight.push_back (pair);
    }

    if (! tookOver)
        device.reset (type.wrapped->createDevice (job.outputName, job.inputName));

    juce::String note;

    if (device != nullptr && job.openOnWorker)
    {
        const auto rate = chooseDeviceSampleRate (device->getAvailableSampleRates(), job.sampleRate);
        const auto bufferSize = device->getDefaultBufferSize();

        // The open is skipped only if rate, channels and buffer size all fit. A device at 44100 Hz
        // with 44100 wanted differs by 0 and is kept; with 48000 wanted it differs by 3900 and is
        // opened again.
        if (device->isOpen() && std::abs (device->getCurrentSampleRate() - rate) < 1.0
             && device->getActiveInputChannels() == job.inputChannels && device->getActiveOutputChannels() == job.outputChannels
             && device->getCurrentBufferSizeSamples() == bufferSize)
        {
            note << ", already open at " << juce::String (juce::roundToInt (rate)) << " Hz (opened when the session was chosen)";
        }
        else
        {
            const auto openStart = juce::Time::getMillisecondCounterHiRes();
            const auto error = device->open (job.inputChannels, job.outputChannels, rate, bufferSize);

            if (error.isNotEmpty())
            {
                // The closed device is still parked, so creation is not repeated when it is
                // claimed.
                device->close();
                note << ", open on the worker FAILED after " << since (openStart) << "ms (" << error << ")";
            }
            else
            {
                note << ", opened on the worker at " << juce::String (juce::roundToInt (device->getCurrentSampleRate()))
                     << " Hz in " << since (openStart) << "ms";
            }
        }
    }

    const auto created = device != nullptr;
    std::unique_ptr<juce::AudioIODevice> dropped;

    {
        const std::lock_guard<std::mutex> lock (type.standbyLock);
        // The search always finds the pair: it was added above, and other workers for the same
        // pair wait until it is gone.
        type.buildsInFlight.erase (std::find (type.buildsInFlight.begin(), type.buildsInFlight.end(), pair));

        // The newer session wins. With tag 5 in the slot, job 4 drops its own device; with tag 3
        // in the slot, job 4 replaces it. A launch device is replaced whatever its tag.
        if (type.standby != nullptr && ! type.standbyBuiltAhead && type.standbyOwnerTag > job.generation)
        {
            dropped = std::move (device);
        }
        else
        {
            dropped = type.parkLocked (std::move (device), job.outputName, job.inputName, job.generation, false);
        }
    }

    type.buildsChanged.notify_all();
    dropped.reset();
    type.finishWorker();

    // Gives back the count taken by startSessionCreationWorker. With no other workers the count is
    // 1 at the start, 2 during each build, 1 between builds and 0 here, so no scan slips in
    // between two builds.
    if (job.countedFromStart)
        type.finishWorker();

    logLine ("[Ostrevane][startup] prewarmed '" + type.getTypeName() + "' device (out='" + job.outputName + "' in='" + job.inputName
             + "') in " + since (buildStart) + "ms" + (tookOver ? " (took over the device built at launch)" : "")
             + (created ? "" : " (creation FAILED)") + note);

    // Checked after parking, so a cancellation that came during the build still clears the slot.
    // Only devices with this job's tag go; a newer session's stay.
    if (job.isCancelled != nullptr && job.isCancelled())
        type.releaseStandbyDevices (job.generation);

    // The reported time covers the settling pause and the comparison builds too, unlike the logged
    // one, which begins at the main build.
    if (job.report != nullptr)
        job.report (juce::Time::getMillisecondCounterHiRes() - start);

    running->store (false);
}

bool PrewarmAudioDeviceType::startSessionCreationWorker (PrewarmAudioDeviceType& type, SessionCreationJob job,
                                                         std::shared_ptr<std::atomic<bool>> running,
                                                         const std::function<bool (std::function<void()>)>& startThread)
{
    // Counted before the thread runs: a scan on the message thread in between would call
    // into the driver beside the worker's build (a JACK client open, which waits on a
    // server that is going away as long as the worker's own open does).
    type.beginWorker();
    job.countedFromStart = true;

    // The thread gets a plain pointer, so the wrapper has to outlive the worker.
    auto* wrapper = &type;

    if (startThread ([wrapper, job = std::move (job), running]() mutable { sessionCreationWorker (*wrapper, std::move (job), running); }))
        return true;

    // No worker will give the count back, and without this it would never reach zero again and
    // scans would stay postponed.
    type.finishWorker();
    return false;
}

// Not counted in runningWorkers, as it belongs to no wrapper. A null device is accepted, and
// running turns false only after the device is gone.
void PrewarmAudioDeviceType::standbyCloseWorker (std::unique_ptr<juce::AudioIODevice> device, std::shared_ptr<std::atomic<bool>> running)
{
    if (device != nullptr)
        device->close();

    device.reset();
    running->store (false);
}

//==============================================================================
void PrewarmAudioDeviceType::handleDeviceListsChanged()
{
    // A new worker may have started since the message was posted. The flag is then left set,
    // because the exchange is not reached, and that worker's finishWorker posts again.
    if (runningWorkers.load() > 0 || ! listsChanged.exchange (false))
        return;

    // The names are kept from before the scan, so that listeners are told and the launch device is
    // dropped only when a list really changed.
    const auto inputs = wrapped->getDeviceNames (true);
    const auto outputs = wrapped->getDeviceNames (false);
    wrapped->scanForDevices();

    if (wrapped->getDeviceNames (true) != inputs || wrapped->getDeviceNames (false) != outputs)
    {
        discardStandbyDevice();
        callDeviceChangeListeners();
    }
}

// The wrapped type reports a change here, possibly from another thread. The launch device goes at
// once, but listeners are called on the message thread only, directly or through a posted message.
void PrewarmAudioDeviceType::audioDeviceListChanged()
{
    discardStandbyDevice();

    if (juce::MessageManager::existsAndIsCurrentThread())
        callDeviceChangeListeners();
    else
        postNotifyDeviceTypeListeners();
}

void PrewarmAudioDeviceType::postDeviceListsChanged()
{
    // Posts with the weak reference, which the destructor clears, instead of a plain this that
    // could be gone when the message runs.
    postToMessageThread<PrewarmAudioDeviceType> (selfReference, [] (PrewarmAudioDeviceType& t) { t.handleDeviceListsChanged(); });
}

void PrewarmAudioDeviceType::postNotifyDeviceTypeListeners()
{
    postToMessageThread<PrewarmAudioDeviceType> (selfReference, [] (PrewarmAudioDeviceType& t) { t.notifyDeviceTypeListeners(); });
}

//==============================================================================
void EngineManager::onWorkerDeviceCreated (WorkerDeviceResult result)
{
    sessionAudio->takeWorkerDeviceResult (std::move (result));
}

void postWorkerDeviceBuilt (juce::WeakReference<EngineManager> engine, WorkerDeviceResult result)
{
    // Shared, so the message can be copied; a result nobody takes is deleted with it.
    auto shared = std::make_shared<WorkerDeviceResult> (std::move (result));

    postToMessageThread<EngineManager> (std::move (engine), [shared] (EngineManager& e)
    {
        // Moves the result out of the shared holder, so the engine becomes the owner and the
        // holder has nothing left to delete.
        e.onWorkerDeviceCreated (std::move (*shared));
    });
}

} // namespace ostrevane::engine

#include "engine/PrewarmDeviceTypes.h"
#include "te/devices/SimulatedAudioDescription.h"

namespace ostrevane::engine
{

void installPrewarmDeviceTypes()
{
    // Set before the wrapping is installed, since each wrapper reads the flag once, in its
    // constructor.
    PrewarmAudioDeviceType::setStartupScanPending (true);

    te::setDeviceTypeWrapping ({
        [] (juce::AudioIODeviceType* type) -> juce::AudioIODeviceType*
        {
            // The wrapper takes ownership of the type it is given.
            return new PrewarmAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (type));
        },
        [] (juce::AudioIODeviceType* type) -> juce::AudioIODeviceType*
        {
            // A type that was never wrapped comes back unchanged, so callers need not know which
            // kind they hold.
            auto* wrapper = dynamic_cast<PrewarmAudioDeviceType*> (type);
            return wrapper != nullptr ? &wrapper->getWrappedType() : type;
        } });
}

} // namespace ostrevane::engine
