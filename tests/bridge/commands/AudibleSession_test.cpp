#include "support/SessionBridge.h"

#include "te/DeviceManager.h"
#include "te/playback/TransportControl.h"
#include "te/render/EditRenderer.h"

#include <cmath>

using ostrevane::test::BridgeHarness;
using ostrevane::test::SessionBridge;

namespace
{
    double ticksOf (const juce::var& state)   { return static_cast<double> (state["position"]["ticks"]); }

    /** The settled level: from 0.1 s on, after any gain ramp at the start. */
    float peakDb (const juce::AudioBuffer<float>& audio, int channel)
    {
        constexpr int from = 4800;
        if (audio.getNumSamples() <= from)
            return -200.0f;

        return juce::Decibels::gainToDecibels (audio.getMagnitude (channel, from, audio.getNumSamples() - from), -200.0f);
    }
}

/** A session played on the engine's simulated device and bounced offline, driven only
    by the page's commands. */
struct AudibleSession : SessionBridge
{
    ostrevane::engine::EngineManager& engine() { return bridge.window().getWorkstation().getEngineManager(); }
    te::Edit& edit()                   { return *engine().getEdit(); }

    /** A stereo 48 kHz sine of 1 kHz at -6 dBFS on the track, from 0 to 1 s. */
    void addSineClip (const juce::String& trackId)
    {
        constexpr double rate = 48000.0;
        juce::AudioBuffer<float> audio (2, static_cast<int> (rate));
        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            const auto v = static_cast<float> (0.5 * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / rate));
            audio.setSample (0, i, v);
            audio.setSample (1, i, v);
        }

        addOneSecondClip (trackId, "sine-" + trackId, audio);
    }

    /** The Edit's output from 0 to 1 s, rendered offline. */
    juce::AudioBuffer<float> bounce()
    {
        const auto file = home.scratch.file ("bounce-" + juce::String (++bounces) + ".wav");

        te::Renderer::Parameters params (edit());
        params.destFile = file;
        params.bitDepth = 32;
        params.sampleRateForAudio = 48000.0;
        params.time = { te::TimePosition(), te::TimePosition::fromSeconds (1.0) };

        juce::WaitableEvent done;
        te::RenderOutcome outcome;
        auto handle = te::EditRenderer::render (params, [&] (const te::RenderOutcome& o) { outcome = o; done.signal(); });
        EXPECT_TRUE (done.wait (60000));
        handle.reset();
        EXPECT_TRUE (outcome.ok) << outcome.error;

        juce::AudioBuffer<float> audio;
        std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (file), true));
        if (reader != nullptr)
        {
            audio.setSize (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
            reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        }

        return audio;
    }

    int bounces = 0;
};

TEST_F (AudibleSession, PlayOnTheSimulatedDeviceMovesThePlayheadAndStopReturnsIt)
{
    ASSERT_TRUE (engine().getEngine().getDeviceManager().openHeadlessDeviceIfNoneOpen());

    const auto playing = call ("transport.play");
    EXPECT_TRUE (playing["isPlaying"]);
    EXPECT_EQ (playing["deviceInfo"]["routeProfile"].toString(), "Headless");

    // The device's own clock drives the playhead.
    EXPECT_TRUE (BridgeHarness::pumpUntil ([this] { return ticksOf (call ("transport.getState")) > 480.0; }))
        << "a quarter of a second at 120 bpm";
    const auto later = call ("transport.getState");
    EXPECT_TRUE (later["isPlaying"]);

    bridge.clearLines();
    const auto stopped = call ("transport.stop");
    EXPECT_FALSE (stopped["isPlaying"]);
    EXPECT_DOUBLE_EQ (ticksOf (stopped), 0.0);
    EXPECT_FALSE (lastEvent ("transportState")["isPlaying"]) << "pushed before the reply";

    // The device goes on running blocks; the playhead does not move with them.
    auto* device = dynamic_cast<te::HeadlessAudioIODevice*> (engine().getEngine().getDeviceManager().getCurrentAudioDevice());
    ASSERT_NE (device, nullptr);
    const auto blocks = device->getNumBlocksProcessed();
    ASSERT_TRUE (BridgeHarness::pumpUntil ([&] { return device->getNumBlocksProcessed() >= blocks + 10; }));
    EXPECT_DOUBLE_EQ (ticksOf (call ("transport.getState")), 0.0) << "stays stopped";
}

