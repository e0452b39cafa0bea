/*
 * Exercises RegionManager's audio jobs without a page, in the steps they run in. A prepare call on
 * the manager checks the arguments and the region and fills a request; a static run or measure
 * call works from that request and produces the result; an apply or finish call on the manager
 * then looks at the cancel state and the region again, and uses the result or refuses it and
 * removes what was written. The tests step in between these calls to move, delete or cancel, and
 * read the written audio and JSON back.
 */
#include "analysis/TimeStretch.h"
#include "analysis/WaveformPeaks.h"
#include "regions/RegionManager.h"
#include "support/FloatWav.h"
#include "support/RegionTestHost.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using regions::RegionManager;

using test::writeWav;

// Reads the whole file as floats, whatever its sample format. The file must open as audio, since
// the reader is used directly; `rate` and `bits` are filled where a pointer is given.
juce::AudioBuffer<float> readAll (const juce::File& file, double* rate = nullptr, unsigned int* bits = nullptr)
{
    auto formats = analysis::makeBasicFormatManager();
    auto reader = analysis::openAudioReader (*formats, file);
    juce::AudioBuffer<float> out ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&out, 0, out.getNumSamples(), 0, true, true);

    if (rate != nullptr)  *rate = reader->sampleRate;
    if (bits != nullptr)  *bits = reader->bitsPerSample;
    return out;
}

// Never asks for cancellation by itself. A run given this can still be cancelled through
// manager.cancelJob, because it also watches the request's own cancel state, as the test that
// cancels a stretch midway shows.
const regions::CancelTest never = [] { return false; };

// The members are built in this order and depend on it: the manager and the track need the host,
// and the ramp is written into the host's scratch folder.
struct RegionJobRunsTest : testing::Test
{
    test::RegionTestHost host;
    RegionManager manager { host };
    te::AudioTrack& track = host.addTrack ("1");

    // Five seconds at 1000 Hz, so one sample is one millisecond. Sample i holds i / 8192, which a
    // float stores exactly, so a value read back tells which source sample it came from: 2000 /
    // 8192 is the sample at 2 seconds.
    juce::File ramp = writeWav (host.home.scratch.file ("ramp.wav"), 1000.0, 1, 5000,
                                [] (int, int i) { return (float) i / 8192.0f; });
};

//==============================================================================
TEST_F (RegionJobRunsTest, StretchRefusalsComeInTheirOrder)
{
    host.addWave (track, "r", 0.0, 1.0, ramp);
    auto midi = track.insertMIDIClip ("m", { te::TimePosition::fromSeconds (2.0), te::TimePosition::fromSeconds (3.0) });
    midi->state.setProperty (te::IDs::ovAppRegionId, "m", nullptr);

    struct Case { const char* region; double factor, pitch; const char* quality; juce::var answer; };

    // Most rows break several rules at once, and the answer shows which is checked first: quality,
    // then factor, then pitch, then the region itself. "High" fails because case counts. Factor 0
    // is refused while 10 is allowed, and so is pitch -24, so the sixth row gets as far as the
    // unknown region and its void answer.
    const Case cases[] {
        { "nope", 0.0,  99.0, "High", "error: quality must be \"fast\" or \"high\"" },
        { "nope", 0.0,  99.0, "fast", "error: stretchFactor must be between 0 and 10" },
        { "nope", 10.5, 0.0,  "",     "error: stretchFactor must be between 0 and 10" },
        { "nope", -1.0, 0.0,  "",     "error: stretchFactor must be between 0 and 10" },
        { "nope", 10.0, 24.5, "",     "error: pitchSemitones must be between -24 and +24" },
        { "nope", 10.0, -24.0, "",    juce::var() },
        { "m",    1.5,  0.0,  "high", "error: cannot time-stretch a MIDI region" },
    };

    for (const auto& c : cases)
    {
        RegionManager::RegionProcessRequest request;
        juce::var answer;
        EXPECT_FALSE (manager.prepareTimeStretch (c.region, c.factor, c.pitch, 20.0, c.quality, "j", request, answer));
        EXPECT_EQ (answer, c.answer) << c.region << " " << c.factor << " " << c.pitch << " " << c.quality;
    }

    RegionManager::RegionProcessRequest first, second;
    juce::var answer;
    ASSERT_TRUE (manager.prepareTimeStretch ("r", 1.5, 0.0, 20.0, "", "j1", first, answer));
    EXPECT_EQ (first.highQuality, 1);
    EXPECT_TRUE (first.outputName.startsWith ("clip-stretched-"));
    EXPECT_EQ (first.outputFile, regions::timeStretchTempFolder().getChildFile (first.outputName + ".wav"));

    // A successful prepare marks the region busy until its outcome is applied. A job of another
    // kind is refused too, so two jobs can't both replace the same clip.
    EXPECT_FALSE (manager.prepareInvertPhase ("r", 20.0, "j2", second, answer));
    EXPECT_EQ (answer, juce::var ("error: this region is already being processed; wait for that to finish and try again"));
    EXPECT_FALSE (manager.prepareInvertPhase ("m", 20.0, "j2", second, answer));
    EXPECT_EQ (answer, juce::var ("error: cannot invert phase for a MIDI region"));

    // A failed job frees the region too.
    RegionManager::RegionProcessOutcome failed;
    failed.error = "error: failed to read source audio";
    // An outcome with an error must be applied as well, because this step releases the region. The
    // error text comes back unchanged.
    EXPECT_EQ (manager.applyRegionProcessOutcome (first, failed), juce::var ("error: failed to read source audio"));
    EXPECT_TRUE (manager.prepareInvertPhase ("r", 20.0, "j2", second, answer));
}

