/*
 * Runs the input health watch against a simulated driver with one output and one input device, so
 * that a device can fail on demand. The fixture builds an engine manager and opens the session's
 * devices before each test. The tests then call the watch directly instead of waiting for a timer,
 * and read the outcome from the device manager and the session audio.
 */
#include "engine/EngineManager.h"
#include "engine/InputHealthWatch.h"
#include "engine/OstrevanePropertyStorage.h"
#include "engine/SessionAudio.h"
#include "support/ScratchFolder.h"
#include "te/devices/HeadlessAudioIODeviceType.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::InputHealthWatch;

namespace
{
    /** An engine manager on one described (simulated) driver type whose devices open on
        the message thread, with the session's devices open. */
    struct InputHealthWatchFixture : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        std::unique_ptr<EngineManager> engine;

        void SetUp() override
        {
            auto parsed = te::parseSimulatedAudioDescription (R"({"types": [{"name": "Sim", "devices": [
                {"name": "Out", "outputs": 2, "sampleRates": [48000]}, {"name": "In", "inputs": 2, "sampleRates": [48000]}]}]})");
            ASSERT_TRUE (parsed.error.isEmpty()) << parsed.error;
            // The described types are set before the manager is built and cleared only after it is
            // destroyed, so the manager never runs without them.
            te::setDescribedAudioTypes (parsed.types);
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();

            // The result is read straight after the call, which works because the devices open on
            // this thread and the callback has run by then. Without a callback the var would stay
            // void and the assertion would fail.
            juce::var opened;
            engine->getSessionAudio().prepareSessionAudioDevicesAsync ("In", "Out", 48000, [&] (const juce::var& r) { opened = r; });
            ASSERT_TRUE ((bool) opened["success"]) << juce::JSON::toString (opened);
        }

        void TearDown() override
        {
            engine.reset();
            te::setDescribedAudioTypes (std::nullopt);
        }

        InputHealthWatch& watch()        { return engine->getInputHealthWatch(); }
        juce::AudioIODevice* device()    { return engine->getEngine().getDeviceManager().deviceManager.getCurrentAudioDevice(); }
    };
}

//==============================================================================
TEST_F (InputHealthWatchFixture, NamesTheOpenInputAndLetsALostDeviceGoForGood)
{
    EXPECT_EQ (watch().currentInputDeviceName(), "In");

    watch().closeLostDevice();
    EXPECT_EQ (device(), nullptr);
    EXPECT_FALSE (engine->getSessionAudio().isSessionDeviceOpen());
    EXPECT_FALSE (engine->getSessionAudio().isSessionReady());
    EXPECT_EQ (watch().currentInputDeviceName(), "") << "no device, no input name";

    watch().checkInputStall();
    EXPECT_EQ (device(), nullptr) << "a closed session's device is not reopened by the watch";
}

TEST_F (InputHealthWatchFixture, ADeviceErrorReopensTheDeviceUntilTheHealthGivesUp)
{
    // A check on a healthy device comes first, so the stalls counted below can only come from the
    // reported errors.
    watch().checkInputStall();
    EXPECT_FALSE (watch().getInputHealth().isInputStalled()) << "a running device without an error is no stall";
    ASSERT_NE (device(), nullptr);

    // Three stalls in a row are each answered by a reopen; the fourth is let go of.
    for (int stall = 1; stall <= 4; ++stall)
    {
        // The device is fetched again in each round because a reopen may have replaced the object,
        // and a pointer kept from the round before could dangle.
        auto* simulated = dynamic_cast<te::HeadlessAudioIODevice*> (device());
        ASSERT_NE (simulated, nullptr) << "stall " << stall;
        simulated->reportError ("device lost");
        // The reported error is acted on in this check: rounds 1 to 3 end with an open device,
        // round 4 with none.
        watch().checkInputStall();

        if (stall < 4)
        {
            ASSERT_NE (device(), nullptr) << "stall " << stall;
            EXPECT_TRUE (device()->isOpen()) << "reopened after stall " << stall;
            EXPECT_TRUE (engine->getSessionAudio().isSessionDeviceOpen()) << "stall " << stall;
        }
    }

    // The stalled state outlasts the device, so it can still be read after the watch has given up.
    EXPECT_TRUE (watch().getInputHealth().isInputStalled());
    EXPECT_EQ (device(), nullptr) << "a device that keeps stalling is closed, so nothing waits on it";
    EXPECT_FALSE (engine->getSessionAudio().isSessionDeviceOpen());
}
