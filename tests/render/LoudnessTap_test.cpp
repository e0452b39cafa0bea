/*
 * Feeds loudness taps by hand and checks their block counts, captured samples and analyser input,
 * and the JSON result built from them. A tap is first prepared with a start time, a number of
 * blocks and, where wanted, a capture length or an analyser; audio is then pushed in at edit
 * times, and buildLoudnessResult turns the blocks into levels per interval and for the whole
 * range. A block lasts a tenth of a second, 4410 samples at 44100 Hz, which many of the expected
 * numbers rest on.
 */
#include "processors/ProcessorFixture.h"
#include "render/LoudnessResult.h"
#include "render/TrackBandAnalyser.h"

#include <cmath>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;
using ostrevane::processors::LoudnessTapPlugin;

/** Taps fed by hand, as the offline render feeds them. */
struct LoudnessTap : test::ProcessorFixture
{
    // Block 0 begins at edit time start: a start of 1.0 with three blocks covers 1.0 to 1.3 s. The
    // tap gets no analyser here.
    juce::ReferenceCountedObjectPtr<LoudnessTapPlugin> makeTap (double start, int blocks, juce::int64 captureSamples = 0)
    {
        auto tap = createAs<LoudnessTapPlugin> (LoudnessTapPlugin::xmlTypeName);
        tap->prepareMeasurement (start, 1.0f, blocks, captureSamples, nullptr);
        return tap;
    }

    /** Feeds `seconds` of `value (channel, i)` from edit time `from` in blocks of 512. */
    static void feed (LoudnessTapPlugin& tap, int channels, double from, double seconds,
                      const std::function<float (int, int)>& value, bool rendering = true)
    {
        // Rounded, as a product that falls just below a whole number would otherwise lose a
        // sample.
        const auto total = (int) std::llround (seconds * 44100.0);
        juce::AudioBuffer<float> buffer (channels, 512);

        for (int done = 0; done < total; done += 512)
        {
            // The last buffer may be partly filled: 44100 samples are 86 buffers of 512 and one of
            // 68. The buffer keeps its size, and bufferNumSamples tells the tap how much of it
            // counts.
            const auto n = juce::jmin (512, total - done);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, value (c, done + i));

            te::PluginRenderContext context;
            context.destBuffer = &buffer;
            context.destBufferChannels = juce::AudioChannelSet::canonicalChannelSet (channels);
            context.bufferNumSamples = n;
            // Both times are worked out from the sample count, so rounding errors do not add up
            // from buffer to buffer.
            context.editTime = { te::TimePosition::fromSeconds (from + done / 44100.0),
                                 te::TimePosition::fromSeconds (from + (done + n) / 44100.0) };
            context.isRendering = rendering;
            tap.applyToBuffer (context);
        }
    }

    // Builds a result for this one tap and returns its track entry.
    static juce::var measure (LoudnessTapPlugin& tap, double start, double end, double intervalMs)
    {
        std::vector<TrackTap> taps { { "1", &tap, true, true } };
        return buildLoudnessResult ({ start, end, intervalMs, loudnessBlockCount (start, end) }, taps, nullptr)["tracks"][0];
    }
};

// 1000 Hz gives 100 whole cycles in each block of a tenth of a second, so the RMS is the amplitude
// over the square root of 2 without a partial cycle to disturb it.
const auto sine = [] (double amplitude) { return [amplitude] (int, int i) { return (float) (amplitude * std::sin (i * 2 * M_PI * 1000.0 / 44100.0)); }; };

