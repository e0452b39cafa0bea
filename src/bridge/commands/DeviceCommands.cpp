/*
 * Turns the page's device and latency requests into calls on the device manager, the engine and
 * the latency calibrator. Quick handlers return a value, while device changes carry the reply
 * inside a completion that the window's command bodies guard. Calibration is a chain of steps
 * sharing one request object: a queued action, a device lease, the input, the output, then the
 * test itself. The page is first told that the test started, and its result follows as an event.
 * Wherever the chain stops while the window lives, the lease has to be given back, or it would go
 * on holding the device.
 */
#include "bridge/BridgeMessages.h"
#include "base/ValueReading.h"
#include "bridge/AsyncCommandDispatcher.h"
#include "bridge/CommandServices.h"
#include "bridge/StatePushes.h"
#include "bridge/commands/AppCommands.h"
#include "bridge/commands/CommandFamilies.h"
#include "devices/DeviceManager.h"
#include "devices/LatencyCalibrator.h"
#include "engine/EngineManager.h"
#include "engine/SessionAudio.h"

/** The "devices." and "latency." families: device lists, latency and driver settings
    answered at once, and the device changes answered when their device action is done
    (the transport state always goes to the pages before such an answer). */
namespace ostrevane::bridge
{
using engine::EngineManager;
using devices::DeviceManager;
using devices::LatencyCalibrator;

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    // For the rows without a direct handler: their last column is a function that receives the
    // reply and calls it later.
    constexpr Place callback = asLongCommand (RunsOn::callback);

    //==============================================================================
    juce::var getAudio (S& s, const C&)       { return s.devices->getAudioDevices(); }
    juce::var getMidi (S& s, const C&)        { return s.devices->getMidiDevices(); }
    juce::var getLatency (S& s, const C&)     { return s.devices->getLatencyInfo(); }
    juce::var getReadiness (S& s, const C&)   { return s.engine->getReadiness(); }
    juce::var getDriverSettings (S& s, const C&) { return s.devices->getDriverSettings(); }

    juce::var setPreferredMidiInput (S& s, const C& c)
    {
        // The list is read after the change, so the answer already reflects it.
        s.devices->setPreferredMidiInput (readTextParam (c.params, "deviceId"));
        return s.devices->getMidiDevices();
    }

    juce::var showDriverControlPanel (S& s, const C&)
    {
        juce::String error;
        // The error text decides, not the result: when it is not empty, the result is dropped and
        // no transport state is pushed.
        auto result = s.devices->showDriverControlPanel (&error);

        if (error.isNotEmpty())
            return makeBridgeError ("INVALID_STATE", error);

        s.pushes->pushTransportState();
        return result;
    }

    //==============================================================================
    // Completions: nothing is answered once the window's teardown has begun.
    std::function<void (const juce::var&)> resultCompletion (S& s, LongCommandReply reply)
    {
        // The completion can run after the handler has returned, so it captures the pushes pointer
        // and the reply by value and never refers to the call's locals.
        return s.bodies->guard ([pushes = s.pushes, reply] (const juce::var& result)
        {
            pushes->pushTransportState();
            reply (result);
        });
    }

    void prepareSessionAudio (S& s, const C& c, LongCommandReply reply)
    {
        s.engine->prepareSessionAudioDevicesAsync (readTextParam (c.params, "inputDeviceId"), readTextParam (c.params, "outputDeviceId"),
                                                   readDoubleParam (c.params, "sampleRate", 0.0), resultCompletion (s, std::move (reply)));
    }

    void setSessionSampleRate (S& s, const C& c, LongCommandReply reply)
    {
        // A negative rate is raised to 0.0, the same value a missing one gives: -48000 and no
        // "sampleRate" at all ask for the same thing.
        s.engine->setSessionSampleRateAsync (std::max (0.0, readDoubleParam (c.params, "sampleRate", 0.0)),
                                             resultCompletion (s, std::move (reply)));
    }

    // Completion for the input and output choices. An error is answered without pushing the
    // transport state; success is answered with the device list as it is at that moment, since the
    // device manager passes only an error text.
    DeviceManager::ErrorCompletion preferredDeviceCompletion (S& s, LongCommandReply reply)
    {
        auto answer = s.bodies->guard ([pushes = s.pushes, devices = s.devices, reply] (const juce::var& errorText)
        {
            if (errorText.toString().isNotEmpty())
            {
                reply (makeBridgeError ("INVALID_STATE", errorText.toString()));
                return;
            }

            pushes->pushTransportState();
            reply (devices->getAudioDevices());
        });

        // The guard wraps a function of one var, while the device manager calls back with a
        // string, so this thin lambda converts between them.
        return [answer] (const juce::String& error) { answer (error); };
    }