TEST_F (RegionJobRunsTest, AnInvertReplacesTheRegionWithANegatedCopyAndItsPeaks)
{
    auto& clip = host.addWave (track, "r", 0.5, 1.5, ramp);
    // The offset of 2 seconds makes the region play source samples 2000 to 2999. The values
    // checked below then show that the job reads from the offset and not from the start of the
    // file.
    clip.setPosition ({ { te::TimePosition::fromSeconds (0.5), te::TimePosition::fromSeconds (1.5) }, te::TimeDuration::fromSeconds (2.0) });
    // The gain stays with the clip and isn't worked into the new file: the samples below are
    // negated at full size, and the replacement has the same -3 dB. Doing both would apply it
    // twice.
    dynamic_cast<te::WaveAudioClip&> (clip).setGainDB (-3.0f);

    RegionManager::RegionProcessRequest request;
    juce::var answer;
    ASSERT_TRUE (manager.prepareInvertPhase ("r", 20.0, "inv", request, answer));
    EXPECT_TRUE (request.outputName.matchesWildcard ("clip-inverted-*-*", false));

    std::vector<double> progress;
    const auto outcome = RegionManager::runRegionProcess (request, never, [&] (double f) { progress.push_back (f); });
    ASSERT_EQ (outcome.error, "");
    EXPECT_EQ (progress, (std::vector<double> { 0.9, 0.97, 1.0 }));
    EXPECT_FALSE (regions::partialFileFor (request.outputFile).exists());

    unsigned int bits = 0;
    const auto audio = readAll (request.outputFile, nullptr, &bits);
    EXPECT_EQ (bits, 24u);
    ASSERT_EQ (audio.getNumSamples(), 1000);
    EXPECT_NEAR (audio.getSample (0, 0), -2000.0f / 8192.0f, 1.0e-6f);
    EXPECT_NEAR (audio.getSample (0, 999), -2999.0f / 8192.0f, 1.0e-6f);

    const auto applied = manager.applyRegionProcessOutcome (request, outcome);
    ASSERT_TRUE (applied.isObject()) << applied.toString();
    EXPECT_EQ (juce::StringArray ({ "region", "clipId", "filePath", "contentType", "previousRegion" }).joinIntoString (","),
               [&] { juce::StringArray keys; for (const auto& p : applied.getDynamicObject()->getProperties()) keys.add (p.name.toString()); return keys.joinIntoString (","); }());
    EXPECT_EQ (applied["clipId"].toString(), request.outputName);
    EXPECT_EQ (applied["region"]["clipId"].toString(), request.outputName);
    EXPECT_EQ (applied["region"]["id"].toString(), "r");
    EXPECT_TRUE (applied["region"]["peaksFile"].toString().endsWith (request.outputName + ".json"));

    auto* replaced = dynamic_cast<te::WaveAudioClip*> (manager.findClip ("r"));
    ASSERT_NE (replaced, nullptr);
    EXPECT_EQ (replaced->getAudioFile(), request.outputFile);
    EXPECT_EQ (replaced->getPosition().getStart().inSeconds(), 0.5);
    // The new file holds just the played span, so the offset drops from 2 seconds to 0. With the
    // old offset the region would start beyond the end of the one second file.
    EXPECT_EQ (replaced->getPosition().getOffset().inSeconds(), 0.0);
    EXPECT_FLOAT_EQ (replaced->getGainDB(), -3.0f);
    EXPECT_EQ (track.getClips().size(), 1);
    EXPECT_FALSE (manager.isRegionBusy ("r"));
}

