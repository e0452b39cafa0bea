/*
 * Sends JSON calls through the session bridge to a window that runs on simulated audio devices,
 * and checks the replies, pushed events and saved settings. The calls open, switch and close
 * devices, adjust latency compensation and run a loopback calibration. Each fixture inherits
 * DescribedAudio ahead of SessionBridge, so the described device types are in place before the
 * bridge is built and are withdrawn after it is gone. Replies normally come straight back from
 * call; pushed events, and replies to calls sent without waiting, are looked up among the lines
 * the bridge has collected. Tests therefore clear those lines just before the step they want to
 * observe.
 */
#include "support/SessionBridge.h"
#include "te/devices/SimulatedAudioDescription.h"

namespace
{
using namespace ostrevane;
using namespace ostrevane::test;

/** Installs simulated device types for the window made after it, and removes them. */
struct DescribedAudio
{
    explicit DescribedAudio (const char* description)
    {
        // A mistake in the JSON shows up here as a failed expectation carrying the parser's
        // message, rather than later as devices that are oddly absent. EXPECT does not stop the
        // constructor, so whatever types were parsed are still installed.
        auto parsed = te::parseSimulatedAudioDescription (description);
        EXPECT_TRUE (parsed.error.isEmpty()) << parsed.error;
        te::setDescribedAudioTypes (parsed.types);
    }

    // The described types are global to the process, so they have to be reset or the next fixture
    // would start with them. Bases are destroyed in reverse order, so this runs after
    // SessionBridge has been torn down.
    ~DescribedAudio()   { te::setDescribedAudioTypes (std::nullopt); }
};

// The tests depend on these numbers. At 48000 Hz the 480-sample buffer and Mic's 480 samples are
// 10 ms each, and Speakers' 960 samples are 20 ms. Busy Mic always refuses to open, Only 44k
// narrows the type's rates to one, and Empty has no devices so that its absence from the driver
// list can be checked. The order of the devices matters too, because the tests read the device
// list by index.
constexpr const char* simulatedTypes = R"({"types": [
    {"name": "Sim", "sampleRates": [44100, 48000], "bufferSizes": [128, 256, 480, 512], "defaultBufferSize": 480, "devices": [
        {"name": "Speakers", "outputs": 2, "outputLatency": 960},
        {"name": "Mic", "inputs": 2, "inputLatency": 480},
        {"name": "Busy Mic", "inputs": 2, "openError": "The device is in use by another program"},
        {"name": "Panel Out", "outputs": 2, "controlPanel": "changed"},
        {"name": "Only 44k", "outputs": 2, "sampleRates": [44100]}]},
    {"name": "Other", "devices": [{"name": "Other Out", "outputs": 2}]},
    {"name": "Empty"}]})";

// The order of the bases is essential: DescribedAudio must come first, because the types apply
// only to a window made after them. Swapping the two would build the window without the simulated
// devices.
struct DeviceCommands : DescribedAudio, SessionBridge
{
    DeviceCommands() : DescribedAudio (simulatedTypes) {}

    juce::var open (const juce::String& input, const juce::String& output, double rate)
    {
        // The ids are pasted into the JSON text unescaped, so they must not contain quotes or
        // backslashes. An empty string is passed on as an empty id, which leaves the choice of
        // that device to the session.
        return call ("devices.prepareSessionAudio", json ("{\"inputDeviceId\": \"" + input + "\", \"outputDeviceId\": \"" + output
                                                          + "\", \"sampleRate\": " + juce::String (rate) + "}"));
    }

    // Writes the value on a single line, so that a whole reply can be compared with one literal.
    // Properties keep the order they were added in, so a reply with reordered fields fails these
    // comparisons as well.
    static juce::String text (const juce::var& v)   { return juce::JSON::toString (v, true); }
};