    // Completion for settings that report a value and an error. The guarded function takes a
    // single var, so both travel as a two-element array: index 0 is the value to answer, index 1
    // the error, empty on success.
    DeviceManager::ValueCompletion settingCompletion (S& s, LongCommandReply reply)
    {
        auto answer = s.bodies->guard ([pushes = s.pushes, reply] (const juce::var& outcome)
        {
            if (const auto error = json::textOf (outcome[1]); error.isNotEmpty())
            {
                reply (makeBridgeError ("INVALID_STATE", error));
                return;
            }

            pushes->pushTransportState();
            reply (outcome[0]);
        });

        return [answer] (const juce::var& value, const juce::String& error)
        {
            answer (juce::Array<juce::var> { value, error });
        };
    }

    void setPreferredInput (S& s, const C& c, LongCommandReply reply)
    {
        // The first argument picks input (true) or output (false). The last is a lease token: 0
        // means the change is made without a lease, whereas the calibration steps pass their own.
        s.devices->setPreferredDeviceAsync (true, readTextParam (c.params, "deviceId"), preferredDeviceCompletion (s, std::move (reply)), 0);
    }

    void setPreferredOutput (S& s, const C& c, LongCommandReply reply)
    {
        s.devices->setPreferredDeviceAsync (false, readTextParam (c.params, "deviceId"), preferredDeviceCompletion (s, std::move (reply)), 0);
    }

    void setDriverType (S& s, const C& c, LongCommandReply reply)
    {
        s.devices->setAudioDriverTypeAsync (readTextParam (c.params, "driverType"), settingCompletion (s, std::move (reply)));
    }

    void setBufferSize (S& s, const C& c, LongCommandReply reply)
    {
        s.devices->setAudioBufferSizeAsync (readIntParam (c.params, "bufferSize", 0), settingCompletion (s, std::move (reply)));
    }

    void setAutoLowLatencyMonitoring (S& s, const C& c, LongCommandReply reply)
    {
        // A request without "enabled" turns the setting on, unlike the manual region shift below,
        // where a missing value means off.
        s.devices->setAutoLowLatencyMonitoringAsync (readBoolParam (c.params, "enabled", true), settingCompletion (s, std::move (reply)));
    }

    const MethodRow devicesRows[] {
        { "devices.getAudio",                    getAudio },
        { "devices.getMidi",                     getMidi },
        { "devices.getLatency",                  getLatency },
        { "devices.getReadiness",                getReadiness },
        { "devices.setPreferredMidiInput",       setPreferredMidiInput },
        { "devices.getDriverSettings",           getDriverSettings },
        { "devices.showDriverControlPanel",      showDriverControlPanel },
        { "devices.prepareSessionAudio",         nullptr, callback, 0, prepareSessionAudio },
        { "devices.setSessionSampleRate",        nullptr, callback, 0, setSessionSampleRate },
        { "devices.setPreferredInput",           nullptr, callback, 0, setPreferredInput },
        { "devices.setPreferredOutput",          nullptr, callback, 0, setPreferredOutput },
        { "devices.setDriverType",               nullptr, callback, 0, setDriverType },
        { "devices.setBufferSize",               nullptr, callback, 0, setBufferSize },
        { "devices.setAutoLowLatencyMonitoring", nullptr, callback, 0, setAutoLowLatencyMonitoring },
    };

    //==============================================================================
    juce::var latencyInfo (S& s, const C&)    { return s.latency->getInfo(); }

    juce::var setManualAdjust (S& s, const C& c)
    {
        // A missing "ms" counts as 0.0, so such a request takes the manual adjustment back to
        // zero.
        s.latency->setManualAdjustMs (readDoubleParam (c.params, "ms", 0.0));
        return s.latency->getInfo();
    }

    juce::var setLegacyCompensation (S& s, const C& c)
    {
        // "ms" counts only with an override; without one a previous override goes.
        if (readBoolParam (c.params, "hasOverride", false))
            s.latency->setLegacyCompensation (readDoubleParam (c.params, "ms", 0.0));
        else
            s.latency->setLegacyCompensation (std::nullopt);

        return s.latency->getInfo();
    }

    juce::var setManualRegionShiftEnabled (S& s, const C& c)
    {
        s.latency->setManualRegionShiftEnabled (readBoolParam (c.params, "enabled", false));
        return s.latency->getInfo();
    }