TEST_F (LoudnessTap, ChannelCountsGiveTrueLevels)
{
    // Both cases expect the same RMS, so the energy has to be averaged over the channels; a plain
    // sum would read about 3 dB higher for two.
    struct Case { const char* name; int channels; double amplitude, rmsDb; };
    const Case cases[] {
        { "one channel, 0.5 sine", 1, 0.5, 20 * std::log10 (0.5 / std::sqrt (2.0)) },
        { "two channels, 0.5 sine", 2, 0.5, 20 * std::log10 (0.5 / std::sqrt (2.0)) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto tap = makeTap (0.0, 10);
        feed (*tap, c.channels, 0.0, 1.0, sine (c.amplitude));
        const auto track = measure (*tap, 0.0, 1.0, 100.0);

        EXPECT_NEAR ((double) track["integratedRmsDb"], c.rmsDb, 0.02);   // about -9.03
        EXPECT_NEAR ((double) track["maxPeakDb"], 20 * std::log10 (c.amplitude), 0.01);
        EXPECT_EQ (track["rmsDb"].size(), 10);
    }
}

TEST_F (LoudnessTap, BlocksSplitAtTheirBoundsAndIgnoreWhatLiesOutside)
{
    auto tap = makeTap (1.0, 3);
    // From 0.5 s to 1.5 s: the first half lies before the range, the rest fills blocks 0 to 4 (only 3 exist).
    feed (*tap, 2, 0.5, 1.0, [] (int, int) { return 0.5f; });

    // The count includes both channels. The range begins 22050 samples into the feed, which is 34
    // samples into a buffer of 512, so the tap has to split buffers to arrive at exactly 4410 a
    // block.
    EXPECT_EQ (tap->blocks[0].sampleCount, 4410 * 2);
    EXPECT_EQ (tap->blocks[1].sampleCount, 4410 * 2);
    EXPECT_EQ (tap->blocks[2].sampleCount, 4410 * 2);
    EXPECT_EQ (tap->blocks[0].channels, 2);

    // Live playback leaves the tap alone.
    auto live = makeTap (0.0, 2);
    feed (*live, 2, 0.0, 0.2, [] (int, int) { return 1.0f; }, false);
    EXPECT_EQ (live->blocks[0].sampleCount, 0);
}

TEST_F (LoudnessTap, AFullScaleSquareReadsZeroAndClipsEverySample)
{
    auto tap = makeTap (0.0, 10, 44100);
    // The sign flips every 50 samples. With each sample at 1 or -1 the RMS equals the peak, and
    // both read 0 dB.
    feed (*tap, 2, 0.0, 1.0, [] (int, int i) { return (i / 50) % 2 == 0 ? 1.0f : -1.0f; });
    const auto track = measure (*tap, 0.0, 1.0, 250.0);

    // 250 ms is not a whole number of blocks and becomes three of them, 300 ms. Ten blocks then
    // give four intervals, the last with a single block; the loop checks the three full ones.
    EXPECT_EQ ((double) track["intervalMs"], 300.0);
    ASSERT_EQ (track["rmsDb"].size(), 4);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR ((double) track["rmsDb"][i], 0.0, 1e-9);
        EXPECT_EQ ((double) track["rmsDb"][i], (double) track["peakDb"][i]);
    }
    EXPECT_EQ ((juce::int64) track["clippedSampleCount"], 2 * 44100);
    // Sample 49 is the last of the first positive run and sample 50 the first negative one, so a
    // capture shifted by one would fail.
    EXPECT_EQ (tap->capture.getSample (1, 49), 1.0f);
    EXPECT_EQ (tap->capture.getSample (0, 50), -1.0f);
}

TEST (LoudnessResult, IntervalsAndMissingOrSilencedTracks)
{
    struct Case { double intervalMs; int blockCount, perInterval; };
    // 250 ms is 2.5 blocks and goes up to 3, and 50 ms still takes one whole block. For long
    // ranges the interval grows: 6000 blocks in tens make 600 intervals, and 6001 in elevens make
    // 546. An empty range still gives 1, not 0.
    const Case cases[] { { 500, 10, 5 }, { 50, 10, 1 }, { 250, 10, 3 }, { 100, 6000, 10 }, { 100, 6001, 11 }, { 100, 0, 1 } };

    for (const auto& c : cases)
        EXPECT_EQ (blocksPerInterval (c.intervalMs, c.blockCount), c.perInterval) << c.intervalMs << " " << c.blockCount;

    // A block that is only partly covered counts: 0.25 s needs three.
    EXPECT_EQ (loudnessBlockCount (0.0, 0.25), 3);
    EXPECT_EQ (loudnessBlockCount (0.0, 1.0), 10);

    // Just the id is given, with no tap. The error belongs to that track, while the result as a
    // whole still reports success.
    std::vector<TrackTap> taps { { "42" } };
    const auto result = buildLoudnessResult ({ 0.0, 1.0, 100.0, 10 }, taps, nullptr);
    EXPECT_EQ (juce::JSON::toString (result, true),
               R"({"success": true, "intervalMs": 100.0, "startSeconds": 0.0, "endSeconds": 1.0, )"
               R"("tracks": [{"trackId": "42", "intervalMs": 100.0, "error": "Track 42 does not exist"}]})");
}

