/*
 * Sends region and audio-file jobs through the page bridge as JSON requests and checks what comes
 * back: the answers, the order of progress events, list pushes and replies, and the files left on
 * disk. The fixture writes a source WAV, imports it as a clip, lays region "a" over it and clears
 * the recorded traffic, so a test sees what its own request caused. Two tests set teardownStarted
 * while work is still queued and expect silence. The last three need no page: they check progress
 * data, report spacing and the routing of large results.
 */
#include "bridge/ResultRouting.h"
#include "bridge/StatePushes.h"
#include "bridge/commands/RegionJobCommands.h"
#include "regions/RegionJobs.h"
#include "support/SessionBridge.h"

#include <thread>

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using test::SessionBridge;

/** Region jobs driven through the headless page: requests in; answers, progress events
    and list pushes out, in the page's order. */
struct RegionJobBridge : SessionBridge
{
    // Gives each channel the same sawtooth: it climbs from 0 to 0.99 of `value` over 100 samples
    // and starts again, so 0.5 peaks at 0.495 and a negative `value` stays at or below zero.
    juce::File writeWav (const juce::String& name, double rate, int channels, int samples, float value)
    {
        const auto file = home.scratch.file (name);
        juce::WavAudioFormat wav;
        // The writer takes over the output stream, and its destructor completes the WAV header and
        // closes the file. That happens as this method returns, so callers can read the file at
        // once.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate,
                                                                              (unsigned int) channels, 24, {}, 0));
        juce::AudioBuffer<float> buffer (channels, samples);

        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, value * (float) (i % 100) / 100.0f);

        writer->writeFromAudioSampleBuffer (buffer, 0, samples);
        return file;
    }

    /** An audio track "1700000000001" with region "a" playing the file from 0 for `seconds` (at 120 bpm). */
    void regionOver (const juce::File& file, const juce::String& clipId, double seconds)
    {
        // JSON::toString quotes and escapes the id and the path, so paths with backslashes stay
        // valid JSON. A failed ASSERT leaves this helper but not the calling test.
        ASSERT_TRUE ((bool) call ("clips.import", json (R"({"clipId":)" + juce::JSON::toString (clipId) + R"(,"filePath":)"
                                                       + juce::JSON::toString (file.getFullPathName()) + "}"))["success"]);
        call ("tracks.create", json (R"({"type":"audio","id":"1700000000001"})"));
        // At 120 bpm there are two beats a second, and 960 ticks a beat make 1920 ticks a second:
        // 2.5 seconds end at tick 4800.
        ASSERT_TRUE (call ("regions.create", json (R"({"trackId":"1700000000001","clipId":)" + juce::JSON::toString (clipId)
                                                   + R"(,"regionId":"a","startTicks":0,"endTicks":)" + juce::String (seconds * 1920.0) + "}")).isObject());
        bridge.clearLines();
    }

    /** The order of the event names and the replies ("reply") since the last clear. */
    juce::StringArray sequence() const
    {
        juce::StringArray names;

        for (const auto& line : bridge.lines)
        {
            // An event's value is itself JSON text, so it needs a second parse before its name and
            // data can be read.
            if (line.hasProperty ("reply"))
                names.add ("reply");
            else if (line.hasProperty ("event"))
            {
                const auto envelope = json (line["event"].toString());
                const auto name = envelope["event"].toString();
                names.add (name == "regionJobProgress" ? name + ":" + envelope["data"]["state"].toString() : name);
            }
        }

        // Intermediate reports go because their number depends on timing. Duplicates go next and
        // the first of each name stays, so the list shows the order of first appearance: list
        // pushes on both sides of a finish would read as one push before it.
        names.removeString ("regionJobProgress:progress");
        names.removeDuplicates (false);
        return names;
    }
};

TEST_F (RegionJobBridge, WritePeaksFileAnswersThroughThePage)
{
    const auto file = writeWav ("one.wav", 44100.0, 1, 44100, 0.5f);
    const auto output = home.scratch / "peaks/one.json";

    const auto ok = call ("audio.writePeaksFile", json (R"({"filePath":)" + juce::JSON::toString (file.getFullPathName())
                                                        + R"(,"outputPath":)" + juce::JSON::toString (output) + "}"));
    EXPECT_TRUE ((bool) ok["success"]);
    EXPECT_EQ (ok["path"].toString(), output);
    EXPECT_EQ (json (juce::File (output).loadFileAsString())["waveformPeakMins"].size(), 50);

    // Comparing the one-line JSON text checks the order of the properties as well as their values.
    // Cancelling an unknown job is a success that reports nothing cancelled, not an error.
    EXPECT_EQ (juce::JSON::toString (call ("audio.writePeaksFile", json ("{}")), true), R"({"success": false, "error": "Missing filePath"})");
    EXPECT_EQ (juce::JSON::toString (call ("regions.cancelJob", json (R"({"jobId":"nope"})")), true), R"({"success": true, "cancelled": false})");
}