TEST_F (RegionJobRunsTest, ProcessJobsThatCannotApplyLeaveNoFiles)
{
    struct Case { const char* name; std::function<void (RegionManager::RegionProcessRequest&)> meanwhile; juce::var answer; };

    const Case cases[] {
        { "cancelled", [this] (auto&) { manager.cancelJob ("j"); }, "error: cancelled" },
        { "moved", [this] (auto&) { manager.findClip ("r")->setPosition ({ { te::TimePosition::fromSeconds (2.0), te::TimePosition::fromSeconds (3.0) }, {} }); },
          "error: the region changed while it was being processed; nothing was changed. Try again." },
        { "deleted", [this] (auto&) { manager.findClip ("r")->removeFromParent(); },
          "error: the region was deleted while it was being processed; nothing was changed" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // Iterates over a copy, because removing a clip changes the list that the track holds.
        for (auto* old : juce::Array<te::Clip*> (track.getClips()))
            old->removeFromParent();

        host.addWave (track, "r", 0.0, 1.0, ramp);
        RegionManager::RegionProcessRequest request;
        juce::var answer;
        ASSERT_TRUE (manager.prepareInvertPhase ("r", 20.0, "j", request, answer));

        // The worker finishes and writes both files before anything interferes, so the refusal
        // comes from the apply step. That step also has to remove the files, since no clip will
        // use them.
        const auto outcome = RegionManager::runRegionProcess (request, never, nullptr);
        ASSERT_TRUE (request.outputFile.existsAsFile());
        ASSERT_TRUE (juce::File (outcome.peaksFile).existsAsFile());

        c.meanwhile (request);
        EXPECT_EQ (manager.applyRegionProcessOutcome (request, outcome), c.answer);
        EXPECT_FALSE (request.outputFile.exists());
        EXPECT_FALSE (juce::File (outcome.peaksFile).exists());
        EXPECT_FALSE (manager.isRegionBusy ("r"));
        EXPECT_FALSE (manager.cancelJob ("j"));
    }
}

TEST_F (RegionJobRunsTest, WorkerFailuresAreAnsweredAndNothingIsWritten)
{
    host.addWave (track, "r", 0.0, 1.0, ramp);

    RegionManager::RegionProcessRequest request;
    juce::var answer;
    // The peak interval of 0 turns the peaks file off. The request is run several times below
    // without being applied, which works because a run is static and leaves the region in place.
    ASSERT_TRUE (manager.prepareInvertPhase ("r", 0.0, "j", request, answer));

    // Cancelled before it starts.
    EXPECT_EQ (RegionManager::runRegionProcess (request, [] { return true; }, nullptr).error, "error: cancelled");

    // No peaks asked for: none written.
    const auto noPeaks = RegionManager::runRegionProcess (request, never, nullptr);
    EXPECT_EQ (noPeaks.error, "");
    EXPECT_EQ (noPeaks.peaksFile, "");
    request.outputFile.deleteFile();

    // A source that disappeared.
    const auto moved = ramp.getSiblingFile ("moved.wav");
    ASSERT_TRUE (ramp.moveFileTo (moved));
    EXPECT_EQ (RegionManager::runRegionProcess (request, never, nullptr).error, "error: failed to read source audio");
    // With kind 0 the same missing source is reported in different words.
    request.kind = 0;
    EXPECT_EQ (RegionManager::runRegionProcess (request, never, nullptr).error, "error: source audio file not found");
    EXPECT_FALSE (request.outputFile.exists());
}

TEST_F (RegionJobRunsTest, AnIdentityStretchCopiesTheSpanIntoANewFile)
{
    host.addWave (track, "r", 0.0, 1.0, ramp);
    RegionManager::RegionProcessRequest request;
    juce::var answer;
    ASSERT_TRUE (manager.prepareTimeStretch ("r", 1.0, 0.0, 20.0, "fast", "", request, answer));
    EXPECT_EQ (request.highQuality, 0);

    const auto outcome = RegionManager::runRegionProcess (request, never, nullptr);
    ASSERT_EQ (outcome.error, "");
    EXPECT_EQ (outcome.durationSec, 1.0);

    const auto applied = manager.applyRegionProcessOutcome (request, outcome);
    EXPECT_EQ ((double) applied["durationSec"], 1.0);
    EXPECT_EQ (applied["contentType"].toString(), "audio/wav");
    // A factor of 1 with no pitch change leaves the samples as they were: sample 10 is still 10 /
    // 8192, which a pass through a stretcher wouldn't ensure.
    EXPECT_NEAR (readAll (request.outputFile).getSample (0, 10), 10.0f / 8192.0f, 1.0e-6f);
}

TEST_F (RegionJobRunsTest, AStretchReplacesTheRegionWithTheLongerAudio)
{
    // One second of a 440 Hz tone in both channels makes length and level easy to predict: 48000
    // times 1.5 is 72000 samples, and a sine of amplitude 0.5 has an RMS of about 0.35.
    const auto tone = writeWav (host.home.scratch.file ("tone48k.wav"), 48000.0, 2, 48000, [] (int, int i)
    {
        return 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * i / 48000.0);
    });
    host.addWave (track, "r", 0.25, 1.25, tone);

    RegionManager::RegionProcessRequest request;
    juce::var answer;
    ASSERT_TRUE (manager.prepareTimeStretch ("r", 1.5, 2.0, 20.0, "", "st", request, answer));
    EXPECT_EQ (request.highQuality, 1);

    std::vector<double> progress;
    const auto outcome = RegionManager::runRegionProcess (request, never, [&] (double f) { progress.push_back (f); });
    ASSERT_EQ (outcome.error, "");
    EXPECT_EQ (outcome.durationSec, 1.5);
    ASSERT_FALSE (progress.empty());
    EXPECT_EQ (progress.front(), 0.1);
    EXPECT_EQ (progress.back(), 1.0);
    EXPECT_TRUE (std::is_sorted (progress.begin(), progress.end()));

    unsigned int bits = 0;
    const auto audio = readAll (request.outputFile, nullptr, &bits);
    EXPECT_EQ (bits, 24u);
    EXPECT_EQ (audio.getNumChannels(), 2);
    EXPECT_EQ (audio.getNumSamples(), 72000);
    // Measures the second channel over samples 18000 to 53999, the middle half, which keeps the
    // start and end of the stretch out of the result. The limit lies well under the expected 0.35
    // to allow for some loss.
    EXPECT_GT (audio.getRMSLevel (1, 18000, 36000), 0.2f);

    const auto applied = manager.applyRegionProcessOutcome (request, outcome);
    ASSERT_TRUE (applied.isObject()) << applied.toString();
    EXPECT_EQ ((double) applied["durationSec"], 1.5);

    auto* replaced = manager.findClip ("r");
    ASSERT_NE (replaced, nullptr);
    // The region keeps its start and its end moves: 0.25 to 1.25 becomes 0.25 to 1.75, so the
    // longer audio isn't cut to the old length.
    EXPECT_EQ (replaced->getPosition().getStart().inSeconds(), 0.25);
    EXPECT_DOUBLE_EQ (replaced->getPosition().getLength().inSeconds(), 1.5);
}

