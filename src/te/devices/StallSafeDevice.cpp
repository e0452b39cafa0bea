#include "te/devices/StallSafeDevice.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace te
{

namespace
{
    std::atomic<int> devicesLetGo { 0 }, devicesReaped { 0 };

    std::mutex startFailuresLock;
    juce::StringArray startFailures;

    juce::uint32 millisecondCounter()   { return juce::Time::getMillisecondCounter(); }

    /** Device lines go to standard output and the session log, as the other device lines do. */
    void logLine (const juce::String& text)
    {
        std::cout << text << '\n';

        if (juce::Logger::getCurrentLogger() != nullptr)
            juce::Logger::writeToLog (text);
    }

    /** Holds the devices let go of until their thread comes back from the driver, then
        stops, closes and deletes each on a thread of its own. A device is watched through
        a callback of the reaper's: the first block the device runs through it means its
        thread returned and runs its loop again, so closing it ends that thread instead of
        waiting on it (and then killing it). Its thread runs while it holds a device and
        ends when none is left. Never destroyed: it may hold a device at exit. */
    class Reaper
    {
    public:
        static Reaper& get()
        {
            static auto* reaper = new Reaper();
            return *reaper;
        }

        void take (std::unique_ptr<juce::AudioIODevice> device)
        {
            auto held = std::make_unique<Held>();
            held->device = std::move (device);

            // Swapping the callback waits on nothing a stuck thread holds.
            held->device->start (held.get());

            const std::lock_guard<std::mutex> lock (mutex);
            devices.push_back (std::move (held));

            if (running)
                return;

            try
            {
                std::thread ([this] { run(); }).detach();
                running = true;
            }
            catch (const std::exception& e)
            {
                // Held as before; the next device let go of tries again.
                logLine ("[devices] Could not start the thread that closes devices let go of: " + juce::String (e.what()));
            }
        }

        /** Holds a device that shows no return (it never opened) until the process ends. */
        void keep (std::unique_ptr<juce::AudioIODevice> device)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            kept.push_back (std::move (device));
        }

    private:
        struct Held final : juce::AudioIODeviceCallback
        {
            std::unique_ptr<juce::AudioIODevice> device;
            std::atomic<bool> returned { false };

            void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                                   const juce::AudioIODeviceCallbackContext&) override
            {
                for (int c = 0; c < numOutputs; ++c)
                    if (outputs[c] != nullptr)
                        juce::FloatVectorOperations::clear (outputs[c], numSamples);

                returned.store (true);
            }

            void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
            void audioDeviceStopped() override {}
        };

        std::mutex mutex;
        std::condition_variable wake;
        std::list<std::unique_ptr<Held>> devices;
        std::vector<std::unique_ptr<juce::AudioIODevice>> kept;
        bool running = false;

        void run()
        {
            juce::Thread::setCurrentThreadName ("Device reaper");
            std::unique_lock<std::mutex> lock (mutex);

            while (! devices.empty())
            {
                // Nothing signals a return but the device's own thread, which must not
                // wait on a lock: it raises a flag, looked at a few times a second.
                wake.wait_for (lock, std::chrono::milliseconds (100));

                for (auto it = devices.begin(); it != devices.end();)
                {
                    if (! (*it)->returned.load())
                    {
                        ++it;
                        continue;
                    }

                    auto held = std::move (*it);
                    it = devices.erase (it);
                    lock.unlock();
                    close (*held);
                    lock.lock();
                }
            }

            running = false;
        }

        static void close (Held& held)
        {
            const auto name = held.device->getName();

            // The device stops calling `held` before stop() returns; only then can it go.
            held.device->stop();
            held.device->close();
            held.device.reset();
            devicesReaped.fetch_add (1);
            logLine ("[devices] '" + name + "' came back after it was let go of: closed and released");
        }
    };
}

StallSafeDevice::StallSafeDevice (std::unique_ptr<juce::AudioIODevice> d, juce::uint32 (*nowMs)())
    : juce::AudioIODevice (d->getName(), d->getTypeName()),
      inner (std::move (d)),
      clock (nowMs != nullptr ? nowMs : &millisecondCounter)
{
}

StallSafeDevice::~StallSafeDevice()
{
    close();
}

juce::uint32 StallSafeDevice::stuckAfterMs (double sampleRate, int blockSize) noexcept
{
    const auto blockMs = sampleRate > 0 && blockSize > 0 ? 1000.0 * blockSize / sampleRate : 0.0;
    return (juce::uint32) std::max (1000.0, 8.0 * blockMs);
}

bool StallSafeDevice::isStuck() const
{
    if (inner == nullptr || ! watching || ! inner->isOpen())
        return false;

    return clock() - lastBlockMs.load() > stuckAfterMs (inner->getCurrentSampleRate(), inner->getCurrentBufferSizeSamples());
}

int StallSafeDevice::getNumDevicesLetGo() noexcept
{
    return devicesLetGo.load();
}

bool StallSafeDevice::takeStartFailure (const juce::String& deviceName)
{
    const std::lock_guard<std::mutex> lock (startFailuresLock);
    const auto index = startFailures.indexOf (deviceName);
    startFailures.remove (index);
    return index >= 0;
}