TEST_F (RegionJobBridge, AnInvertReportsStartThenTheListThenFinishThenAnswers)
{
    const auto file = writeWav ("src.wav", 48000.0, 2, 96000, 0.5f);
    regionOver (file, "clip-1", 1.0);

    const auto answer = call ("regions.invertPhase", json (R"({"regionId":"a","jobId":"j1"})"));
    ASSERT_TRUE (answer.isObject()) << answer.toString();
    EXPECT_TRUE (answer["clipId"].toString().startsWith ("clip-inverted-"));
    EXPECT_EQ (answer["contentType"].toString(), "audio/wav");
    EXPECT_EQ (answer["previousRegion"]["clipId"].toString(), "clip-1");
    EXPECT_TRUE (juce::File (answer["filePath"].toString()).existsAsFile());
    EXPECT_FALSE (juce::File (answer["filePath"].toString() + ".partial").exists());

    // Waiting for the finish event keeps the comparison from running on a partial sequence. The
    // page must have been sent the changed region list before it hears of the finish.
    test::BridgeHarness::pumpUntil ([this] { return sequence().contains ("regionJobProgress:finished"); });
    EXPECT_EQ (sequence().joinIntoString (" "), "regionJobProgress:started regionListV2 regionJobProgress:finished reply");

    // The region is free again: a second request is taken.
    EXPECT_TRUE (call ("regions.invertPhase", json (R"({"regionId":"a","peakIntervalMs":0})")).isObject());
    EXPECT_TRUE (call ("regions.invertPhase", json (R"({"regionId":"nope"})")).isVoid());
    EXPECT_EQ (call ("regions.timeStretch", json (R"({"regionId":"a","quality":"best"})")).toString(), "error: quality must be \"fast\" or \"high\"");
}

TEST_F (RegionJobBridge, ReadJobsAnswerTheirFilesOrTheirRefusals)
{
    // 120000 samples at 48 kHz last 2.5 seconds, which the counts below rest on: 50 amplitudes of
    // 50 ms and 10 loudness values of 250 ms.
    const auto file = writeWav ("src.wav", 48000.0, 2, 120000, -0.5f);
    regionOver (file, "clip-1", 2.5);

    EXPECT_EQ (call ("regions.getWaveform", json (R"({"regionId":"a"})")).toString(), "error: missing outputPath");

    const auto out = home.scratch / "wave.json";
    const auto waveform = call ("regions.getWaveform", json (R"({"regionId":"a","jobId":"w","outputPath":)" + juce::JSON::toString (out) + "}"));
    EXPECT_EQ (juce::JSON::toString (waveform, true),
               "{\"success\": true, \"filePath\": " + juce::JSON::toString (out)
               + ", \"intervalMs\": 50.0, \"durationMs\": 2500.0, \"sampleRate\": 48000.0, \"channelCount\": 2}");
    EXPECT_EQ (json (juce::File (out).loadFileAsString())["amplitudes"].size(), 50);

    const auto exported = call ("regions.exportAudio", json (R"({"regionId":"a","outputPath":)" + juce::JSON::toString (home.scratch / "x/e.wav") + "}"));
    EXPECT_EQ ((double) exported["durationSec"], 2.5);

    const auto loudness = call ("regions.getLoudness", json (R"({"regionIds":["a","nope"],"intervalMs":0})"));
    // A region that can't be found doesn't fail the whole request. It keeps its place in the list
    // with its own error, so results line up with the ids asked for.
    EXPECT_EQ (loudness["regions"].size(), 2);
    EXPECT_EQ (loudness["regions"][0]["rmsDb"].size(), 10);
    EXPECT_EQ (loudness["regions"][1]["error"].toString(), "Region not found");

    EXPECT_EQ (call ("regions.getWaveformPeaks", json (R"({"regionId":"nope"})")).toString(), "error: region has no audio source");
    const auto sidecar = call ("regions.getWaveformPeaks", json (R"({"regionId":"a","durationMs":2000,"targetPeakCount":8,"outputPath":)"
                                                                 + juce::JSON::toString (home.scratch / "side.json") + "}"));
    // 2000 ms split into 8 peaks gives 250 ms each.
    EXPECT_EQ ((double) sidecar["intervalMs"], 250.0);
    EXPECT_EQ (json (juce::File (home.scratch / "side.json").loadFileAsString())["rightMaxes"].size(), 8);
}