TEST_F (DeviceCommands, WithoutADeviceTheQueriesAnswerZerosAndTheDescribedTypes)
{
    EXPECT_EQ (text (call ("devices.getLatency")),
               R"({"inputLatencyMs": 0.0, "outputLatencyMs": 0.0, "bufferMs": 0.0, "roundTripMs": 0.0, "sampleRate": 0.0, "bufferSize": 0})");
    // The MIDI flag depends on the machine that runs the test: with nothing opened yet it is true
    // only if the engine already lists a MIDI input. The expected text is therefore put together
    // from the engine's own count.
    EXPECT_EQ (text (call ("devices.getReadiness")), R"({"ready": false, "audioReady": false, "midiScanComplete": )"
                   + juce::String (bridge.window().getWorkstation().getEngineManager().getEngine().getDeviceManager().getNumMidiInDevices() > 0 ? "true" : "false")
                   + R"(, "preparing": false})");

    const auto settings = call ("devices.getDriverSettings");
    EXPECT_EQ (text (settings["driverTypes"]), R"(["Sim", "Other"])") << "a type without devices is left out";
    EXPECT_EQ (settings["currentDriverType"].toString(), "Sim");
    EXPECT_EQ (text (settings["bufferSizes"]), "[]");
    EXPECT_EQ ((int) settings["currentBufferSize"], 0);
    EXPECT_FALSE ((bool) settings["hasControlPanel"]);
    EXPECT_FALSE ((bool) settings["autoLowLatencyMonitoring"]);

    // A known method that cannot be carried out replies with an error code and a message. An
    // unknown method, checked next, gets a bare string that starts with "error:", so callers have
    // to cope with both shapes.
    const auto panel = call ("devices.showDriverControlPanel");
    EXPECT_EQ (errorCode (panel), "INVALID_STATE");
    EXPECT_EQ (errorMessage (panel), "This audio driver has no settings window of its own.");

    EXPECT_EQ (call ("devices.nonsense").toString(), "error: unknown devices method: devices.nonsense");
    EXPECT_EQ (call ("latency.nonsense").toString(), "error: unknown latency method: latency.nonsense");
    // With no device open the reply stops after these four fields. The sample rate, buffer size
    // and latencies in samples are added only when a device is open, as the next test shows.
    EXPECT_EQ (text (call ("latency.getInfo")),
               R"({"autoCompensationMs": 0.0, "manualAdjustMs": 0.0, "totalCompensationMs": 0.0, "manualRegionShiftEnabled": false})");
}

TEST_F (DeviceCommands, OpeningTheSessionAudioReportsTheDevicesOwnFigures)
{
    // Drops what was pushed while the window started up, so that the transportState found below
    // must come from this open.
    bridge.clearLines();
    const auto result = open ("Mic", "Speakers", 48000);
    EXPECT_EQ (text (result), R"({"success": true, "inputDeviceId": "Mic", "outputDeviceId": "Speakers", "sampleRate": 48000.0, )"
                              R"("sampleRateMismatch": null, "error": ""})");
    EXPECT_TRUE (eventNames().contains ("transportState")) << "pushed before the reply";

    EXPECT_EQ (text (call ("devices.getReadiness")), R"({"ready": true, "audioReady": true, "midiScanComplete": true, "preparing": false})");
    // Milliseconds are samples divided by 48 at this rate: 480 / 48 = 10 in, 960 / 48 = 20 out,
    // 480 / 48 = 10 for the buffer. The round trip is 10 + 20 = 30, so the buffer is reported
    // beside it and not added on top.
    EXPECT_EQ (text (call ("devices.getLatency")),
               R"({"inputLatencyMs": 10.0, "outputLatencyMs": 20.0, "bufferMs": 10.0, "roundTripMs": 30.0, "sampleRate": 48000.0, "bufferSize": 480})");

    const auto settings = call ("devices.getDriverSettings");
    EXPECT_EQ (text (settings["bufferSizes"]), "[128, 256, 480, 512]");
    EXPECT_EQ ((int) settings["currentBufferSize"], 480);
    EXPECT_DOUBLE_EQ ((double) settings["inputLatencyMs"], 10.0);
    EXPECT_TRUE ((bool) settings["supportsNoInput"]);

    const auto info = call ("latency.getInfo");
    EXPECT_EQ (text (info), R"({"autoCompensationMs": 30.0, "manualAdjustMs": 0.0, "totalCompensationMs": 30.0, )"
                            R"("manualRegionShiftEnabled": false, "sampleRate": 48000.0, "bufferSize": 480, )"
                            R"("inputLatencySamples": 480, "outputLatencySamples": 960})");

    // Inputs are listed before outputs, each group in the order of the description, so index 2 is
    // the first output after Mic and Busy Mic. isDefault marks the device in use, and channels
    // appears only for open devices: Panel Out has two outputs in the description but is listed
    // without a count.
    const auto devices = call ("devices.getAudio");
    EXPECT_EQ (text (devices[0]), R"({"id": "Mic", "name": "Mic", "isInput": true, "isDefault": true, "channels": 2})");
    EXPECT_EQ (text (devices[2]), R"({"id": "Speakers", "name": "Speakers", "isInput": false, "isDefault": true, "channels": 2})");
    EXPECT_EQ (text (devices[3]), R"({"id": "Panel Out", "name": "Panel Out", "isInput": false, "isDefault": false})");

    // The same request again changes nothing.
    EXPECT_TRUE ((bool) open ("Mic", "Speakers", 48000)["success"]);
}

