/*
 * Exercises the time-warp render from a JSON request to a finished WAV file on disk. A shared
 * fixture supplies a two-second source and a valid request, and tests change just the fields they
 * are about. The outcome is judged by the result or error text, by reading the output back, and by
 * counting the files in the scratch folder, which shows whether a failed or cancelled run left
 * anything behind. A wrapped WAV format makes reads fail at a chosen point, and the keyframe
 * mapping is tested by itself.
 */
#include "analysis/TimeWarpRender.h"
#include "analysis/WaveformPeaks.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace ostrevane;

// Writes a 440 Hz sine at half scale in 16 bits. The writer is destroyed on return, which
// completes the header before a reader opens the file.
juce::File writeSine (const juce::File& file, double rate, int samples, int channels = 1)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, (unsigned int) channels, 16, {}, 0));
    juce::AudioBuffer<float> b (channels, samples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            b.setSample (c, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * i / rate));

    writer->writeFromAudioSampleBuffer (b, 0, samples);
    return file;
}

juce::String errorOf (const juce::var& result)
{
    return result["error"]["code"].toString() + " " + result["error"]["message"].toString();
}

/** A request over the scratch folder's "in.wav" into "out.wav", changed by JSON fields. */
struct TimeWarpTest : ::testing::Test
{
    // The folder must be declared first: members are built in this order, and source and output
    // take their paths from it.
    test::ScratchFolder folder;
    std::unique_ptr<juce::AudioFormatManager> formats = analysis::makeBasicFormatManager();
    juce::File source = writeSine (folder.file ("in.wav"), 44100.0, 88200);
    juce::File output = folder.file ("out.wav");

    // Builds a valid request, then lays the given fields over it, so a field may replace anything,
    // the paths included. Text that is empty or not a JSON object leaves the defaults. The paths
    // are read from the members at each call, so a test that assigns a new source gets it in its
    // next request.
    juce::var params (const juce::String& fieldsJson = {}) const
    {
        auto p = juce::JSON::parse (R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":1,"targetSec":1.2},{"sourceSec":2,"targetSec":3}],"outputDurationSec":3})");
        p.getDynamicObject()->setProperty ("filePath", source.getFullPathName());
        p.getDynamicObject()->setProperty ("outputFilePath", output.getFullPathName());

        if (const auto fields = juce::JSON::parse (fieldsJson); fields.isObject())
            for (const auto& field : fields.getDynamicObject()->getProperties())
                p.getDynamicObject()->setProperty (field.name, field.value);

        return p;
    }

    juce::var render (const juce::var& p, const analysis::FileAnalysisCancelTest& cancel = nullptr,
                      const analysis::TimeWarpBeforeMove& beforeMove = nullptr)
    {
        return analysis::renderTimeWarp (p, *formats, cancel, beforeMove);
    }

    // Counts visible files and folders first and dot files separately, so a temporary file is
    // found whether or not its name is hidden. With just the source in the folder the count is 1.
    int filesInFolder() const
    {
        return folder.root.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*") +
               folder.root.getNumberOfChildFiles (juce::File::findFiles, ".*");
    }
};

TEST_F (TimeWarpTest, RendersExactFramesAt24BitAndNeverOverwrites)
{
    // The default keyframes stretch the first second to 1.2 s and the second one to 1.8 s,
    // together 3 s or 132300 samples at 44100 Hz.
    const auto result = render (params());
    EXPECT_EQ (juce::JSON::toString (result, true),
               R"({"durationSec": 3.0, "contentType": "audio/wav", "filePath": )" + juce::JSON::toString (output.getFullPathName()) + "}");

    std::unique_ptr<juce::AudioFormatReader> reader (formats->createReaderFor (output));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 132300);
    EXPECT_EQ (reader->bitsPerSample, 24u);
    EXPECT_EQ (reader->numChannels, 1u);
    EXPECT_EQ (reader->sampleRate, 44100.0);

    juce::AudioBuffer<float> rendered (1, 132300);
    reader->read (&rendered, 0, 132300, 0, true, false);
    // The length alone would also fit a silent file, so a span from the inside must carry sound.
    EXPECT_GT (rendered.getRMSLevel (0, 20000, 80000), 0.2f);
    reader.reset();

    EXPECT_EQ (filesInFolder(), 2);  // no temporary file stays
    const auto before = output.getLastModificationTime();
    EXPECT_EQ (errorOf (render (params())), "VALIDATION outputFilePath already exists; a render never overwrites a file");
    EXPECT_EQ (output.getLastModificationTime(), before);
}

