/*
 * Drives loudness, spectrum and listening measurements through bridge calls and checks the replies
 * and progress events. Each test first builds a session by writing a WAV, importing it as a clip,
 * creating a track and placing a region on it. Using call returns the reply at once, while send
 * leaves it to be fetched with replyTo, which lets requests overlap. Some tests also reach the
 * renderer directly to hold its worker, cancel it or force its timeout. A successful reply is an
 * object and a refusal is a text starting with "error:".
 */
#include "render/LoudnessRenderer.h"
#include "services/Sha256.h"
#include "support/SessionBridge.h"

#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;
using test::SessionBridge;

/** Measurements driven through the headless page on a session with one audio track
    holding 1 s of a full-scale square (120 bpm: 1920 ticks a second). */
struct MeasurementBridge : SessionBridge
{
    // The request texts below spell this id out in their JSON, so a change here has to be made
    // there too.
    static constexpr const char* trackId = "1700000000001";

    // Gives the renderer behind the session's own window, so hooks and limits set on it apply to
    // the requests sent over the bridge.
    LoudnessRenderer& renderer()   { return bridge.window().getWorkstation().getLoudnessRenderer(); }

    /** An audio track of this id playing `seconds` of a stereo 44.1 kHz signal from 0. */
    void addAudioTrack (const juce::String& id, double seconds, const std::function<float (int channel, int sample)>& signal)
    {
        // The id is part of the name, so several tracks in one session keep separate files.
        const auto file = home.scratch.file ("track" + id + ".wav");
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 2, 24, {}, 0));
        juce::AudioBuffer<float> buffer (2, (int) (seconds * 44100));
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (c, i, signal (c, i));
        // The reset that follows finishes the header and closes the file, which has to happen
        // before the import reads it.
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        writer.reset();

        // Clip and region ids are the track id with a "c" or an "r" in front. The path goes
        // through JSON::toString so that backslashes and quotes in it are escaped. ASSERT macros
        // need a function returning void, so this helper cannot return a value.
        ASSERT_TRUE ((bool) call ("clips.import", json (R"({"clipId":"c)" + id + R"(","filePath":)" + juce::JSON::toString (file.getFullPathName()) + "}"))["success"]);
        call ("tracks.create", json (R"({"type":"audio","id":")" + id + R"("})"));
        // The region covers the whole file: 3 seconds end at tick 5760.
        ASSERT_TRUE (call ("regions.create", json (R"({"trackId":")" + id + R"(","clipId":"c)" + id + R"(","regionId":"r)" + id
                                                   + R"(","startTicks":0,"endTicks":)" + juce::String ((int) (seconds * 1920)) + "}")).isObject());
        // Drops the lines produced by the setup, so later event checks see only what the
        // measurement sends.
        bridge.clearLines();
    }

    void squareSession (double seconds = 1.0)
    {
        // Fifty samples up and fifty down make a period of 100 samples, or 441 Hz at 44.1 kHz.
        addAudioTrack (trackId, seconds, [] (int, int i) { return (i / 50) % 2 == 0 ? 1.0f : -1.0f; });
    }
};

TEST_F (MeasurementBridge, RefusalsAnswerPlainTexts)
{
    squareSession();

    struct Case { const char* method; const char* params; const char* answer; };
    // Five ids are one over the limit, and the count is refused although none of them exists here.
    // Ticks 4 to 4 are an empty range, and 59520 / 1920 is 31 seconds, one too many. The request
    // for track 77 has a valid range, so only the track can be at fault.
    const Case cases[] {
        { "metering.measureTrackLoudness", R"({"trackIds": []})", "error: No tracks were given to measure" },
        { "metering.measureTrackLoudness", R"({})",               "error: No tracks were given to measure" },
        { "metering.measureTrackSpectrum", R"({"trackIds": []})", "error: No tracks were given to measure" },
        { "metering.measureTrackSpectrum", R"({"trackIds": ["1", "2", "3", "4", "5"]})",
          "error: At most 4 tracks can be measured in one spectrum call" },
        { "audio.captureListening",        R"({"trackId": "1700000000001", "startTicks": 4, "endTicks": 4})", "error: Invalid listening beat range" },
        { "audio.captureListening",        R"({"trackId": "1700000000001"})", "error: Invalid listening beat range" },
        { "audio.captureListening",        R"({"trackId": "1700000000001", "startTicks": 0, "endTicks": 59520})",
          "error: Listening captures require one track and a finite range of at most 30 seconds" },
        { "audio.captureListening",        R"({"trackId": "77", "startTicks": 0, "endTicks": 1920})",
          "error: Requested listening track does not exist" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.method) + " " + c.params);
        EXPECT_EQ (call (c.method, json (c.params)).toString(), c.answer);
    }
}

