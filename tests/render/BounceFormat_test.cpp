/*
 * Checks which export format names are accepted and how a rendered WAV is normalised in place. The
 * fixture writes known audio into a scratch folder, calls normaliseRenderedFile on it, then reads
 * the samples, the raw bytes or the folder listing back. Together the cases pin the output level,
 * the bit depth, the bytes on disk and what is left beside the render on success and on failure.
 */
#include "render/BounceFormat.h"
#include "support/ScratchFolder.h"

#include <cmath>

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;

TEST (ExportFormat, OnlyWavIsAccepted)
{
    struct Case { const char* format; bool accepted; };
    // Case and surrounding spaces don't matter to the check: " WAV" and "Wav " both pass.
    const Case cases[] { { "", true }, { "wav", true }, { " WAV", true }, { "Wav ", true }, { "flac", false }, { "mp3", false } };

    for (const auto& c : cases)
        EXPECT_EQ (checkExportFormat (c.format).isEmpty(), c.accepted) << c.format;

    // The expected text has bytes outside ASCII, so it must be wrapped as UTF-8; a plain char
    // pointer given to juce::String is taken as ASCII.
    EXPECT_EQ (checkExportFormat ("mp3"),
               juce::String (juce::CharPointer_UTF8 ("Unsupported export format 'mp3' \xe2\x80\x94 this engine can only encode WAV (see supportedExportFormats)")));
    // The message quotes the name as the caller gave it, with its leading space and capital.
    EXPECT_TRUE (checkExportFormat (" Flac").contains ("' Flac'"));
}

// Takes the whole file, header included, so a comparison also catches a changed header and not
// just changed samples.
juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block;
}

struct Normalise : ::testing::Test
{
    test::ScratchFolder scratch;

    juce::File write (const juce::String& name, const juce::AudioBuffer<float>& buffer, int bits)
    {
        // Use a fresh name for each call: FileOutputStream appends to a file that already exists.
        // The writer owns the stream and is destroyed on return, which completes the WAV header
        // before the caller opens the file.
        const auto file = scratch.file (name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0,
                                                                              (unsigned int) buffer.getNumChannels(), bits, {}, 0));
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        return file;
    }

    static juce::AudioBuffer<float> read (const juce::File& file, int& bits)
    {
        juce::WavAudioFormat wav;
        // The reader takes over the released stream, and the true flag deletes it if the file
        // can't be opened as WAV.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
        bits = (int) reader->bitsPerSample;
        return buffer;
    }

    /** A stereo render whose loudest sample is 0.5 on the right channel. */
    static juce::AudioBuffer<float> quietStereo()
    {
        // The loudest sample is negative, so a peak search that looked only at maxima would find
        // less than 0.25 and scale far too much.
        juce::AudioBuffer<float> buffer (2, 1000);
        for (int i = 0; i < 1000; ++i)
        {
            buffer.setSample (0, i, 0.25f * std::sin ((float) i * 0.05f));
            buffer.setSample (1, i, i == 500 ? -0.5f : 0.125f);
        }
        return buffer;
    }

    juce::StringArray siblings() const
    {
        // Sorted because the order of a directory search isn't fixed, and the tests compare the
        // list with an exact one.
        juce::StringArray names;
        for (const auto& f : scratch.root.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no))
            names.add (f.getFileName());
        names.sort (false);
        return names;
    }
};

TEST_F (Normalise, TheLoudestSampleEndsAtMinusPointOneDbfsAndOthersScaleAlike)
{
    const auto file = write ("Bass.wav", quietStereo(), 24);
    const auto userFile = scratch.file ("Bass_norm.wav");
    userFile.replaceWithText ("the user's own file");

    ASSERT_TRUE (normaliseRenderedFile (file));

    int bits = 0;
    const auto result = read (file, bits);
    // -0.1 dBFS as a gain is 10^(-0.1 / 20), about 0.9886. With a peak of 0.5 the gain is about
    // 1.977, so the right channel's 0.125 becomes about 0.247, which is target * 0.25.
    const auto target = std::pow (10.0f, -0.005f);
    EXPECT_EQ (bits, 24);
    // The sign must survive. The tolerance is two steps of a 24-bit sample, leaving room for
    // rounding when writing and reading back.
    EXPECT_NEAR (result.getSample (1, 500), -target, 2.0f / (1 << 23));
    EXPECT_NEAR (result.getSample (1, 0), target * 0.25f, 2.0f / (1 << 23));
    EXPECT_EQ (userFile.loadFileAsString(), "the user's own file") << "a file named like the temporary one is not touched";
    EXPECT_EQ (siblings(), juce::StringArray ({ "Bass.wav", "Bass_norm.wav" }));
}

