/*
 * Pins down the text and number rules for track ids, colours, track types, time bases, routing,
 * stored pans, device rates and pan laws. The tables pass each row's input into the failure
 * message, so a failing row names itself. The id tests build on each other: an id names the master
 * when its leading integer is 999, and a new id is refused when it names the master. No engine is
 * created; the functions are called directly with literal values.
 */
#include "engine/EngineManager.h"
#include "engine/TrackIdentity.h"
#include "engine/TrackMixer.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::channelPansFromText, ostrevane::engine::chooseDeviceSampleRate, ostrevane::engine::colourFromFrontendString, ostrevane::engine::colourToFrontendValue, ostrevane::engine::getIdText, ostrevane::engine::isAcceptableNewTrackId, ostrevane::engine::isDeviceRouting, ostrevane::engine::namesMasterTrack, ostrevane::engine::normaliseTimeBase, ostrevane::engine::normaliseTrackType, ostrevane::engine::readLeadingInt64, ostrevane::engine::routingSourceId, ostrevane::engine::routingTargetId, ostrevane::engine::routingType;

TEST (TrackIdentity, LeadingIntegersAreReadLikeTheCLibrary)
{
    struct Case { const char* text; juce::int64 value; bool master; };
    // Leading spaces, a plus sign and zeros are accepted, and reading stops at the first character
    // that is not a digit, so "999abc" is 999. Text without a leading number gives 0, and a number
    // too large for 64 bits stops at the maximum.
    const Case cases[] = {
        { "999", 999, true },      { " 999", 999, true },   { "+999", 999, true },  { "999abc", 999, true },
        { "0999", 999, true },     { "1700000000000", 1700000000000, false },
        { "trk-a", 0, false },     { "", 0, false },        { "-5", -5, false },    { "12a", 12, false },
        { "99999999999999999999", std::numeric_limits<juce::int64>::max(), false },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (readLeadingInt64 (c.text), c.value) << c.text;
        EXPECT_EQ (namesMasterTrack (c.text), c.master) << c.text;
    }
}

