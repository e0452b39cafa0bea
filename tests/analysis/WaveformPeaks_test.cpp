/*
 * Checks the waveform peak builder, the naming and writing of its cache files, and the command
 * that writes peaks to a chosen path. The tests generate small WAV files in a scratch folder held
 * by the fixture, run the analysis functions on them and read the resulting juce::var or the
 * written JSON back. Expected figures are worked out from sample counts and rates, so the rounding
 * of intervals is pinned exactly. Failures are expected as void values, empty paths or error
 * answers, not as exceptions.
 */
#include "analysis/AudioFileFingerprint.h"
#include "analysis/WaveformPeaks.h"
#include "support/FloatWav.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;

using test::writeWav;

// Gives -1 when the key is absent or holds no array, so a missing channel can be told from an
// empty list, which gives 0.
int countOf (const juce::var& peaks, const char* key)
{
    const auto* a = peaks[key].getArray();
    return a != nullptr ? a->size() : -1;
}

struct WaveformPeaksTest : testing::Test
{
    test::ScratchFolder folder;
};

TEST_F (WaveformPeaksTest, IntervalsAndChannelsFollowTheFile)
{
    struct Case { const char* name; double rate; int channels, samples; double intervalMs; int intervals; };

    // Interval counts round up: 3000 Hz at 10 ms is 30 samples per interval, so 100 samples need
    // 4. At 48000 Hz, 3000 ms is 144000 samples, so 200000 samples need 2. An interval of zero,
    // below one sample or negative falls back to one sample each, hence 7 samples give 7
    // intervals.
    const Case cases[] {
        { "one second at 20 ms",        44100.0, 1, 44100, 20.0, 50 },
        { "100 samples, 30 a interval", 3000.0,  1, 100,   10.0, 4 },
        { "interval of zero",           1000.0,  1, 7,     0.0,  7 },
        { "interval below a sample",    1000.0,  1, 7,     0.5,  7 },
        { "negative interval",          1000.0,  2, 5,     -3.0, 5 },
        { "six channels",               1000.0,  6, 100,   10.0, 10 },
        // Longer than the file, or than any buffer could hold: one peak over the whole file.
        { "interval longer than the file", 1000.0, 2, 100, 1.0e6, 1 },
        { "interval of 1e15 ms",         48000.0, 2, 100,   1.0e15, 1 },
        // Intervals that span several of the reader's blocks.
        { "intervals over several blocks", 48000.0, 2, 200000, 3000.0, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = writeWav (folder.file ("a.wav"), c.rate, c.channels, c.samples,
                                    [] (int ch, int i) { return (ch == 1 ? -0.25f : 0.5f) * (float) ((i % 3) - 1); });
        const auto peaks = analysis::buildWaveformPeaks (file, c.intervalMs);

        ASSERT_TRUE (peaks.isObject());
        EXPECT_EQ (countOf (peaks, "waveformPeakMins"), c.intervals);
        EXPECT_EQ (countOf (peaks, "waveformPeakMaxes"), c.intervals);
        // For mono the right-hand arrays must be left out altogether, which countOf reports as -1.
        EXPECT_EQ (countOf (peaks, "waveformPeakMinsRight"), c.channels > 1 ? c.intervals : -1);
        EXPECT_EQ ((int) peaks["channelCount"], c.channels);
        EXPECT_EQ ((double) peaks["sampleRate"], c.rate);
        EXPECT_DOUBLE_EQ ((double) peaks["durationMs"], c.samples / c.rate * 1000.0);
        // The interval comes back as it was asked for, even when it is 0 or -3 and the peaks were
        // really taken per sample.
        EXPECT_EQ ((double) peaks["waveformPeakIntervalMs"], c.intervalMs);
    }
}

// Channel 0 rises and channel 1 falls, so each interval has different extremes at its two ends.
// The other four channels sit at 0.9, which would show up in the peaks if they were mixed in.
TEST_F (WaveformPeaksTest, EachIntervalHoldsItsOwnExtremesAndTheRightComesFromChannelOne)
{
    // 100 samples at 30 per interval: the last interval covers 10 samples.
    const auto file = writeWav (folder.file ("ramp.wav"), 3000.0, 6, 100,
                                [] (int ch, int i) { return ch == 0 ? (float) i / 100.0f : ch == 1 ? -(float) i / 100.0f : 0.9f; });
    const auto peaks = analysis::buildWaveformPeaks (file, 10.0);

    const float starts[] { 0.0f, 0.3f, 0.6f, 0.9f };
    const float ends[] { 0.29f, 0.59f, 0.89f, 0.99f };

    for (int k = 0; k < 4; ++k)
    {
        EXPECT_FLOAT_EQ ((float) (double) peaks["waveformPeakMins"][k], starts[k]);
        EXPECT_FLOAT_EQ ((float) (double) peaks["waveformPeakMaxes"][k], ends[k]);
        // The right channel is the negated ramp, so its minimum lies at the end of the interval:
        // samples 30 to 59 run from -0.30 down to -0.59.
        EXPECT_FLOAT_EQ ((float) (double) peaks["waveformPeakMinsRight"][k], -ends[k]);
        EXPECT_FLOAT_EQ ((float) (double) peaks["waveformPeakMaxesRight"][k], -starts[k]);
    }
}

TEST_F (WaveformPeaksTest, UnreadableFilesAndASetCancelFlagGiveNoPeaks)
{
    const auto text = folder.file ("x.wav");
    text.replaceWithText ("not audio");
    EXPECT_TRUE (analysis::buildWaveformPeaks (text, 20.0).isVoid());
    EXPECT_TRUE (analysis::buildWaveformPeaks (folder.file ("missing.wav"), 20.0).isVoid());

    const auto file = writeWav (folder.file ("a.wav"), 1000.0, 1, 10, [] (int, int) { return 0.0f; });
    // The flag is already set before the call, so the file is readable and only the cancellation
    // can make the result void.
    std::atomic<bool> cancel { true };
    EXPECT_TRUE (analysis::buildWaveformPeaks (file, 20.0, &cancel).isVoid());
}

TEST_F (WaveformPeaksTest, CacheNamesKeepPlainIdsAndNeverShareAFile)
{
    struct Case { juce::String id, name; };

    // An id made of plain characters is kept, letters beyond ASCII included. Once a character has
    // to be replaced, a hash of the original id is appended, padded to 16 hex digits so the length
    // stays fixed. The UTF-8 literals are split because a hex escape would otherwise swallow the
    // following "be" as more hex digits.
    const Case cases[] {
        { "clip-1_a",  "clip-1_a.json" },
        { juce::CharPointer_UTF8 ("\xc3\x9c" "berspur7"), juce::CharPointer_UTF8 ("\xc3\x9c" "berspur7.json") },
        { "clip 1",    "clip_1-" + juce::String::toHexString ((juce::int64) analysis::fnv1a64 ("clip 1", 6)).paddedLeft ('0', 16) + ".json" },
        { "",          "clip-cbf29ce484222325.json" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (analysis::peaksCacheFileName (c.id), c.name) << c.id;

    // Both ids turn into "clip_1", so the hash of the untouched id is what keeps their files
    // apart.
    EXPECT_NE (analysis::peaksCacheFileName ("clip 1"), analysis::peaksCacheFileName ("clip/1"));
    EXPECT_TRUE (analysis::peaksCacheFileName ("clip/1").startsWith ("clip_1-"));
    // The length is 4 for "a_b-", 16 for the hash and 5 for ".json", 25 in all.
    EXPECT_EQ (analysis::peaksCacheFileName ("a/b").length(), juce::String ("a_b-").length() + 16 + 5);
}

TEST_F (WaveformPeaksTest, CacheFilesAreMultiLineJsonWithCrLfAndNoByteOrderMark)
{
    const auto file = writeWav (folder.file ("a.wav"), 1000.0, 1, 40, [] (int, int i) { return i == 3 ? -0.5f : 0.25f; });
    const auto path = analysis::writePeaksCacheFile ("clip 1", analysis::buildWaveformPeaks (file, 20.0), folder.file ("cache"));

    ASSERT_TRUE (path.isNotEmpty());
    juce::MemoryBlock bytes;
    ASSERT_TRUE (juce::File (path).loadFileAsData (bytes));
    const auto text = bytes.toString();

    EXPECT_EQ ((unsigned char) bytes[0], '{');
    EXPECT_TRUE (text.contains ("\r\n"));
    // With each CR LF pair removed, a line feed that remains must have stood alone.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));

    const juce::StringArray keys { "waveformPeakMins", "waveformPeakMaxes", "waveformPeakIntervalMs", "durationMs", "sampleRate", "channelCount" };
    // Starting at -1 makes a missing key fail too, since indexOf then gives -1, which is not
    // greater than the last position.
    int last = -1;

    for (const auto& key : keys)
    {
        const auto at = text.indexOf ("\"" + key + "\"");
        EXPECT_GT (at, last) << key;
        last = at;
    }

    EXPECT_TRUE (analysis::writePeaksCacheFile ("clip/1", juce::var ("not an object"), folder.file ("cache")).isEmpty());
    EXPECT_NE (analysis::writePeaksCacheFile ("clip/1", analysis::buildWaveformPeaks (file, 20.0), folder.file ("cache")), path);
    EXPECT_TRUE (juce::File (path).existsAsFile());
}

TEST_F (WaveformPeaksTest, WritePeaksFileRefusesInOrderAndAnswersThePathAsGiven)
{
    const auto file = writeWav (folder.file ("a.wav"), 44100.0, 1, 44100, [] (int, int) { return 0.1f; });
    const auto audio = file.getFullPathName();
    const auto missing = folder / "missing.wav";
    const auto output = folder / "out/peaks.json";

    struct Case { juce::String filePath, outputPath, error; };

    // The order of the checks shows in the cases: filePath is judged for presence, form and
    // existence before outputPath is looked at. The last case relies on x.txt not having been
    // written yet.
    const Case cases[] {
        { "",      output,  "Missing filePath" },
        { "rel.wav", output, "Audio file path must be absolute: rel.wav" },
        { "C:\\x.wav", output, "Audio file path must be absolute: C:\\x.wav" },
        { missing, output,  "Audio file not found: " + missing },
        { audio,   "",      "Missing outputPath" },
        { audio,   "p.json", "Peak output path must be absolute: p.json" },
        { folder / "x.txt", output, "Audio file not found: " + (folder / "x.txt") },
    };

    for (const auto& c : cases)
    {
        // The juce::var built from this pointer takes over the reference-counted object, so
        // nothing deletes it here.
        auto* params = new juce::DynamicObject();
        params->setProperty ("filePath", c.filePath);
        params->setProperty ("outputPath", c.outputPath);
        const auto answer = analysis::writePeaksFileCommand (juce::var (params));
        EXPECT_EQ (juce::JSON::toString (answer, true), "{\"success\": false, \"error\": " + juce::JSON::toString (c.error) + "}");
    }

    EXPECT_FALSE (juce::File (output).exists());

    // Now that x.txt exists it passes the existence check and the command gets as far as reading
    // it as audio, which fails with a different message.
    folder.file ("x.txt").replaceWithText ("text");
    auto* bad = new juce::DynamicObject();
    bad->setProperty ("filePath", folder / "x.txt");
    bad->setProperty ("outputPath", output);
    EXPECT_EQ (analysis::writePeaksFileCommand (juce::var (bad))["error"].toString(), "Failed to generate audio peaks");

    auto* params = new juce::DynamicObject();
    params->setProperty ("filePath", audio);
    params->setProperty ("outputPath", output);
    const auto answer = analysis::writePeaksFileCommand (juce::var (params));

    EXPECT_TRUE ((bool) answer["success"]);
    EXPECT_EQ (answer["path"].toString(), output);
    EXPECT_TRUE (answer.hasProperty ("elapsedMs"));
    const auto written = juce::JSON::parse (juce::File (output));
    // No interval was passed, yet one second comes out as 50 intervals, the same as the 20 ms case
    // in the first test.
    EXPECT_EQ (countOf (written, "waveformPeakMins"), 50);
    EXPECT_FALSE (written.hasProperty ("waveformPeakMinsRight"));
}

} // namespace
