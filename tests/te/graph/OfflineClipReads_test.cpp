// Renders read their clips' files without the file cache's read-ahead, live playback
// with it: both must play exactly the same samples.

#include "support/Waiting.h"
#include "support/te/GraphTestSupport.h"

#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>

namespace
{
using namespace te;
using ostrevane::test::GraphFixture;

struct OfflineClipReadsTest : testing::Test, GraphFixture
{
    static constexpr double rate = 48000.0;

    /** `seconds` of a chord of detuned partials (every sample differs) as a WAV file. */
    juce::File writeFile (const juce::String& name, int bits, int channels, double seconds)
    {
        const auto f = files.file (name + ".wav");
        juce::AudioBuffer<float> audio (channels, (int) std::llround (seconds * rate));

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (ch, i, 0.3f * (float) (std::sin (0.0123 * i * (ch + 1)) + 0.5 * std::sin (0.3711 * i + ch)));

        auto stream = f.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> w (juce::WavAudioFormat().createWriterFor (stream.get(), rate, (unsigned int) channels, bits, {}, 0));
        stream.release();
        w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        return f;
    }

    /** The edit from its start, through a live graph or a render's, at one block size on one thread. */
    juce::AudioBuffer<float> play (bool rendering, int blockSize, double seconds)
    {
        GraphSettings s;
        s.sampleRate = rate;
        s.blockSize = blockSize;
        s.forRendering = rendering;
        s.useThreadPool = false;
        auto graph = PlaybackGraph::build (*edit, s);

        if (rendering)
        {
            EXPECT_TRUE (graph->prepareSources (ostrevane::test::generousTimeoutMs));
        }

        auto out = runGraph (*graph, 0.0, seconds, rendering);
        graph->releaseResources();
        return out;
    }
};

// Odd offsets, clip edges inside blocks, short and long loops, a clip longer than its
// file, a file shorter than its header says; 16-bit, 24-bit and float files, stereo and
// mono; blocks of 512 frames and of an odd size.
TEST_F (OfflineClipReadsTest, RendersPlayTheSamplesLivePlaybackPlays)
{
    struct Case
    {
        const char* name;
        int bits, channels;
        double start, length, offset;
        double loopStart = 0.0, loopLength = 0.0;
        bool cutShort = false;
    };

    const Case cases[] {
        { "16-bit",                           16, 2, 0.0,               1.0, 0.0 },
        { "24-bit at an odd offset",          24, 2, 0.013,             0.9, 0.1234567 },
        { "float, edge inside a block",       32, 2, 0.25 + 37.0 / rate, 0.8, 0.0031 },
        { "16-bit mono",                      16, 1, 0.1,               0.7, 0.05 },
        { "24-bit, a short loop",             24, 2, 0.05,              2.5, 0.0, 0.3, 0.2 },
        { "24-bit, a long loop",              24, 2, 0.0,               2.9, 0.0, 0.1, 0.7 },
        { "float, a loop",                    32, 2, 0.02,              2.0, 0.0, 0.45, 0.33 },
        { "24-bit, longer than its file",     24, 2, 0.2,               2.0, 0.5 },
        { "24-bit, file cut short",           24, 2, 0.0,               1.0, 0.0, 0.0, 0.0, true },
    };

    for (const auto& c : cases)
    {
        const auto file = writeFile (juce::String (c.name).replaceCharacters (" ,", "__"), c.bits, c.channels, 1.0);

        if (c.cutShort)
            std::filesystem::resize_file (file.getFullPathName().toStdString(), (std::uintmax_t) (file.getSize() - 6 * 9000 - 4));

        auto track = addTrack (false);
        auto clip = addClip (*track, file, c.start, c.length);
        clip->setPosition ({ { TimePosition::fromSeconds (c.start), TimeDuration::fromSeconds (c.length) }, TimeDuration::fromSeconds (c.offset) });

        if (c.loopLength > 0.0)
            clip->setLoopRange ({ TimePosition::fromSeconds (c.loopStart), TimeDuration::fromSeconds (c.loopLength) });

        for (int blockSize : { 512, 700 })
        {
            SCOPED_TRACE (juce::String (c.name) + ", block " + juce::String (blockSize));
            const auto seconds = c.start + c.length + 0.1;
            const auto live = play (false, blockSize, seconds);
            const auto rendered = play (true, blockSize, seconds);
            ASSERT_GT (peakDb (live), -20.0f);
            int wrong = 0, firstWrong = -1;

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < live.getNumSamples(); ++i)
                    if (std::memcmp (live.getReadPointer (ch, i), rendered.getReadPointer (ch, i), sizeof (float)) != 0 && wrong++ == 0)
                        firstWrong = i;

            EXPECT_EQ (wrong, 0) << "first at frame " << firstWrong;
        }

        edit->deleteTrack (track.get());
    }
}

// A render's clips of one file share its reader: clips at other offsets and on other
// tracks, and a looping one, still each play their own part of it.
TEST_F (OfflineClipReadsTest, ClipsOfOneFileEachPlayTheirOwnPart)
{
    const auto file = writeFile ("shared", 24, 2, 1.5);
    const struct { double start, length, offset, loopStart, loopLength; } clips[] {
        { 0.0, 1.0, 0.0, 0.0, 0.0 }, { 0.3, 0.9, 0.4321, 0.0, 0.0 }, { 0.1, 1.2, 0.0, 0.2, 0.35 },
    };

    for (const auto& c : clips)
    {
        auto track = addTrack (false);
        auto clip = addClip (*track, file, c.start, c.length);
        clip->setPosition ({ { TimePosition::fromSeconds (c.start), TimeDuration::fromSeconds (c.length) }, TimeDuration::fromSeconds (c.offset) });

        if (c.loopLength > 0.0)
            clip->setLoopRange ({ TimePosition::fromSeconds (c.loopStart), TimeDuration::fromSeconds (c.loopLength) });
    }

    const auto live = play (false, 512, 1.4);
    const auto rendered = play (true, 512, 1.4);
    ASSERT_GT (peakDb (live), -20.0f);

    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (std::memcmp (live.getReadPointer (ch), rendered.getReadPointer (ch), sizeof (float) * (size_t) live.getNumSamples()), 0)
            << "channel " << ch;
}

} // namespace
