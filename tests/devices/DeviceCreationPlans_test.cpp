/*
 * Checks how DeviceManager plans a change of driver type or preferred device before carrying it
 * out: which devices it names, whether the open one is closed first, and how long the hardware is
 * left to settle. Plans opens a session on simulated Windows driver types, and the tests then ask
 * for a plan and inspect it, or run the whole change and look at the device that results. Plans
 * depend on what is open and on the endpoints remembered from earlier closes, so the order of the
 * opens matters.
 */
#include "devices/DeviceManager.h"
#include "support/SimulatedEngine.h"
#include "engine/SessionAudio.h"
#include "engine/DriverChoice.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::devices;

namespace
{
    /** Three outputs and two inputs on each of the platform's types, one combined ASIO driver. */
    juce::String windowsTypes()
    {
        // Speakers and Mic come first among the outputs and inputs, and the tests expect them as
        // each type's defaults. Reordering this list would change those expectations.
        const juce::String devices = R"("devices": [{"name": "Speakers", "outputs": 2}, {"name": "Headphones", "outputs": 2},
                                                    {"name": "Monitors", "outputs": 2}, {"name": "Mic", "inputs": 2},
                                                    {"name": "Line In", "inputs": 2}])";
        // The x delimiter is needed because names such as "Windows Audio (Low Latency Mode)"
        // contain a closing bracket followed by a quote, which would end a plain raw string early.
        return R"x({"types": [{"name": "Windows Audio", )x" + devices + R"x(},
                             {"name": "Windows Audio (Low Latency Mode)", )x" + devices + R"x(},
                             {"name": "Windows Audio (Exclusive Mode)", )x" + devices + R"x(},
                             {"name": "DirectSound", )x" + devices + R"x(},
                             {"name": "ASIO", "separateInputsAndOutputs": false, "devices": [{"name": "Acme USB ASIO", "inputs": 2, "outputs": 2}]}]})x";
    }

    struct Plans
    {
        // Declared before devices, which is built on this engine and has to be destroyed before
        // it.
        test::Sim sim { test::Sim::WholeDescription {}, windowsTypes() };
        DeviceManager devices { *sim.engine };

        /** Opens the session's devices on a type and waits for the answer. */
        bool open (const juce::String& type, const juce::String& input, const juce::String& output)
        {
            // Closing remembers the endpoints the type had.
            if (sim.engine->getSessionAudio().isSessionDeviceOpen())
                sim.engine->closeSessionAudio();

            // The request to open carries only device names and a rate, so the driver type has to
            // be chosen beforehand.
            sim.engine->getSessionAudio().getDriverChoice().setRequestedDriverType (type);
            juce::var result;
            sim.prepare (result, input, output, 48000);
            // The reply is filled in later, so success is read only once answered has returned
            // true; a request that is never answered counts as a failed open.
            return sim.answered (result) && (bool) result["success"];
        }
    };
}