TEST_F (LoudnessTap, AnInaudibleOrEmptyRangeReadsAsSilence)
{
    auto tap = makeTap (0.0, 3);
    feed (*tap, 2, 0.0, 0.25, [] (int, int) { return 1.0f; });

    // The tap has measured full-scale audio, but the false marks the track as not heard, so each
    // level drops to the floor of -100 dB and no clipped samples are counted.
    std::vector<TrackTap> taps { { "1", tap, false, true } };
    const auto track = buildLoudnessResult ({ 0.0, 0.25, 100.0, 3 }, taps, nullptr)["tracks"][0];
    EXPECT_EQ (juce::JSON::toString (track["rmsDb"], true), "[-100.0, -100.0, -100.0]");
    EXPECT_EQ ((juce::int64) track["clippedSampleCount"], 0);

    // Without blocks there are no intervals to list, and the overall levels fall to the same
    // floor.
    const auto empty = buildLoudnessResult ({ 0.0, 0.0, 100.0, 0 }, taps, nullptr)["tracks"][0];
    EXPECT_EQ (empty["rmsDb"].size(), 0);
    EXPECT_EQ ((double) empty["integratedRmsDb"], -100.0);
    EXPECT_EQ ((double) empty["maxPeakDb"], -100.0);
}

TEST_F (LoudnessTap, TheAnalyserHearsGapsAsSilenceAndAMonoTrackOnBothSides)
{
    auto tap = createAs<LoudnessTapPlugin> (LoudnessTapPlugin::xmlTypeName);
    // The tap takes ownership of the analyser, which accepts at most 44100 samples; the reference
    // below stays usable as long as the tap holds it.
    tap->prepareMeasurement (0.0, 1.0f, 10, 0, std::make_unique<TrackSpectrumAnalyser> (44100.0, 44100));
    const auto& analyser = dynamic_cast<const TrackSpectrumAnalyser&> (*tap->analyser);

    // The render starts half-way: the first half is pushed as silence.
    feed (*tap, 1, 0.5, 0.25, sine (0.5));
    EXPECT_EQ (analyser.getSamplesPushed(), 22050 + 11025);
    EXPECT_EQ (analyser.dcSumLeft, analyser.dcSumRight) << "a mono buffer's left sample goes to both sides";
    // A sine of amplitude 0.5 has a mean square of 0.125, taken over 11025 samples on two sides.
    // The silence before it adds nothing.
    EXPECT_NEAR (analyser.energySum, 2 * 0.125 * 11025, 2 * 0.125 * 11025 * 0.01);

    // The same positions again are not pushed twice; past the capacity nothing is.
    feed (*tap, 1, 0.5, 0.25, sine (0.5));
    EXPECT_EQ (analyser.getSamplesPushed(), 22050 + 11025);
    // One more second is offered, but after 33075 samples there is room for just 11025.
    feed (*tap, 1, 0.75, 1.0, sine (0.5));
    EXPECT_EQ (analyser.getSamplesPushed(), 44100);

    // Live playback leaves it alone.
    const auto energy = analyser.energySum;
    feed (*tap, 1, 0.0, 0.5, sine (0.5), false);
    EXPECT_EQ (analyser.energySum, energy);
}

} // namespace
