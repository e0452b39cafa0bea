#include "analysis/melvara/MelvaraKey.h"
#include "analysis/melvara/MelvaraWorkspace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{
using namespace melvara;

constexpr std::size_t megabyte = std::size_t (1) << 20;

/** Each test starts and ends with an empty store (other tests' analyses leave buffers). */
struct MelvaraWorkspace : ::testing::Test
{
    void SetUp() override       { workspace::releaseAll(); }
    void TearDown() override    { workspace::releaseAll(); }
};

TEST_F (MelvaraWorkspace, BuffersComeBackBestFitAndTheStoreStaysWithinItsBound)
{
    // A buffer given back is handed out again for a request it can hold, the smallest first.
    auto big = workspace::takeFloats (4 * megabyte);
    auto small = workspace::takeFloats (megabyte);
    const auto* bigData = big.data();
    const auto* smallData = small.data();
    workspace::give (std::move (big));
    workspace::give (std::move (small));
    EXPECT_EQ (workspace::heldBytes(), 5 * megabyte * sizeof (float));

    auto again = workspace::takeFloats (megabyte / 2);
    EXPECT_EQ (again.data(), smallData);
    EXPECT_EQ (again.size(), megabyte / 2);
    auto larger = workspace::takeFloats (3 * megabyte);
    EXPECT_EQ (larger.data(), bigData);
    EXPECT_EQ (workspace::heldBytes(), 0u);

    // Nothing held fits: a new buffer, zeroed.
    auto fresh = workspace::takeFloats (5 * megabyte);
    EXPECT_NE (fresh.data(), bigData);
    EXPECT_EQ (fresh[5 * megabyte - 1], 0.0f);

    // Complex buffers are a kind of their own.
    workspace::give (std::move (again));
    EXPECT_EQ (workspace::takeComplex (megabyte / 8).size(), megabyte / 8);
    EXPECT_EQ (workspace::heldBytes(), megabyte * sizeof (float));

    // Small buffers are not kept; nor is one larger than the whole bound.
    workspace::releaseAll();
    workspace::give (std::vector<float> (16));
    EXPECT_EQ (workspace::heldBytes(), 0u);

    // Past the bound the oldest buffers go first.
    const auto quarter = workspace::maxHeldBytes / 4 / sizeof (float);
    std::vector<const float*> given;

    for (int i = 0; i < 5; ++i)
    {
        std::vector<float> v (quarter);
        given.push_back (v.data());
        workspace::give (std::move (v));
        EXPECT_LE (workspace::heldBytes(), workspace::maxHeldBytes);
    }

    EXPECT_EQ (workspace::heldBytes(), workspace::maxHeldBytes);

    for (int i = 0; i < 4; ++i)
        EXPECT_NE (workspace::takeFloats (quarter).data(), given[0]);
}

TEST_F (MelvaraWorkspace, ARecycledSignalGoesBackWhenItsLastViewEnds)
{
    auto buffer = workspace::takeFloats (megabyte);
    buffer[10] = 0.5f;
    const auto* data = buffer.data();

    {
        const auto audio = workspace::recycledAudio (std::move (buffer), 10, 100, 22050);
        EXPECT_EQ (audio.data(), data + 10);
        EXPECT_EQ (audio.data()[0], 0.5f);

        const auto view = audio;
        EXPECT_EQ (workspace::heldBytes(), 0u);
    }

    EXPECT_EQ (workspace::heldBytes(), megabyte * sizeof (float));
    EXPECT_EQ (workspace::takeFloats (megabyte).data(), data);

    EXPECT_THROW (workspace::recycledAudio (std::vector<float> (8), 4, 5, 22050), MelvaraException);
    EXPECT_THROW (workspace::recycledAudio (std::vector<float> (8), 0, 8, 0), MelvaraException);
}

std::vector<float> chordOf (int rate, double seconds, std::initializer_list<double> hz, float noise)
{
    std::vector<float> out ((size_t) (rate * seconds), 0.0f);
    std::uint32_t state = 12345;

    for (size_t i = 0; i < out.size(); ++i)
    {
        for (const auto f : hz)
            out[i] += 0.2f * (float) std::sin (2.0 * 3.141592653589793 * f * (double) i / rate);

        state = state * 1664525u + 1013904223u;
        out[i] += noise * ((float) (state >> 8) / 16777216.0f - 0.5f);
    }

    return out;
}

struct Analysis
{
    std::vector<float> chroma;
    std::vector<ChordSegment> segments;
    KeyEstimate key;
};

Analysis analyse (const std::vector<float>& samples, int rate)
{
    KeyAnalyzer analyzer (Audio::fromSamples (samples.data(), samples.size(), rate), {});
    Analysis a;
    a.segments = analyzer.segments();
    a.key = reconcileKey (analyzer.key(), a.segments);
    a.chroma = analyzer.chroma().values;
    return a;
}

// The buffers an analysis takes hold what the one before left there: no figure may depend
// on it. A long, loud signal fills them with other values, then a shorter one must come out
// exactly as it did from fresh memory, at both rates (resampled or not).
TEST_F (MelvaraWorkspace, AnalysesOverReusedBuffersGiveExactlyTheFiguresOfFreshOnes)
{
    for (const auto rate : { 44100, 22050 })
    {
        SCOPED_TRACE (rate);
        const auto shorter = chordOf (rate, 5.0, { 261.63, 329.63, 392.0 }, 0.01f);
        const auto longer = chordOf (rate, 8.0, { 220.0, 277.18, 329.63 }, 0.3f);

        workspace::releaseAll();
        const auto fresh = analyse (shorter, rate);
        EXPECT_GT (workspace::heldBytes(), 0u);

        // Only the long analysis's buffers, full of its own values, are there to take.
        workspace::releaseAll();
        analyse (longer, rate);
        const auto reused = analyse (shorter, rate);

        ASSERT_EQ (reused.chroma.size(), fresh.chroma.size());
        EXPECT_EQ (std::memcmp (reused.chroma.data(), fresh.chroma.data(), fresh.chroma.size() * sizeof (float)), 0);
        ASSERT_EQ (reused.segments.size(), fresh.segments.size());
        EXPECT_EQ (std::memcmp (reused.segments.data(), fresh.segments.data(), fresh.segments.size() * sizeof (ChordSegment)), 0);
        EXPECT_EQ (reused.key.root, fresh.key.root);
        EXPECT_EQ (reused.key.mode, fresh.key.mode);
        EXPECT_EQ (reused.key.confidence, fresh.key.confidence);
    }
}

} // namespace