    //==============================================================================
    /** What the steps of one calibration share. The window's parts are used only while
        its bridge still answers; the calibrator's own flag guards the calibrator. */
    struct CalibrationRequest
    {
        EngineManager* engine = nullptr;
        DeviceManager* devices = nullptr;
        LatencyCalibrator* latency = nullptr;
        AppCommandHost* app = nullptr;
        // Turns null by itself when the bodies are destroyed, so a late callback can detect that.
        juce::WeakReference<LongCommandBodies> bodies;
        // Shared with the calibrator, so it can still be read after the calibrator is gone.
        std::shared_ptr<std::atomic<bool>> calibratorAlive;
        LongCommandReply reply;
        juce::String inputDeviceId, outputDeviceId;
        // True from the taking of the lease until the test is about to start. The lease's check
        // and the calibrator hold the same flag, so a change made by one is seen by the others.
        std::shared_ptr<bool> preparing;
        // Stays 0 until the lease is taken.
        int leaseToken = 0;

        // Has to be asked at the start of each callback, before a raw pointer above is used. The
        // null test comes first because the bodies may already be destroyed.
        bool windowAlive() const    { return bodies != nullptr && bodies->isAnswerable() && calibratorAlive->load(); }
    };

    using Request = std::shared_ptr<CalibrationRequest>;