TEST_F (TimeWarpTest, RefusesInCheckOrderWithTheExactTexts)
{
    struct Case { const char* fields; const char* expected; };

    // The rows with text or true in place of a number show that the type is checked, since a var
    // would convert "3" to 3.0. The two ratio rows give 9 / 2 = 4.5 and 0.49 / 2 = 0.245, just
    // outside 4 and 0.25, and set outputDurationSec to match so that the last keyframe is not at
    // fault. The final row ends 20 ms before the end of the 2 s source.
    const Case cases[] {
        { R"({"filePath":"relative.wav"})",          "VALIDATION filePath must be an absolute path to a local audio file" },
        { R"({"outputFilePath":""})",                 "VALIDATION outputFilePath must be an absolute path" },
        { R"({"outputFilePath":"out.wav"})",          "VALIDATION outputFilePath must be an absolute path" },
        { R"({"outputFilePath":"C:\\x\\out.wav"})",   "VALIDATION outputFilePath must be an absolute path" },
        { R"({"outputFilePath":"/tmp/out.aiff"})",    "VALIDATION outputFilePath must name a .wav file" },
        { R"({"outputFilePath":"/no/such/dir/o.wav"})", "VALIDATION The folder for outputFilePath does not exist" },
        { R"({"outputDurationSec":0})",               "VALIDATION outputDurationSec must be a positive number" },
        { R"({"outputDurationSec":"3"})",             "VALIDATION outputDurationSec must be a positive number" },
        { R"({"keyframes":[{"sourceSec":0,"targetSec":0}]})", "VALIDATION keyframes must list at least the start and the end" },
        { R"({"keyframes":{}})",                      "VALIDATION keyframes must list at least the start and the end" },
        { R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":"2","targetSec":3}]})", "VALIDATION Every keyframe needs numeric sourceSec and targetSec" },
        { R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":true,"targetSec":3}]})", "VALIDATION Every keyframe needs numeric sourceSec and targetSec" },
        { R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"targetSec":3}]})", "VALIDATION Every keyframe needs numeric sourceSec and targetSec" },
        { R"({"keyframes":[{"sourceSec":0.1,"targetSec":0},{"sourceSec":2,"targetSec":3}]})", "VALIDATION The first keyframe must map 0 to 0" },
        { R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":1,"targetSec":1},{"sourceSec":1,"targetSec":2},{"sourceSec":2,"targetSec":3}]})", "VALIDATION Keyframes must be strictly increasing in source and target time" },
        { R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":2,"targetSec":9}],"outputDurationSec":9})", "VALIDATION A keyframe segment stretches by more than 4x" },
        { R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":2,"targetSec":0.49}],"outputDurationSec":0.49})", "VALIDATION A keyframe segment stretches by more than 4x" },
        { R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":2,"targetSec":2.5}]})", "VALIDATION The last keyframe must land at outputDurationSec" },
        { R"({"pitchSemitones":12.5})",               "VALIDATION pitchSemitones must be a number within an octave" },
        { R"({"pitchSemitones":"1"})",                "VALIDATION pitchSemitones must be a number within an octave" },
        { R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":1.98,"targetSec":3}]})", "VALIDATION The last keyframe must be the end of the audio (2.000 s)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fields);
        EXPECT_EQ (errorOf (render (params (c.fields))), c.expected);
    }

    EXPECT_EQ (filesInFolder(), 1);
}