TEST_F (RegionJobRunsTest, CancellingAStretchMidwayLeavesNoFile)
{
    host.addWave (track, "r", 0.0, 1.0, ramp);
    RegionManager::RegionProcessRequest request;
    juce::var answer;
    ASSERT_TRUE (manager.prepareTimeStretch ("r", 2.0, 0.0, 20.0, "fast", "cj", request, answer));

    // Cancelled once the study pass has reported; the process pass sees it.
    const auto outcome = RegionManager::runRegionProcess (request, never, [&] (double f)
    {
        // The first report of a stretch is 0.1, so the condition waits for a later one and the
        // cancel arrives while the run is under way.
        if (f > 0.1)
            manager.cancelJob ("cj");
    });

    EXPECT_EQ (outcome.error, "error: cancelled");
    EXPECT_EQ (outcome.peaksFile, "");
    EXPECT_FALSE (request.outputFile.exists());
    EXPECT_FALSE (regions::partialFileFor (request.outputFile).exists());
    EXPECT_EQ (manager.applyRegionProcessOutcome (request, outcome), juce::var ("error: cancelled"));
    EXPECT_EQ (manager.findClip ("r")->getPosition().getLength().inSeconds(), 1.0);
}

TEST_F (RegionJobRunsTest, StretchedLengthsRoundToEven)
{
    // Exact halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4. A length of 0.1
    // would round to nothing, so at least one sample is kept.
    EXPECT_EQ (analysis::stretchedLength (48000, 1.5), 72000);
    EXPECT_EQ (analysis::stretchedLength (5, 0.5), 2);
    EXPECT_EQ (analysis::stretchedLength (7, 0.5), 4);
    EXPECT_EQ (analysis::stretchedLength (1, 0.1), 1);
}