TEST_F (DeviceCommands, AnInputThatRefusesToOpenLeavesTheSessionOnItsOutputAlone)
{
    // Opens a working pair first, so the refusal below meets a session that is already running
    // with an input.
    ASSERT_TRUE ((bool) open ("Mic", "Speakers", 48000)["success"]);
    // A failing input does not fail the request. The reply still says success, with an empty
    // inputDeviceId and the reason under inputUnavailable, so a caller that looks at success alone
    // would miss the lost input.
    const auto result = open ("Busy Mic", "Speakers", 48000);
    EXPECT_TRUE ((bool) result["success"]);
    EXPECT_EQ (result["inputDeviceId"].toString(), "");
    EXPECT_EQ (result["inputUnavailable"]["deviceName"].toString(), "Busy Mic");
    EXPECT_EQ (result["inputUnavailable"]["error"].toString(), "The device is in use by another program");
    EXPECT_EQ (result["inputUnavailable"]["title"].toString(), "Audio input unavailable");
    EXPECT_TRUE (result["inputUnavailable"]["message"].toString().startsWith ("Ostrevane Pro couldn't open Busy Mic as the audio input"));
}

TEST_F (DeviceCommands, ASessionRateTheDeviceCannotRunIsHeldAsAMismatch)
{
    // The device runs at 44100 Hz while the session stays at 48000 Hz. Opening still counts as a
    // success and sampleRate gives the device's rate; the disagreement is carried in
    // sampleRateMismatch, and playback is refused for as long as it is held.
    const auto result = open ({}, "Only 44k", 48000);
    EXPECT_TRUE ((bool) result["success"]);
    EXPECT_EQ (result["sampleRate"], juce::var (44100.0));
    EXPECT_EQ (text (result["sampleRateMismatch"]), R"({"sessionSampleRate": 48000.0, "deviceSampleRate": 44100.0, )"
                                                    R"("deviceName": "Only 44k", "recordingStopped": false, "reason": "deviceCannotRunSessionRate"})");

    const auto play = call ("transport.play");
    EXPECT_EQ (errorCode (play), "SAMPLE_RATE_MISMATCH");
    EXPECT_EQ (errorMessage (play), "Cannot play: This session is 48000 Hz but Only 44k is running at 44100 Hz. "
                                    "Choose a device that supports the session's rate, or change the session's sample rate.");

    // A rate of -5 is not rejected. The session takes over the rate the device is running at,
    // 44100 Hz, and that clears the mismatch.
    const auto cleared = call ("devices.setSessionSampleRate", json (R"({"sampleRate": -5})"));
    EXPECT_EQ (text (cleared), R"({"success": true, "sampleRate": 44100.0, "sampleRateMismatch": null, "error": ""})");
}

// The counterpart of the mismatch above: Speakers offers both rates, so moving the session from
// 44100 to 48000 Hz takes the device along and leaves no mismatch behind.
TEST_F (DeviceCommands, TheSessionRateReopensADeviceThatOffersIt)
{
    ASSERT_TRUE ((bool) open ("Mic", "Speakers", 44100)["success"]);
    const auto result = call ("devices.setSessionSampleRate", json (R"({"sampleRate": 48000})"));
    EXPECT_EQ (text (result), R"({"success": true, "sampleRate": 48000.0, "sampleRateMismatch": null, "error": ""})");
}