int StallSafeDevice::getNumDevicesReaped() noexcept
{
    return devicesReaped.load();
}

//==============================================================================
juce::String StallSafeDevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                    double sampleRate, int bufferSizeSamples)
{
    if (inner == nullptr)
        return "The audio device \"" + getName() + "\" stopped responding.";

    if (watching && inner->isOpen() && inputChannels == lastOpen.inputs && outputChannels == lastOpen.outputs
         && (sampleRate <= 0 || std::abs (sampleRate - inner->getCurrentSampleRate()) < 1.0)
         && (bufferSizeSamples <= 0 || bufferSizeSamples == inner->getCurrentBufferSizeSamples()))
        return {};

    // Opening again closes first, which would wait on (and then kill) a stuck thread.
    if (isStuck())
    {
        letGo (false);
        return "The audio device \"" + getName() + "\" stopped responding.";
    }

    watching = false;
    const auto openedAt = clock();
    const auto error = inner->open (inputChannels, outputChannels, sampleRate, bufferSizeSamples);

    if (error.isEmpty())
    {
        lastOpen = { inputChannels, outputChannels, sampleRate, bufferSizeSamples };
        lastBlockMs.store (clock());
        watch();

        // It starts now: an earlier failure of it says nothing any more.
        (void) takeStartFailure (getName());
        return error;
    }

    // A driver that failed after waiting that long waited for a first block that never
    // came (a sound server with no session manager takes no data): its thread is still
    // inside the driver, and closing the device would kill it.
    if (clock() - openedAt > stuckAfterMs (sampleRate, bufferSizeSamples))
    {
        lastBlockMs.store (openedAt);
        letGo (true);

        const std::lock_guard<std::mutex> lock (startFailuresLock);
        startFailures.addIfNotAlreadyThere (getName());
    }

    return error;
}

void StallSafeDevice::close()
{
    if (inner == nullptr)
        return;

    if (isStuck())
    {
        letGo (false);
        return;
    }

    watching = false;
    user.store (nullptr);
    inner->close();
}

void StallSafeDevice::start (juce::AudioIODeviceCallback* callback)
{
    if (callback == nullptr)
    {
        stop();
        return;
    }

    if (inner == nullptr || ! inner->isOpen())
        return;

    // The device is told to stop first, so no block runs the old callback once the new
    // one is told it starts.
    if (watching)
        inner->stop();

    user.store (callback);
    watching = true;
    inner->start (this);
}

void StallSafeDevice::stop()
{
    if (inner == nullptr || ! watching)
        return;

    // The device stops calling this wrapper before it returns; the device manager's
    // callback hears it stopped through audioDeviceStopped.
    inner->stop();
    user.store (nullptr);
    watch();
}

juce::String StallSafeDevice::getLastError()
{
    return inner != nullptr ? inner->getLastError() : "The audio device \"" + getName() + "\" stopped responding.";
}

//==============================================================================
void StallSafeDevice::watch()
{
    if (inner == nullptr || ! inner->isOpen())
        return;

    // The time of the last block is kept: a device stopped while stuck stays stuck.
    watching = true;
    inner->start (this);
}

void StallSafeDevice::letGo (bool openFailed)
{
    // Stopping only swaps the callback under the driver's lock, which its thread does not
    // hold while it is inside a write: this returns at once, and nothing of this wrapper
    // or of the device manager is reached by that thread afterwards.
    inner->stop();
    user.store (nullptr);
    watching = false;

    const auto waited = juce::String (clock() - lastBlockMs.load()) + " ms";
    logLine ("[devices] '" + getName() + "' "
             + (openFailed ? "did not start after " + waited + " (its thread stays inside the driver): let go of without closing it"
                           : "ran no block for " + waited + ": let go of without closing it (closed once its thread comes back)"));

    // Not closed here: its thread may still use the device and the driver's handle. A
    // device that never opened runs no block through anyone's callback, so it stays held.
    devicesLetGo.fetch_add (1);

    if (openFailed)
        Reaper::get().keep (std::move (inner));
    else
        Reaper::get().take (std::move (inner));
}

void StallSafeDevice::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                                        int numOutputs, int numSamples,
                                                        const juce::AudioIODeviceCallbackContext& context)
{
    lastBlockMs.store (clock(), std::memory_order_relaxed);

    if (auto* callback = user.load())
    {
        callback->audioDeviceIOCallbackWithContext (inputs, numInputs, outputs, numOutputs, numSamples, context);
        return;
    }

    for (int c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            juce::FloatVectorOperations::clear (outputs[c], numSamples);
}

void StallSafeDevice::audioDeviceAboutToStart (juce::AudioIODevice*)
{
    if (auto* callback = user.load())
        callback->audioDeviceAboutToStart (this);
}

void StallSafeDevice::audioDeviceStopped()
{
    if (auto* callback = user.load())
        callback->audioDeviceStopped();
}

void StallSafeDevice::audioDeviceError (const juce::String& message)
{
    if (auto* callback = user.load())
        callback->audioDeviceError (message);
}

} // namespace te