//==============================================================================
TEST_F (RegionJobRunsTest, TheWaveformTakesEachIntervalsSignedExtreme)
{
    // Interval 0: -0.5 and 0.3; interval 1: -0.3 and 0.5; interval 2: -0.5 and 0.5.
    const float values[3][2] { { -0.5f, 0.3f }, { -0.3f, 0.5f }, { -0.5f, 0.5f } };
    const auto stereo = writeWav (host.home.scratch.file ("s.wav"), 1000.0, 2, 150, [&] (int c, int i)
    {
        // i / 50 picks the interval, since 50 ms are 50 samples at 1000 Hz, and i % 2 alternates
        // between its two values. The right channel holds one level per interval: 0.1, 0.2 and
        // 0.3.
        return c == 0 ? values[i / 50][i % 2] : 0.1f * (float) (i / 50 + 1);
    });
    host.addWave (track, "s", 0.0, 0.15, stereo);

    struct Case { const char* channel; double expected[3]; };

    // The value furthest from zero wins and keeps its sign; at equal distance, as in interval 2,
    // the positive one is taken. "mono" doesn't average the channels: that would give (-0.5 + 0.1)
    // / 2 = -0.2 in interval 0, not -0.5.
    const Case cases[] {
        { "mono",  { -0.5, 0.5, 0.5 } },
        { "left",  { -0.5, 0.5, 0.5 } },
        { "right", { 0.1, 0.2, 0.3 } },
        { "both",  { -0.5, 0.5, 0.5 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.channel);
        RegionManager::RegionAudioReadRequest request;
        juce::var answer;
        const auto out = host.home.scratch.file ("w/wave.json");
        ASSERT_TRUE (manager.prepareWaveformRequest ("s", 50.0, c.channel, out.getFullPathName(), request, answer, ""));

        const auto result = manager.finishRegionAudioRead (request, RegionManager::runRegionAudioRead (request, never));
        ASSERT_TRUE (result.isObject()) << result.toString();
        // channelCount is that of the source, so it is 2 even when a single channel was asked for.
        EXPECT_EQ (juce::JSON::toString (result, true),
                   "{\"success\": true, \"filePath\": " + juce::JSON::toString (out.getFullPathName())
                   + ", \"intervalMs\": 50.0, \"durationMs\": 150.0, \"sampleRate\": 1000.0, \"channelCount\": 2}");

        const auto file = juce::JSON::parse (out);
        ASSERT_EQ (file["amplitudes"].size(), 3);

        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR ((double) file["amplitudes"][k], c.expected[k], 1.0e-6);
    }
}

TEST_F (RegionJobRunsTest, ReadRequestsRefuseAndRecheckTheRegion)
{
    host.addWave (track, "r", 0.0, 1.0, ramp);
    auto midi = track.insertMIDIClip ("m", { te::TimePosition::fromSeconds (2.0), te::TimePosition::fromSeconds (3.0) });
    midi->state.setProperty (te::IDs::ovAppRegionId, "m", nullptr);

    RegionManager::RegionAudioReadRequest request;
    juce::var answer;
    EXPECT_FALSE (manager.prepareWaveformRequest ("r", 50.0, "mono", "", request, answer, ""));
    EXPECT_EQ (answer, juce::var ("error: missing outputPath"));

    for (const auto* id : { "m", "nope" })
    {
        EXPECT_FALSE (manager.prepareExportAudioRequest (id, "/x.wav", request, answer, ""));
        EXPECT_EQ (answer, juce::var ("error: region has no audio clip"));
    }

    ASSERT_TRUE (manager.prepareExportAudioRequest ("r", "", request, answer, ""));
    EXPECT_EQ (RegionManager::runRegionAudioRead (request, never), juce::var ("error: failed to create output file"));

    // Moving is fine; a new offset is not, and the written file goes.
    const auto out = host.home.scratch.file ("out.wav");
    ASSERT_TRUE (manager.prepareExportAudioRequest ("r", out.getFullPathName(), request, answer, "e"));
    const auto written = RegionManager::runRegionAudioRead (request, never);
    ASSERT_TRUE (written.isObject());
    EXPECT_EQ (juce::JSON::toString (written, true),
               "{\"success\": true, \"filePath\": " + juce::JSON::toString (out.getFullPathName()) + ", \"contentType\": \"audio/wav\", \"durationSec\": 1.0}");

    auto* clip = manager.findClip ("r");
    // Moving the region along the timeline leaves the samples it plays unchanged, so the finished
    // read stays valid and its answer passes through.
    clip->setPosition ({ { te::TimePosition::fromSeconds (1.0), te::TimePosition::fromSeconds (2.0) }, {} });
    EXPECT_EQ (manager.finishRegionAudioRead (request, written), written);
    EXPECT_TRUE (out.existsAsFile());

    // The place is the same, but the offset of 0.5 seconds makes the region play other audio than
    // the file holds. Finishing refuses the result and deletes the file.
    clip->setPosition ({ { te::TimePosition::fromSeconds (1.0), te::TimePosition::fromSeconds (2.0) }, te::TimeDuration::fromSeconds (0.5) });
    EXPECT_EQ (manager.finishRegionAudioRead (request, written), juce::var ("error: the region changed while its audio was being read. Try again."));
    EXPECT_FALSE (out.exists());
}

TEST_F (RegionJobRunsTest, AFailedExportKeepsTheFileItWouldHaveReplaced)
{
    host.addWave (track, "r", 0.0, 1.0, ramp);
    const auto out = host.home.scratch.file ("keep.wav");
    out.replaceWithText ("precious bytes");

    RegionManager::RegionAudioReadRequest request;
    juce::var answer;
    ASSERT_TRUE (manager.prepareExportAudioRequest ("r", out.getFullPathName(), request, answer, ""));

    // The factory is handed an output stream and returns no writer. If that stream had been opened
    // on the target itself, the old content could already be lost, so the export has to work on a
    // temporary file until it succeeds.
    const auto failingWriter = [] (juce::OutputStream*, double, int) { return std::unique_ptr<juce::AudioFormatWriter>(); };
    EXPECT_EQ (RegionManager::runRegionAudioRead (request, never, failingWriter), juce::var ("error: failed to write output file"));
    EXPECT_EQ (out.loadFileAsString(), "precious bytes");
    EXPECT_EQ (out.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, "*keep*"), 1);   // no temporary file left

    ASSERT_TRUE (RegionManager::runRegionAudioRead (request, never).isObject());
    double rate = 0.0;
    unsigned int bits = 0;
    EXPECT_EQ (readAll (out, &rate, &bits).getNumSamples(), 1000);
    EXPECT_EQ (bits, 24u);
}

