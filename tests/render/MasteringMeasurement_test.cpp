/*
 * Writes small WAV files with known content and checks what measureMasteringLoudness reports for
 * them. Expected figures come from the signal's own arithmetic or from libebur128 fed the same
 * samples directly. A refusal and a result come back as the same kind of value, and a refusal
 * carries an "error" property, so the tests look for that before trusting figures. The last test
 * uses the progress callback, which gets a running count, to act in the middle of a measurement.
 */
#include "render/MasteringMeasurement.h"
#include "services/Sha256.h"
#include "support/ScratchFolder.h"

#include <ebur128.h>

#include <cmath>

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;

using Signal = std::function<float (int channel, int frame)>;

// The writer is local, so it is destroyed on return, which finishes the WAV header and closes the
// file before a caller reads it. With 32 bits the format stores floats, so NaN, infinities and
// values beyond 1.0 reach the file as they are.
juce::File writeWav (const juce::File& file, double rate, int channels, int frames, int bits, const Signal& value)
{
    // A FileOutputStream on an existing file starts at its end, so a reused name would otherwise
    // append to the old content.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate,
                                                                          (unsigned int) channels, bits, {}, 0));
    // Zero frames still get a buffer of one sample, but the write below is given 0, so the file
    // ends up with a format and no audio.
    juce::AudioBuffer<float> buffer (channels, std::max (frames, 1));

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (c, i, value (c, i));

    writer->writeFromAudioSampleBuffer (buffer, 0, frames);
    return file;
}

Signal sine (double hz, double rate, double dbfs)
{
    // The level is that of the peak, not the RMS: -20 dBFS gives an amplitude of 0.1.
    const auto amplitude = std::pow (10.0, dbfs / 20.0);
    // Captures by value, because the returned function outlives the arguments of this call.
    return [=] (int, int i) { return (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / rate)); };
}

const Signal silence = [] (int, int) { return 0.0f; };

struct MasteringMeasurementTest : testing::Test
{
    test::ScratchFolder folder;

    juce::var measure (const juce::File& file, const juce::String& expected = {})
    {
        return measureMasteringLoudness (file, nullptr, expected);
    }
};

