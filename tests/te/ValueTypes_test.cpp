/*
 * Checks the small value types that the engine code passes around: times and beats, IDs, MIDI
 * channels and the predicates that sort node types. Each test builds values through the types' own
 * factories or constructors and compares what the accessors give back. The tests share no state,
 * so they can run in any order. The time arithmetic is checked with static_assert, so a mistake
 * there stops the build instead of failing a run.
 */
#include "te/EditItemID.h"
#include "te/Identifiers.h"
#include "te/MidiChannel.h"
#include "te/TimeTypes.h"

#include <gtest/gtest.h>
#include <unordered_set>

namespace
{
using namespace te;

constexpr auto secs (double s)  { return TimePosition::fromSeconds (s); }
constexpr auto dur (double s)   { return TimeDuration::fromSeconds (s); }

TEST (TimeTypes, ArithmeticKeepsPositionsAndDurationsApart)
{
    // These run at compile time, so the operators and factories used here must stay constexpr.
    static_assert ((secs (3) - secs (1)) == dur (2));
    static_assert ((secs (3) + dur (1.5)).inSeconds() == 4.5);
    static_assert ((dur (3) * 2.0 - dur (1)).inSeconds() == 5.0);
    static_assert (toPosition (dur (2)) == secs (2));
    // Positions are not clamped at zero: beat 8 less 10 beats is beat -2.
    static_assert ((BeatPosition::fromBeats (8) - BeatDuration::fromBeats (10)).inBeats() == -2.0);
}

TEST (TimeTypes, RangesAreOrderedAndHalfOpen)
{
    // Ends given the wrong way round are swapped, so 3..1 becomes 1..3 and the length stays
    // positive.
    const TimeRange reversed (secs (3), secs (1));
    EXPECT_EQ (reversed.getStart(), secs (1));
    EXPECT_EQ (reversed.getEnd(), secs (3));
    EXPECT_EQ (reversed.getLength(), dur (2));

    // A negative length reaches back from the given point: 2 s with -1 s covers 1..2.
    EXPECT_EQ (TimeRange (secs (2), dur (-1)), TimeRange (secs (1), secs (2)));

    const TimeRange r (secs (1), secs (3));
    // The start is inside and the end is not, so two ranges that touch never both claim the shared
    // point.
    EXPECT_TRUE (r.contains (secs (1)));
    EXPECT_FALSE (r.contains (secs (3)));
    EXPECT_TRUE (TimeRange (secs (2), secs (2)).isEmpty());

    // `is` and `ie` are the expected intersection. Without an overlap it is an empty range at the
    // later of the two starts: 5..6 against 1..3 gives 5..5.
    struct Case { double s, e; bool overlaps; double is, ie; };

    for (const auto& c : { Case { 0, 1, false, 1, 1 },      // touching at the start
                           Case { 3, 4, false, 3, 3 },      // touching at the end
                           Case { 2, 5, true, 2, 3 },
                           Case { 0, 9, true, 1, 3 },
                           Case { 5, 6, false, 5, 5 } })
    {
        const TimeRange other (secs (c.s), secs (c.e));
        EXPECT_EQ (r.overlaps (other), c.overlaps) << c.s << ".." << c.e;
        EXPECT_EQ (r.getIntersectionWith (other), TimeRange (secs (c.is), secs (c.ie))) << c.s << ".." << c.e;
    }
}

TEST (TimeTypes, ClipPositionReadsItsParts)
{
    const ClipPosition p { { secs (2), dur (3) }, dur (0.5) };
    EXPECT_EQ (p.getStart(), secs (2));
    EXPECT_EQ (p.getEnd(), secs (5));
    EXPECT_EQ (p.getLength(), dur (3));
    EXPECT_EQ (p.getOffset(), dur (0.5));
}

TEST (EditItemID, DecimalTextRoundTripsAndJunkIsInvalid)
{
    // The largest 64-bit value shows that IDs are written and read unsigned; a signed path would
    // print -1.
    const auto big = EditItemID::fromRawID (18446744073709551615ull);
    EXPECT_EQ (big.toString(), "18446744073709551615");
    EXPECT_EQ (EditItemID::fromString (big.toString()), big);
    EXPECT_EQ (EditItemID::fromVar (juce::var ("42")).getRawID(), 42u);
    EXPECT_EQ (EditItemID::fromVar (juce::var (42)).getRawID(), 42u);

    // Text must be a whole decimal number or the ID is invalid: "12a" does not become 12. "0" is a
    // proper number, but zero is not a valid ID.
    for (const auto* junk : { "", "-3", "+3", "12a", "0x10", "18446744073709551616", "0" })
        EXPECT_FALSE (EditItemID::fromString (junk).isValid()) << junk;

    // Numbers held in a var follow the same rule: -5 does not wrap and 1.5 is not cut to 1.
    EXPECT_FALSE (EditItemID::fromVar (juce::var (-5)).isValid());
    EXPECT_FALSE (EditItemID::fromVar (juce::var (1.5)).isValid());
}

TEST (EditItemID, ReadsAndWritesTheIdProperty)
{
    juce::ValueTree track (IDs::TRACK);
    // A node without the property gives an invalid ID rather than an error.
    EXPECT_FALSE (EditItemID::fromID (track).isValid());

    EditItemID::fromRawID (1234).writeID (track, nullptr);
    EXPECT_EQ (track[IDs::id].toString(), "1234");
    EXPECT_EQ (EditItemID::fromID (track).getRawID(), 1234u);

    // Equal IDs must also hash alike, so the repeated 1 is stored once.
    std::unordered_set<EditItemID> set { EditItemID::fromRawID (1), EditItemID::fromRawID (1), EditItemID::fromRawID (2) };
    EXPECT_EQ (set.size(), 2u);
}

TEST (ProjectItemID, SixteenHexDigitsThatParseBack)
{
    for (int i = 0; i < 50; ++i)
    {
        const auto id = ProjectItemID::createNewID();
        const auto text = id.toString();

        ASSERT_TRUE (id.isValid());
        // ASSERT ends the test at the first bad ID, so one fault is not reported fifty times.
        ASSERT_EQ (text.length(), 16);
        ASSERT_TRUE (text.containsOnly ("0123456789abcdef")) << text;
        ASSERT_EQ (ProjectItemID::fromString (text), id);
        // getHexValue64 returns a signed number; the cast makes IDs with the top bit set compare
        // correctly.
        ASSERT_EQ (static_cast<std::uint64_t> (text.getHexValue64()), id.getRawID());
    }

    // Small values are padded with leading zeros, which keeps the text at 16 digits.
    EXPECT_EQ (ProjectItemID::fromRawID (0xabcull).toString(), "0000000000000abc");
    EXPECT_EQ (ProjectItemID::fromRawID (0xffffffffffffffffull).toString(), "ffffffffffffffff");

    // Seventeen hex digits do not fit in 64 bits, so the text is rejected rather than cut short.
    for (const auto* junk : { "", "xyz", "12345678901234567", "-1" })
        EXPECT_FALSE (ProjectItemID::fromString (junk).isValid()) << junk;
}

TEST (MidiChannel, OnlyOneToSixteenIsValid)
{
    // `stored` is the number read back. Numbers out of range become 0 and are not clamped: 17
    // gives 0, not 16.
    struct Case { int number; bool valid; int stored; };

    for (const auto& c : { Case { 0, false, 0 }, Case { 1, true, 1 }, Case { 16, true, 16 }, Case { 17, false, 0 }, Case { -1, false, 0 } })
    {
        const MidiChannel channel (c.number);
        EXPECT_EQ (channel.isValid(), c.valid) << c.number;
        EXPECT_EQ (channel.getChannelNumber(), c.stored) << c.number;
    }

    EXPECT_FALSE (MidiChannel().isValid());
}

TEST (Identifiers, ClassifyTrackAndClipNodes)
{
    for (const auto& t : { IDs::TRACK, IDs::FOLDERTRACK, IDs::MASTERTRACK, IDs::MARKERTRACK, IDs::ARRANGERTRACK })
        EXPECT_TRUE (IDs::isTrackType (t)) << t.toString();

    for (const auto& t : { IDs::AUDIOCLIP, IDs::MIDICLIP, IDs::STEPCLIP, IDs::CONTAINERCLIP, IDs::MARKERCLIP })
        EXPECT_TRUE (IDs::isClipType (t)) << t.toString();

    // Neither predicate may claim these nodes; a yes from one of them is enough to fail the case.
    for (const auto& t : { IDs::PLUGIN, IDs::EDIT, IDs::CLIPSLOTS, IDs::SEQUENCE })
        EXPECT_FALSE (IDs::isTrackType (t) || IDs::isClipType (t)) << t.toString();
}

} // namespace
