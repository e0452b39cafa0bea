/*
 * Checks the AAC decoder on a second of encoded sine, on headers it must refuse and on noise.
 * decodePieces() feeds a fresh decoder and sums up what its onOutput callback delivers, so a case
 * can fail by the returned flag or by the gathered totals. The cases separate input that yields no
 * sound but leaves the decoder working from input that makes it unusable.
 */
#include "platform/aac/FfmpegAacDecoder.h"
#include "support/AdtsEncoder.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace
{
using ostrevane::platform::FfmpegAacDecoder;
namespace test = ostrevane::test;
using Bytes = std::vector<std::uint8_t>;

const Bytes& oneSecondStream()
{
    // Encoded on first use and then shared by the tests, which only read it.
    static const Bytes stream = test::encodeAdtsSine (1.0);
    return stream;
}

struct Decoded
{
    bool ok = true;
    int frames = 0, channels = 0;
    double rate = 0;
    float peak = 0;
};

/** Feeds the pieces in order and gathers what comes out. */
Decoded decodePieces (const std::vector<Bytes>& pieces)
{
    Decoded result;
    FfmpegAacDecoder decoder;
    // Set before the first decode(), since the output comes through it. It may run many times:
    // frames add up and the peak is taken over all of them, while channels and rate hold the last
    // values.
    decoder.onOutput = [&] (const float* samples, int frames, int channels, double rate)
    {
        result.frames += frames;
        result.channels = channels;
        result.rate = rate;
        for (int i = 0; i < frames * channels; ++i)
            result.peak = std::max (result.peak, std::abs (samples[i]));
    };

    // decode() stands on the left of && so that later pieces are still fed after one has failed;
    // once false, the flag stays false.
    for (const auto& piece : pieces)
        result.ok = decoder.decode (piece.data(), piece.size()) && result.ok;

    return result;
}

/** The stream after bytes that start no valid header. */
Bytes withGarbagePrefix (const Bytes& stream)
{
    auto prefixed = stream;
    // Each 0xFF is followed by a byte whose upper four bits are not all set, so neither pair is a
    // sync word.
    const std::uint8_t garbage[] { 0x00, 0xFF, 0x12, 0x34, 0xFF, 0x0F, 0x47 };
    prefixed.insert (prefixed.begin(), std::begin (garbage), std::end (garbage));
    return prefixed;
}

TEST (FfmpegAacDecoder, DecodesWholeFramesFromAnyPieces)
{
    const auto& stream = oneSecondStream();
    ASSERT_GT (stream.size(), 1000u);
    // The cut is placed without regard to frame limits; where it falls inside a frame, the decoder
    // has to keep the first part until the rest arrives.
    const auto half = stream.size() / 2 + 3;
    const Bytes first (stream.begin(), stream.begin() + (std::ptrdiff_t) half), second (stream.begin() + (std::ptrdiff_t) half, stream.end());

    struct Case { const char* name; std::vector<Bytes> pieces; };
    const Case cases[] {
        { "the whole stream",       { stream } },
        { "a frame split in two",   { first, second } },
        { "a garbage prefix",       { withGarbagePrefix (stream) } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto decoded = decodePieces (c.pieces);
        EXPECT_TRUE (decoded.ok);
        EXPECT_EQ (decoded.channels, 2);
        EXPECT_EQ (decoded.rate, 44100.0);
        // The encoder's priming and padding make the count a little more than a second.
        EXPECT_GE (decoded.frames, 44100);
        // The allowance is three AAC frames of 1024 samples, so the count must lie between 44100
        // and 47172.
        EXPECT_LE (decoded.frames, 44100 + 3 * 1024);
        EXPECT_NEAR (decoded.peak, 0.5f, 0.1f);
    }
}

/** Three frames of zeros behind the given header fields. */
Bytes zeroFrames (int samplingIndex, int channels)
{
    Bytes bytes;
    for (int i = 0; i < 3; ++i)
    {
        const auto header = test::adtsHeader (100, samplingIndex, channels);
        bytes.insert (bytes.end(), header.begin(), header.end());
        bytes.insert (bytes.end(), 100, 0);
    }
    return bytes;
}

TEST (FfmpegAacDecoder, RefusedHeadersAndTruncationDecodeNothingWithoutFailing)
{
    const auto& stream = oneSecondStream();

    struct Case { const char* name; Bytes bytes; };
    // The first three cases have headers that are refused; the last two break off before a frame
    // is complete. Neither kind is an error: decode() returns true and frames stays 0.
    const Case cases[] {
        { "sampling index 13",       zeroFrames (13, 2) },
        { "sampling index 15",       zeroFrames (15, 2) },
        { "channel configuration 0", zeroFrames (4, 0) },
        { "a truncated first frame", Bytes (stream.begin(), stream.begin() + 100) },
        { "fewer than 7 bytes",      Bytes (stream.begin(), stream.begin() + 6) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto decoded = decodePieces ({ c.bytes });
        EXPECT_TRUE (decoded.ok);
        EXPECT_EQ (decoded.frames, 0);
    }
}

TEST (FfmpegAacDecoder, RandomBytesMakeItUnusableWithoutACrash)
{
    // A fixed seed gives the same noise on each run, so the outcome does not vary.
    std::mt19937 random (25);
    Bytes noise (1 << 18);
    for (auto& b : noise)
        b = (std::uint8_t) random();

    FfmpegAacDecoder decoder;
    bool ok = true;
    // The 262144 bytes go in as 64 pieces of 4096. The loop stops at the first refusal, so ok
    // tells whether one came at all.
    for (size_t at = 0; at < noise.size() && ok; at += 4096)
        ok = decoder.decode (noise.data() + at, 4096);

    EXPECT_FALSE (ok);
    EXPECT_FALSE (decoder.isUsable());
    EXPECT_FALSE (decoder.decode (oneSecondStream().data(), oneSecondStream().size())) << "unusable for good";
}

} // namespace
