/*
 * Tests the chain from samples to beats stage by stage: short-time spectra, mel filter bank, onset
 * strength, tempo votes and the beat tracker. The early stages get tiny hand-made inputs whose
 * results can be worked out on paper, while the tracker gets silence and a synthetic click track.
 * Bad parameters are expected to throw MelvaraException, whereas input that is merely too short or
 * silent mostly yields a defined fallback.
 */
#include "analysis/melvara/MelvaraBeats.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace melvara;

// Each click is a 1000 Hz sine lasting a fiftieth of a second and fading with a time constant of 4
// ms. The beat position is summed as a double and truncated only for indexing, so a fractional
// period does not drift. At 44100 Hz and 120 bpm the period is 22050 samples.
std::vector<float> clickTrack (int rate, double bpm, double seconds)
{
    std::vector<float> out ((size_t) (rate * seconds), 0.0f);
    const auto period = rate * 60.0 / bpm;

    for (double beat = 0.0; beat < (double) out.size(); beat += period)
        for (int i = 0; i < rate / 50 && (size_t) beat + (size_t) i < out.size(); ++i)
            out[(size_t) beat + (size_t) i] = 0.8f * (float) (std::exp (-i / (0.004 * rate)) * std::sin (2.0 * 3.141592653589793 * 1000.0 * i / rate));

    return out;
}

TEST (MelvaraStft, FrameCountsFollowTheirConfiguration)
{
    struct Case { int samples; int fft, hop, win; bool center; int frames; };

    // Centred, the count is samples / hop + 1, so 22050 / 512 + 1 gives 44. Uncentred it is
    // (samples - fft) / hop + 1, so (4096 - 1024) / 256 + 1 gives 13, and the shorter window of
    // 512 changes nothing. Input shorter than the transform still gives one frame.
    const Case cases[] {
        { 1000,  2048, 512, 0, true,  2 },
        { 1000,  2048, 512, 0, false, 1 },
        { 22050, 2048, 512, 0, true,  44 },
        { 4096,  1024, 256, 512, false, 13 },
    };

    for (const auto& c : cases)
    {
        const std::vector<float> x ((size_t) c.samples, 0.5f);
        std::vector<float> progress;
        const auto s = stft (Audio::fromSamples (x.data(), x.size(), 22050), { c.fft, c.hop, c.win, 0, c.center },
                             [&] (float p) { progress.push_back (p); });
        EXPECT_EQ (s.nFrames, c.frames) << c.samples;
        EXPECT_EQ (s.nBins, c.fft / 2 + 1);
        EXPECT_EQ (progress.back(), 1.0f);
    }

    const std::vector<float> x (22050, 0.5f);
    std::vector<float> progress;
    stft (Audio::fromSamples (x.data(), x.size(), 22050), {}, [&] (float p) { progress.push_back (p); });
    EXPECT_EQ (progress.size(), 23u);   // frames 0, 2, ... 42 and 43
    // The second report comes after frame 2, when three of the 44 frames are done.
    EXPECT_FLOAT_EQ (progress[1], 3.0f / 44.0f);

    EXPECT_EQ (stft ({}, {}).nFrames, 0);
    const Audio audio = Audio::fromSamples (x.data(), 10, 22050);
    EXPECT_THROW (stft (audio, { 0, 512, 0, 0, true }), MelvaraException);
    EXPECT_THROW (stft (audio, { 1024, 512, 2048, 0, true }), MelvaraException);
}

TEST (MelvaraMel, FrequenciesAndFilterBank)
{
    // One band needs three edges: lower, centre and upper. They are evenly spaced in mels, so the
    // centre is at half the mel value of 8000 Hz.
    const auto hz = melFrequencies (1, 0.0f, 8000.0f, true);
    ASSERT_EQ (hz.size(), 3u);
    EXPECT_NEAR (hz[0], 0.0f, 1.0e-3f);
    EXPECT_NEAR (hz[1], melToHzHtk (hzToMelHtk (8000.0f) / 2.0f), 0.01f);
    EXPECT_NEAR (hz[2], 8000.0f, 0.05f);
    EXPECT_THROW (melFrequencies (4, 100.0f, 100.0f, false), MelvaraException);

    EXPECT_NO_THROW (melFilterbank (22050, 2048, { 128, 0.0f, 0.0f, false, 1 }));
    // 12000 Hz lies above 11025, half the sample rate, and is refused, while an upper limit of 0
    // in the line before is accepted.
    EXPECT_THROW (melFilterbank (22050, 2048, { 128, 0.0f, 12000.0f, false, 1 }), MelvaraException);

    const float power[] { 1.0f, 2.0f, 3.0f, 4.0f };   // two bins, two frames
    const float weights[] { 1.0f, 0.5f };
    // Values are stored bin by bin, so frame 0 is 1 * 1 + 3 * 0.5 = 2.5 and frame 1 is 2 * 1 + 4 *
    // 0.5 = 4.
    EXPECT_EQ (applyFilterbank (power, 2, 2, weights, 1), (std::vector<float> { 2.5f, 4.0f }));
    EXPECT_THROW (applyFilterbank (nullptr, 2, 2, weights, 1), MelvaraException);
}

