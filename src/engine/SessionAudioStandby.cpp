/*
 * Builds or opens an audio device on a worker thread ahead of its use, so that a session open can
 * find it waiting. A policy for each driver type decides which of these steps may leave the
 * message thread. Both go through startDeviceWorker() with a running flag that the shutdown code
 * reads. Opened devices that no session took are closed on a worker too.
 */
#include "engine/SessionAudio.h"
#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/DriverChoice.h"

#include "engine/DeviceLogLine.h"
#include "engine/DeviceWorkerThreads.h"
#include "engine/DriverNames.h"
#include "te/devices/HeadlessAudioIODeviceType.h"

#include <system_error>
#include <thread>

namespace ostrevane::engine
{

// The flags are, in order: created on a worker, opened on a worker once a session is chosen, and
// holding endpoints exclusively. A name not listed gets the struct's defaults.
DriverTypePolicy DriverTypePolicy::forName (const juce::String& name)
{
    if (name == "ALSA")                                   return { true, true, true };

    // Creating a JACK device opens a client of the server, and opening it activates the
    // client and connects its ports: each waits on the server (and on libjack's shared
    // state) for as long as they take, so both run on a worker.
    if (name == "JACK")                                   return { true, true, false };
    if (name == "Windows Audio")                          return { true, true, false };
    if (name == "Windows Audio (Low Latency Mode)")       return { true, false, false };
    if (name == "Windows Audio (Exclusive Mode)")         return { true, false, true };
    return {};
}

// A known name goes straight to forName(); "Headless", "DirectSound" and "ASIO" have no entry
// there and so get the defaults. An unknown name is unwrapped first, because a headless type
// carries its policy in its own spec.
DriverTypePolicy DriverTypePolicy::forType (const juce::AudioIODeviceType& type)
{
    static const juce::StringArray known { "ALSA", "JACK", "Headless", "DirectSound", "ASIO", "Windows Audio",
                                           "Windows Audio (Low Latency Mode)", "Windows Audio (Exclusive Mode)" };
    const auto name = type.getTypeName();

    if (! known.contains (name))
    {
        const auto* inner = &type;

        // The cast only serves to call getWrappedType(); the result is again handled as const.
        if (auto* wrapper = dynamic_cast<const PrewarmAudioDeviceType*> (&type))
            inner = &const_cast<PrewarmAudioDeviceType*> (wrapper)->getWrappedType();

        if (auto* described = dynamic_cast<const te::HeadlessAudioIODeviceType*> (inner))
        {
            const auto& spec = described->getTypeSpec();
            return { spec.workerBuilt, spec.openOnWorkerAtEnterDaw, spec.exclusive };
        }
    }

    return forName (name);
}

namespace
{
    juce::String injectedStartFailure;
}

// While the text isn't empty, startDeviceWorker() throws before it makes a thread, as it would on
// a system that has run out of them. An empty text ends this.
void setDeviceWorkerStartFailureForTest (const juce::String& error)
{
    injectedStartFailure = error;
}

// The thread is detached, so the running flag is the only sign that it is still busy. When the
// start fails the flag is cleared here; otherwise the work has to clear it. The try covers the
// start alone: an exception that escapes from work on the new thread ends the process.
bool startDeviceWorker (std::shared_ptr<std::atomic<bool>> running, std::function<void()> work)
{
    try
    {
        if (injectedStartFailure.isNotEmpty())
            throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again), injectedStartFailure.toStdString());

        std::thread (std::move (work)).detach();
        return true;
    }
    catch (const std::exception& e)
    {
        running->store (false);
        deviceLogLine ("[session-audio] Could not start a device worker: " + juce::String (e.what()));
        return false;
    }
}

namespace
{
    // Gives the input name first, then the output name, with no particular device asked for on
    // either side.
    std::pair<juce::String, juce::String> defaultEndpoints (juce::AudioIODeviceType& type)
    {
        return { resolveDeviceName (type, type.getDeviceNames (true), {}, true),
                 resolveDeviceName (type, type.getDeviceNames (false), {}, false) };
    }
}

bool EngineManager::createsDevicesOnWorker (const juce::AudioIODeviceType& type)     { return DriverTypePolicy::forType (type).createdOnWorker; }
bool EngineManager::canOpenOnWorkerAtEnterDaw (const juce::AudioIODeviceType& type)  { return DriverTypePolicy::forType (type).openOnWorkerAtEnterDaw; }
bool EngineManager::holdsEndpointsExclusively (const juce::AudioIODeviceType& type)  { return DriverTypePolicy::forType (type).exclusive; }