//==============================================================================
TEST_F (RegionJobRunsTest, LoudnessFollowsTheRegionAsItPlays)
{
    const auto silence = writeWav (host.home.scratch.file ("silence.wav"), 1000.0, 1, 60000, [] (int, int) { return 0.0f; });
    // Each sample is 1 or -1, so the RMS and the peak of an interval are both 1, which is 0 dB.
    const auto square = writeWav (host.home.scratch.file ("square.wav"), 1000.0, 2, 4000, [] (int, int i) { return (i / 2) % 2 == 0 ? 1.0f : -1.0f; });
    // One loud second followed by quiet ones: a loop of the first second repeats it.
    const auto steps = writeWav (host.home.scratch.file ("steps.wav"), 1000.0, 1, 4000, [] (int, int i) { return i < 500 ? 0.5f : 0.05f; });

    host.addWave (track, "silent", 0.0, 60.0, silence);
    host.addWave (track, "square", 61.0, 63.0, square);
    auto& looped = host.addWave (track, "looped", 70.0, 74.0, steps);
    // The 4 second region repeats the first source second four times. Without the loop, everything
    // after the first half second would be quiet.
    looped.setLoopRange ({ te::TimePosition::fromSeconds (0.0), te::TimePosition::fromSeconds (1.0) });
    auto midi = track.insertMIDIClip ("m", { te::TimePosition::fromSeconds (80.0), te::TimePosition::fromSeconds (81.0) });
    midi->state.setProperty (te::IDs::ovAppRegionId, "m", nullptr);

    const auto ids = juce::JSON::parse (R"(["silent", "nope", "square", "looped", "m"])");
    const auto request = manager.prepareLoudnessRequest (ids, 0.0, "loud");
    // The interval of 0 asked for is replaced by 250 ms, and the 60 second region then gives 60000
    // / 250 = 240 values.
    EXPECT_EQ (request.intervalMs, 250.0);

    const auto answer = manager.finishLoudnessRequest (request, RegionManager::measureRegionLoudness (request, never));
    ASSERT_TRUE ((bool) answer["success"]);
    const auto& regionsOut = answer["regions"];

    // A failed entry keeps its place and gives its own reason. The unknown region has no trackId,
    // since there is no clip to take one from; the MIDI region has one.
    EXPECT_EQ (juce::JSON::toString (regionsOut[1], true), R"({"regionId": "nope", "intervalMs": 250.0, "error": "Region not found"})");
    EXPECT_EQ (juce::JSON::toString (regionsOut[4], true), R"({"regionId": "m", "intervalMs": 250.0, "trackId": "1", "error": "Cannot measure loudness of a MIDI region"})");

    const auto& silent = regionsOut[0];
    EXPECT_EQ (silent["rmsDb"].size(), 240);
    // Silence has no finite level in decibels, so it is reported as -100.
    EXPECT_EQ ((double) silent["rmsDb"][17], -100.0);
    EXPECT_EQ ((double) silent["maxPeakDb"], -100.0);
    EXPECT_EQ ((double) silent["durationMs"], 60000.0);

    EXPECT_NEAR ((double) regionsOut[2]["integratedRmsDb"], 0.0, 1.0e-9);
    EXPECT_NEAR ((double) regionsOut[2]["peakDb"][3], 0.0, 1.0e-9);

    // 500 loud and 500 quiet samples per second, four times over.
    const auto& loop = regionsOut[3];
    ASSERT_EQ (loop["rmsDb"].size(), 16);

    // Each second gives four values: two from the loud half, about -6 dB, and two from the quiet
    // half, about -26 dB. k % 4 finds the place within the second.
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR ((double) loop["peakDb"][k], k % 4 < 2 ? 20.0 * std::log10 (0.5) : 20.0 * std::log10 (0.05), 1.0e-4) << k;

    // Cancellation is answered before the measurements are looked at, so empty ones can be passed
    // here.
    request.token.cancelFlag->store (true);
    EXPECT_EQ (manager.finishLoudnessRequest (request, {}), juce::var ("error: cancelled"));
}