TEST_F (MeasurementBridge, ASquareReadsFullScaleAndAMissingTrackSaysSo)
{
    squareSession();
    // One id is named twice and one does not exist; the reply is expected to hold two entries in
    // the order of first mention.
    const auto result = call ("metering.measureTrackLoudness",
                              json (R"({"trackIds": ["1700000000001", "42", "1700000000001"], "endTicks": 1920, "intervalMs": 250, "progressToken": "t1"})"));

    ASSERT_TRUE (result.isObject()) << result.toString();
    EXPECT_TRUE ((bool) result["success"]);
    // The 250 ms asked for is not used as given: the reply names the interval really applied, 300
    // ms, and each track repeats it.
    EXPECT_EQ ((double) result["intervalMs"], 300.0);
    ASSERT_EQ (result["tracks"].size(), 2) << "an id named twice is measured once";

    const auto track = result["tracks"][0];
    EXPECT_EQ (track["trackId"].toString(), trackId);
    EXPECT_EQ ((double) track["intervalMs"], 300.0);
    // One second holds three full windows of 300 ms and a remainder of 100 ms, which makes four
    // values. The loop below compares the three full ones.
    ASSERT_EQ (track["rmsDb"].size(), 4);
    // A square's RMS is its peak, after the fader and the centre pan's law.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR ((double) track["rmsDb"][i], (double) track["peakDb"][i], 1e-5);
    // The centre pan scales full scale by about 0.7071, which is -3.0103 dB. The measured signal
    // therefore stays below the clipping level, although the file itself is at full scale.
    EXPECT_NEAR ((double) track["maxPeakDb"], -3.0103, 0.01);
    EXPECT_EQ ((juce::int64) track["clippedSampleCount"], 0);

    // A missing track becomes an entry with its own error and does not fail the call, so callers
    // have to check each entry.
    EXPECT_EQ (juce::JSON::toString (result["tracks"][1], true),
               R"({"trackId": "42", "intervalMs": 300.0, "error": "Track 42 does not exist"})");

    const auto progress = events ("loudnessProgress");
    ASSERT_FALSE (progress.isEmpty());
    EXPECT_EQ (progress.getLast()["token"].toString(), "t1");
    EXPECT_EQ ((double) progress.getLast()["fraction"], 1.0);
    // 1920 ticks are one second.
    EXPECT_EQ ((double) progress.getLast()["totalSeconds"], 1.0);

    // Without this, the events of the first call would still be there and the check for none would
    // fail.
    bridge.clearLines();
    call ("metering.measureTrackLoudness", json (R"({"trackIds": ["1700000000001"], "endTicks": 1920})"));
    EXPECT_TRUE (events ("loudnessProgress").isEmpty()) << "no token, no progress";
}