TEST_F (DeviceCommands, BufferSizesAreKeptForTheNextOpenAndAppliedToAnOpenDevice)
{
    // 128 differs from the described default of 480, so finding it after the open below proves
    // that the kept size was used and not the default.
    const auto kept = call ("devices.setBufferSize", json (R"({"bufferSize": 128})"));
    EXPECT_EQ ((int) kept["currentBufferSize"], 128) << "answered although nothing is open";

    ASSERT_TRUE ((bool) open ("Mic", "Speakers", 48000)["success"]);
    EXPECT_EQ ((int) call ("devices.getLatency")["bufferSize"], 128) << "the kept size opens with the device";

    bridge.clearLines();
    const auto changed = call ("devices.setBufferSize", json (R"({"bufferSize": 256})"));
    EXPECT_EQ ((int) changed["currentBufferSize"], 256);
    EXPECT_TRUE (eventNames().contains ("transportState"));

    // Chosen sizes are saved as one JSON object keyed by driver type and output device, here
    // "Sim|Speakers". The input is not part of the key, and the later choice of 256 has replaced
    // the 128 kept earlier.
    const auto saved = bridge.window().getWorkstation().getEngineManager().settingsFile()->getValue ("ostrevaneChosenBufferSizes");
    EXPECT_EQ ((int) juce::JSON::parse (saved)["Sim|Speakers"], 256);
}

TEST_F (DeviceCommands, DriverTypeChoices)
{
    const auto missing = call ("devices.setDriverType", json (R"({"driverType": "Nope"})"));
    EXPECT_EQ (errorCode (missing), "INVALID_STATE");
    EXPECT_EQ (errorMessage (missing), "The audio driver \"Nope\" isn't available on this computer.");

    // With nothing open, the choice is only remembered: the settings report it at once and it is
    // written to the settings file, ready for the next open.
    const auto kept = call ("devices.setDriverType", json (R"({"driverType": "Other"})"));
    EXPECT_EQ (kept["currentDriverType"].toString(), "Other");
    EXPECT_EQ (bridge.window().getWorkstation().getEngineManager().settingsFile()->getValue ("ostrevaneChosenDriverType"), "Other");

    // Both ids are empty, so the chosen type supplies the device. Other Out is the only one it
    // has, which shows that the open went to Other and not to the first type in the list.
    const auto result = open ({}, {}, 48000);
    EXPECT_EQ (result["outputDeviceId"].toString(), "Other Out");
    EXPECT_EQ (call ("devices.getDriverSettings")["currentDriverType"].toString(), "Other");

    const auto back = call ("devices.setDriverType", json (R"({"driverType": "Sim"})"));
    EXPECT_EQ (back["currentDriverType"].toString(), "Sim");
    // The rate would read 0.0 with no device open, so 48000 shows that switching the type of a
    // running session opened a device on the new type as well.
    EXPECT_EQ (call ("devices.getLatency")["sampleRate"], juce::var (48000.0));
}

TEST_F (DeviceCommands, PreferredOutputsAndTheirFailures)
{
    ASSERT_TRUE ((bool) open ("Mic", "Speakers", 48000)["success"]);

    // A successful change answers with an array, the device list, whereas a refusal would be an
    // object. The requested name is also saved, separately from whatever device is open.
    const auto list = call ("devices.setPreferredOutput", json (R"({"deviceId": "Panel Out"})"));
    ASSERT_TRUE (list.isArray());
    EXPECT_EQ (bridge.window().getWorkstation().getEngineManager().settingsFile()->getValue ("ostrevaneRequestedOutputDevice"), "Panel Out");

    // Panel Out is the one device described with a control panel, so the same call that failed
    // without a device now answers with the driver settings.
    const auto panel = call ("devices.showDriverControlPanel");
    EXPECT_TRUE (panel.isObject() && ! panel.hasProperty ("error")) << text (panel);
    EXPECT_TRUE ((bool) panel["hasControlPanel"]);

    // An empty id withdraws the saved request, leaving an empty value in the settings file.
    call ("devices.setPreferredOutput", json (R"({"deviceId": ""})"));
    EXPECT_EQ (bridge.window().getWorkstation().getEngineManager().settingsFile()->getValue ("ostrevaneRequestedOutputDevice"), "");

    // "__none__" is a reserved id that asks for no input at all, unlike an empty id. Mic stays
    // first in the list afterwards but is no longer marked as in use.
    const auto noInput = call ("devices.setPreferredInput", json (R"({"deviceId": "__none__"})"));
    EXPECT_TRUE (noInput.isArray()) << text (noInput);
    EXPECT_EQ (call ("devices.getAudio")[0]["isDefault"], juce::var (false));
}