TEST_F (Normalise, SilenceStaysAndAnEightBitSourceBecomesSixteen)
{
    // A peak of zero offers nothing to divide by, so silence counts as success and the file keeps
    // its exact bytes.
    juce::AudioBuffer<float> silent (1, 100);
    silent.clear();
    const auto quiet = write ("silent.wav", silent, 24);
    const auto before = bytesOf (quiet);
    EXPECT_TRUE (normaliseRenderedFile (quiet));
    EXPECT_EQ (bytesOf (quiet), before);

    const auto narrow = write ("narrow.wav", quietStereo(), 8);
    ASSERT_TRUE (normaliseRenderedFile (narrow));
    int bits = 0;
    read (narrow, bits);
    EXPECT_EQ (bits, 16);
}

TEST_F (Normalise, AFailedReplaceKeepsTheRenderAndLeavesNoTemporaryFile)
{
    const auto file = write ("mix.wav", quietStereo(), 24);
    const auto before = bytesOf (file);

    // The callback takes the place of the step that swaps the new file in, and returning false
    // makes that step fail.
    EXPECT_FALSE (normaliseRenderedFile (file, [] (const juce::File&, const juce::File&) { return false; }));
    EXPECT_EQ (bytesOf (file), before);
    EXPECT_EQ (siblings(), juce::StringArray ({ "mix.wav" }));

    EXPECT_FALSE (normaliseRenderedFile (scratch.file ("missing.wav")));
}

// The render is normalised a stretch at a time; the file must come out byte for byte as
// normalising the whole of it in memory with JUCE's reader and writer gives it, over
// depths, channel counts and lengths that end inside a stretch.
TEST_F (Normalise, AStretchAtATimeGivesTheBytesOfTheWholeFileInMemory)
{
    struct Case { int bits, channels, frames; };
    const Case cases[] { { 16, 2, 100003 }, { 24, 2, 70001 }, { 24, 1, 32768 }, { 32, 3, 40000 }, { 8, 2, 33000 }, { 24, 2, 5 } };

    for (const auto& c : cases)
    {
        juce::AudioBuffer<float> audio (c.channels, c.frames);
        // Seeded with the frame count, so each run gets the same samples. They stay within 0.6 of
        // zero, which leaves the -0.7 set below as the peak.
        juce::Random random (c.frames);

        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < c.frames; ++i)
                audio.setSample (ch, i, 0.6f * (random.nextFloat() * 2.0f - 1.0f));

        // The loudest sample sits in the last, short stretch.
        audio.setSample (c.channels - 1, c.frames - 1, -0.7f);

        // Depth, channels and frames together keep the cases' files apart in the shared scratch
        // folder.
        const auto name = juce::String (c.bits) + "-" + juce::String (c.channels) + "-" + juce::String (c.frames);
        const auto file = write (name + ".wav", audio, c.bits);

        // The whole-file way.
        int bits = 0;
        // Starts from the samples as stored, already rounded to the file's depth, because
        // normalising sees those and not the original floats. It must come before the file is
        // normalised in place.
        auto whole = read (file, bits);
        float peak = 0.0f;

        for (int ch = 0; ch < whole.getNumChannels(); ++ch)
            peak = std::max ({ peak, -whole.findMinMax (ch, 0, whole.getNumSamples()).getStart(), whole.findMinMax (ch, 0, whole.getNumSamples()).getEnd() });

        // With a peak near 0.7 the gain is about 1.412.
        whole.applyGain (std::pow (10.0f, -0.1f / 20.0f) / peak);
        const auto expected = scratch.file (name + "-expected.wav");

        {
            // An 8-bit source is expected at 16 bits, other depths unchanged. The enclosing block
            // destroys the writer, so the expected file is complete before its bytes are compared.
            std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (new juce::FileOutputStream (expected, 32768), 44100.0,
                                                                                                     (unsigned int) c.channels, std::max (16, bits), {}, 0));
            writer->writeFromAudioSampleBuffer (whole, 0, whole.getNumSamples());
            writer->flush();
        }

        ASSERT_TRUE (normaliseRenderedFile (file)) << name;
        EXPECT_TRUE (bytesOf (file) == bytesOf (expected)) << name;
    }
}

} // namespace