// The user can no longer see or stop what plays once the main page's web process has
// died: playback stops there, and the reloaded page is told the state it starts from.
TEST_F (AudibleSession, TheMainPagesDeathStopsPlaybackAndPushesTheState)
{
    ASSERT_TRUE (engine().getEngine().getDeviceManager().openHeadlessDeviceIfNoneOpen());
    ASSERT_TRUE (call ("transport.play")["isPlaying"]);
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return ticksOf (call ("transport.getState")) > 0.0; }));

    bridge.clearLines();
    bridge.sendLine (json (R"({"pageEvent": "", "terminated": "render_process_exited"})"));

    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return bridge.window().getPageRecovery().isFrontendDead(); }));
    EXPECT_FALSE (edit().getTransport().isPlaying());
    const auto pushed = lastEvent ("transportState");
    ASSERT_TRUE (pushed.isObject()) << eventNames().joinIntoString (",");
    EXPECT_FALSE (pushed["isPlaying"]);
    EXPECT_DOUBLE_EQ (ticksOf (pushed), 0.0);
}

TEST_F (AudibleSession, PlayIsRefusedWhileABounceFinishes)
{
    edit().addRenderInProgress (1);
    const auto refused = call ("transport.play");
    EXPECT_EQ (errorCode (refused), "ENGINE_BUSY");
    EXPECT_EQ (errorMessage (refused), "A bounce is still finishing. Try again in a moment.");
    EXPECT_FALSE (edit().getTransport().isPlaying());
    edit().addRenderInProgress (-1);

    EXPECT_TRUE (call ("transport.play")["isPlaying"]);
    call ("transport.stop");
}

TEST_F (AudibleSession, GainAndPanChangeWhatTheBounceHolds)
{
    call ("tracks.create", json (R"({"id":"7"})"));
    addSineClip ("7");

    const auto level = bounce();
    ASSERT_EQ (level.getNumChannels(), 2);
    const auto leftAt0 = peakDb (level, 0), rightAt0 = peakDb (level, 1);
    EXPECT_GT (leftAt0, -20.0f);
    EXPECT_NEAR (leftAt0, rightAt0, 0.1f) << "centred";

    struct Case { const char* request; float leftChange, rightChange; };
    const Case cases[] = {
        { R"({"trackId":"7","gainDb":-12})", -12.0f, -12.0f },
        { R"({"trackId":"7","gainDb":0})",     0.0f,   0.0f },
    };

    for (const auto& c : cases)
    {
        call ("tracks.setGain", json (c.request));
        const auto audio = bounce();
        EXPECT_NEAR (peakDb (audio, 0) - leftAt0, c.leftChange, 0.2f) << c.request;
        EXPECT_NEAR (peakDb (audio, 1) - rightAt0, c.rightChange, 0.2f) << c.request;
    }

    // Hard left leaves the right channel silent and the left louder than in the centre.
    call ("tracks.setPan", json (R"({"trackId":"7","pan":-1})"));
    const auto left = bounce();
    EXPECT_GT (peakDb (left, 0), leftAt0 + 1.0f);
    EXPECT_LT (peakDb (left, 1), -90.0f);

    // An infinite gain is kept at the top of the fader: the bounce stays finite.
    call ("tracks.setPan", json (R"({"trackId":"7","pan":0})"));
    callText (R"({"method":"tracks.setGain","id":"g","params":{"trackId":"7","gainDb":1e999}})");
    const auto loud = bounce();
    EXPECT_TRUE (std::isfinite (loud.getMagnitude (0, 0, loud.getNumSamples())));
    EXPECT_NEAR (peakDb (loud, 0) - leftAt0, 6.0f, 0.2f);
}

