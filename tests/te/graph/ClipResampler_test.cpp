#include "te/graph/ClipResampler.h"

#include <gtest/gtest.h>
#include <cmath>
#include <random>
#include <vector>

namespace
{
using te::ClipResampler;

constexpr double pi = juce::MathConstants<double>::pi;

double toDb (double x)     { return 20.0 * std::log10 (std::max (x, 1.0e-30)); }

/** The worst error, over many source positions, of the kernel applied to a unit cosine of
    `cycles` per source frame: against the cosine itself where it is to pass, against
    silence where it is to be stopped. */
double resamplerWorstErrorDb (const ClipResampler& resampler, double cycles, bool passes)
{
    constexpr int length = 4096;
    std::vector<float> left (length), right (length);

    for (int i = 0; i < length; ++i)
    {
        left[(size_t) i] = (float) std::cos (2.0 * pi * cycles * i);
        right[(size_t) i] = (float) std::sin (2.0 * pi * cycles * i);
    }

    std::mt19937 random (7);
    const auto margin = resampler.getNumTaps() + 1;
    std::uniform_real_distribution<double> where (margin, length - margin);
    std::vector<double> positions (2000);

    for (auto& p : positions)
        p = where (random);

    std::vector<float> outL (positions.size()), outR (positions.size());
    const float* frames[2] { left.data(), right.data() };
    float* dest[2] { outL.data(), outR.data() };
    resampler.process (frames, 2, 0, positions.data(), (int) positions.size(), dest);

    double worst = 0.0;

    for (size_t k = 0; k < positions.size(); ++k)
    {
        const auto expectedL = passes ? std::cos (2.0 * pi * cycles * positions[k]) : 0.0;
        const auto expectedR = passes ? std::sin (2.0 * pi * cycles * positions[k]) : 0.0;
        worst = std::max ({ worst, std::abs (outL[k] - expectedL), std::abs (outR[k] - expectedR) });
    }

    return toDb (worst);
}

// Tones in hertz at a pair of rates: within the passband they come out as the ideal
// band-limited signal would be at any point between samples; at or above the lower
// rate's Nyquist frequency (images when upsampling, aliases when downsampling) they
// are gone.
TEST (ClipResamplerTest, PassbandIsFlatAndStopbandIsSilent)
{
    struct Case { double sourceRate, outputRate, hz; bool passes; double limitDb; };
    const Case cases[] {
        { 44100.0, 48000.0,     0.0, true,  -110.0 },
        { 44100.0, 48000.0,  1000.0, true,  -110.0 },
        { 44100.0, 48000.0, 10000.0, true,  -110.0 },
        { 44100.0, 48000.0, 16000.0, true,  -105.0 },
        { 44100.0, 48000.0, 19000.0, true,  -100.0 },
        { 48000.0, 44100.0,  1000.0, true,  -110.0 },
        { 48000.0, 44100.0, 16000.0, true,  -105.0 },
        { 48000.0, 44100.0, 22100.0, false, -105.0 },
        { 48000.0, 44100.0, 23999.0, false, -105.0 },
        { 96000.0, 48000.0,  1000.0, true,  -110.0 },
        { 96000.0, 48000.0, 16000.0, true,  -110.0 },
        { 96000.0, 48000.0, 20000.0, true,  -105.0 },
        { 96000.0, 48000.0, 24000.0, false, -105.0 },
        { 96000.0, 48000.0, 30000.0, false, -105.0 },
        { 96000.0, 48000.0, 47000.0, false, -105.0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.sourceRate) + " -> " + juce::String (c.outputRate) + " Hz, tone " + juce::String (c.hz));
        const auto resampler = ClipResampler::forRates (c.sourceRate, c.outputRate);
        EXPECT_LE (resamplerWorstErrorDb (*resampler, c.hz / c.sourceRate, c.passes), c.limitDb);
    }
}

TEST (ClipResamplerTest, TablesAreSharedPerRatioAndWidenWhenDownsampling)
{
    const auto up = ClipResampler::forRates (44100.0, 48000.0);
    EXPECT_EQ (ClipResampler::forRates (22050.0, 96000.0), up);     // every upsampling ratio
    EXPECT_EQ (up->getStretch(), 1.0);

    const auto down = ClipResampler::forRates (96000.0, 48000.0);
    EXPECT_NE (down, up);
    EXPECT_EQ (ClipResampler::forRates (192000.0, 96000.0), down);
    EXPECT_EQ (down->getStretch(), 2.0);
    EXPECT_GE (down->getNumTaps(), 2 * up->getNumTaps());
    EXPECT_EQ (down->getFramesBefore() + down->getFramesAfter() + 1, down->getNumTaps());

    // The kernel ends inside the frames it reads: none of it is cut off.
    for (auto* r : { up.get(), down.get() })
    {
        EXPECT_GT (r->kernelAt (0.0), 0.0);
        EXPECT_EQ (r->kernelAt (r->getFramesAfter() + 1.0), 0.0);
        EXPECT_EQ (r->kernelAt (-r->getFramesBefore() - 1.0), 0.0);
    }
}

// A playback context is freed and made again around every bounce: the table it used
// outlives its last user, so making the context again does not rebuild it.
TEST (ClipResamplerTest, ARecentTableOutlivesItsLastUser)
{
    for (const auto& rates : { std::pair { 48000.0, 44100.0 }, std::pair { 44100.0, 48000.0 } })
    {
        std::weak_ptr<const ClipResampler> table = ClipResampler::forRates (rates.first, rates.second);
        EXPECT_FALSE (table.expired()) << rates.first << " -> " << rates.second;
        EXPECT_EQ (ClipResampler::forRates (rates.first, rates.second), table.lock());
    }
}

