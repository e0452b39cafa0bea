/*
 * Follows a standby audio device from being built at launch, through being opened on a worker, to
 * being claimed by the session or closed by the picker. Each test makes a manager on a single
 * simulated type whose name decides what may be prepared. The steps have an order: build, wait for
 * the workers, open, wait again, and only then start or close the session. Results are read from
 * flags and from the log lines captured on standard output.
 */
#include "engine/DeviceWorkerThreads.h"
#include "engine/EngineManager.h"
#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/OstrevanePropertyStorage.h"
#include "engine/PrewarmDeviceTypes.h"
#include "support/CapturedStdout.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::PrewarmAudioDeviceType, ostrevane::engine::installPrewarmDeviceTypes, ostrevane::engine::setDeviceWorkerStartFailureForTest;

namespace
{
    using test::CapturedStdout;

    /** An engine manager whose types are wrapped, on one described type of this name. */
    struct Standby
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        std::unique_ptr<EngineManager> engine;

        // Wrapping is installed and the startup scan marked as done before the manager exists, so
        // its device types are wrapped from the start. The type name goes into the JSON unescaped.
        explicit Standby (const juce::String& typeName)
        {
            installPrewarmDeviceTypes();
            PrewarmAudioDeviceType::setStartupScanPending (false);
            auto parsed = te::parseSimulatedAudioDescription (R"({"types": [{"name": ")" + typeName + R"(", "devices": [
                {"name": "Out", "outputs": 2}, {"name": "In", "inputs": 2}]}]})");
            te::setDescribedAudioTypes (parsed.types);
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
        }

        // Waits for running workers, shuts down, then waits again because the shutdown may start a
        // closing worker of its own. The described types and the wrapping are global and are reset
        // last, after the manager is gone.
        ~Standby()
        {
            test::waitUntil ([this] { return ! engine->hasDeviceWorkerRunning(); });

            // As the program's teardown does: a device the shutdown hands to a closing worker
            // is closed before the manager goes (or its destructor ends the test process).
            engine->shutdown();
            test::waitUntil ([this] { return ! engine->hasDeviceWorkerRunning(); });
            engine.reset();
            te::setDescribedAudioTypes (std::nullopt);
            te::setDeviceTypeWrapping ({});
        }

        // Index 0 is enough because only one type is described. The cast relies on the wrapping
        // done in the constructor.
        PrewarmAudioDeviceType& wrapper()
        {
            return *dynamic_cast<PrewarmAudioDeviceType*> (engine->getEngine().getDeviceManager().deviceManager.getAvailableDeviceTypes()[0]);
        }

        bool workersDone()  { return test::waitUntil ([this] { return ! engine->hasDeviceWorkerRunning(); }); }
    };
}

TEST (SessionStandby, WhichTypesBuildAtLaunchAndOpenAtEnterDaw)
{
    // No type is opened early without also being built early, and only the plain shared mode gets
    // both. The exclusive and low latency modes stop at a built device.
    const struct { const char* type; bool builds, opens; } cases[] = {
        { "Windows Audio",                    true,  true },
        { "Windows Audio (Exclusive Mode)",   true,  false },
        { "Windows Audio (Low Latency Mode)", true,  false },
        { "ASIO",                             false, false },
        { "DirectSound",                      false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.type);
        Standby s (c.type);
        EXPECT_EQ (s.engine->prebuildSessionDeviceAtLaunch(), c.builds);
        // The standby can be checked only once the worker has finished building it.
        ASSERT_TRUE (s.workersDone());
        EXPECT_EQ (s.wrapper().holdsStandbyDevice (0), c.builds);
        EXPECT_FALSE (s.engine->audioReady()) << "nothing is opened at launch";

        EXPECT_EQ (s.engine->openSessionDeviceOnWorker(), c.opens);
        EXPECT_FALSE (s.engine->openSessionDeviceOnWorker()) << "a second call starts nothing";
    }
}

TEST (SessionStandby, TheSessionOpenClaimsTheDeviceOpenedOnAWorker)
{
    Standby s ("Windows Audio");
    ASSERT_TRUE (s.engine->prebuildSessionDeviceAtLaunch());
    ASSERT_TRUE (s.workersDone());
    ASSERT_TRUE (s.engine->openSessionDeviceOnWorker());
    ASSERT_TRUE (s.workersDone());

    // Capturing starts after the preparation, so the log lines checked below come from the
    // session's own open.
    CapturedStdout out;
    juce::var result;
    s.engine->prepareSessionAudioDevicesAsync ("In", "Out", 0, [&] (const juce::var& r) { result = r; });

    // The session's own worker takes the opened standby over; the open is finished on
    // the message thread when it reports.
    ASSERT_TRUE (test::pumpUntil ([&] { return result.isObject(); }));
    EXPECT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);
    EXPECT_TRUE (out.contains ("(took over the device built at launch)")) << out.text.str();
    EXPECT_TRUE (out.contains ("using prewarmed 'Windows Audio' device (out='Out' in='In')")) << out.text.str();
    // This count is the real proof of the takeover: one device claimed and none created on the
    // message thread.
    EXPECT_TRUE (out.contains ("pre-built devices claimed 1, devices created on the message thread 0")) << out.text.str();
    EXPECT_FALSE (s.wrapper().holdsStandbyDevice());
}

TEST (SessionStandby, ThePickerClosesAnOpenedStandbyOnAWorker)
{
    Standby s ("Windows Audio");
    ASSERT_TRUE (s.engine->prebuildSessionDeviceAtLaunch());
    ASSERT_TRUE (s.workersDone());
    ASSERT_TRUE (s.engine->openSessionDeviceOnWorker());
    ASSERT_TRUE (s.workersDone());

    CapturedStdout out;
    // No session ever opened here, so this close has only the opened standby to deal with. It
    // hands the device to a worker, and the wait below has to finish before the standby is seen to
    // be gone.
    s.engine->closeSessionAudio();
    EXPECT_TRUE (out.contains ("[session-audio] Closing the 'Windows Audio' device opened for a session that did not open it (on a worker)"))
        << out.text.str();
    EXPECT_TRUE (s.workersDone());
    EXPECT_FALSE (s.wrapper().holdsStandbyDevice());
}

TEST (SessionStandby, AWorkerThatCannotStartIsLoggedAndLeftOut)
{
    Standby s ("Windows Audio");
    // The simulated failure is global. It is cleared before the last open, which needs working
    // threads, and so that it does not reach other tests.
    setDeviceWorkerStartFailureForTest ("no threads left");

    CapturedStdout out;
    EXPECT_FALSE (s.engine->prebuildSessionDeviceAtLaunch());
    EXPECT_FALSE (s.engine->openSessionDeviceOnWorker());
    // A worker that failed to start must not count as running, or the waits in the teardown would
    // have nothing to wait for and run out their time.
    EXPECT_FALSE (s.engine->hasDeviceWorkerRunning());
    EXPECT_TRUE (out.contains ("[session-audio] Could not start a device worker: no threads left")) << out.text.str();

    setDeviceWorkerStartFailureForTest ({});

    // The session still opens (its own device is built on a worker once threads start again).
    juce::var result;
    s.engine->prepareSessionAudioDevicesAsync ({}, {}, 0, [&] (const juce::var& r) { result = r; });
    // The answer arrives through the message thread, so the test has to pump messages; merely
    // blocking would hold it back.
    ASSERT_TRUE (test::pumpUntil ([&] { return result.isObject(); }));
    EXPECT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);
}