TEST_F (AudibleSession, ChannelPansAndThePanDepthAreHeardOnTwoChannelTracks)
{
    call ("tracks.create", json (R"({"id":"8","channelCount":2})"));
    const auto trackId = call ("tracks.getAll")[0]["id"].toString();

    // A 1 kHz sine on the left input only.
    juce::AudioBuffer<float> audio (2, 48000);
    audio.clear();
    for (int i = 0; i < audio.getNumSamples(); ++i)
        audio.setSample (0, i, static_cast<float> (0.5 * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / 48000.0)));

    addOneSecondClip (trackId, "left-only", audio);

    // Left input hard left, right input hard right: nothing reaches the right output.
    const auto apart = bounce();
    ASSERT_EQ (apart.getNumChannels(), 2);
    EXPECT_GT (peakDb (apart, 0), -20.0f);
    EXPECT_LT (peakDb (apart, 1), -90.0f);

    // Both inputs centred at a -6 dB depth: each output carries half the left input.
    call ("mix.setPanDepth", json (R"({"depthDb":-6})"));
    call ("tracks.setPan", json (R"({"trackId":")" + trackId + R"(","pan":0,"channelIndex":0})"));
    call ("tracks.setPan", json (R"({"trackId":")" + trackId + R"(","pan":0,"channelIndex":1})"));
    const auto centred = bounce();
    EXPECT_NEAR (peakDb (centred, 0), peakDb (centred, 1), 0.05f);
    EXPECT_NEAR (peakDb (centred, 0) - peakDb (apart, 0), -6.02f, 0.3f);
}

TEST_F (AudibleSession, AnAutomatedMuteSilencesTheTrackWithinOneBlock)
{
    call ("tracks.create", json (R"({"id":"9","channelCount":2})"));
    const auto trackId = call ("tracks.getAll")[0]["id"].toString();
    addSineClip (trackId);

    // Unmuted for the first half second, muted from 500 ms on.
    call ("automation.setLane", json (R"({"lane":{"id":"M","trackId":")" + trackId + R"(","name":"mute",)"
                                      R"("target":{"type":"TRACK","parameterId":"mute","valueKind":"boolean"},)"
                                      R"("points":[{"position":{"millis":0},"value":0},{"position":{"millis":500},"value":1}]}})"));

    const auto audio = bounce();
    ASSERT_EQ (audio.getNumChannels(), 2);
    const auto before = juce::Decibels::gainToDecibels (audio.getMagnitude (0, 4800, 24000 - 4800 - 1024), -200.0f);
    EXPECT_GT (before, -10.0f);

    // Within one block (at most 1024 samples here) of 500 ms the output is silent.
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_LT (juce::Decibels::gainToDecibels (audio.getMagnitude (ch, 24000 + 1024, 48000 - 24000 - 1024), -200.0f), -120.0f) << ch;
}

TEST_F (AudibleSession, AChainSetThroughTheBridgeIsHeardInTheBounce)
{
    call ("tracks.create", json (R"({"id":"7"})"));
    const auto trackId = call ("tracks.getAll")[0]["id"].toString();
    addSineClip (trackId);
    const auto dry = bounce();

    call ("inserts.create", json (R"({"trackId":")" + trackId + R"(","pluginType":"OSTREVANE_FX_DESIGNER","insertId":"fx-1"})"));
    ASSERT_TRUE (bridge.pumpUntil ([&] { return lastEvent ("insertCreationSucceeded")["insertId"].toString() == "fx-1"; }));
    EXPECT_NEAR (peakDb (bounce(), 0), peakDb (dry, 0), 0.01f) << "an empty chain passes the audio";

    call ("ostrevaneFx.setChain", json (R"({"trackId":")" + trackId + R"(","insertId":"fx-1","chain":[{"id":"a","modules":[{"type":"gain","params":{"gainDb":-12}}]}]})"));
    EXPECT_NEAR (peakDb (bounce(), 0) - peakDb (dry, 0), -12.0f, 0.05f);

    // Two parallel blocks sum: -12 dB twice is about -6 dB.
    call ("ostrevaneFx.setChain", json (R"({"trackId":")" + trackId + R"(","insertId":"fx-1","chain":[{"id":"a","modules":[{"type":"gain","params":{"gainDb":-12}}]},)"
                                        R"({"id":"b","modules":[{"type":"gain","params":{"gainDb":-12}}]}]})"));
    EXPECT_NEAR (peakDb (bounce(), 0) - peakDb (dry, 0), -12.0f + 6.02f, 0.05f);
}