bool SessionAudio::prebuildSessionDeviceAtLaunch()
{
    if (shuttingDown || ! pickerMode || sessionDeviceOpen || ! deviceActions->isIdle())
        return false;

    // Only a PrewarmAudioDeviceType can keep a device for later, so for other types there is
    // nothing to build ahead.
    auto* type = dynamic_cast<PrewarmAudioDeviceType*> (driverChoice->chooseDriverType());

    if (type == nullptr || ! EngineManager::createsDevicesOnWorker (*type))
        return false;

    const auto [input, output] = defaultEndpoints (*type);

    if (input.isEmpty() && output.isEmpty())
        return false;

    deviceLogLine ("[session-audio] Building '" + input + "' / '" + output + "' (" + type->getTypeName()
                   + ") on a worker at launch, for the first session open");

    auto running = addWorkerRunningFlag();
    // The worker keeps type as a plain pointer, so the type must outlive it;
    // exitIfDeviceWorkerRuns() guards this at shutdown. The names are captured as copies because
    // lambdas can't capture structured bindings directly before C++20.
    return startDeviceWorker (running, [type, input = input, output = output, running]
    {
        PrewarmAudioDeviceType::standbyBuildWorker (*type, input, output, running);
    });
}

bool SessionAudio::openSessionDeviceOnWorker()
{
    if (enterDawOpenStarted || shuttingDown || ! pickerMode || sessionDeviceOpen || ! deviceActions->isIdle())
        return false;

    auto* type = dynamic_cast<PrewarmAudioDeviceType*> (driverChoice->chooseDriverType());

    if (type == nullptr || ! EngineManager::canOpenOnWorkerAtEnterDaw (*type))
        return false;

    const auto [input, output] = defaultEndpoints (*type);

    if (input.isEmpty() && output.isEmpty())
        return false;

    // The session's channels: the first two of each side that is there.
    juce::BigInteger inputChannels, outputChannels;

    // Sets bits 0 and 1. A side without a device keeps an empty mask, so an output-only setup
    // opens with no inputs.
    if (input.isNotEmpty())
        inputChannels.setRange (0, 2, true);

    if (output.isNotEmpty())
        outputChannels.setRange (0, 2, true);

    // Bars a second open while this one is under way or done; it is taken back below if the thread
    // can't start, so that a later call may try again.
    enterDawOpenStarted = true;
    deviceLogLine ("[session-audio] Opening '" + input + "' / '" + output + "' (" + type->getTypeName()
                   + ") on a worker now that a session was chosen");

    auto running = addWorkerRunningFlag();

    if (startDeviceWorker (running, [type, input = input, output = output, inputChannels, outputChannels, running]
                           { PrewarmAudioDeviceType::standbyOpenWorker (*type, input, output, inputChannels, outputChannels, running); }))
        return true;

    enterDawOpenStarted = false;
    return false;
}

void SessionAudio::closeLeftoverStandbyDevices()
{
    auto& devices = engine().getDeviceManager().deviceManager;

    for (auto* t : devices.getAvailableDeviceTypes())
    {
        auto* type = dynamic_cast<PrewarmAudioDeviceType*> (t);

        if (type == nullptr)
            continue;

        auto device = type->takeOpenedStandbyForClosing();

        if (device == nullptr)
            continue;

        deviceLogLine ("[session-audio] Closing the '" + type->getTypeName() + "' device opened for a session that did not open it (on a worker)");
        auto running = addWorkerRunningFlag();
        // std::function needs a callable that can be copied, which a captured unique_ptr would
        // prevent. The shared holder also keeps the device within reach if no thread starts; it is
        // then destroyed on the calling thread.
        auto shared = std::make_shared<std::unique_ptr<juce::AudioIODevice>> (std::move (device));

        if (! startDeviceWorker (running, [shared, running] { PrewarmAudioDeviceType::standbyCloseWorker (std::move (*shared), running); }))
            shared->reset();
    }
}

// Opened devices are taken out first, so that their closing runs on a worker;
// discardStandbyDevice() then deals with what each type still holds.
void SessionAudio::releaseLaunchStandbyDevices()
{
    closeLeftoverStandbyDevices();

    for (auto* t : engine().getDeviceManager().deviceManager.getAvailableDeviceTypes())
        if (auto* type = dynamic_cast<PrewarmAudioDeviceType*> (t))
            type->discardStandbyDevice();
}

} // namespace ostrevane::engine