TEST_F (MeasurementBridge, TheMasterCarriesTheMasteringMeasurementOfTheMix)
{
    squareSession();
    // The id 999 addresses the master. It is asked for first, so it comes first in the reply,
    // ahead of the ordinary track.
    const auto result = call ("metering.measureTrackLoudness", json (R"({"trackIds": ["999", "1700000000001"], "endTicks": 1920})"));

    ASSERT_TRUE (result.isObject()) << result.toString();
    const auto master = result["tracks"][0];
    EXPECT_EQ (master["trackId"].toString(), "999");
    // A refused mastering measurement would carry an error and no such key, and the message then
    // prints it.
    EXPECT_TRUE (master["mastering"].hasProperty ("integratedLufs")) << juce::JSON::toString (master["mastering"]);
    EXPECT_EQ ((int) master["mastering"]["channels"], 2);
    EXPECT_FALSE (result["tracks"][1].hasProperty ("mastering"));
}

TEST_F (MeasurementBridge, OneMeasurementAtATimeAndCancelQueuesTheNewest)
{
    squareSession();

    // The worker of the first render waits here until the test lets it go.
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    // Atomic, because the worker raises it while the test's thread polls it.
    std::atomic<int> waiting { 0 };
    renderer().releaseHandle = [&] (std::shared_ptr<te::EditRenderer::Handle>& handle)
    {
        handle.reset();
        ++waiting;
        std::unique_lock hold (lock);
        // The condition is checked before sleeping and after each wake-up, so neither an early
        // release nor a spurious wake-up goes wrong.
        opened.wait (hold, [&] { return open; });
    };
    // The flag is set under the mutex, so the change cannot fall between a waiter's check and its
    // sleep. Calling this twice does no harm, as the flag stays true.
    const auto release = [&]
    {
        { const std::lock_guard hold (lock); open = true; }
        opened.notify_all();
    };
    // Runs on every way out, including a failed ASSERT, which would otherwise leave the worker
    // waiting forever. Being declared last of these locals, it runs before the mutex and the
    // condition are destroyed.
    const juce::ScopeGuard releaseAtEnd { release };
    const auto params = json (R"({"trackIds": ["1700000000001"]})");

    send ("metering.measureTrackLoudness", "first", params);
    // Once the count is above zero the worker is parked in the hook, so the next request is sure
    // to meet a measurement in progress.
    ASSERT_TRUE (bridge.pumpUntil ([&] { return waiting > 0; }));
    EXPECT_EQ (call ("metering.measureTrackLoudness", params).toString(), "error: A loudness measurement is already running");

    // The reply to the first request has to arrive while its worker is still parked, so cancelling
    // must not wait for the worker.
    renderer().cancel (false);
    EXPECT_EQ (replyTo ("first").toString(), "error: Loudness measurement cancelled");

    // Both are sent while the cancelled worker still holds the renderer. Only one request can
    // wait, so the third takes the place of the second, which is answered at once.
    send ("metering.measureTrackLoudness", "second", params);
    send ("metering.measureTrackLoudness", "third", params);
    EXPECT_EQ (replyTo ("second").toString(), "error: A newer loudness measurement replaced this one");

    renderer().releaseHandle = [] (std::shared_ptr<te::EditRenderer::Handle>& handle) { handle.reset(); };
    release();
    EXPECT_TRUE (replyTo ("third").isObject()) << "ran once the cancelled worker was delivered";
}

TEST_F (MeasurementBridge, TheWatchdogStopsALongRender)
{
    // Thirty seconds of audio give the render enough work to be still running when the limit is
    // checked.
    squareSession (30.0);
    // With a limit of zero, any time spent counts as too long; the same number shows up as "0 s"
    // in the reply.
    renderer().timeoutSeconds = 0.0;
    send ("metering.measureTrackLoudness", "long", json (R"({"trackIds": ["1700000000001"]})"));
    ASSERT_TRUE (bridge.pumpUntil ([this] { return ! renderer().isIdle(); }));
    // The check is called by hand once a render is known to be under way, so the test does not
    // depend on a timer.
    renderer().tick();

    EXPECT_EQ (replyTo ("long").toString(), "error: Loudness measurement timed out after 0 s; the session could not be rendered");
    // The reply may come before the worker has ended, so idleness is awaited separately.
    EXPECT_TRUE (bridge.pumpUntil ([this] { return renderer().isIdle(); }));
}

