/*
 * Plays audio files through the page's preview calls and checks the replies, the pushed
 * previewState events and the player behind them. The fixture writes a stereo sine file whose path
 * goes out with preview.play; a test then pumps until playback has moved on, or steers it with
 * seek, pause, resume and stop. Some tests open the headless device first, while others begin with
 * none to see which device a preview picks and that stopping closes it. The last two swap the
 * device types the engine sees through a base class.
 */
#include "render/AudioFilePreviewPlayer.h"
#include "render/LiveStreamManager.h"
#include "te/DeviceManager.h"
#include "te/devices/SimulatedAudioDescription.h"
#include "support/SessionBridge.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;
using test::SessionBridge;

/** File previews driven through the headless page, on the engine's headless device. */
struct PreviewBridge : SessionBridge
{
    // Puts the JSON on one line so that replies compare as strings, which makes property order
    // count too.
    static juce::String text (const juce::var& v)   { return juce::JSON::toString (v, true); }

    AudioFilePreviewPlayer& player()   { return bridge.window().getWorkstation().getFilePreviewPlayer(); }

    // Writes a 16-bit stereo sine at 44100 Hz with a peak of 0.25; 0.5 s gives 22050 frames. The
    // writer owns the stream and completes the header when it is destroyed on return, so the
    // caller gets a finished file.
    juce::File writeWav (const juce::String& name, double seconds)
    {
        const auto file = home.scratch.file (name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 2, 16, {}, 0));
        juce::AudioBuffer<float> buffer (2, (int) (seconds * 44100));
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (c, i, 0.25f * (float) std::sin (i * 0.05));
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        return file;
    }
};