TEST_F (RegionJobBridge, GenerateAllFillsTheCacheOncePerClipId)
{
    const auto one = writeWav ("one.wav", 44100.0, 1, 4410, 0.5f);
    const auto two = writeWav ("two.wav", 44100.0, 2, 4410, 0.25f);
    regionOver (one, "clip 1", 0.1);
    // This id differs from "clip 1" by a character that a file name can't hold. If both characters
    // were replaced by the same one, the two clips would share a peaks file.
    call ("clips.import", json (R"({"clipId":"clip/1","filePath":)" + juce::JSON::toString (two.getFullPathName()) + "}"));
    const auto gone = writeWav ("gone.wav", 44100.0, 1, 10, 0.5f);
    call ("clips.import", json (R"({"clipId":"gone","filePath":)" + juce::JSON::toString (gone.getFullPathName()) + "}"));
    // Deleted after the import, so the clip is still known but its audio is missing. Such a clip
    // is left out of peakFiles and the request still succeeds.
    gone.deleteFile();
    bridge.clearLines();

    const auto answer = call ("regions.generateAllWaveformPeaks", json ("{}"));
    ASSERT_TRUE ((bool) answer["success"]);
    const auto first = answer["peakFiles"]["clip 1"].toString();
    const auto second = answer["peakFiles"]["clip/1"].toString();
    EXPECT_NE (first, second);
    EXPECT_TRUE (juce::File (first).existsAsFile());
    EXPECT_TRUE (juce::File (second).existsAsFile());
    EXPECT_FALSE (answer["peakFiles"].hasProperty ("gone"));
    EXPECT_TRUE (eventNames().contains ("regionListV2"));

    const auto regions = call ("regions.getAll", {});
    EXPECT_EQ (regions[0]["peaksFile"].toString(), first);

    // Removing one clip keeps the other's peaks.
    call ("clips.remove", json (R"({"clipIds":["clip/1"]})"));
    EXPECT_TRUE (juce::File (first).existsAsFile());
}

TEST_F (RegionJobBridge, AProgressPostArrivingAfterTeardownBeganSendsNothing)
{
    auto& window = bridge.window();
    // Posted callbacks run in order, so once this one has set the flag, the posts queued before it
    // have been handled. The flag is captured by reference and must outlive the callback.
    const auto whenQueueDrained = [] (std::atomic<bool>& flag) { juce::MessageManager::callAsync ([&flag] { flag = true; }); };

    app::RegionJobLanes::postRegionJobProgress (&window.getWorkstation().getRegionJobs(), "", "progress", 0.5);
    app::RegionJobLanes::postRegionJobProgress (&window.getWorkstation().getRegionJobs(), "j", "progress", 0.5);
    std::atomic<bool> drained { false };
    whenQueueDrained (drained);
    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return drained.load(); }));
    EXPECT_EQ (eventNames(), juce::StringArray ({ "regionJobProgress" }));

    bridge.clearLines();
    app::RegionJobLanes::postRegionJobProgress (&window.getWorkstation().getRegionJobs(), "j", "finished", -1.0);
    // Set after the post is queued and before messages are pumped, so the event is still waiting
    // when teardown begins. The check has to happen on delivery; one made at posting time would
    // let this event through.
    window.getWorkstation().teardownStarted = true;
    drained = false;
    whenQueueDrained (drained);
    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return drained.load(); }));
    EXPECT_TRUE (eventNames().isEmpty());
}

TEST_F (RegionJobBridge, AJobThatStartsAfterTeardownBeganAnswersNothingAndWritesNothing)
{
    const auto file = writeWav ("src.wav", 48000.0, 1, 48000, 0.5f);
    regionOver (file, "clip-1", 1.0);

    // Hold the analysis pool so the invert waits behind it.
    std::atomic<bool> release { false };
    auto& pool = bridge.window().getWorkstation().getAnalysisPool();
    pool.addJob ([&release] { while (! release.load()) std::this_thread::yield(); });

    // The temp folder may already hold files from other tests, so counts are compared instead of
    // expecting an empty folder.
    const auto filesBefore = regions::phaseInvertTempFolder().getNumberOfChildFiles (juce::File::findFiles);
    auto* request = new juce::DynamicObject();
    request->setProperty ("call", test::BridgeHarness::request ("regions.invertPhase", "inv", json (R"({"regionId":"a","jobId":"j"})")));
    bridge.sendLine (juce::var (request));
    // The two jobs are the blocker and the invert, so the request has been accepted before
    // teardown begins.
    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return pool.getNumJobs() == 2; }));

    // Teardown is set while the invert is still queued, and the pool is released after that. The
    // other order could let the invert start and answer as usual.
    bridge.window().getWorkstation().teardownStarted = true;
    release = true;
    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return pool.isIdle(); }));

    // An idle pool isn't enough, because a job could have posted its answer to the message queue.
    // Draining the queue lets such a reply show up before the lines are checked.
    std::atomic<bool> drained { false };
    juce::MessageManager::callAsync ([&drained] { drained = true; });
    ASSERT_TRUE (test::BridgeHarness::pumpUntil ([&] { return drained.load(); }));

    for (const auto& line : bridge.lines)
        EXPECT_FALSE (line.hasProperty ("reply")) << juce::JSON::toString (line);

    EXPECT_EQ (regions::phaseInvertTempFolder().getNumberOfChildFiles (juce::File::findFiles), filesBefore);
}