TEST_F (DeviceCommands, ThePickerCancelsAndClosesTheSessionAudio)
{
    ASSERT_TRUE ((bool) open ("Mic", "Speakers", 48000)["success"]);
    EXPECT_EQ (call ("app.enterPicker"), juce::var (true));
    // The text is cut before midiScanComplete, so that the check rests on the two audio flags
    // alone and not on the machine's MIDI inputs.
    EXPECT_EQ (text (call ("devices.getReadiness"))
                   .upToFirstOccurrenceOf (", \"midiScanComplete\"", false, false), R"({"ready": false, "audioReady": false)");
    EXPECT_EQ ((int) call ("devices.getLatency")["bufferSize"], 0);

    // Closing forgets the device but not the choice: the names are kept per driver type as a pair,
    // input first and then output.
    const auto& remembered = bridge.window().getWorkstation().getEngineManager().rememberedSetups();
    ASSERT_EQ (remembered.count ("Sim"), 1u);
    EXPECT_EQ (remembered.at ("Sim"), std::make_pair (juce::String ("Mic"), juce::String ("Speakers")));
}

TEST_F (DeviceCommands, LatencyCompensationSettings)
{
    // The rows run in order on one window, and each starts from the state the previous one left.
    // 900 is limited to 500 and -800 to -500. A shift that is on survives 0.05 but is switched off
    // by -0.01, and stays off. The legacy override stands in for the manual value without erasing
    // it: dropping it brings back -0.01 and ignores the 12 sent along. A missing ms counts as 0
    // and also ends the override. No device is open, so the total equals the manual value.
    const struct { const char* method; const char* params; double manual, total; bool shift; } steps[] {
        { "latency.setManualRegionShiftEnabled", R"({"enabled": true})",            0.0,    0.0,   true },
        { "latency.setManualAdjust",             R"({"ms": 900})",                  500.0,  500.0, true },
        { "latency.setManualAdjust",             R"({"ms": 0.05})",                 0.05,   0.05,  true },
        { "latency.setManualAdjust",             R"({"ms": -0.01})",                -0.01,  -0.01, false },
        { "latency.setLegacyCompensation",       R"({"hasOverride": true, "ms": 12.5})", 12.5, 12.5, false },
        { "latency.setLegacyCompensation",       R"({"hasOverride": false, "ms": 12})",  -0.01, -0.01, false },
        { "latency.setLegacyCompensation",       R"({"hasOverride": true, "ms": -800})", -500.0, -500.0, false },
        { "latency.setManualAdjust",             "{}",                              0.0,    0.0,   false },
    };

    for (const auto& s : steps)
    {
        const auto info = call (s.method, json (s.params));
        EXPECT_DOUBLE_EQ ((double) info["manualAdjustMs"], s.manual) << s.method << " " << s.params;
        EXPECT_DOUBLE_EQ ((double) info["totalCompensationMs"], s.total) << s.method << " " << s.params;
        EXPECT_EQ ((bool) info["manualRegionShiftEnabled"], s.shift) << s.method << " " << s.params;
    }

    // Cancelling is answered the same way when no calibration is running, so a caller need not
    // check first.
    EXPECT_EQ (text (call ("latency.cancel")), R"({"cancelled": true})");
}

} // namespace

namespace
{
// Loop hears its own output 480 samples later but declares only 64 + 96 = 160 samples of latency,
// which leaves 320 for calibration to find. Inputs and outputs are not separate here, so one
// device serves as both.
constexpr const char* loopbackTypes = R"({"types": [
    {"name": "Sim", "separateInputsAndOutputs": false, "devices": [
        {"name": "Loop", "inputs": 2, "outputs": 2, "inputLatency": 64, "outputLatency": 96, "signal": {"loopback": {"delaySamples": 480}}},
        {"name": "Other", "inputs": 2, "outputs": 2}]}]})";

struct Calibration : DescribedAudio, SessionBridge
{
    Calibration() : DescribedAudio (loopbackTypes) {}

    /** Sends a call without waiting; its reply is read later from the lines. */
    void send (const juce::String& method, const juce::var& id, const juce::var& params = {})
    {
        auto* line = new juce::DynamicObject();
        line->setProperty ("call", BridgeHarness::request (method, id, params));
        bridge.sendLine (juce::var (line));
    }

    // Returns the first collected reply with this id, or a void value while there is none, which
    // is what the waiting conditions test for. The reply is JSON text inside the line, hence the
    // second parse. An id should not be reused before the lines are cleared, or the older reply is
    // found.
    juce::var replyTo (const juce::String& id)
    {
        for (auto& line : bridge.lines)
            if (line.hasProperty ("reply"))
                if (const auto reply = juce::JSON::parse (line["reply"].toString()); reply["id"].toString() == id)
                    return resolve (reply["result"]);

        return {};
    }
};