TEST_F (PreviewBridge, RefusedPathsAnswerTheirTextAndStillPushTheState)
{
    const auto missing = home.scratch.file ("none.wav").getFullPathName();
    // This file exists and is named like audio, so the path checks let it through and only the
    // decoder refuses it.
    auto notAudio = home.scratch.file ("notes.wav");
    notAudio.replaceWithText ("no audio here");

    struct Case { juce::String path, error; };
    const Case cases[] {
        { "",                           "Preview file path is empty" },
        { "x.wav",                      "Preview file path must be absolute: x.wav" },
        { missing,                      "Preview file does not exist: " + missing },
        { notAudio.getFullPathName(),   "Preview audio decoder could not open: " + notAudio.getFullPathName() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        // Each case starts with no lines, so the single event counted below belongs to this
        // refusal.
        bridge.clearLines();
        // The var built from this pointer takes a reference to the object and frees it with the
        // last one, so there is no delete.
        auto* params = new juce::DynamicObject();
        params->setProperty ("filePath", c.path);
        const auto reply = call ("preview.play", juce::var (params));
        // Parsing the expected text and printing it again gives both sides the same format, and
        // JSON::toString escapes whatever the path contains.
        EXPECT_EQ (text (reply), text (json (R"({"started": false, "error": )" + juce::JSON::toString (c.error) + "}")));
        EXPECT_EQ (events ("previewState").size(), 1);
    }

    EXPECT_EQ (call ("preview.bogus").toString(), "error: unknown preview method: preview.bogus");
}

TEST_F (PreviewBridge, AFilePlaysToItsEndAndThePlayerStopsItself)
{
    ASSERT_TRUE (bridge.window().getWorkstation().getEngineManager().getEngine().getDeviceManager().openHeadlessDeviceIfNoneOpen());
    call ("app.frontendReady");   // the heartbeat's pushes wait for the page
    // No call follows play in this test, so the later states, the ended one among them, have to
    // come from the heartbeat.
    bridge.window().getWorkstation().startHeartbeat();
    bridge.clearLines();
    const auto file = writeWav ("short.wav", 0.5);
    auto* params = new juce::DynamicObject();
    params->setProperty ("filePath", file.getFullPathName());

    EXPECT_EQ (text (call ("preview.play", juce::var (params))), R"({"started": true})");
    const auto first = events ("previewState");
    ASSERT_EQ (first.size(), 1);
    EXPECT_TRUE ((bool) first[0]["playing"]);
    EXPECT_EQ ((double) first[0]["durationSec"], 0.5);

    // There are two waits because the ended state can be seen before the player has let go of the
    // file.
    ASSERT_TRUE (bridge.pumpUntil ([this]
    {
        const auto states = events ("previewState");
        return ! states.isEmpty() && (bool) states.getLast()["ended"];
    }));
    ASSERT_TRUE (bridge.pumpUntil ([this] { return ! player().isLoaded(); })) << "stopped once its end was reported";

    // Fetched again after the unload, so that a state pushed after the ended one is checked as
    // well: it must still give the end position, within 0.05 s, and not be playing.
    const auto last = events ("previewState").getLast();
    EXPECT_FALSE ((bool) last["playing"]);
    EXPECT_NEAR ((double) last["currentTimeSec"], 0.5, 0.05);
}

TEST_F (PreviewBridge, ControlsReachTheFilePreviewAndStopEndsIt)
{
    ASSERT_TRUE (bridge.window().getWorkstation().getEngineManager().getEngine().getDeviceManager().openHeadlessDeviceIfNoneOpen());
    const auto file = writeWav ("long.wav", 30.0);
    auto* params = new juce::DynamicObject();
    params->setProperty ("filePath", file.getFullPathName());
    // 40 s lies beyond the 30 s file, so the position is held at the end, about frame 30 * 44100 =
    // 1323000.
    params->setProperty ("startSec", 40.0);

    ASSERT_TRUE ((bool) call ("preview.play", juce::var (params))["started"]);
    EXPECT_NEAR (player().getReadPosition() / 44100.0, 30.0, 0.01) << "a start beyond the end starts at the end";

    EXPECT_TRUE ((bool) call ("preview.seek", json (R"({"sec": 10})")));
    // The tolerance is wider than for the start, 0.5 s against 0.01 s, to leave room for audio
    // played between the seek and this read.
    EXPECT_NEAR (player().getReadPosition() / 44100.0, 10.0, 0.5);
    EXPECT_TRUE ((bool) call ("preview.pause"));
    EXPECT_FALSE (player().isPlaying());
    EXPECT_TRUE ((bool) call ("preview.resume"));
    EXPECT_TRUE (player().isPlaying());

    // Cleared so that the one state counted after stop is its own, whatever the earlier controls
    // pushed.
    bridge.clearLines();
    EXPECT_TRUE ((bool) call ("preview.stop"));
    EXPECT_FALSE (player().isLoaded());
    ASSERT_EQ (events ("previewState").size(), 1);
    EXPECT_FALSE ((bool) events ("previewState")[0]["playing"]);
}

TEST_F (PreviewBridge, ASavedMultipartResponsePlaysItsAudioPart)
{
    ASSERT_TRUE (bridge.window().getWorkstation().getEngineManager().getEngine().getDeviceManager().openHeadlessDeviceIfNoneOpen());
    juce::MemoryBlock wavBytes;
    writeWav ("part.wav", 0.25).loadFileAsData (wavBytes);

    juce::MemoryOutputStream body;
    // A JSON part comes before the audio part, so the player has to pass over the first to find
    // something to play. The line --b1 opens each part and --b1-- closes the body.
    body << "--b1\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}\r\n"
         << "--b1\r\nContent-Type: audio/wav\r\n\r\n";
    // The WAV bytes go in raw and with their length, since they contain zeros that would end a C
    // string.
    body.write (wavBytes.getData(), wavBytes.getSize());
    body << "\r\n--b1--\r\n";
    // The name gives no hint of audio, so the part has to be found from the content.
    const auto saved = home.scratch.file ("download.bin");
    ASSERT_TRUE (saved.replaceWithData (body.getData(), body.getDataSize()));

    auto* params = new juce::DynamicObject();
    params->setProperty ("filePath", saved.getFullPathName());
    EXPECT_EQ (text (call ("preview.play", juce::var (params))), R"({"started": true})");
    // The part holds 11025 frames, which is 0.25 s at 44100 Hz; the boundary text after it must
    // not lengthen the result.
    EXPECT_NEAR (player().getDurationSeconds(), 0.25, 0.001);
}

TEST_F (PreviewBridge, WithNoDeviceOpenYetAPreviewPlaysOnTheHeadlessDeviceAndClosesItWhenDone)
{
    auto& devices = bridge.window().getWorkstation().getEngineManager().getEngine().getDeviceManager().deviceManager;
    ASSERT_EQ (devices.getCurrentAudioDevice(), nullptr) << "a fresh start opens no device before a session";

    const auto file = writeWav ("long.wav", 30.0);
    auto* params = new juce::DynamicObject();
    params->setProperty ("filePath", file.getFullPathName());
    EXPECT_EQ (text (call ("preview.play", juce::var (params))), R"({"started": true})");

    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (devices.getCurrentAudioDeviceType(), "Headless");
    // An open device alone proves little; a position above zero shows that it is pulling audio
    // from the player.
    ASSERT_TRUE (bridge.pumpUntil ([this] { return player().getReadPosition() > 0; })) << "the file is heard, paced in real time";

    call ("preview.stop");
    // Nothing is pumped between the reply and this check, so the device has to be closed by the
    // time stop answers.
    EXPECT_EQ (devices.getCurrentAudioDevice(), nullptr) << "an idle preview keeps no device running";
}

/** Described device types (no Headless device among them). */
template <const char* description>
struct Described
{
    // The types are set through a free function and not on an object of this test, so the
    // destructor has to remove them or later tests would see them too.
    Described()     { te::setDescribedAudioTypes (te::parseSimulatedAudioDescription (description).types); }
    ~Described()    { te::setDescribedAudioTypes (std::nullopt); }
};

// These are named arrays because a const char* template argument cannot point at a string literal.
constexpr char speakers[] = R"({"types": [{"name": "Sim", "devices": [{"name": "Speakers", "outputs": 2}]}]})";
constexpr char nothing[] = R"({"types": [{"name": "Sim", "devices": []}]})";

// Described stands first in the base list, so the types are in place before the session is built
// and stay until it is destroyed. Swapping the bases would let the session start without them.
struct PreviewOnTheDriversDefault : Described<speakers>, PreviewBridge {};
struct PreviewWithoutOutputs : Described<nothing>, PreviewBridge {};

TEST_F (PreviewOnTheDriversDefault, APreviewInThePickerPlaysOnTheDeviceAFirstOpenWouldGive)
{
    auto& devices = bridge.window().getWorkstation().getEngineManager().getEngine().getDeviceManager().deviceManager;
    ASSERT_EQ (devices.getCurrentAudioDevice(), nullptr);

    const auto file = writeWav ("long.wav", 30.0);
    auto* params = new juce::DynamicObject();
    params->setProperty ("filePath", file.getFullPathName());
    EXPECT_EQ (text (call ("preview.play", juce::var (params))), R"({"started": true})");

    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (devices.getCurrentAudioDevice()->getName(), "Speakers") << "heard where the user listens, not on a silent device";
    ASSERT_TRUE (bridge.pumpUntil ([this] { return player().getReadPosition() > 0; }));

    call ("preview.stop");
    EXPECT_EQ (devices.getCurrentAudioDevice(), nullptr);
}

TEST_F (PreviewWithoutOutputs, APreviewWithNothingToPlayOnSaysSoAtOnce)
{
    const auto file = writeWav ("short.wav", 0.5);
    auto* params = new juce::DynamicObject();
    params->setProperty ("filePath", file.getFullPathName());

    // The driver type exists but lists no device, so the error can still name it. The backslashes
    // are JSON escapes that json() resolves into plain quotes around Sim.
    EXPECT_EQ (text (call ("preview.play", juce::var (params))),
               text (json (R"({"started": false, "error": "No audio device could be opened with the \"Sim\" driver."})")));
    EXPECT_FALSE (player().isLoaded());

    // The audition meets the same refusal but answers with plain error text, where preview.play
    // wraps it in an object with started set to false.
    EXPECT_EQ (call ("transport.auditionRange", json (R"({"startTicks": 0, "endTicks": 1920})")).toString(),
               "error: No audio device could be opened with the \"Sim\" driver.");
    EXPECT_FALSE (bridge.window().getWorkstation().getBoundedPlayback().isRunning());
}

} // namespace
