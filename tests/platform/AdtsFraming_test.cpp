/*
 * Checks that an ADTS header is read or refused by its fields, and that the framer finds a frame
 * inside a byte stream. The tests build their frames with adtsFrame() and follow the consumed
 * count of nextFrame(), which tells the caller how many bytes it may drop even when no frame was
 * found.
 */
#include "platform/aac/AdtsFraming.h"

#include <vector>

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane::platform;

/** An ADTS header for a frame of `length` bytes, then zero payload. */
std::vector<std::uint8_t> adtsFrame (size_t length, int samplingIndex = 4, int channels = 2)
{
    // The 7 header bytes are there even for a smaller length, so the case of 6 is refused for the
    // length it states and not for missing data.
    std::vector<std::uint8_t> f (std::max<size_t> (length, 7), 0);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = (std::uint8_t) ((1 << 6) | (samplingIndex << 2) | (channels >> 2));
    // The 13-bit length spans three bytes: 2 bits here, 8 in the next and 3 in the one after. For
    // 300 they are 0, 37 and 4, and 37 * 8 + 4 = 300.
    f[3] = (std::uint8_t) (((channels & 3) << 6) | ((length >> 11) & 3));
    f[4] = (std::uint8_t) ((length >> 3) & 0xFF);
    f[5] = (std::uint8_t) (((length & 7) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

TEST (AdtsFraming, HeadersAreReadOrRefused)
{
    struct Case { size_t length; int index, channels; bool valid; int rate; };
    const Case cases[] { { 300, 4, 2, true, 44100 }, { 300, 3, 1, true, 48000 }, { 300, 12, 2, true, 7350 },
                         { 300, 13, 2, false, 0 }, { 300, 15, 2, false, 0 }, { 300, 4, 0, false, 0 },
                         { 6, 4, 2, false, 0 }, { 7, 4, 2, true, 44100 } };

    for (const auto& c : cases)
    {
        const auto f = adtsFrame (c.length, c.index, c.channels);
        const auto header = readAdtsHeader (f.data(), f.size());
        ASSERT_EQ (header.has_value(), c.valid) << c.length << " " << c.index << " " << c.channels;

        if (header)
        {
            EXPECT_EQ (header->sampleRate, c.rate);
            EXPECT_EQ (header->frameLength, c.length);
            EXPECT_EQ (header->channelConfiguration, c.channels);
        }
    }
}

TEST (AdtsFraming, GarbageIsSkippedAndSplitFramesWait)
{
    // The 0xFF is followed by 0x12, so the two do not form a sync word.
    std::vector<std::uint8_t> stream { 0x00, 0xFF, 0x12, 0x34 };
    const auto frame = adtsFrame (20);
    stream.insert (stream.end(), frame.begin(), frame.end());

    size_t consumed = 0;
    EXPECT_FALSE (AdtsFramer::nextFrame (stream.data(), stream.size() - 1, consumed).has_value()) << "one byte short";
    EXPECT_EQ (consumed, 4u) << "the garbage before the header may go";

    const auto found = AdtsFramer::nextFrame (stream.data(), stream.size(), consumed);
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (found->first, 4u);
    EXPECT_EQ (consumed, stream.size());

    const std::vector<std::uint8_t> random { 0x13, 0x37, 0xFF, 0x00, 0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03 };
    EXPECT_FALSE (AdtsFramer::nextFrame (random.data(), random.size(), consumed).has_value());
    // Of the 10 bytes 4 are given up; the last 6 could still be the start of a header.
    EXPECT_EQ (consumed, random.size() - 6) << "fewer than 7 bytes are kept for the next read";
}

} // namespace