TEST_F (TimeWarpTest, TheSourceItselfOrThroughALinkIsRefused)
{
    EXPECT_EQ (errorOf (render (params (R"({"outputFilePath":")" + source.getFullPathName() + R"("})"))),
               "VALIDATION outputFilePath must not be the source file");

    // The link has another path and already exists, yet the answer names the source file, so links
    // are followed and this check comes before the one for an existing output.
    const auto link = folder.file ("link.wav");
    ASSERT_TRUE (source.createSymbolicLink (link, true));
    EXPECT_EQ (errorOf (render (params (R"({"outputFilePath":")" + link.getFullPathName() + R"("})"))),
               "VALIDATION outputFilePath must not be the source file");
}

TEST_F (TimeWarpTest, AcceptsTheBoundariesOfRatioEndAndPitch)
{
    struct Case { const char* fields; };

    // The limits themselves are allowed: 8 / 2 = 4 and 0.5 / 2 = 0.25. An end at 1.995 s passes
    // although the audio lasts 2 s, whereas 1.98 s is refused above. A null pitch is accepted,
    // unlike text.
    const Case cases[] {
        { R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":2,"targetSec":8}],"outputDurationSec":8})" },
        { R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":2,"targetSec":0.5}],"outputDurationSec":0.5})" },
        { R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":1.995,"targetSec":3}]})" },
        { R"({"pitchSemitones":12})" },
        { R"({"pitchSemitones":-12})" },
        { R"({"pitchSemitones":null})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fields);
        // Keeps the merged request, because the expected length comes from its duration: 8 s give
        // 352800 samples, 0.5 s give 22050.
        const auto p = params (c.fields);
        const auto result = render (p);
        ASSERT_FALSE (analysis::isErrorResult (result)) << errorOf (result);

        std::unique_ptr<juce::AudioFormatReader> reader (formats->createReaderFor (output));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->lengthInSamples, std::llround (44100.0 * (double) p["outputDurationSec"]));
        // Closes the file before deleting it, since some platforms refuse to delete an open one.
        // Without the deletion the next render would be refused because its output already exists.
        reader.reset();
        output.deleteFile();
    }
}