TEST_F (RegionJobRunsTest, LongRegionsGetLongerLoudnessIntervals)
{
    const auto file = writeWav (host.home.scratch.file ("short.wav"), 100.0, 1, 100, [] (int, int) { return 0.25f; });

    struct Case { double seconds, intervalMs; int values; };
    // The interval grows so that these regions get no more than 600 values. At 250 ms, 600 seconds
    // would need 2400, so it becomes 600000 / 600 = 1000 ms, and 1800 seconds need 3000 ms. 60
    // seconds need 240 values and keep 250 ms.
    const Case cases[] { { 600.0, 1000.0, 600 }, { 1800.0, 3000.0, 600 }, { 60.0, 250.0, 240 } };

    for (const auto& c : cases)
    {
        for (auto* old : juce::Array<te::Clip*> (track.getClips()))
            old->removeFromParent();

        host.addWave (track, "r", 0.0, c.seconds, file);
        const auto request = manager.prepareLoudnessRequest (juce::JSON::parse (R"(["r"])"), 250.0, "");
        const auto result = manager.finishLoudnessRequest (request, RegionManager::measureRegionLoudness (request, never))["regions"][0];
        EXPECT_EQ ((double) result["intervalMs"], c.intervalMs) << c.seconds;
        EXPECT_EQ (result["rmsDb"].size(), c.values) << c.seconds;
    }
}

//==============================================================================
TEST_F (RegionJobRunsTest, FinalPeaksOfATakeGoToItsNewClip)
{
    // This clip was there before the take, and its id in `existing` keeps it from being chosen. Of
    // the two new clips, the one at 2.1 is closer to the requested start of 2.0 than the one at
    // 4.0.
    auto& before = host.addWave (track, "old", 0.0, 1.0, ramp);
    auto& near = host.addWave (track, "", 2.1, 3.0, ramp);
    host.addWave (track, "", 4.0, 4.5, ramp);
    const std::set<juce::String> existing { before.itemID.toString() };
    const auto mins = juce::JSON::parse ("[-0.5, -0.25]"), maxes = juce::JSON::parse ("[0.5, 0.25]");

    EXPECT_TRUE (manager.generateFinalPeaks ("nope", 2.0, 3.0, 0.0, mins, maxes, 20.0, {}, {}, existing, {}).isVoid());

    // The positions are in seconds but the shift is in milliseconds: 100 takes the clip from 2.1
    // to 2.0.
    const auto answer = manager.generateFinalPeaks (track.itemID.toString(), 2.0, 3.0, 100.0, mins, maxes, 20.0,
                                                    juce::JSON::parse ("[]"), {}, existing, {});
    ASSERT_TRUE (answer.isObject());
    EXPECT_EQ (juce::StringArray ({ "clipId", "regionId", "trackId", "filePath", "durationSec", "isAudio" }).joinIntoString (","),
               [&] { juce::StringArray keys; for (const auto& p : answer.getDynamicObject()->getProperties()) keys.add (p.name.toString()); return keys.joinIntoString (","); }());
    EXPECT_EQ ((juce::int64) answer["trackId"], 1);
    // The duration is that of the source file, 5000 samples at 1000 Hz, not of the 0.9 second
    // clip.
    EXPECT_EQ ((double) answer["durationSec"], 5.0);
    EXPECT_EQ (answer["filePath"].toString(), ramp.getFullPathName());
    EXPECT_TRUE ((bool) answer["isAudio"]);

    // The nearest new clip, moved earlier by the shift, keeping its length.
    EXPECT_NEAR (near.getPosition().getStart().inSeconds(), 2.0, 1.0e-9);
    EXPECT_NEAR (near.getPosition().getLength().inSeconds(), 0.9, 1.0e-9);

    const auto region = manager.regionToVar (near);
    const auto peaks = juce::JSON::parse (juce::File (region["peaksFile"].toString()));
    // The peaks are stored as they were passed in, and none are computed from the ramp. Halves and
    // quarters have exact binary values, so the text can be compared.
    EXPECT_EQ (juce::JSON::toString (peaks, true), R"({"waveformPeakMins": [-0.5, -0.25], "waveformPeakMaxes": [0.5, 0.25], "waveformPeakIntervalMs": 20.0})");
}

