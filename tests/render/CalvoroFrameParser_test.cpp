/*
 * Feeds hand-built byte streams to the frame parser and checks what its callback hands on and what
 * feed returns. A frame is a type byte, a four-byte length with the high byte first, then the
 * payload. The cases cover frames cut at awkward places, bytes after the status frame, and the
 * limits on type and length.
 */
#include "render/CalvoroFrameParser.h"

#include <vector>

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;
using Type = CalvoroFrameParser::FrameType;

// The length is written as given and not checked against the payload, so a test can announce more
// bytes than it supplies.
std::vector<std::uint8_t> frame (std::uint8_t type, std::uint32_t length, const std::string& payload = {})
{
    std::vector<std::uint8_t> bytes (5 + payload.size());
    bytes[0] = type;
    for (int i = 0; i < 4; ++i)
        bytes[(size_t) i + 1] = (std::uint8_t) (length >> (24 - 8 * i));
    std::copy (payload.begin(), payload.end(), bytes.begin() + 5);
    return bytes;
}

struct Parsed
{
    CalvoroFrameParser parser;
    std::vector<std::pair<Type, std::string>> frames;

    Parsed()
    {
        // The payload is copied, so the record doesn't depend on how long the pointer stays valid.
        // The callback captures this, so a Parsed must stay where it was built.
        parser.onFrame = [this] (Type t, const std::uint8_t* p, size_t n) { frames.push_back ({ t, std::string ((const char*) p, n) }); };
    }

    bool feed (const std::vector<std::uint8_t>& bytes, size_t from, size_t to)
    {
        return parser.feed (bytes.data() + from, to - from);
    }
};

TEST (CalvoroFrameParser, FramesSplitAcrossReadsAreHandedOnWhole)
{
    auto stream = frame (1, 2, "{}");
    const auto pcm = frame (2, 6, "abcdef");
    const auto status = frame (3, 4, "done");
    stream.insert (stream.end(), pcm.begin(), pcm.end());
    stream.insert (stream.end(), status.begin(), status.end());
    stream.push_back (0xff);   // ignored after the status frame

    Parsed parsed;
    // The frames end at bytes 7, 18 and 27. The cuts fall inside the first header, at the first
    // frame's end, inside the second header, right after it, and two bytes into its payload; the
    // last read carries the rest.
    const size_t cuts[] { 3, 7, 10, 12, 14, stream.size() };
    size_t from = 0;
    for (auto cut : cuts)
    {
        ASSERT_TRUE (parsed.feed (stream, from, cut));
        from = cut;
    }

    ASSERT_EQ (parsed.frames.size(), 3u);
    EXPECT_EQ (parsed.frames[0], std::make_pair (Type::header, std::string ("{}")));
    EXPECT_EQ (parsed.frames[1], std::make_pair (Type::pcm, std::string ("abcdef")));
    EXPECT_EQ (parsed.frames[2], std::make_pair (Type::status, std::string ("done")));
    EXPECT_TRUE (parsed.parser.isFinished());

    const auto more = frame (3, 1, "x");
    EXPECT_TRUE (parsed.feed (more, 0, more.size()));
    EXPECT_EQ (parsed.frames.size(), 3u) << "a later read changes nothing";
}

TEST (CalvoroFrameParser, BadTypesAndLengthsAreMalformed)
{
    struct Case { std::uint8_t type; std::uint32_t length; bool ok; };
    // Types 0 and 5 lie just outside the accepted range. A length of 16777216 (2^24) is the
    // largest allowed, and one more is refused.
    const Case cases[] { { 0, 1, false }, { 5, 1, false }, { 2, 16777217, false }, { 2, 16777216, true }, { 4, 0, true } };

    for (const auto& c : cases)
    {
        Parsed parsed;
        const auto bytes = frame (c.type, c.length);
        EXPECT_EQ (parsed.feed (bytes, 0, bytes.size()), c.ok) << (int) c.type << " " << c.length;
        // The accepted 2^24 header has no payload behind it, so no frame may be handed on yet.
        // Type 4 with length 0 is already complete, hence the exception.
        EXPECT_TRUE (parsed.frames.empty() || c.type == 4);
    }
}

} // namespace