TEST_F (TimeWarpTest, SampleRateAndLengthLimits)
{
    struct Case { double rate; int samples; const char* expected; };

    // As many samples as the rate make one second of audio, which the keyframes below stretch to
    // two. An empty expected text stands for success.
    const Case cases[] {
        { 7999.0,   7999,   "VALIDATION Unsupported sample rate: 7999" },
        { 192001.0, 192001, "VALIDATION Unsupported sample rate: 192001" },
        { 8000.0,   8000,   "" },
        { 192000.0, 192000, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        source = writeSine (folder.file ("rate" + juce::String (c.samples) + ".wav"), c.rate, c.samples);
        const auto result = render (params (R"({"keyframes":[{"sourceSec":0,"targetSec":0},{"sourceSec":1,"targetSec":2}],"outputDurationSec":2})"));
        EXPECT_EQ (analysis::isErrorResult (result) ? errorOf (result) : juce::String(), c.expected);
        output.deleteFile();
    }
}

TEST_F (TimeWarpTest, AFileThatAppearsBeforeTheMoveKeepsItsBytes)
{
    // The hook puts a file at the output path after the check for an existing file has passed,
    // just before the finished render would be moved there. This has its own error text, and the
    // temporary file must go as well: the count of 2 is the source and the foreign file.
    const auto result = render (params(), nullptr, [this] { output.replaceWithText ("someone else's"); });

    EXPECT_EQ (errorOf (result), "VALIDATION outputFilePath appeared during the render; it was not overwritten");
    EXPECT_EQ (output.loadFileAsString(), "someone else's");
    EXPECT_EQ (filesInFolder(), 2);
}

TEST_F (TimeWarpTest, CancelInEitherPassOrAfterClosingLeavesNothing)
{
    // Each pass reads six blocks, so with one question per block 0 and 1 stop the first pass, 6
    // stops the second at its start, and 12 the step after the last block.
    for (const int cancelAfter : { 0, 1, 6, 12 })
    {
        SCOPED_TRACE (cancelAfter);
        int asked = 0;
        const auto result = render (params(), [&] { return asked++ >= cancelAfter; });
        EXPECT_EQ (errorOf (result), "INVALID_STATE Cancelled");
        EXPECT_FALSE (output.exists());
        EXPECT_EQ (filesInFolder(), 1);
    }
}

/** A WAV reader that fails every read after the first few, standing in for a file that
    becomes unreadable while it is rendered. */
struct FailingWavFormat : juce::WavAudioFormat
{
    explicit FailingWavFormat (int goodReadsToAllow) : goodReads (goodReadsToAllow) {}

    struct Reader : juce::AudioFormatReader
    {
        // The base class gets no stream because the inner reader owns it. The format properties
        // are copied, as callers read them from this object and not from the inner one.
        Reader (juce::AudioFormatReader* wrapped, int& goodReadsLeft)
            : juce::AudioFormatReader (nullptr, "failing"), inner (wrapped), left (goodReadsLeft)
        {
            sampleRate = inner->sampleRate;
            bitsPerSample = inner->bitsPerSample;
            lengthInSamples = inner->lengthInSamples;
            numChannels = inner->numChannels;
            usesFloatingPointData = inner->usesFloatingPointData;
        }

        bool readSamples (int* const* dest, int destChannels, int destOffset, juce::int64 start, int count) override
        {
            // With an allowance of 2 the first two calls go through and the third fails without
            // reaching the inner reader.
            return left-- > 0 && inner->readSamples (dest, destChannels, destOffset, start, count);
        }

        std::unique_ptr<juce::AudioFormatReader> inner;
        // Refers to the counter in the format, so readers made by the same format use up one
        // shared allowance, and the format must outlive them.
        int& left;
    };

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override
    {
        auto* inner = juce::WavAudioFormat::createReaderFor (stream, deleteStreamIfOpeningFails);
        return inner == nullptr ? nullptr : new Reader (inner, goodReads);
    }

    int goodReads;
};

TEST_F (TimeWarpTest, AReadFailureInEitherPassLeavesNothing)
{
    // The 2 s source is read in 6 blocks of 16384 per pass: fail in the study pass, then in the process pass.
    for (const int goodReads : { 2, 8 })
    {
        SCOPED_TRACE (goodReads);
        juce::AudioFormatManager failing;
        // The manager takes ownership of the format. With 8, six reads go to the first pass and
        // the ninth, the third of the second pass, fails.
        failing.registerFormat (new FailingWavFormat (goodReads), true);

        const auto result = analysis::renderTimeWarp (params(), failing, nullptr);
        EXPECT_EQ (errorOf (result), "UNKNOWN Failed to read audio file: in.wav");
        EXPECT_FALSE (output.exists());
        EXPECT_EQ (filesInFolder(), 1);
    }
}

TEST (TimeWarpKeyFrameMap, KeepsInteriorFramesThatMoveForwardInsideBothLengths)
{
    struct Case { std::vector<analysis::TimeWarpKeyframe> frames; std::vector<std::pair<size_t, size_t>> expected; };

    // At 100 frames per second the lengths 200 and 300 stand for 2 s and 3 s, so { 1, 1.2 }
    // becomes { 100, 120 }. The first and last keyframes do not appear in the map. In the final
    // row 2 s is frame 200, equal to the source length, and is dropped although its target 250
    // lies inside.
    const Case cases[] {
        { { { 0, 0 }, { 2, 3 } }, {} },
        { { { 0, 0 }, { 1, 1.2 }, { 2, 3 } }, { { 100, 120 } } },
        // 1.001 rounds to the frame of 1.0 and is left out.
        { { { 0, 0 }, { 1, 1 }, { 1.001, 1.5 }, { 1.5, 2 }, { 2, 3 } }, { { 100, 100 }, { 150, 200 } } },
        // A frame at the very end of either side is implied by the ratio.
        { { { 0, 0 }, { 2, 2.5 }, { 2.5, 3 } }, {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (analysis::timeWarpKeyFrameMap (c.frames, 100.0, 200, 300), c.expected);
}

} // namespace
