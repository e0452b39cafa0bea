#include "support/SessionBridge.h"
#include "engine/LiveMidi.h"

#include "te/devices/HeadlessAudioIODeviceType.h"
#include "te/playback/TransportControl.h"

namespace
{
using ostrevane::test::BridgeHarness;
using ostrevane::test::SessionBridge;

/** A take started through the page on a device whose driver has not yet run a block
    (stepped: it runs only when told), so nothing the audio thread publishes can have
    caught up with what the page was told. */
struct RecordingGuard : SessionBridge
{
    ostrevane::engine::EngineManager& engine()     { return bridge.window().getWorkstation().getEngineManager(); }
    te::DeviceManager& devices()            { return engine().getEngine().getDeviceManager(); }

    void openSteppedDevice()
    {
        te::HeadlessAudioIODeviceType::DeviceSpec spec;
        spec.name = "Interface";
        spec.numInputs = 2;
        spec.numOutputs = 2;
        devices().getHeadlessDeviceType()->setClock (te::HeadlessAudioIODeviceType::Clock::stepped);
        devices().getHeadlessDeviceType()->setDevices ({ spec });
        ASSERT_TRUE (devices().openHeadlessDeviceIfNoneOpen (2, 2));
        ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return devices().getNumWaveInDevices() > 0; }));
    }
};

TEST_F (RecordingGuard, ADeviceChangeRightAfterTheStartIsRefusedWhileTheTakeRuns)
{
    openSteppedDevice();
    ASSERT_TRUE (call ("tracks.create", json (R"({"id":"1700000000001","type":"midi"})")).isObject());
    ASSERT_TRUE (call ("tracks.setArm", json (R"({"trackId":"1700000000001","armed":true})")).isObject());
    engine().getLiveMidi().getRecordSettings().waitForNote = true;   // a MIDI take that waits for its first note

    const auto started = call ("recording.start");
    ASSERT_TRUE ((bool) started["isRecording"]) << juce::JSON::toString (started);

    const auto bufferSizeBefore = devices().getBlockSize();
    const auto refused = call ("devices.setBufferSize", json (R"({"bufferSize": 512})"));
    EXPECT_EQ (errorMessage (refused), "Stop recording before changing the audio device.") << juce::JSON::toString (refused);
    EXPECT_EQ (devices().getBlockSize(), bufferSizeBefore) << "the take's device was not reopened";

    call ("recording.stop");
    EXPECT_FALSE (engine().getEdit()->getTransport().isRecording());
}
} // namespace