TEST_F (MeasurementBridge, AListeningCaptureWritesWhatTheTrackPlays)
{
    squareSession (2.0);
    // 3840 ticks are 2 seconds, which gives the 88200 frames expected below at 44.1 kHz.
    const auto params = json (R"({"trackId": "1700000000001", "startTicks": 0, "endTicks": 3840})");
    const auto first = call ("audio.captureListening", params);

    ASSERT_TRUE (first.isObject()) << first.toString();
    const juce::File file (first["filePath"].toString());
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_TRUE (std::regex_match (file.getFileName().toStdString(), std::regex ("ostrevane_listening_[0-9a-f]{32}\\.wav")));
    EXPECT_EQ ((int) first["frameCount"], 88200);
    EXPECT_FALSE ((bool) first["normalized"]);
    EXPECT_EQ (first["signalPoint"].toString(), "post-track-fader-pan-before-destination-master");
    EXPECT_EQ (first["sha256"].toString(), services::Sha256::ofFile (file));

    juce::WavAudioFormat wav;
    // The reader takes over the released stream; the last argument has the stream deleted if no
    // reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 44100.0);
    EXPECT_EQ ((int) reader->numChannels, 2);
    EXPECT_EQ ((int) reader->bitsPerSample, 24);
    EXPECT_EQ (reader->lengthInSamples, 88200);
    reader.reset();

    // The same session hashes the same; any change of it changes the hash.
    // (The session stamps its last change a moment after the edits that built it:
    // compared once the first capture has let that happen.)
    const auto settled = call ("audio.captureListening", params)["editStateSha256"].toString();
    EXPECT_EQ (call ("audio.captureListening", params)["editStateSha256"].toString(), settled);
    // A new name does not alter the sound, so a changed hash shows that it covers the session's
    // state and not just the audio.
    call ("tracks.setName", json (R"({"trackId": "1700000000001", "name": "Renamed"})"));
    EXPECT_NE (call ("audio.captureListening", params)["editStateSha256"].toString(), settled);

    // Passing true asks for the reset that also removes capture files, unlike the plain cancel
    // used in the queueing test.
    renderer().cancel (true);
    EXPECT_FALSE (file.existsAsFile()) << "a reset deletes retained captures";
}

