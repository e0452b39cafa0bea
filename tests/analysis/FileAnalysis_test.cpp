/*
 * Runs beat and key analysis on WAV files synthesised in a scratch folder and inspects the
 * returned object. A request carries a path, and the answer holds either the findings or an error
 * whose code and text are compared exactly. The refusal test works with silent or undecodable
 * files, while clicks and a triad give audio whose beats and key are known beforehand.
 */
#include "analysis/FileAnalysis.h"
#include "analysis/WaveformPeaks.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;

// Writes 16-bit silence in blocks of at most 65536 samples, so an hour-long file needs no
// hour-long buffer. For 3600001 samples there are 54 full blocks and a last one of 61057; with 0
// samples the loop is skipped and the file has a header but no audio. The header is completed when
// the writer is destroyed on return.
juce::File writeWav (const juce::File& file, double rate, int channels, juce::int64 samples)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, (unsigned int) channels, 16, {}, 0));
    juce::AudioBuffer<float> block (channels, 65536);
    block.clear();

    for (juce::int64 done = 0; done < samples; done += 65536)
        writer->writeFromAudioSampleBuffer (block, 0, (int) std::min<juce::int64> (65536, samples - done));

    return file;
}

juce::String errorOf (const juce::var& result)
{
    // A result without an error gives a single space, which matches none of the expected texts.
    return result["error"]["code"].toString() + " " + result["error"]["message"].toString();
}

juce::var pathParams (const juce::String& path)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("filePath", path);
    return juce::var (o);
}

TEST (FileAnalysis, RefusesInOrderWithTheExactTexts)
{
    test::ScratchFolder folder;
    auto formats = analysis::makeBasicFormatManager();
    folder.file ("x.wav").replaceWithText ("not audio");
    writeWav (folder.file ("empty.wav"), 44100.0, 1, 0);
    // At 1000 Hz an hour is just 3600000 samples, so both sides of the limit can be tested with
    // small files: exactly an hour passes, one sample more is refused.
    writeWav (folder.file ("hour.wav"), 1000.0, 1, 3600 * 1000);
    writeWav (folder.file ("longer.wav"), 1000.0, 1, 3600 * 1000 + 1);

    struct Case { juce::String path, error; };

    const Case cases[] {
        { "",                 "VALIDATION filePath must be an absolute path to a local audio file" },
        { "relative.wav",     "VALIDATION filePath must be an absolute path to a local audio file" },
        { "C:\\x.wav",        "VALIDATION filePath must be an absolute path to a local audio file" },
        { folder / "missing.wav", "NOT_FOUND Audio file not found: " + (folder / "missing.wav") },
        { folder.root.getFullPathName(), "NOT_FOUND Audio file not found: " + folder.root.getFullPathName() },
        { folder / "x.wav",   "VALIDATION Cannot decode audio file: x.wav" },
        { folder / "empty.wav", "VALIDATION Audio file is empty: empty.wav" },
        { folder / "longer.wav", "VALIDATION Audio file is longer than an hour" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (errorOf (analysis::analyzeBeats (pathParams (c.path), *formats, {})), c.error) << c.path;

    EXPECT_EQ (errorOf (analysis::analyzeBeats (juce::var(), *formats, {})), "VALIDATION filePath must be an absolute path to a local audio file");

    const auto hour = analysis::analyzeBeats (pathParams (folder / "hour.wav"), *formats, {});
    EXPECT_FALSE (analysis::isErrorResult (hour));
    EXPECT_EQ ((double) hour["durationSec"], 3600.0);

    // The same file has just been analysed with success, so the cancel test alone causes this
    // refusal.
    EXPECT_EQ (errorOf (analysis::analyzeBeats (pathParams (folder / "hour.wav"), *formats, [] { return true; })), "INVALID_STATE Cancelled");
}

TEST (FileAnalysis, BeatsOfAClickTrackAreHalfASecondApart)
{
    test::ScratchFolder folder;
    const auto file = folder.file ("clicks.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 2, 16, {}, 0));
        juce::AudioBuffer<float> audio (2, 44100 * 30);
        audio.clear();

        // 22050 samples at 44100 Hz are 0.5 s, so 30 s hold 60 clicks, each cut off after 882
        // samples or 20 ms.
        for (int beat = 0; beat < audio.getNumSamples(); beat += 22050)
            for (int i = 0; i < 882 && beat + i < audio.getNumSamples(); ++i)
                for (int c = 0; c < 2; ++c)
                    audio.setSample (c, beat + i, 0.8f * std::exp (-i / 176.4f) * std::sin (6.2831853f * 1000.0f * (float) i / 44100.0f));

        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    auto formats = analysis::makeBasicFormatManager();
    const auto result = analysis::analyzeBeats (pathParams (file.getFullPathName()), *formats, {});
    ASSERT_FALSE (analysis::isErrorResult (result)) << juce::JSON::toString (result);
    EXPECT_EQ ((double) result["durationSec"], 30.0);

    const auto* times = result["beatTimesSec"].getArray();
    ASSERT_GT (times->size(), 10);
    std::vector<double> gaps;

    for (int i = 1; i < times->size(); ++i)
    {
        const auto t = (double) (*times)[i];
        // Times must already be rounded to whole microseconds: rounding them again may not change
        // them.
        EXPECT_EQ (t, std::round (t * 1000000.0) / 1000000.0);
        gaps.push_back (t - (double) (*times)[i - 1]);
    }

    // Takes the median gap, so a few missed or extra beats do no harm: one skipped click gives a
    // gap of 1.0 s but leaves the middle value near 0.5.
    std::nth_element (gaps.begin(), gaps.begin() + (std::ptrdiff_t) gaps.size() / 2, gaps.end());
    EXPECT_NEAR (gaps[gaps.size() / 2], 0.5, 0.024);
}

TEST (FileAnalysis, KeysOfBothHalvesAndTheRefusalOfAnEmptyHalf)
{
    test::ScratchFolder folder;
    const auto file = folder.file ("triad.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> audio (1, 44100 * 20);

        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            float v = 0.0f;

            for (const auto note : { 60, 64, 67 })
                v += 0.2f * std::sin (6.2831853f * 440.0f * std::pow (2.0f, (float) (note - 69) / 12.0f) * (float) i / 44100.0f);

            audio.setSample (0, i, v);
        }

        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    auto formats = analysis::makeBasicFormatManager();
    const auto result = analysis::analyzeKey (pathParams (file.getFullPathName()), *formats, {});
    // Comparing the whole text also fixes the order of the properties and one segment per half.
    EXPECT_EQ (juce::JSON::toString (result, true),
               R"({"segments": [{"root": "C", "quality": "major"}, {"root": "C", "quality": "major"}], "durationSec": 20.0})");

    // One sample split in two leaves a half with no samples, which is an error and not a default
    // key.
    writeWav (folder.file ("one.wav"), 44100.0, 1, 1);
    EXPECT_EQ (errorOf (analysis::analyzeKey (pathParams (folder / "one.wav"), *formats, {})), "UNKNOWN Key detection failed: Invalid parameter");
}

} // namespace