    juce::var calibrationBusyError()
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("error", "Calibration already in progress");
        return juce::var (o);
    }

    // Ends this request's lease, and clears the calibrator's token only if it is still the same
    // one. If the calibrator already holds token 8, ending lease 7 leaves the 8 in place.
    void endCalibrationLease (const Request& r)
    {
        r->engine->endDeviceLease (r->leaseToken);

        if (r->latency->leaseToken == r->leaseToken)
            r->latency->leaseToken = 0;
    }

    // Stops the chain once the lease is held: the flag goes down first so that the lease's check
    // no longer reports a calibration in preparation, then the lease ends, then the page hears the
    // error.
    void failCalibration (const Request& r, const juce::String& message)
    {
        *r->preparing = false;

        if (r->windowAlive())
            endCalibrationLease (r);

        r->reply (makeBridgeError ("INVALID_STATE", message));
    }

    void startCalibration (const Request& r)
    {
        if (! r->windowAlive())
            return;

        *r->preparing = false;

        // Asked again because changing the devices takes time, and another test may have begun
        // meanwhile. This request then gives up its own lease and leaves the running test alone.
        if (r->latency->isRunning())
        {
            endCalibrationLease (r);
            r->reply (calibrationBusyError());
            return;
        }

        // The callback holds the request, keeping it alive until the test reports. By then the
        // reply has been used for "started", so the result goes out as an event, after the lease
        // has ended.
        r->latency->startCalibration ([r] (const juce::var& result)
        {
            if (! r->windowAlive())
                return;

            endCalibrationLease (r);
            r->app->emitEvent ("latencyCalibrationResult", result);
        });

        // A test that did not start would never report: say so instead of "started".
        if (! r->latency->isRunning())
        {
            endCalibrationLease (r);
            r->reply (makeBridgeError ("INVALID_STATE", "The latency test could not start."));
            return;
        }

        auto* o = new juce::DynamicObject();
        o->setProperty ("started", true);
        r->reply (juce::var (o));
    }

    void applyCalibrationOutput (const Request& r)
    {
        if (! r->windowAlive())
            return;

        // No output id means that the current output is kept, and the test starts straight away.
        if (r->outputDeviceId.isEmpty())
        {
            startCalibration (r);
            return;
        }

        // Passes the lease's token, so the change counts as part of this calibration rather than
        // as an outside one.
        r->devices->setPreferredDeviceAsync (false, r->outputDeviceId, [r] (const juce::String& error)
        {
            if (! r->windowAlive())
                return;

            if (error.isNotEmpty())
                failCalibration (r, error);
            else
                startCalibration (r);
        }, r->leaseToken);
    }

    void beginCalibration (const Request& r)
    {
        if (! r->windowAlive())
            return;

        // This check and the next come before the lease is taken, so they can answer directly with
        // nothing to give back.
        if (r->engine->getSessionAudio().isPickerMode())
        {
            r->reply (makeBridgeError ("INVALID_STATE", "Open a session before calibrating latency."));
            return;
        }

        if (r->latency->isRunning())
        {
            r->reply (calibrationBusyError());
            return;
        }

        r->preparing = std::make_shared<bool> (true);
        // The lease asks this function whether it is still needed. While the devices are changed,
        // preparing is true; during the test, isRunning() is; afterwards both are false, and so is
        // the answer. It is false too once the window or the calibrator is gone, which is tested
        // before the calibrator is touched. It captures single parts instead of the request, so
        // the lease does not keep the reply alive.
        r->leaseToken = r->engine->beginDeviceLease ([bodies = r->bodies, alive = r->calibratorAlive, preparing = r->preparing,
                                                      latency = r->latency]
        {
            if (bodies == nullptr || ! alive->load())
                return false;

            return *preparing || latency->isRunning();
        });
        // A cancel request knows nothing of this request object, so the token and the flag are
        // left with the calibrator, where cancelCalibration finds them.
        r->latency->leaseToken = r->leaseToken;
        r->latency->preparing = r->preparing;

        // Input first, then output, then the test, each step started from the completion of the
        // one before. An empty input id skips to the output.
        if (r->inputDeviceId.isEmpty())
        {
            applyCalibrationOutput (r);
            return;
        }

        r->devices->setPreferredDeviceAsync (true, r->inputDeviceId, [r] (const juce::String& error)
        {
            if (! r->windowAlive())
                return;

            if (error.isNotEmpty())
                failCalibration (r, error);
            else
                applyCalibrationOutput (r);
        }, r->leaseToken);
    }

    juce::String newActionId()
    {
        // Gives 32 lower-case hex digits.
        return juce::Uuid().toString().removeCharacters ("-").toLowerCase();
    }

    void calibrate (S& s, const C& c, LongCommandReply reply)
    {
        // An early refusal only: the action below may wait in the queue, so beginCalibration asks
        // again when its turn comes.
        if (s.latency->isRunning())
        {
            reply (calibrationBusyError());
            return;
        }

        // Shared by the callbacks of all the steps, so it lives as long as one of them still holds
        // it.
        auto r = std::make_shared<CalibrationRequest>();
        r->engine = s.engine;
        r->devices = s.devices;
        r->latency = s.latency;
        r->app = s.app;
        r->bodies = s.bodies;
        r->calibratorAlive = s.latency->aliveFlag();
        r->reply = std::move (reply);
        r->inputDeviceId = readTextParam (c.params, "inputDeviceId");
        r->outputDeviceId = readTextParam (c.params, "outputDeviceId");
        r->preparing = std::make_shared<bool> (false);

        // A distinct id: two calibration requests never merge.
        s.engine->queueDeviceAction ("latencyCalibration", newActionId(), []
        {
            // The action itself changes no device and merely reports success; the calibration
            // begins in the completion that follows it.
            auto* o = new juce::DynamicObject();
            o->setProperty ("success", true);
            return juce::var (o);
        }, [r] (const juce::var&) { beginCalibration (r); });
    }

    juce::var cancelCalibration (S& s, const C&)
    {
        s.latency->cancel();

        // No result follows a cancelled test, so its hold on the device ends here:
        // device changes queued meanwhile run now.
        if (const auto token = std::exchange (s.latency->leaseToken, 0); token != 0)
        {
            // Lowered before the lease ends, so that the lease's check stops answering true. The
            // token was already exchanged for 0, so a second cancel finds nothing to end.
            if (s.latency->preparing != nullptr)
                *s.latency->preparing = false;

            s.engine->endDeviceLease (token);
        }

        // The answer is the same when no test was running.
        auto* o = new juce::DynamicObject();
        o->setProperty ("cancelled", true);
        return juce::var (o);
    }

    const MethodRow latencyRows[] {
        { "latency.getInfo",                     latencyInfo },
        { "latency.setManualAdjust",             setManualAdjust },
        { "latency.setLegacyCompensation",       setLegacyCompensation },
        { "latency.setManualRegionShiftEnabled", setManualRegionShiftEnabled },
        { "latency.cancel",                      cancelCalibration },
        { "latency.calibrate",                   nullptr, callback, 0, calibrate },
    };
} // namespace

const CommandFamilyTable& devicesFamily()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const CommandFamilyTable family { .family = CommandFamily::devices, .prefixes = { { "devices." } },
                                             .unknownGroup = "devices", .parts = { devicesRows } };
    return family;
}

const CommandFamilyTable& latencyFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::latency, .prefixes = { { "latency." } },
                                             .unknownGroup = "latency", .parts = { latencyRows } };
    return family;
}

} // namespace ostrevane::bridge