TEST_F (RegionJobBridge, BeatAnalysisAnswersErrorsInlineAndBeatsAsASnapshot)
{
    // bridge.call takes a whole request and returns the raw "result", so an inline error can be
    // told from a reference to a snapshot.
    const auto refused = juce::JSON::parse (bridge.call (test::BridgeHarness::request ("tempo.analyzeBeats", "b1", json (R"({"filePath":"relative.wav"})"))));
    EXPECT_EQ (juce::JSON::toString (refused["result"], true),
               R"({"error": {"code": "VALIDATION", "message": "filePath must be an absolute path to a local audio file"}})");

    // 22050 times 3 samples at 22050 Hz last exactly 3 seconds. The test predicts no beats in the
    // sawtooth, so it checks that the beat times are an array and not what they hold.
    const auto file = writeWav ("beats.wav", 22050.0, 1, 22050 * 3, 0.5f);
    const auto reply = juce::JSON::parse (bridge.call (test::BridgeHarness::request ("tempo.analyzeBeats", "b2",
                                                                                     json (R"({"filePath":)" + juce::JSON::toString (file.getFullPathName()) + "}"))));
    ASSERT_TRUE (reply["result"].hasProperty ("resourcePath")) << juce::JSON::toString (reply);
    const auto result = resolve (reply["result"]);
    EXPECT_EQ ((double) result["durationSec"], 3.0);
    EXPECT_TRUE (result["beatTimesSec"].isArray());
}

TEST_F (RegionJobBridge, TimeWarpRenderAnswersInlineAndRefusesAnExistingOutput)
{
    const auto file = writeWav ("warp.wav", 44100.0, 1, 88200, 0.25f);
    const auto out = home.scratch.file ("warped.wav");
    // The keyframes stretch the first source second to 1.2 seconds and the second to 1.8, which
    // ends at the requested 3. The source lasts the 2 seconds they cover: 88200 samples at 44.1
    // kHz.
    const auto params = json (R"({"filePath":)" + juce::JSON::toString (file.getFullPathName())
                              + R"(,"outputFilePath":)" + juce::JSON::toString (out.getFullPathName())
                              + R"(,"outputDurationSec":3,"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":1,"targetSec":1.2},{"sourceSec":2,"targetSec":3}]})");

    const auto reply = juce::JSON::parse (bridge.call (test::BridgeHarness::request ("tempo.renderTimeWarp", "w1", params)));
    EXPECT_EQ (juce::JSON::toString (reply["result"], true),
               R"({"durationSec": 3.0, "contentType": "audio/wav", "filePath": )" + juce::JSON::toString (out.getFullPathName()) + "}");
    EXPECT_TRUE (out.existsAsFile());

    const auto again = juce::JSON::parse (bridge.call (test::BridgeHarness::request ("tempo.renderTimeWarp", "w2", params)));
    EXPECT_EQ (juce::JSON::toString (again["result"], true),
               R"({"error": {"code": "VALIDATION", "message": "outputFilePath already exists; a render never overwrites a file"}})");
}