TEST_F (MeasurementBridge, ASpectrumReportsEachTrackAndHowPairsMask)
{
    // Three seconds of a 1 kHz sine on two identical tracks, and white noise on a third.
    const auto sine = [] (int, int i) { return 0.5f * (float) std::sin (2 * juce::MathConstants<double>::pi * 1000.0 * i / 44100.0); };
    // The fixed seed gives the same noise on every run. The generator is shared by reference and
    // the channels are filled one after the other, so left and right differ.
    juce::Random random (11);
    addAudioTrack ("1700000000001", 3.0, sine);
    addAudioTrack ("1700000000002", 3.0, sine);
    addAudioTrack ("1700000000003", 3.0, [&random] (int, int) { return random.nextFloat() - 0.5f; });

    const auto result = call ("metering.measureTrackSpectrum",
                              json (R"({"trackIds": ["1700000000001", "42", "1700000000002", "1700000000003"], "endTicks": 5760,
                                        "progressToken": "s1"})"));
    ASSERT_TRUE (result.isObject()) << result.toString();

    // Joins the names in the order they were set. It needs an object, because getDynamicObject
    // gives null for other values.
    const auto keysOf = [] (const juce::var& object)
    {
        juce::StringArray keys;
        for (const auto& p : object.getDynamicObject()->getProperties())
            keys.add (p.name.toString());
        return keys.joinIntoString (",");
    };
    EXPECT_EQ (keysOf (result), "success,startSeconds,endSeconds,sampleRate,tracks,masking");
    EXPECT_EQ ((double) result["endSeconds"], 3.0);
    EXPECT_EQ ((double) result["sampleRate"], 44100.0);
    ASSERT_EQ (result["tracks"].size(), 4);

    const auto tone = result["tracks"][0];
    EXPECT_EQ (keysOf (tone), "trackId,durationSeconds,sampleRate,rmsDb,samplePeakDb,crestDb,clippedSampleCount,flatTopRunCount,"
                              "dcOffsetDb,bands,thirdOctave,centroidHz,flatness,topEndHz,peaks,stereo,tail");
    EXPECT_EQ ((double) tone["durationSeconds"], 3.0);
    ASSERT_GE (tone["peaks"].size(), 1) << juce::JSON::toString (tone);
    EXPECT_NEAR ((double) tone["peaks"][0]["frequencyHz"], 1000.0, 15.0);
    EXPECT_EQ ((double) tone["peaks"][0]["persistencePct"], 100.0);
    EXPECT_NEAR ((double) tone["topEndHz"], 1000.0, 0.5);
    EXPECT_EQ (keysOf (tone["bands"][0]), "band,lowHz,highHz,levelDb,sharePct,burstDb");
    // The eleventh band ends at half the sample rate, 44100 / 2.
    EXPECT_EQ ((double) tone["bands"][10]["highHz"], 22050.0);

    EXPECT_EQ (juce::JSON::toString (result["tracks"][1], true), R"({"trackId": "42", "error": "Track 42 does not exist"})");

    const auto noise = result["tracks"][3];
    EXPECT_EQ (noise["peaks"].size(), 0) << juce::JSON::toString (noise["peaks"]);
    // White noise spreads its power evenly, which puts flatness near 1 and leaves no frequency
    // standing out as a peak.
    EXPECT_GT ((double) noise["flatness"], 0.9);

    // Index 1 is the missing track; its entry has no bands, so there would be no array to walk.
    for (const auto index : { 0, 2, 3 })
    {
        double shares = 0;
        for (const auto& band : *result["tracks"][index]["bands"].getArray())
            shares += (double) band["sharePct"];
        EXPECT_NEAR (shares, 100.0, 1e-6) << index;
    }

    // The missing track takes no part: pairs (1, 2), (1, 3), (2, 3) of the measured ones.
    const auto masking = result["masking"];
    ASSERT_EQ (masking.size(), 3);
    EXPECT_EQ (masking[0]["trackIdA"].toString() + " " + masking[0]["trackIdB"].toString(), "1700000000001 1700000000002");
    EXPECT_EQ (masking[2]["trackIdA"].toString() + " " + masking[2]["trackIdB"].toString(), "1700000000002 1700000000003");
    // The first two tracks play the same sine, so each fully covers the other: a score of 1 and
    // 100 percent.
    EXPECT_NEAR ((double) masking[0]["overlapScore"], 1.0, 1e-9);
    EXPECT_NEAR ((double) masking[0]["quieterCoveredPct"], 100.0, 1e-9);

    const auto progress = events ("loudnessProgress");
    ASSERT_FALSE (progress.isEmpty());
    EXPECT_EQ (progress.getLast()["token"].toString(), "s1");
    EXPECT_EQ ((double) progress.getLast()["totalSeconds"], 3.0);

    // One track alone has no pairs; a muted track reads as silence over the range.
    call ("tracks.setMute", json (R"({"trackId": "1700000000002", "muted": true})"));
    const auto alone = call ("metering.measureTrackSpectrum", json (R"({"trackIds": ["1700000000002"], "endTicks": 5760})"));
    ASSERT_TRUE (alone.isObject()) << alone.toString();
    EXPECT_EQ (alone["masking"].size(), 0);
    // Silence reads as a floor of -120 here, where the mastering figures turn void instead.
    EXPECT_EQ ((double) alone["tracks"][0]["rmsDb"], -120.0);
    EXPECT_EQ ((double) alone["tracks"][0]["durationSeconds"], 3.0);
}

} // namespace