//==============================================================================
/** A reader of a ramp whose reads fail from the given call on. */
struct FailingReader final : juce::AudioFormatReader
{
    // Reads are counted from 1, so a value of 2 lets the first one through. There is no stream
    // behind this reader, so the format fields are set by hand.
    explicit FailingReader (int failFromCall) : juce::AudioFormatReader (nullptr, "test"), failFrom (failFromCall)
    {
        sampleRate = 1000.0;
        lengthInSamples = 5000;
        numChannels = 1;
        bitsPerSample = 32;
        usesFloatingPointData = true;
    }

    bool readSamples (int* const* dest, int numDest, int startOffset, juce::int64 start, int num) override
    {
        if (++calls >= failFrom)
            return false;

        // With usesFloatingPointData set, the int pointers carry float samples, so the values are
        // written through a cast. A channel pointer may be null when the caller doesn't want that
        // channel.
        for (int c = 0; c < numDest; ++c)
            if (dest[c] != nullptr)
                for (int i = 0; i < num; ++i)
                    reinterpret_cast<float*> (dest[c])[startOffset + i] = (float) (start + i);

        return true;
    }

    int failFrom, calls = 0;
};

TEST_F (RegionJobRunsTest, TheSidecarRepeatsTheLoopAndNeverWritesAFailedRead)
{
    auto& clip = host.addWave (track, "r", 0.0, 4.0, ramp);
    clip.state.setProperty (te::IDs::ostrevaneLoopEnabled, true, nullptr);
    clip.state.setProperty (te::IDs::ostrevaneLoopLengthMillis, 1000.0, nullptr);
    clip.setLoopRange ({ te::TimePosition::fromSeconds (1.0), te::TimePosition::fromSeconds (2.0) });

    const auto request = manager.prepareAnalysisRequest ("r");
    ASSERT_TRUE (request.valid);
    EXPECT_EQ (request.loopLength, 1.0);
    EXPECT_FALSE (manager.prepareAnalysisRequest ("nope").valid);

    const auto out = host.home.scratch.file ("side/car.json");
    // Three seconds in 6 buckets are 500 ms each, so one pass of the 1 second loop fills two.
    // Buckets 0 and 1 must then come back as 2 and 3 and as 4 and 5, which k % 2 checks below.
    const auto reply = RegionManager::writeWaveformSidecar (request, 0.0, 3000.0, 6, out);
    ASSERT_TRUE (reply.isObject()) << reply.toString();
    EXPECT_EQ (juce::JSON::toString (reply, true),
               "{\"success\": true, \"filePath\": " + juce::JSON::toString (out.getFullPathName())
               + ", \"startOffsetMs\": 0.0, \"durationMs\": 3000.0, \"intervalMs\": 500.0, \"sampleRate\": 1000.0, \"channelCount\": 1}");

    const auto file = juce::JSON::parse (out);
    ASSERT_EQ (file["leftMins"].size(), 6);
    EXPECT_FALSE (file.hasProperty ("rightMins"));

    for (int k = 0; k < 6; ++k)
        EXPECT_EQ ((double) file["leftMins"][k], (double) file["leftMins"][k % 2]) << k;

    // A reader that fails on its second read: the old file stays.
    const auto before = out.loadFileAsString();
    FailingReader failing (2);
    // The first read succeeds, so the failure comes when part of the data has been gathered. The
    // old sidecar must stay as it was, so the target can't be touched until the reads are
    // complete.
    EXPECT_EQ (RegionManager::writeWaveformSidecar (request, 0.0, 3000.0, 6, out, &failing), juce::var ("error: failed to read waveform source"));
    EXPECT_EQ (out.loadFileAsString(), before);

    // Fewer samples than buckets: one sample each; nothing asked: empty arrays.
    EXPECT_EQ ((double) RegionManager::writeWaveformSidecar (request, 0.0, 5.0, 100, out)["intervalMs"], 1.0);
    // 5 ms at 1000 Hz are 5 samples, so the 100 buckets asked for shrink to 5 of 1 ms each.
    EXPECT_EQ (juce::JSON::parse (out)["leftMins"].size(), 5);
    // The region ends at 4 seconds, so a start at 9 leaves a duration of 0. This gives a normal
    // answer, not an error.
    EXPECT_EQ ((double) RegionManager::writeWaveformSidecar (request, 9000.0, 1000.0, 4, out)["durationMs"], 0.0);
}

} // namespace