// However a stretch of positions is cut into runs, each output sample is the same: it
// depends on its position only.
TEST (ClipResamplerTest, RunsFitTheScratchAndGiveTheSameSamplesHoweverCut)
{
    const auto resampler = ClipResampler::forRates (44100.0, 48000.0);
    const auto ratio = 44100.0 / 48000.0;
    constexpr int num = 3000;
    std::vector<double> positions (num);

    for (int i = 0; i < num; ++i)
        positions[(size_t) i] = 100.25 + (i % 1000) * ratio;        // goes back twice, like a loop

    std::vector<float> source (4000);
    std::mt19937 random (3);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);

    for (auto& s : source)
        s = noise (random);

    auto runAll = [&] (int capacity, int chunk)
    {
        std::vector<float> out ((size_t) num), scratch ((size_t) capacity);
        int runs = 0;

        for (int i = 0; i < num;)
        {
            const auto run = resampler->planRun (positions.data() + i, std::min (chunk, num - i), capacity);
            EXPECT_GT (run.numOutputs, 0);
            EXPECT_LE (run.numFrames, capacity);

            if (run.numOutputs <= 0)
                break;

            // Like a file read: silence outside the source.
            for (int f = 0; f < run.numFrames; ++f)
            {
                const auto frame = run.firstFrame + f;
                scratch[(size_t) f] = frame >= 0 && frame < (juce::int64) source.size() ? source[(size_t) frame] : 0.0f;
            }

            const float* frames[1] { scratch.data() };
            float* dest[1] { out.data() + i };
            resampler->process (frames, 1, run.firstFrame, positions.data() + i, run.numOutputs, dest);
            i += run.numOutputs;
            ++runs;
        }

        return std::make_pair (out, runs);
    };

    const auto whole = runAll (resampler->getFramesNeeded (num, ratio), num);
    EXPECT_EQ (whole.second, 3);    // a run ends where the positions go back

    struct Case { int capacity, chunk; };
    const Case cases[] { { resampler->getNumTaps(), num }, { resampler->getFramesNeeded (64, ratio), 64 },
                         { resampler->getFramesNeeded (512, ratio), 512 }, { 1000, 4096 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE ("capacity " + juce::String (c.capacity) + ", chunks of " + juce::String (c.chunk));
        EXPECT_EQ (runAll (c.capacity, c.chunk).first, whole.first);
    }

    EXPECT_EQ (resampler->planRun (positions.data(), num, resampler->getNumTaps() - 1).numOutputs, 0);
}

// A mono source gives the samples the first channel of a stereo one would.
TEST (ClipResamplerTest, OneChannelMatchesTheFirstOfTwo)
{
    for (auto rates : { std::pair { 44100.0, 48000.0 }, std::pair { 96000.0, 44100.0 } })
    {
        SCOPED_TRACE (juce::String (rates.first) + " -> " + juce::String (rates.second));
        const auto resampler = ClipResampler::forRates (rates.first, rates.second);
        std::vector<float> left (3000), right (3000);
        std::mt19937 random (11);
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);

        for (size_t i = 0; i < left.size(); ++i)
        {
            left[i] = noise (random);
            right[i] = noise (random);
        }

        std::vector<double> positions (500);

        for (size_t k = 0; k < positions.size(); ++k)
            positions[k] = 800.7 + (double) k * rates.first / rates.second;

        std::vector<float> mono (positions.size()), outL (positions.size()), outR (positions.size());
        const float* both[2] { left.data(), right.data() };
        float* stereoOut[2] { outL.data(), outR.data() };
        float* monoOut[1] { mono.data() };
        resampler->process (both, 2, 0, positions.data(), (int) positions.size(), stereoOut);
        resampler->process (both, 1, 0, positions.data(), (int) positions.size(), monoOut);
        EXPECT_EQ (mono, outL);
        EXPECT_NE (outR, outL);
    }
}

// A whole buffer at another rate (the metronome's click files): the tone is kept, and
// the output lines up with the source in time.
TEST (ClipResamplerTest, ConvertsWholeBuffers)
{
    struct Case { double from, to; };
    const Case cases[] { { 44100.0, 48000.0 }, { 48000.0, 44100.0 }, { 22050.0, 96000.0 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.from) + " -> " + juce::String (c.to));
        const int inLength = (int) c.from / 10;
        std::vector<float> in ((size_t) inLength);

        for (int i = 0; i < inLength; ++i)
            in[(size_t) i] = (float) (0.5 * std::sin (2.0 * pi * 1000.0 * i / c.from));

        const int outLength = (int) std::ceil (inLength * c.to / c.from);
        std::vector<float> out ((size_t) outLength, 99.0f);
        ClipResampler::convert (in.data(), inLength, c.from, out.data(), outLength, c.to);

        double worst = 0.0;

        for (int j = outLength / 4; j < outLength * 3 / 4; ++j)
            worst = std::max (worst, std::abs (out[(size_t) j] - 0.5 * std::sin (2.0 * pi * 1000.0 * j / c.to)));

        EXPECT_LE (toDb (worst / 0.5), -100.0);
        EXPECT_LE (std::abs (out.back()), 0.5f);     // every sample written
    }
}

} // namespace
