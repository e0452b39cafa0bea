/*
 * Checks the metronome click that writeClickFile leaves on disk by reading it back as a WAV file.
 * The tests cover its format, length and loudness, the replacement of a file already there, and
 * the empty path returned when writing fails. Scratch folders keep the files apart from real data.
 */
#include "engine/EngineManager.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::writeClickFile;

namespace
{
    // Reads the whole file into a float buffer. If it is not a readable WAV the buffer comes back
    // empty and rate and bits keep the caller's values, so the length checks fail instead of
    // crashing.
    juce::AudioBuffer<float> readWav (const juce::File& file, double& rate, unsigned int& bits)
    {
        juce::WavAudioFormat wav;
        // The reader owns the stream; passing true also deletes the stream when no reader can be
        // made.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
        if (reader == nullptr)
            return {};

        rate = reader->sampleRate;
        bits = reader->bitsPerSample;
        juce::AudioBuffer<float> samples ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&samples, 0, (int) reader->lengthInSamples, 0, true, true);
        return samples;
    }
}

TEST (ClickFile, IsAShortMonoClickThatEndsInSilence)
{
    test::ScratchFolder scratch;
    const auto folder = scratch.file ("click");

    const auto path = writeClickFile (folder, "click-big.wav", 880.0);
    ASSERT_EQ (path, folder.getChildFile ("click-big.wav").getFullPathName());

    double rate = 0;
    unsigned int bits = 0;
    const auto samples = readWav (juce::File (path), rate, bits);

    EXPECT_EQ (rate, 44100.0);
    EXPECT_EQ (bits, 16u);
    ASSERT_EQ (samples.getNumChannels(), 1);
    // 1809 samples at 44100 Hz last about 41 ms.
    ASSERT_EQ (samples.getNumSamples(), 1809);
    EXPECT_EQ (samples.getSample (0, 0), 0.0f);

    // 0.031 * 44100 is 1367.1, rounded up to 1368, which leaves the last 441 samples to be exactly
    // zero.
    const auto after31ms = (int) std::ceil (0.031 * 44100.0);
    EXPECT_EQ (samples.getMagnitude (0, after31ms, 1809 - after31ms), 0.0f);

    // The attack reaches about half scale near 1 ms, never above.
    EXPECT_GT (samples.getMagnitude (0, 0, 200), 0.3f);
    EXPECT_LE (samples.getMagnitude (0, 0, 1809), 0.5f);
}

TEST (ClickFile, AnExistingFileIsReplacedAndAnUnwritableFolderGivesNothing)
{
    test::ScratchFolder scratch;
    const auto folder = scratch.file ("click");
    folder.createDirectory();
    // Leftover text would make the file unreadable as a WAV, so the length check below proves the
    // old content is gone.
    folder.getChildFile ("click-little.wav").replaceWithText ("not a wav file at all");

    const auto path = writeClickFile (folder, "click-little.wav", 660.0);
    ASSERT_TRUE (path.isNotEmpty());

    double rate = 0;
    unsigned int bits = 0;
    EXPECT_EQ (readWav (juce::File (path), rate, bits).getNumSamples(), 1809);

    // A "folder" that is a file cannot take the click.
    scratch.file ("blocked").replaceWithText ("x");
    EXPECT_EQ (writeClickFile (scratch.file ("blocked"), "click-big.wav", 880.0), "");
}