TEST_F (RegionJobBridge, RegionAnalysisAnswersTempoAndKeyOfTheSpan)
{
    // Clicks at 120 BPM under a sustained C-E-G triad, 20 s at 44.1 kHz.
    const auto file = home.scratch.file ("song.wav");
    {
        // The inner scope destroys the writer, which completes the file before regionOver imports
        // it.
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> audio (1, 44100 * 20);

        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            float v = 0.0f;

            for (const auto hz : { 261.63f, 329.63f, 392.0f })
                v += 0.1f * std::sin (6.2831853f * hz * (float) i / 44100.0f);

            // A click every 22050 samples comes each half second, or 120 BPM. It lasts 882 samples
            // (20 ms) and fades with a time constant of 176.4 samples (4 ms). Its 0.6 and the
            // triad's three times 0.1 add up to at most 0.9, so nothing clips.
            if (const auto inBeat = i % 22050; inBeat < 882)
                v += 0.6f * std::exp (-(float) inBeat / 176.4f) * std::sin (6.2831853f * 1000.0f * (float) inBeat / 44100.0f);

            audio.setSample (0, i, v);
        }

        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    regionOver (file, "clip-1", 20.0);

    EXPECT_TRUE (call ("regions.analyzeAudio", json (R"({"regionId":"nope","type":"both"})")).isVoid());
    EXPECT_EQ (juce::JSON::toString (call ("regions.analyzeAudio", json (R"({"regionId":"a","type":""})")), true), "{}");

    const auto both = call ("regions.analyzeAudio", json (R"({"regionId":"a","type":"both"})"));
    EXPECT_GE ((double) both["bpm"], 119.0);
    EXPECT_LE ((double) both["bpm"], 121.0);
    EXPECT_EQ (juce::JSON::toString (both["keySignature"], true), R"({"root": "C", "quality": "major"})");
}

//==============================================================================
TEST (RegionJobProgress, FractionsAreClampedAndOnlyKnownOnesSent)
{
    // A fraction of -1.0 stands for unknown and is left out of the data, while 0.0 is a real value
    // and is sent. 1.7 shows the upper clamp.
    struct Case { const char* jobId; double fraction; const char* text; };

    const Case cases[] {
        { "j", 1.7,  R"({"jobId": "j", "state": "s", "fraction": 1.0})" },
        { "j", 0.25, R"({"jobId": "j", "state": "s", "fraction": 0.25})" },
        { "j", 0.0,  R"({"jobId": "j", "state": "s", "fraction": 0.0})" },
        { "j", -1.0, R"({"jobId": "j", "state": "s"})" },
        { "",  0.5,  "" },
    };

    for (const auto& c : cases)
    {
        const auto data = bridge::makeRegionJobProgress (c.jobId, "s", c.fraction);
        EXPECT_EQ (data.isVoid() ? juce::String() : juce::JSON::toString (data, true), c.text);
    }
}

TEST (RegionJobProgress, ReportsAreSpacedByAHundredMillisecondsButCompletionAlwaysGoes)
{
    double now = 0.0;
    bridge::RegionJobProgressThrottle throttle ([&now] { return now; });

    struct Step { double atMs, fraction; bool sent; };
    // The wait runs from time 0, so 50 is too early and 100 is just enough. At 150 a plain report
    // is held back but 1.0 goes at once; 199 is 99 ms after the report at 100 and is held. 1.2 at
    // 251 counts as complete too, one millisecond after the last report.
    const Step steps[] { { 50, 0.1, false }, { 100, 0.2, true }, { 150, 0.3, false }, { 150, 1.0, true },
                         { 199, 0.5, false }, { 250, 0.6, true }, { 251, 1.2, true } };

    for (const auto& s : steps)
    {
        now = s.atMs;
        EXPECT_EQ (throttle.shouldSend (s.fraction), s.sent) << s.atMs << " " << s.fraction;
    }
}

// A key result too large for the reply travels as a snapshot that reads back whole,
// never as a PAYLOAD_TOO_LARGE error.
TEST (FileAnalysisRouting, ALargeKeyResultBecomesASnapshotReference)
{
    juce::Array<juce::var> segments;

    for (int i = 0; i < 600; ++i)
    {
        auto* segment = new juce::DynamicObject();
        segment->setProperty ("root", "C#");
        segment->setProperty ("quality", "minor");
        segments.add (juce::var (segment));
    }

    auto* result = new juce::DynamicObject();
    result->setProperty ("segments", segments);
    result->setProperty ("durationSec", 20.0);

    bridge::BridgeSnapshotStore store;
    const auto routed = bridge::routeBridgeResult ("tempo.analyzeKey", juce::var (result), store);
    ASSERT_TRUE (routed.hasProperty ("resourcePath"));
    const auto text = store.read (routed["resourcePath"].toString());
    ASSERT_TRUE (text.has_value());
    EXPECT_EQ (juce::JSON::parse (juce::String::fromUTF8 (text->data(), (int) text->size()))["segments"].size(), 600);

    auto* small = new juce::DynamicObject();
    small->setProperty ("durationSec", 1.0);
    EXPECT_FALSE (bridge::routeBridgeResult ("tempo.analyzeKey", juce::var (small), store).hasProperty ("resourcePath"));
}

} // namespace