TEST (MelvaraOnset, RisesAreSummedAndNormalised)
{
    MelSpectrogram mel;
    mel.nMels = 2;
    mel.nFrames = 3;
    mel.values = { 1.0f, std::exp (1.0f), 1.0f,      // band 0: rises by 1, then falls
                   1.0f, std::exp (2.0f), std::exp (2.0f) };

    // The rises are taken on logarithms: 1 in band 0 plus 2 in band 1 makes 3. The later fall of
    // band 0 counts as 0, not as -1.
    EXPECT_EQ (onsetStrength (mel, { 1, false, false }), (std::vector<float> { 0.0f, 3.0f, 0.0f }));
    // A lag of 3 reaches past all three frames, so there is no rise to measure and the flat result
    // must not be divided by its zero deviation.
    EXPECT_EQ (onsetStrength (mel, { 3, true, true }), (std::vector<float> (3, 0.0f)));

    const auto centred = onsetStrength (mel, { 1, true, false });
    EXPECT_NEAR (centred[0] + centred[1] + centred[2], 0.0f, 1.0e-5f);

    const auto standard = onsetStrength (mel, { 1, true, true });
    // Around the mean of 1 the deviations are -1, 2 and -1. Dividing their squares, 6 in sum, by n
    // - 1 = 2 gives a variance of 3.
    EXPECT_NEAR (standard[1], 2.0f / std::sqrt (3.0f), 1.0e-5f);

    mel.nFrames = 1;
    mel.values = { 1.0f, 1.0f };
    EXPECT_EQ (onsetStrength (mel, { 1, true, false }), (std::vector<float> { 0.0f }));
    EXPECT_THROW (onsetStrength (mel, { 0, true, false }), MelvaraException);
}

TEST (MelvaraTempo, VotesClusterAndChoose)
{
    // The lag is truncated: 60 * 22050 / 512 / 300 is about 8.6 and becomes 8. A tempo of 0 gives
    // lag 0 instead of a division by zero.
    EXPECT_EQ (bpmToLag (300.0f, 22050, 512), 8);
    EXPECT_EQ (bpmToLag (30.0f, 22050, 512), 86);
    EXPECT_EQ (bpmToLag (0.0f, 22050, 512), 0);

    // Tempos an octave apart share a cluster, so 240 joins 120 while 100 stays separate.
    const auto together = clusterTempi ({ { 120.0f, 5 }, { 240.0f, 3 } });
    EXPECT_EQ (together.size(), 1u);
    EXPECT_EQ (clusterTempi ({ { 120.0f, 5 }, { 100.0f, 3 } }).size(), 2u);

    // Votes alone do not decide: 60 bpm holds 80 of the 100 votes and still loses to 100 bpm.
    EXPECT_EQ (chooseTempo (clusterTempi ({ { 60.0f, 80 }, { 100.0f, 20 } }), 100), std::make_pair (100.0f, 20.0f));
    EXPECT_EQ (chooseTempo (clusterTempi ({ { 70.0f, 10 }, { 140.0f, 4 } }), 14).first, 140.0f);

    EXPECT_EQ (estimateTempo ({ 1.0f }, 22050, 512, {}).bpm, 120.0f);
    EXPECT_EQ (estimateTempo (std::vector<float> (500, 0.3f), 22050, 512, {}).confidence, 0.0f);
    EXPECT_EQ (estimateTempo (std::vector<float> (500, 0.3f), 22050, 512, { 100.0f, 100.0f, 90.0f }).bpm, 90.0f);
}

TEST (MelvaraBeats, TrackerEdgesAndAClickTrack)
{
    EXPECT_THROW (trackBeats (nullptr, 0, 44100), MelvaraException);

    try
    {
        const float one = 0.0f;
        trackBeats (&one, 1, 0);
        FAIL();
    }
    catch (const MelvaraException& e)
    {
        EXPECT_EQ (e.code, ErrorCode::InvalidParameter);
    }

    // Silence: beats one start period apart, every one kept, and no metre heard.
    BeatTracker silent (std::vector<float> (400, 0.0f), 22050, 512, {});
    EXPECT_GE (silent.getBeats().size(), 8u);
    // A numerator is given even when nothing was heard, so it means something only together with
    // the confidence.
    EXPECT_EQ (silent.getTimeSignature().numerator, 3);
    EXPECT_EQ (silent.getTimeSignature().confidence, 0.0f);

    BeatTracker none (std::vector<float> (200, 0.0f), 22050, 512, { 0.0f, 30.0f, 300.0f, 100.0f, true, 2048, 512 });
    EXPECT_TRUE (none.getBeats().empty());

    const auto clicks = clickTrack (44100, 120.0, 30.0);
    const auto beats = trackBeats (clicks.data(), clicks.size(), 44100);
    ASSERT_GT (beats.size(), 10u);
    std::vector<float> gaps;

    for (size_t i = 1; i < beats.size(); ++i)
        gaps.push_back (beats[i] - beats[i - 1]);

    // The median ignores a few missed or doubled beats, which would pull an average away from 0.5
    // s.
    std::nth_element (gaps.begin(), gaps.begin() + (std::ptrdiff_t) gaps.size() / 2, gaps.end());
    EXPECT_NEAR (gaps[gaps.size() / 2], 0.5f, 0.024f);
}

} // namespace