TEST_F (Calibration, ALoopbackMeasuresItsOwnDelayAndKeepsTheResidual)
{
    EXPECT_EQ (errorMessage (call ("latency.calibrate")), "Open a session before calibrating latency.");

    ASSERT_TRUE ((bool) call ("devices.prepareSessionAudio", json (R"({"inputDeviceId": "Loop", "outputDeviceId": "Loop", "sampleRate": 48000})"))["success"]);
    bridge.clearLines();

    // The call only confirms the start; the measurement arrives later as an event. That is why the
    // second call can already be refused as a duplicate, and why the result has to be waited for.
    EXPECT_EQ (juce::JSON::toString (call ("latency.calibrate"), true), R"({"started": true})");
    EXPECT_EQ (juce::JSON::toString (call ("latency.calibrate"), true), R"({"error": "Calibration already in progress"})");

    ASSERT_TRUE (bridge.pumpUntil ([this] { return ! lastEvent ("latencyCalibrationResult").isVoid(); }));
    const auto result = lastEvent ("latencyCalibrationResult");
    EXPECT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);
    EXPECT_EQ ((int) result["detectedOffsetSamples"], 480);
    EXPECT_EQ ((int) result["driverLatencySamples"], 160);
    // The residual is what the driver does not account for: 480 measured - 160 declared = 320
    // samples.
    EXPECT_EQ ((int) result["residualSamples"], 320);
    EXPECT_EQ (result["calibrationRunId"].toString().length(), 32);

    const auto info = call ("latency.getInfo");
    // The residual becomes the manual adjustment in milliseconds. There are 48 samples to a
    // millisecond at 48000 Hz, so 320 / 48 is about 6.67 ms.
    EXPECT_NEAR ((double) info["manualAdjustMs"], 320.0 / 48.0, 1.0e-9);
}

TEST_F (Calibration, CancellingATestLetsTheDeviceChangesThatWaitedRun)
{
    ASSERT_TRUE ((bool) call ("devices.prepareSessionAudio", json (R"({"inputDeviceId": "Loop", "outputDeviceId": "Loop", "sampleRate": 48000})"))["success"]);
    ASSERT_TRUE ((bool) call ("latency.calibrate")["started"]);

    // The test holds the device: this change waits for it.
    send ("devices.setPreferredOutput", "out", json (R"({"deviceId": "Other"})"));
    // Lets everything already posted run first, so a missing reply means that the change is being
    // held back and not merely that it has not been delivered yet.
    ASSERT_TRUE (pumpMessagesPostedSoFar());
    EXPECT_TRUE (replyTo ("out").isVoid());

    // With the earlier lines gone, a result event found at the end could only come from the
    // cancelled test.
    bridge.clearLines();
    send ("latency.cancel", "cancel");
    ASSERT_TRUE (bridge.pumpUntil ([this] { return ! replyTo ("cancel").isVoid(); }));
    EXPECT_EQ (juce::JSON::toString (replyTo ("cancel"), true), R"({"cancelled": true})");

    // Ending the test's hold runs the waiting change at once.
    ASSERT_TRUE (pumpMessagesPostedSoFar());
    EXPECT_TRUE (replyTo ("out").isArray());
    EXPECT_TRUE (lastEvent ("latencyCalibrationResult").isVoid()) << "a cancelled test reports nothing";
}
} // namespace

namespace
{
/** A first type with nothing to open, before it the way a machine lists a driver that
    has no devices. */
struct FirstTypeEmpty : DescribedAudio, SessionBridge
{
    // The type that has a device is deliberately second, so code that simply takes the first type
    // would find nothing to list.
    FirstTypeEmpty() : DescribedAudio (R"({"types": [{"name": "Empty"},
        {"name": "Sim", "devices": [{"name": "Speakers", "outputs": 2}]}]})") {}
};

// No session is opened here. The list must pass over the empty first type by itself and show the
// single device of the second.
TEST_F (FirstTypeEmpty, BeforeTheFirstOpenTheListShowsTheDevicesASessionWouldOpen)
{
    const auto devices = call ("devices.getAudio");
    ASSERT_TRUE (devices.isArray());
    ASSERT_EQ (devices.size(), 1) << juce::JSON::toString (devices);
    EXPECT_EQ (devices[0]["name"].toString(), "Speakers");
}
} // namespace