TEST (DeviceCreationPlans, DriverTypeSwitches)
{
    // Each row starts from an open Windows Audio device. A shared-mode switch needs no closing
    // step. Exclusive mode closes the device, waits 1500 ms and still names devices to build,
    // while ASIO and DirectSound only close and settle. The type in use and an unknown type give
    // no plan.
    const struct { const char* to; bool plan, prepare, settleOnly; int settleMs; } cases[] = {
        { "Windows Audio (Low Latency Mode)", true,  false, false, 0 },      // a shared-mode switch
        { "Windows Audio (Exclusive Mode)",   true,  true,  false, 1500 },
        { "ASIO",                             true,  true,  true,  1500 },
        { "DirectSound",                      true,  true,  true,  1500 },
        { "Windows Audio",                    false, false, false, 0 },      // the type in use
        { "Missing",                          false, false, false, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.to);
        // A new engine for each row, because running a plan's prepare step closes the device that
        // the next row would need.
        Plans p;
        ASSERT_TRUE (p.open ("Windows Audio", "Mic", "Speakers"));

        const auto plan = p.devices.planDriverTypeChange (c.to);
        ASSERT_EQ (plan.has_value(), c.plan);

        if (! plan)
            continue;

        EXPECT_EQ (plan->audioDeviceType->getTypeName(), c.to);
        EXPECT_EQ (plan->prepareStep != nullptr, c.prepare);
        EXPECT_EQ (plan->settleOnly, c.settleOnly);
        EXPECT_EQ (plan->settleMs, c.settleMs);

        if (c.settleOnly)
        {
            EXPECT_TRUE (plan->inputDeviceName.isEmpty() && plan->outputDeviceName.isEmpty());
        }

        if (c.prepare)
        {
            // The capture has to exist before the step runs, since the step writes its log line
            // while closing the device.
            test::LockedCapture out;
            plan->prepareStep();
            EXPECT_EQ (p.sim.engine->getEngine().getDeviceManager().deviceManager.getCurrentAudioDevice(), nullptr) << "the open device was closed first";
            EXPECT_TRUE (out.contains (c.settleOnly ? "[session-audio] Closing the 'Windows Audio' device before switching to '" + std::string (c.to) + "'"
                                                    : "[session-audio] Closing the 'Windows Audio' device before the '" + std::string (c.to)
                                                          + "' device is built on a worker")) << out.str();
        }
    }

    Plans closed;
    EXPECT_FALSE (closed.devices.planDriverTypeChange ("ASIO").has_value()) << "nothing open: nothing to settle";
}

TEST (DeviceCreationPlans, EndpointsOfADriverTypeSwitch)
{
    {
        SCOPED_TRACE ("a type last used with Mic and Speakers");
        Plans p;
        // This first open exists only to be closed by the next one, which makes the low latency
        // type remember Line In and Monitors. The plan for going back must name those two and not
        // the Mic and Headphones in use at that moment.
        ASSERT_TRUE (p.open ("Windows Audio (Low Latency Mode)", "Line In", "Monitors"));
        ASSERT_TRUE (p.open ("Windows Audio", "Mic", "Headphones"));

        const auto plan = p.devices.planDriverTypeChange ("Windows Audio (Low Latency Mode)");
        ASSERT_TRUE (plan.has_value());
        EXPECT_EQ (plan->inputDeviceName, "Line In");
        EXPECT_EQ (plan->outputDeviceName, "Monitors");
        EXPECT_EQ (plan->targetDeviceName, "Monitors");
        EXPECT_TRUE (plan->prebuildDevices.empty());
    }

    for (const bool inputInUse : { true, false })
    {
        SCOPED_TRACE (inputInUse ? "first switch with an input in use" : "first switch without an input");
        Plans p;
        // Uses devices that are not the defaults, so the names in the plan show that a type
        // without remembered endpoints gets its own defaults and does not inherit the current
        // names. Having no input does carry over.
        ASSERT_TRUE (p.open ("Windows Audio", inputInUse ? "Line In" : "__none__", "Headphones"));

        const auto plan = p.devices.planDriverTypeChange ("Windows Audio (Low Latency Mode)");
        ASSERT_TRUE (plan.has_value());
        EXPECT_EQ (plan->outputDeviceName, "Speakers") << "the type's default output";
        EXPECT_EQ (plan->inputDeviceName, inputInUse ? "Mic" : "");

        // In these pairs the output name comes first: one device with the output alone and one
        // with the input alone. They are expected only when an input is in use.
        const std::vector<std::pair<juce::String, juce::String>> comparisons { { "Speakers", "" }, { "", "Mic" } };
        EXPECT_EQ (plan->prebuildDevices, inputInUse ? comparisons : decltype (comparisons) {});
    }
}

