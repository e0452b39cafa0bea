#include "analysis/WaveformPeaks.h"
#include "regions/RegionManager.h"
#include "regions/RegionJobs.h"
#include "support/te/GraphTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using regions::RegionManager;

/** The graph fixture's Edit as the region code's host. */
struct FixtureHost final : regions::RegionHost
{
    explicit FixtureHost (test::GraphFixture& f) : fixture (f) {}
    te::Edit* getEdit() const override                          { return fixture.edit.get(); }
    int getEditGeneration() const override                      { return 1; }
    juce::AudioFormatManager& getAudioFormatManager() override  { return fixture.engine.getAudioFileFormatManager(); }
    test::GraphFixture& fixture;
};

struct RegionLoopReaders : testing::Test, test::GraphFixture
{
    FixtureHost host { *this };
    RegionManager manager { host };

    /** A stereo float ramp whose sample i is (i + 1) / 2^20: exact in a 24-bit render. */
    juce::File rampFile()
    {
        const auto file = files.file ("ramp.wav");
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 2, 32, {}, 0));
        juce::AudioBuffer<float> audio (2, 48000 * 4);

        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int c = 0; c < 2; ++c)
                audio.setSample (c, i, (float) (i + 1) / 1048576.0f);

        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        return file;
    }
};

// Offset 0.3 s into a loop of [1 s, 3 s): playback starts at 1.3 s of the source, and the
// readers that follow a region's loop must start there too.
TEST_F (RegionLoopReaders, ReadersThatFollowTheLoopStartWhereTheRenderStarts)
{
    auto track = addTrack();
    auto clip = addClip (*track, rampFile(), 0.0, 4.0);
    clip->setPosition ({ { te::TimePosition::fromSeconds (0.0), te::TimePosition::fromSeconds (4.0) }, te::TimeDuration::fromSeconds (0.3) });
    clip->setLoopRange ({ te::TimePosition::fromSeconds (1.0), te::TimePosition::fromSeconds (3.0) });
    clip->state.setProperty (te::IDs::ovAppRegionId, "r", nullptr);
    clip->state.setProperty (te::IDs::ostrevaneLoopEnabled, true, nullptr);
    clip->state.setProperty (te::IDs::ostrevaneLoopLengthMillis, 2000.0, nullptr);

    te::Renderer::Parameters p (*edit);
    p.destFile = files.file ("render.wav");
    p.sampleRateForAudio = 48000.0;
    p.blockSizeForAudio = 512;
    p.time = { te::TimePosition::fromSeconds (0.0), te::TimePosition::fromSeconds (0.1) };
    const auto outcome = render (p);
    ASSERT_TRUE (outcome.ok) << outcome.error;
    const auto rendered = readAudio (outcome.file).getSample (0, 0);
    EXPECT_EQ (rendered, 62401.0f / 1048576.0f);

    // The shared reader (loudness reads through it).
    const auto snapshot = *manager.snapshotRegion (*clip, "r");
    auto formats = analysis::makeBasicFormatManager();
    auto reader = analysis::openAudioReader (*formats, clip->getAudioFile());
    juce::AudioBuffer<float> first (2, 1);
    ASSERT_TRUE (regions::readRegionAsPlayed (*reader, snapshot, 0, 1, first, 0));
    EXPECT_EQ (first.getSample (0, 0), rendered);

    // The loudness of a one-sample region's only interval is that sample's level.
    clip->setPosition ({ { te::TimePosition::fromSeconds (0.0), te::TimePosition::fromSeconds (1.0 / 48000.0) }, te::TimeDuration::fromSeconds (0.3) });
    const auto request = manager.prepareLoudnessRequest (juce::JSON::parse (R"(["r"])"), 250.0, "");
    const auto loudness = manager.finishLoudnessRequest (request, RegionManager::measureRegionLoudness (request, [] { return false; }));
    EXPECT_NEAR ((double) loudness["regions"][0]["peakDb"][0], 20.0 * std::log10 ((double) rendered), 1.0e-6);
    clip->setPosition ({ { te::TimePosition::fromSeconds (0.0), te::TimePosition::fromSeconds (4.0) }, te::TimeDuration::fromSeconds (0.3) });

    // The sidecar, one sample per bucket.
    const auto sidecar = files.file ("side.json");
    ASSERT_TRUE (RegionManager::writeWaveformSidecar (manager.prepareAnalysisRequest ("r"), 0.0, 10.0 / 48.0, 10, sidecar).isObject());
    EXPECT_EQ ((float) (double) juce::JSON::parse (sidecar)["leftMins"][0], rendered);
}

} // namespace
