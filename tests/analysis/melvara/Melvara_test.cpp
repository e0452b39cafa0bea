/*
 * Checks the error type's codes and texts, how audio is built and shared, and how samples are
 * brought down to the analysis rate. Bad parameters must surface as exceptions that carry their
 * code. The resampling tests check lengths first, then the signal itself, and last the preparation
 * step that decides whether to resample at all.
 */
#include "analysis/melvara/Melvara.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace melvara;

// Gives the code of the MelvaraException the action throws, or Ok when it returns normally. An
// exception of another type passes through and fails the calling test.
ErrorCode codeOf (const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const MelvaraException& e)
    {
        return e.code;
    }

    return ErrorCode::Ok;
}

TEST (MelvaraErrors, CodesReadAsTheirTexts)
{
    struct Case { int code; const char* text; };

    const Case cases[] {
        { 0, "OK" }, { 1, "File not found" }, { 2, "Invalid format" }, { 3, "Decode failed" },
        { 4, "Invalid parameter" }, { 5, "Out of memory" }, { 6, "Not implemented" }, { 9, "Unknown error" }, { -1, "Unknown error" },
    };

    for (const auto& c : cases)
    {
        // The cast lets in numbers with no text of their own: 9 and -1 both read as "Unknown
        // error", yet the exception keeps the number it was given.
        const MelvaraException e ((ErrorCode) c.code);
        EXPECT_STREQ (e.what(), c.text) << c.code;
        EXPECT_EQ ((int) e.code, c.code);
    }

    const MelvaraException custom (ErrorCode::OutOfMemory, "Failed to allocate KissFFT config");
    // The copy must keep the custom text and not fall back to the code's own "Out of memory".
    const auto copy = custom;
    EXPECT_STREQ (copy.what(), "Failed to allocate KissFFT config");
    EXPECT_EQ (copy.code, ErrorCode::OutOfMemory);
}

TEST (MelvaraAudio, IsBuiltCheckedAndShared)
{
    const float samples[] { 0.1f, 0.2f, 0.3f };

    try
    {
        Audio::fromSamples (samples, 3, 0);
        FAIL() << "no exception";
    }
    catch (const MelvaraException& e)
    {
        EXPECT_STREQ (e.what(), "Invalid parameter");
        EXPECT_EQ (e.code, ErrorCode::InvalidParameter);
    }

    EXPECT_EQ (codeOf ([] { Audio::fromVector ({ 1.0f }, -5); }), ErrorCode::InvalidParameter);

    // No samples is valid input as long as the rate is positive, and the rate is kept.
    const auto none = Audio::fromSamples (samples, 0, 8000);
    EXPECT_EQ (none.length, 0u);
    EXPECT_EQ (none.sampleRate, 8000);

    const Audio empty;
    EXPECT_EQ (empty.data(), nullptr);
    EXPECT_EQ (empty.copy().sampleRate, 0);

    const auto audio = Audio::fromSamples (samples, 3, 8000);
    // Copying the object shares the samples, so the pointers match; copy() duplicates them.
    const auto shared = audio;
    EXPECT_EQ (shared.data(), audio.data());

    const auto copied = audio.copy();
    EXPECT_NE (copied.data(), audio.data());
    EXPECT_EQ (copied.data()[2], 0.3f);
}

TEST (MelvaraResampling, LengthsFollowTheRatioRoundedToTheNearest)
{
    struct Case { std::size_t count; int from, to; std::size_t expected; };

    // Halves round up: 1001 * 22050 / 44100 = 500.5 gives 501, and a single sample, 0.5, still
    // gives 1.
    const Case cases[] {
        { 1001,   44100, 22050, 501 },
        { 100000, 48000, 22050, 45938 },
        { 1,      44100, 22050, 1 },
        { 3,      22050, 44100, 6 },
        { 0,      44100, 22050, 0 },
    };

    for (const auto& c : cases)
    {
        const std::vector<float> input (c.count, 0.25f);
        EXPECT_EQ (resampleSamples (input.data(), input.size(), c.from, c.to).size(), c.expected) << c.count << " " << c.from;
    }

    const float one = 1.0f;
    EXPECT_EQ (codeOf ([&] { resampleSamples (&one, 1, 0, 22050); }), ErrorCode::InvalidParameter);
    EXPECT_EQ (codeOf ([&] { resampleSamples (&one, 1, 44100, 0); }), ErrorCode::InvalidParameter);
}

TEST (MelvaraResampling, KeepsASineAndItsLevel)
{
    std::vector<float> sine (44100);

    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = 0.5f * (float) std::sin (2.0 * 3.141592653589793 * 1000.0 * (double) i / 44100.0);

    // The 1000 Hz tone lies far below 11025 Hz, half the new rate, so it must pass at its full
    // level.
    const auto out = resampleSamples (sine.data(), sine.size(), 44100, 22050);
    ASSERT_EQ (out.size(), 22050u);

    // Away from the edges, the output is the same sine at the new rate.
    for (size_t i = 1000; i < 21000; i += 997)
        EXPECT_NEAR (out[i], 0.5f * (float) std::sin (2.0 * 3.141592653589793 * 1000.0 * (double) i / 22050.0), 1.0e-3f) << i;
}

TEST (MelvaraPreparation, ResamplesOnlyAbove22050)
{
    const std::vector<float> input (1000, 0.5f);

    const auto same = prepareForAnalysis (input.data(), input.size(), 22050);
    EXPECT_EQ (same.sampleRate, 22050);
    EXPECT_EQ (std::vector<float> (same.data(), same.data() + same.length), input);

    const auto low = prepareForAnalysis (input.data(), input.size(), 8000);
    EXPECT_EQ (low.sampleRate, 8000);
    EXPECT_EQ (low.length, 1000u);

    // 1000 * 22050 / 22051 is about 999.95 and rounds back to 1000, so only the reported rate
    // shows that resampling took place.
    const auto high = prepareForAnalysis (input.data(), input.size(), 22051);
    EXPECT_EQ (high.sampleRate, 22050);
    EXPECT_EQ (high.length, 1000u);

    // Empty input comes back with rate 0, unlike fromSamples, which keeps the rate it is given.
    const auto nothing = prepareForAnalysis (input.data(), 0, 44100);
    EXPECT_EQ (nothing.length, 0u);
    EXPECT_EQ (nothing.sampleRate, 0);

    const auto audio = Audio::fromSamples (input.data(), input.size(), 44100);
    // Equal rates still give samples of their own, not a shared view.
    const auto copy = resample (audio, 44100);
    EXPECT_NE (copy.data(), audio.data());
    EXPECT_EQ (copy.length, 1000u);
}

} // namespace
