/*
 * Checks what happens when a track asks for an audio input that is not the open one: the track
 * falls back to the open device, and one warning goes to the page. The fixture describes simulated
 * devices first, then the test opens "Mic", routes the track to "Other Mic", arms it and reads the
 * pushed event and the track's state.
 */
#include "support/SessionBridge.h"
#include "te/devices/SimulatedAudioDescription.h"

namespace
{
using namespace ostrevane::test;

/** Simulated device types for the window made after it; removed again with it. */
struct SimulatedInputs
{
    SimulatedInputs()
    {
        auto parsed = te::parseSimulatedAudioDescription (R"({"types": [{"name": "Sim", "devices": [
            {"name": "Speakers", "outputs": 2}, {"name": "Mic", "inputs": 2}, {"name": "Other Mic", "inputs": 2}]}]})");
        te::setDescribedAudioTypes (parsed.types);
    }

    ~SimulatedInputs()  { te::setDescribedAudioTypes (std::nullopt); }
};

// Base order matters: SimulatedInputs is constructed before SessionBridge and destroyed after it,
// so the described types exist for the bridge's whole life.
struct TrackInputsBridge : SimulatedInputs, SessionBridge {};

TEST_F (TrackInputsBridge, ATrackAskingForADeviceThatIsNotOpenShowsTheOpenOneAndTheSessionIsToldOnce)
{
    ASSERT_TRUE ((bool) call ("devices.prepareSessionAudio", json (R"({"inputDeviceId": "Mic", "outputDeviceId": "Speakers", "sampleRate": 48000})"))["success"]);
    call ("app.frontendReady");
    call ("tracks.create", json (R"({"type": "audio", "name": "Vox", "id": "11"})"));
    call ("tracks.setInputRouting", json (R"({"trackId": "11", "routing": {"type": "device", "sourceId": "Other Mic"}})"));

    bridge.clearLines();
    call ("tracks.setArm", json (R"({"trackId": "11", "armed": true})"));

    const auto warning = lastEvent ("recordingWarning");
    EXPECT_EQ (warning["code"].toString(), "track-input-replaced");
    EXPECT_EQ ((int) warning["trackId"], 0);
    EXPECT_EQ (warning["title"].toString(), "Track input not available");
    EXPECT_TRUE (warning["message"].toString().startsWith ("The audio input \"Other Mic\" isn't open. Track \"Vox\" uses")) << warning["message"].toString();

    const auto track = call ("tracks.getById", json (R"({"trackId": "11"})"));
    EXPECT_EQ (track["inputUsing"].toString(), "Mic");

    // Forgets the warning from arming, so a recordingWarning found below could only come from
    // turning monitoring on.
    bridge.clearLines();
    call ("tracks.setInputMonitor", json (R"({"trackId": "11", "enabled": true})"));
    EXPECT_FALSE (eventNames().contains ("recordingWarning")) << "once per device and session";
}
}