TEST_F (MasteringMeasurementTest, RefusesWhatItCannotMeasureWithItsText)
{
    const auto stereo = writeWav (folder.file ("stereo.wav"), 44100, 2, 4410, 24, sine (997, 44100, -20));
    // The digest is right but for its letter case, so its refusal shows that fingerprints are
    // compared as exact text.
    const auto upperCase = services::Sha256::ofFile (stereo).toUpperCase();
    auto text = folder.file ("text.wav");
    text.replaceWithText ("not audio at all");

    struct Case { const char* name; juce::File file; juce::String expected; const char* error; };
    // The files are written while the table is built. The rate of 7999 Hz is one below the lowest
    // rate measured further down. The NaN sits in the second channel at frame 4500, past the
    // progress report at 4096, so checking only the first channel or the first block would miss
    // it.
    const Case cases[] {
        { "empty path",            juce::File(),                  {}, "Audio file is missing" },
        { "missing file",          folder.file ("none.wav"),      {}, "Audio file is missing" },
        { "a folder",              folder.root,                   {}, "Audio file is missing" },
        { "upper-case fingerprint", stereo,                       upperCase, "Saved audio file changed since export" },
        { "another fingerprint",   stereo,                        juce::String::repeatedString ("0", 64), "Saved audio file changed since export" },
        { "not audio",             text,                          {}, "Audio file could not be decoded" },
        { "three channels",        writeWav (folder.file ("3.wav"), 44100, 3, 100, 16, silence), {},
          "Mastering analysis supports mono and stereo only; channel layout is unsupported" },
        { "six channels",          writeWav (folder.file ("6.wav"), 44100, 6, 100, 16, silence), {},
          "Mastering analysis supports mono and stereo only; channel layout is unsupported" },
        { "7999 Hz",               writeWav (folder.file ("low.wav"), 7999, 2, 100, 16, silence), {},
          "Unsupported audio sample rate or empty file" },
        { "no frames",             writeWav (folder.file ("empty.wav"), 44100, 2, 0, 16, silence), {},
          "Unsupported audio sample rate or empty file" },
        { "a NaN sample",          writeWav (folder.file ("nan.wav"), 44100, 2, 5000, 32,
                                             [] (int c, int i) { return c == 1 && i == 4500 ? std::nanf ("") : 0.1f; }), {},
          "Audio contains nonfinite samples" },
        { "an infinite sample",    writeWav (folder.file ("inf.wav"), 44100, 1, 100, 32,
                                             [] (int, int i) { return i == 3 ? INFINITY : 0.0f; }), {},
          "Audio contains nonfinite samples" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = measure (c.file, c.expected);
        // Comparing the whole JSON also fails a refusal that carries extra properties beside its
        // text.
        EXPECT_EQ (juce::JSON::toString (result, true), juce::JSON::toString (masteringError (c.error), true));
    }
}

TEST_F (MasteringMeasurementTest, SilenceGivesNullLevelsAndTheFormatInKeyOrder)
{
    const auto file = writeWav (folder.file ("silent.wav"), 48000, 2, 480000, 24, silence);
    const auto result = measure (file);

    juce::StringArray keys;
    // Properties are walked in the order they were set, so the joined names check order as well as
    // presence.
    for (const auto& p : result.getDynamicObject()->getProperties())
        keys.add (p.name.toString());

    EXPECT_EQ (keys.joinIntoString (","), "sha256,method,integratedLufs,truePeakDbtp,samplePeakDbfs,rmsDbfs,sampleRate,"
                                          "channels,bitDepth,frames,durationSeconds,clippedSampleCount");
    EXPECT_EQ (result["sha256"].toString(), services::Sha256::ofFile (file));
    EXPECT_EQ (result["method"].toString(), "libebur128-1.2.6 / BS.1770 gated integrated loudness / oversampled true peak");

    // Reading an absent key gives void too; the key list checked above is what proves these are
    // present and empty.
    for (auto key : { "integratedLufs", "truePeakDbtp", "samplePeakDbfs", "rmsDbfs" })
        EXPECT_TRUE (result[key].isVoid()) << key;

    EXPECT_EQ ((double) result["sampleRate"], 48000.0);
    EXPECT_EQ ((int) result["channels"], 2);
    EXPECT_EQ ((int) result["bitDepth"], 24);
    EXPECT_EQ ((juce::int64) result["frames"], 480000);
    EXPECT_EQ ((double) result["durationSeconds"], 10.0);
    EXPECT_EQ ((juce::int64) result["clippedSampleCount"], 0);

    // The expected fingerprint, given exactly, lets the measurement run.
    EXPECT_FALSE (measure (file, services::Sha256::ofFile (file)).hasProperty ("error"));
}

TEST_F (MasteringMeasurementTest, SineLevelsMatchBroadcastReferences)
{
    struct Case { const char* name; int channels; double rate, dbfs, lufs, tolerance; };
    // Loudness sums the power of the channels, so one channel reads 10 * log10(2), about 3 dB,
    // below two equal ones: -23 against -20 for the same sine.
    const Case cases[] {
        { "997 Hz at -20 dBFS, stereo",        2, 48000, -20, -20.0, 0.2 },
        { "997 Hz at -20 dBFS, mono",          1, 48000, -20, -23.0, 0.2 },
        { "1 kHz at -23 dBFS, stereo (3341/1)", 2, 48000, -23, -23.0, 0.1 },
        { "1 kHz at -33 dBFS, stereo (3341/2)", 2, 48000, -33, -33.0, 0.1 },
        { "lowest rate",                       2, 8000,  -20, -20.0, 0.5 },
        { "highest rate",                      2, 192000, -20, -20.0, 0.2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto hz = c.dbfs == -20 ? 997.0 : 1000.0;
        // Each case rewrites the same file with 20 seconds of signal, which is 960000 frames at 48
        // kHz.
        const auto file = writeWav (folder.file ("sine.wav"), c.rate, c.channels, (int) (c.rate * 20), 32, sine (hz, c.rate, c.dbfs));
        const auto result = measure (file);

        // Stops here on a refusal, so that its text is shown instead of four misleading figures.
        ASSERT_FALSE (result.hasProperty ("error")) << result["error"].toString();
        EXPECT_NEAR ((double) result["integratedLufs"], c.lufs, c.tolerance);
        EXPECT_NEAR ((double) result["truePeakDbtp"], c.dbfs, 0.1);
        EXPECT_NEAR ((double) result["samplePeakDbfs"], c.dbfs, 0.1);
        // A sine's RMS is its peak divided by the square root of 2, or 3.0103 dB less: a peak of
        // -20 gives -23.01.
        EXPECT_NEAR ((double) result["rmsDbfs"], c.dbfs - 3.0103, 0.05);
    }
}

TEST_F (MasteringMeasurementTest, FiguresEqualLibebur128OnTheSameSamples)
{
    const auto rate = 44100;
    // The level switches every 20000 frames between 0.075 and 0.3, and the channels have different
    // frequencies, so neither a steady level nor swapped channels can hide a difference.
    const auto signal = [] (int c, int i) { return (float) (0.3 * std::sin (i * (c == 0 ? 0.05 : 0.13)) * ((i / 20000) % 2 ? 1.0 : 0.25)); };
    const auto file = writeWav (folder.file ("mix.wav"), rate, 2, rate * 8, 32, signal);
    const auto result = measure (file);

    // Histogram mode derives loudness from binned blocks and can differ slightly from the mode
    // without it, so the nearly exact comparison below depends on these flags too.
    auto* state = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
    std::vector<float> frames;
    for (int i = 0; i < rate * 8; ++i)
        for (int c = 0; c < 2; ++c)
            frames.push_back (signal (c, i));
    // The samples are interleaved and the library counts frames, hence half the vector's size.
    ebur128_add_frames_float (state, frames.data(), frames.size() / 2);
    double lufs = 0, left = 0, right = 0;
    ebur128_loudness_global (state, &lufs);
    ebur128_true_peak (state, 0, &left);
    ebur128_true_peak (state, 1, &right);
    ebur128_destroy (&state);

    EXPECT_DOUBLE_EQ ((double) result["integratedLufs"], lufs);
    // The library gives true peak per channel as a linear value; the louder channel is the one
    // reported, in dB.
    EXPECT_DOUBLE_EQ ((double) result["truePeakDbtp"], 20.0 * std::log10 (std::max (left, right)));
}

TEST_F (MasteringMeasurementTest, FullScaleSamplesCountAsClippedOncePerChannel)
{
    // Frames 0, 1000 and so on up to 9000 are ten frames at full scale on both channels, which
    // makes 20, and the 1.5 at frame 5 on the right makes 21. Negative full scale counts as well.
    const auto file = writeWav (folder.file ("clip.wav"), 44100, 2, 10000, 32,
                                [] (int c, int i) { return i % 1000 == 0 ? (c == 0 ? 1.0f : -1.0f) : (i == 5 && c == 1 ? 1.5f : 0.25f); });
    const auto result = measure (file);

    EXPECT_EQ ((juce::int64) result["clippedSampleCount"], 21);
    // The peak is not held at full scale: 1.5 reads about +3.52 dB.
    EXPECT_NEAR ((double) result["samplePeakDbfs"], 20.0 * std::log10 (1.5), 1e-6);
}

TEST_F (MasteringMeasurementTest, CancellingOrChangingTheFileDuringTheMeasurementRefusesTheResult)
{
    const auto file = writeWav (folder.file ("long.wav"), 44100, 2, 44100 * 3, 24, sine (440, 44100, -12));

    std::atomic<bool> cancel { false };
    // The flag is raised long before the 132300 frames are through, so the measurement has to
    // notice it while it runs.
    auto result = measureMasteringLoudness (file, &cancel, {}, [&] (juce::int64 read) { if (read >= 8192) cancel = true; });
    EXPECT_EQ (result["error"].toString(), "Mastering analysis cancelled");

    result = measureMasteringLoudness (file, nullptr, {}, [&] (juce::int64 read)
    {
        // Equality makes the change happen once, and it relies on progress being reported at
        // exactly 4096.
        if (read == 4096)
            file.appendText ("x");
    });
    EXPECT_EQ (result["error"].toString(), "Audio file changed during analysis");

    // The same bytes with a later modification time count as changed too.
    const auto rewritten = writeWav (folder.file ("again.wav"), 44100, 2, 44100, 24, silence);
    result = measureMasteringLoudness (rewritten, nullptr, {}, [&] (juce::int64 read)
    {
        // An hour ahead is a difference that even a file system with coarse timestamps records.
        if (read == 4096)
            rewritten.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::hours (1));
    });
    EXPECT_EQ (result["error"].toString(), "Audio file changed during analysis");
}

} // namespace