TEST (DeviceCreationPlans, PreferredDeviceChanges)
{
    Plans p;
    ASSERT_TRUE (p.open ("Windows Audio", "Mic", "Speakers"));

    EXPECT_FALSE (p.devices.planPreferredDeviceChange (true, "Mic").has_value()) << "already in use";
    EXPECT_FALSE (p.devices.planPreferredDeviceChange (false, "Speakers").has_value());

    // The plan names both ends, the new input and the output that stays, while targetDeviceName is
    // the one being changed. Nothing has to be closed or settled within the same type.
    const auto input = p.devices.planPreferredDeviceChange (true, "Line In");
    ASSERT_TRUE (input.has_value());
    EXPECT_EQ (input->inputDeviceName, "Line In");
    EXPECT_EQ (input->outputDeviceName, "Speakers");
    EXPECT_EQ (input->targetDeviceName, "Line In");
    EXPECT_TRUE (input->prebuildDevices.empty() && input->prepareStep == nullptr && input->settleMs == 0 && ! input->settleOnly);

    const auto none = p.devices.planPreferredDeviceChange (true, "__none__");
    ASSERT_TRUE (none.has_value());
    EXPECT_EQ (none->inputDeviceName, "");
    EXPECT_EQ (none->outputDeviceName, "Speakers");

    Plans combined;
    ASSERT_TRUE (combined.open ("ASIO", "Acme USB ASIO", "Acme USB ASIO"));
    // A combined driver is one device for both directions, so its input cannot be dropped
    // separately and there is nothing to plan.
    EXPECT_FALSE (combined.devices.planPreferredDeviceChange (true, "__none__").has_value()) << "a combined driver keeps its input";
}

TEST (DeviceCreationPlans, APreferredOutputOnAWorkerBuiltTypeIsBuiltOnAWorker)
{
    Plans p;
    ASSERT_TRUE (p.open ("Windows Audio", "Mic", "Speakers"));
    test::LockedCapture out;

    // Success is reported as an empty string, so the starting text must be something else for the
    // wait to tell an answer from none.
    juce::String error = "not answered";
    p.devices.setPreferredDeviceAsync (false, "Headphones", [&] (const juce::String& e) { error = e; }, 0);
    ASSERT_TRUE (test::pumpUntil ([&] { return error != "not answered"; }));
    EXPECT_EQ (error, "");
    EXPECT_TRUE (out.contains ("[session-audio] Creating 'Mic' / 'Headphones' (Windows Audio) on a worker for preferredOutput")) << out.str();
    EXPECT_EQ (p.sim.engine->getEngine().getDeviceManager().deviceManager.getAudioDeviceSetup().outputDeviceName, "Headphones");
}

TEST (DeviceCreationPlans, ATypeSwitchNeverLetsTheDeviceSettleOnTheMessageThread)
{
    // A plan closes the device and lets it settle off the message thread; two shared-mode
    // types close it at once, with nothing to settle.
    const struct { const char* to; } cases[] = {
        { "Windows Audio (Low Latency Mode)" },
        { "Windows Audio (Exclusive Mode)" },
        { "DirectSound" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.to);
        Plans p;
        ASSERT_TRUE (p.open ("Windows Audio", "Mic", "Speakers"));
        p.devices.setTypeSwitchSettleMs (20);
        int waitsOnMessageThread = 0;
        // Replaces the wait with a counter. Any settling done on the message thread would pass
        // through here, so the count has to stay at zero.
        p.devices.setSettleWait ([&] (int) { ++waitsOnMessageThread; });

        juce::var settings;
        // A void reply is stored as true, so that the wait ends for a failed switch too; the
        // checks on the type and the open device then reveal the failure.
        p.devices.setAudioDriverTypeAsync (c.to, [&] (const juce::var& v, const juce::String&) { settings = v.isVoid() ? juce::var (true) : v; });
        ASSERT_TRUE (test::pumpUntil ([&] { return ! settings.isVoid(); }));

        EXPECT_EQ (waitsOnMessageThread, 0);
        auto& devices = p.sim.engine->getEngine().getDeviceManager().deviceManager;
        EXPECT_EQ (devices.getCurrentAudioDeviceType(), c.to);
        EXPECT_NE (devices.getCurrentAudioDevice(), nullptr);
    }

    // Applied directly, with no plan to close it first, a device open on a type that
    // holds its hardware still gets its moment.
    Plans direct;
    ASSERT_TRUE (direct.open ("Windows Audio", "Mic", "Speakers"));
    int waits = 0;
    direct.devices.setSettleWait ([&] (int) { ++waits; });
    // No plan has closed the Windows Audio device beforehand, so this direct path has to do the
    // settling itself, exactly once.
    direct.devices.applyDriverTypeNow ("DirectSound", nullptr);
    EXPECT_EQ (waits, 1);
}
