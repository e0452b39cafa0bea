/*
 * Checks how session JSON becomes a SessionDocument, by parsing short literals and comparing the
 * fields that come out. The cases cover the defaults, the difference between missing and unusable
 * values, and keys that count only beside others. No engine or audio device takes part.
 */
#include "engine/SessionDocument.h"

#include <gtest/gtest.h>

using ostrevane::engine::SessionDocument;

namespace
{
    // JUCE's parse returns a void value for text it cannot read, so a typo in a literal shows up
    // as a document full of defaults.
    SessionDocument read (const char* json)  { return SessionDocument::read (juce::JSON::parse (json)); }
}

TEST (SessionDocument, DefaultsForAnEmptyOrWrongDocument)
{
    for (const auto* json : { "{}", "[]", "7", "null" })
    {
        const auto d = read (json);
        EXPECT_EQ (d.tempo, 120.0) << json;
        EXPECT_FALSE (d.hasTracks);
        EXPECT_TRUE (d.tracks.empty() && d.buses.empty() && d.masterEntries.empty());
        EXPECT_FALSE (d.metronomeEnabled || d.countInEnabled || d.loopEnabled);
        EXPECT_FALSE (d.timeSignature.has_value() || d.loopRange.has_value());
        // A missing tick position reads as 0 but a missing millisecond position as -1, so that a
        // real 0 ms can be told from no value.
        EXPECT_EQ (d.playhead.ticks, 0.0);
        EXPECT_EQ (d.playhead.millis, -1.0);
        EXPECT_FALSE (d.hasInserts);
    }
}

TEST (SessionDocument, BusesAreReadOnlyBesideATracksArray)
{
    EXPECT_TRUE (read (R"({"buses": [{"id": "b1"}]})").buses.empty());
    EXPECT_TRUE (read (R"({"tracks": {}, "buses": [{"id": "b1"}]})").buses.empty());

    // An empty tracks array is enough for the buses to be read. The number 5 still takes a place
    // in the list, as an entry of defaults, so later positions do not shift.
    const auto d = read (R"({"tracks": [], "buses": [{"id": "b1", "name": "Verb"}, {"channelCount": 1}, 5]})");
    ASSERT_EQ (d.buses.size(), 3u);
    EXPECT_EQ (d.buses[0].id, "b1");
    EXPECT_EQ (d.buses[0].name, "Verb");
    EXPECT_EQ (d.buses[0].channelCount, 2);
    EXPECT_EQ (d.buses[1].channelCount, 1);
    EXPECT_EQ (d.buses[2].id, "");
}

TEST (SessionDocument, TrackEntriesAndTheMasterEntry)
{
    // Four entries give one master and three tracks. The bare string is kept as a track of
    // defaults, so the panned entry lands at index 2.
    const auto d = read (R"({"tracks": [
        {"type": "master", "gainDb": -3, "automationLanes": [{"id": "m"}], "muted": true},
        {"id": "1700000000000", "name": "Gtr", "channelCount": 2, "gainDb": "-6.5dB", "muted": 1,
         "channelPans": [0.5], "pan": 0.25, "panInverse": true, "outputRouting": 3, "armed": true},
        "not an object",
        {"channelPans": [-1, 1], "inputRouting": {"type": "device"}, "outputRouting": {"type": "master"}}
    ]})");

    ASSERT_EQ (d.masterEntries.size(), 1u);
    EXPECT_EQ (d.masterEntries[0].id, "999");
    EXPECT_EQ (d.masterEntries[0].gainDb, -3.0);
    EXPECT_EQ (d.masterEntries[0].automationLanes.size(), 1);

    ASSERT_EQ (d.tracks.size(), 3u);   // the master entry takes no creation position

    const auto& gtr = d.tracks[0];
    EXPECT_EQ (gtr.type, "audio");
    EXPECT_EQ (gtr.id, "1700000000000");
    // Gain may arrive as text with a unit; "-6.5dB" is read as the number -6.5.
    EXPECT_EQ (gtr.gainDb, -6.5);
    EXPECT_TRUE (gtr.muted);
    EXPECT_FALSE (gtr.channelPans.has_value());   // one element: "pan" applies
    EXPECT_EQ (gtr.pan, 0.25);
    ASSERT_TRUE (gtr.panLinkAndInverse.has_value());
    // Only panInverse was given, so the pair exists but its first half stays void to mark the
    // missing link value.
    EXPECT_TRUE (gtr.panLinkAndInverse->first.isVoid());
    EXPECT_FALSE (gtr.outputRouting.has_value());  // a number is ignored
    EXPECT_TRUE (gtr.inputRouting.isVoid());
    EXPECT_TRUE (gtr.armed);

    const auto& plain = d.tracks[1];
    EXPECT_EQ (plain.id, "");
    EXPECT_EQ (plain.automationMode, "read");
    // An absent key and an unusable one differ: without a routing the optional holds a void value,
    // while the number 3 above leaves it empty.
    ASSERT_TRUE (plain.outputRouting.has_value());  // missing: reset to the empty routing
    EXPECT_TRUE (plain.outputRouting->isVoid());

    const auto& panned = d.tracks[2];
    ASSERT_TRUE (panned.channelPans.has_value());
    EXPECT_EQ (*panned.channelPans, juce::Array<double> ({ -1.0, 1.0 }));
    EXPECT_TRUE (panned.inputRouting.isObject());
    EXPECT_TRUE (panned.outputRouting->isObject());
}

TEST (SessionDocument, TransportKeys)
{
    const auto d = read (R"({"tempo": 90, "metronomeEnabled": true, "countInEnabled": 1,
        "timeSignature": {"numerator": 7}, "loopEnabled": true,
        "loopRange": {"startTicks": 960, "endMillis": 4000},
        "playheadTicks": 0, "playheadMillis": 1500, "inserts": []})");

    EXPECT_EQ (d.tempo, 90.0);
    EXPECT_TRUE (d.metronomeEnabled && d.countInEnabled && d.loopEnabled);
    ASSERT_TRUE (d.timeSignature.has_value());
    // Parts that are given count even when their partner is missing: the denominator reads as 0,
    // and each loop end keeps one unit while the other has its default.
    EXPECT_EQ (d.timeSignature->numerator, 7);
    EXPECT_EQ (d.timeSignature->denominator, 0);
    ASSERT_TRUE (d.loopRange.has_value());
    EXPECT_EQ (d.loopRange->first.ticks, 960.0);
    EXPECT_EQ (d.loopRange->first.millis, -1.0);
    EXPECT_EQ (d.loopRange->second.ticks, 0.0);
    EXPECT_EQ (d.loopRange->second.millis, 4000.0);
    EXPECT_EQ (d.playhead.millis, 1500.0);
    // An empty inserts array still counts as present.
    EXPECT_TRUE (d.hasInserts);

    EXPECT_FALSE (read (R"({"loopEnabled": true})").loopRange.has_value());
}