TEST (TrackIdentity, AnyIdButOneNamingTheMasterIsAccepted)
{
    struct Case { const char* id; bool accepted; };
    // The value decides, not the spelling: "0999" reads as 999 and is refused, "9990" is accepted.
    // "trk-a" and the empty text both read as 0, yet only the empty one is refused, so emptiness
    // is a rule of its own.
    const Case cases[] = {
        { "1", true }, { "1700000000000", true }, { "9223372036854775807", true },
        { "99999999999999999999", true }, { "0", true }, { "t1", true }, { "b2", true },
        { "trk-a", true }, { "12a", true }, { "-5", true }, { "9990", true },
        { "999", false }, { "0999", false }, { "999a", false }, { " 999", false }, { "+999", false },
        { "", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isAcceptableNewTrackId (c.id), c.accepted) << c.id;
}

TEST (TrackIdentity, ColoursFromThePageAndBack)
{
    struct Case { const char* text; juce::uint32 argb; juce::var reported; };
    // Six digits get full alpha, eight carry their own. Reporting drops the alpha, so "8012ab34"
    // comes back as "12AB34", and a colour whose alpha is 0 is reported as an empty var.
    const Case cases[] = {
        { "#ff0000", 0xffff0000, "FF0000" },
        { "ff0000", 0xffff0000, "FF0000" },
        { "##12ab34", 0xff12ab34, "12AB34" },
        { "8012ab34", 0x8012ab34, "12AB34" },
        { "#abc", 0x00000abc, juce::var() },            // short values keep alpha 0
        { "", 0, juce::var() },
        { "zz00ff00", 0x0000ff00, juce::var() },          // non-hex skipped: six digits left, alpha 0
        { "1122334455667788", 0x55667788, "667788" },     // only the last eight digits count
    };

    for (const auto& c : cases)
    {
        const auto colour = colourFromFrontendString (c.text);
        EXPECT_EQ (colour.getARGB(), c.argb) << c.text;
        EXPECT_EQ (colourToFrontendValue (colour), c.reported) << c.text;
    }
}

TEST (TrackIdentity, TypesAndTimeBasesAreNormalised)
{
    struct TypeCase { const char* requested; const char* type; };
    // Case is ignored, "Instrument" counts as midi, and empty or unknown types become audio.
    for (const auto& c : { TypeCase { "Instrument", "midi" }, { "MIDI", "midi" }, { "aux", "aux" }, { "Bus", "bus" },
                           { "master", "master" }, { "", "audio" }, { "video", "audio" } })
        EXPECT_EQ (normaliseTrackType (c.requested), c.type) << c.requested;

    struct BaseCase { const char* requested; const char* type; const char* base; };
    // With no base requested the type decides, and it is compared exactly: "midi" gives musical
    // but "Midi" gives linear. The requested base itself ignores case, as "TICKS" and "Time" show.
    for (const auto& c : { BaseCase { "", "midi", "musical" }, { "TICKS", "audio", "musical" }, { "whatever", "audio", "linear" },
                           { "Time", "midi", "linear" }, { "musical", "audio", "musical" }, { "", "Midi", "linear" } })
        EXPECT_EQ (normaliseTimeBase (c.requested, c.type), c.base) << c.requested << " / " << c.type;
}

TEST (TrackIdentity, RoutingReadersAnswerEmptyForAnythingButObjects)
{
    // Empty ids fall through to the second key: targetId is empty, so trackId "17" is used, and
    // deviceId "in-2" stands in for sourceId. The numeric id is read as the text "5".
    const auto routing = juce::JSON::parse (R"({"type":"track","targetId":"","trackId":"17","sourceId":"","deviceId":"in-2","id":5})");

    EXPECT_EQ (routingType (routing), "track");
    EXPECT_EQ (routingTargetId (routing), "17");
    EXPECT_EQ (routingSourceId (routing), "in-2");
    EXPECT_EQ (getIdText (routing), "5");
    EXPECT_FALSE (isDeviceRouting (routing));

    // An array is not an object even when it contains a routing, so it reads as empty. Anything
    // that is not an object counts as device routing.
    for (const auto& notObject : { juce::var(), juce::var ("x"), juce::JSON::parse (R"([{"type":"track"}])") })
    {
        EXPECT_EQ (routingType (notObject), "");
        EXPECT_EQ (routingTargetId (notObject), "");
        EXPECT_TRUE (isDeviceRouting (notObject));
    }
}

TEST (TrackIdentity, ChannelPansTakeDefaultsForMissingTokens)
{
    struct Case { const char* stored; double left, right; };
    // Only a missing token takes its default, -1 for left and 1 for right. A token that is present
    // but not a number becomes 0, as in "abc,x", and a third token is ignored.
    for (const auto& c : { Case { "", -1, 1 }, { "-0.5", -0.5, 1 }, { "0.25,-0.75", 0.25, -0.75 }, { "abc,x", 0, 0 }, { "0.1,0.2,0.3", 0.1, 0.2 } })
    {
        const auto pans = channelPansFromText (c.stored);
        ASSERT_EQ (pans.size(), 2) << c.stored;
        EXPECT_DOUBLE_EQ (static_cast<double> (pans[0]), c.left) << c.stored;
        EXPECT_DOUBLE_EQ (static_cast<double> (pans[1]), c.right) << c.stored;
    }
}

TEST (EngineRules, DeviceSampleRateAndPanLawChoices)
{
    struct RateCase { juce::Array<double> rates; double requested, chosen; };
    // A requested rate wins only if the device lists it. Otherwise 48000 is used when listed, then
    // 22050 in the row without it; an empty list gives 0 whatever was requested.
    const RateCase rates[] = {
        { { 22050, 48000, 96000 }, 0, 48000 },
        { { 22050, 48000, 96000 }, 96000, 96000 },
        { { 22050, 48000, 96000 }, 44100, 48000 },
        { { 22050, 32000 }, 0, 22050 },
        { {}, 48000, 0 },
    };

    for (const auto& c : rates)
        EXPECT_EQ (chooseDeviceSampleRate (c.rates, c.requested), c.chosen) << c.requested;

    struct LawCase { double depth; int law; };
    // The law is not the one with the nearest depth: -4.0 lies closer to -4.5 but gives 2, like
    // -3.0. A tiny deviation such as -2.5000001 still gives 1.
    for (const auto& c : { LawCase { -2.5, 1 }, { -3.0, 2 }, { -4.5, 3 }, { -6.0, 4 }, { -4.0, 2 }, { -2.5000001, 1 } })
        EXPECT_EQ (engine::mixer::panLawForDepth (c.depth), c.law) << c.depth;
}
