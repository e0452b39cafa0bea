#include "inserts/InsertManager.h"
#include "processors/fxdesigner/OstrevaneFxDesigner.h"
#include "support/SessionBridge.h"

#include "te/DeviceManager.h"
#include "te/Engine.h"

#include <atomic>
#include <cmath>
#include <thread>

using ostrevane::test::BridgeHarness;
using ostrevane::test::SessionBridge;

// 10,000 chains sent as the page sends them ("ostrevaneFx.setChain" through the bridge),
// alternating in-place updates and new racks, while the stepped simulated device plays a
// looped clip through the designer on a thread of its own: the sanitizer sees no race (so
// no rack is freed under the audio thread), every block the device plays is finite and
// within what the chains can give, and once the audio thread has moved on the designer's
// timer frees every retired rack.

struct FxDesignerChainCommands : SessionBridge
{
    ostrevane::engine::EngineManager& engine()  { return bridge.window().getWorkstation().getEngineManager(); }

    /** A stereo clip of a constant 0.25 from 0 to 1 s on the track. */
    void addConstantClip (const juce::String& trackId)
    {
        juce::AudioBuffer<float> audio (2, 48000);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (audio.getWritePointer (ch), 0.25f, audio.getNumSamples());

        addOneSecondClip (trackId, "constant", audio);
    }
};

TEST_F (FxDesignerChainCommands, ChainsSetThroughThePageChangeRacksWithoutRacesWhileTheDevicePlays)
{
    auto& devices = engine().getEngine().getDeviceManager();
    devices.getHeadlessDeviceType()->setClock (te::HeadlessAudioIODeviceType::Clock::stepped);
    ASSERT_TRUE (devices.openHeadlessDeviceIfNoneOpen());
    auto* device = dynamic_cast<te::HeadlessAudioIODevice*> (devices.deviceManager.getCurrentAudioDevice());
    ASSERT_NE (device, nullptr);

    call ("tracks.create", json (R"({"id":"5"})"));
    const auto trackId = call ("tracks.getAll")[0]["id"].toString();
    addConstantClip (trackId);
    call ("inserts.create", json (R"({"trackId":")" + trackId + R"(","pluginType":"OSTREVANE_FX_DESIGNER","insertId":"fx-1"})"));
    ASSERT_TRUE (bridge.pumpUntil ([&] { return lastEvent ("insertCreationSucceeded")["insertId"].toString() == "fx-1"; }));
    auto* designer = dynamic_cast<ostrevane::processors::OstrevaneFxDesigner*> (bridge.window().getWorkstation().getInsertManager().findInsert ("fx-1"));
    ASSERT_NE (designer, nullptr);

    call ("transport.setLoop", json (R"({"startTicks":0,"endTicks":1920})"));
    call ("transport.setLoopEnabled", json (R"({"enabled":true})"));
    ASSERT_TRUE (call ("transport.play")["isPlaying"]);

    // Gains of 0 and -6.0206 dB (x1, x0.5), with one or two modules: a new shape every second call.
    const auto chain = [&] (int step)
    {
        const juce::String gain = step % 4 < 2 ? "0" : "-6.0206";
        const juce::String second = step % 2 == 0 ? "" : R"(,{"type":"filter","params":{"mode":0,"frequencyHz":20000}})";
        return json (R"({"trackId":")" + trackId + R"(","insertId":"fx-1","chain":[{"id":"a","modules":[{"type":"gain","params":{"gainDb":)"
                     + gain + "}}" + second + "]}]}");
    };

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, badBlocks { 0 }, audibleBlocks { 0 };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> output (2, device->getCurrentBufferSizeSamples());

        while (! stop)
        {
            if (! device->step (nullptr, &output))
                continue;

            auto loudest = 0.0f;
            auto finite = true;
            for (int ch = 0; ch < output.getNumChannels(); ++ch)
                for (int i = 0; i < output.getNumSamples(); ++i)
                {
                    const auto v = output.getSample (ch, i);
                    finite = finite && std::isfinite (v);
                    loudest = std::max (loudest, std::abs (v));
                }

            if (! finite || loudest > 1.0f)
                ++badBlocks;
            if (loudest > 0.01f)
                ++audibleBlocks;
            ++blocks;
        }
    });

    for (int step = 0; step < 10000; ++step)
    {
        const auto answer = call ("ostrevaneFx.setChain", chain (step));
        ASSERT_TRUE (answer.isArray()) << juce::JSON::toString (answer);

        if (step % 500 == 0)
            bridge.clearLines();
    }

    const int seen = blocks;
    EXPECT_TRUE (ostrevane::test::waitUntil ([&] { return blocks > seen + 2; }));
    stop = true;
    audio.join();

    EXPECT_EQ (badBlocks.load(), 0);
    EXPECT_GT (audibleBlocks.load(), 0) << "the clip reached the output through the designer";
    EXPECT_TRUE (BridgeHarness::pumpUntil ([&] { return designer->getNumRetiredRacks() == 0; }));

    call ("transport.stop");
}
