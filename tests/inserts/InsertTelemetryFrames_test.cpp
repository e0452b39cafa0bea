/*
 * Checks which keys a telemetry frame holds for a given set of kinds and readings. One set of
 * readings has everything, the other lacks the meter values, and makeFrame is run on both with
 * different kind masks. A key must appear only if its kind was asked for and its reading came, and
 * the frame always starts with the same three head keys.
 */
#include "inserts/InsertTelemetryHub.h"
#include "processors/OstrevanePlugin.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::inserts;

namespace
{
    // Properties come out in the order they were set, so comparing this text checks the order of
    // the keys as well as their presence. The frame must be an object, as its pointer is used
    // without a check.
    juce::String keysOf (const juce::var& frame)
    {
        juce::StringArray keys;
        for (const auto& p : frame.getDynamicObject()->getProperties())
            keys.add (p.name.toString());

        return keys.joinIntoString (",");
    }

    juce::var object (const char* key, int value)
    {
        // The var takes a counted reference to the object, so nothing has to delete it.
        auto* o = new juce::DynamicObject();
        o->setProperty (key, value);
        return juce::var (o);
    }

    /** Every reading a tick can have. */
    InsertTelemetryHub::InsertReadings everyReading()
    {
        InsertTelemetryHub::InsertReadings r;
        r.gainReduction = 1250;
        r.modules = juce::Array<juce::var> { object ("moduleIndex", 1) };
        r.levels = object ("inputDb100", -600);
        r.moduleLevels = juce::Array<juce::var> { object ("moduleIndex", 2) };
        r.spectrum = juce::Array<juce::var> { -455, -300 };
        r.spectrumPre = juce::Array<juce::var> { -463, -310 };
        r.stereo = object ("correlation1e4", 10000);
        r.transportRunning = true;
        return r;
    }

    /** A tick where the processor reported no reduction and no level (the analyses of
        the streams always give a value). */
    InsertTelemetryHub::InsertReadings noMeterReadings()
    {
        auto r = everyReading();
        // A void var stands for a reading that did not come. The transport flag is a plain bool
        // and has no such state, so it is sent even when false.
        r.gainReduction = r.modules = r.levels = r.moduleLevels = juce::var();
        r.transportRunning = false;
        return r;
    }
}

TEST (InsertTelemetryFrames, ASubscriptionGetsTheKeysOfItsOwnKindsOnlyAndOnlyReadingsThatCame)
{
    namespace K = processors::TelemetryKinds;
    const auto all = K::gainReduction | K::spectrum | K::spectrumPre | K::stereo | K::levels;
    const juce::String head ("subscriptionId,insertId,timestamp");

    struct Case { int kinds; bool readings; const char* keysAfterHead; };
    // One kind can bring several keys: gainReduction also brings modules, and levels brings
    // moduleLevels and the transport flag. Without meter readings, levels therefore still sends
    // transportRunning, while gainReduction alone leaves just the head.
    const Case cases[] = {
        { all, true, "gainReductionDb100,modules,spectrumDb10,spectrumPreDb10,stereo,levels,moduleLevels,transportRunning" },
        { all, false, "spectrumDb10,spectrumPreDb10,stereo,transportRunning" },
        { K::gainReduction, true, "gainReductionDb100,modules" },
        { K::gainReduction, false, "" },
        { K::levels, true, "levels,moduleLevels,transportRunning" },
        { K::levels, false, "transportRunning" },
        { K::spectrum | K::stereo, true, "spectrumDb10,stereo" },
        { K::spectrumPre, true, "spectrumPreDb10" },
    };

    for (const auto& c : cases)
    {
        const auto readings = c.readings ? everyReading() : noMeterReadings();
        const auto frame = InsertTelemetryHub::makeFrame ("telemetry-7", "eq-1", 1033, c.kinds, readings);
        // With no further keys the head stands alone, since joining would leave a comma at the
        // end.
        const auto expected = juce::String (c.keysAfterHead).isEmpty() ? head : head + "," + c.keysAfterHead;
        const auto what = "kinds " + juce::String (c.kinds) + (c.readings ? " with readings" : " without meter readings");

        EXPECT_EQ (keysOf (frame), expected) << what;
        EXPECT_EQ (frame["subscriptionId"].toString(), "telemetry-7") << what;
        EXPECT_EQ (frame["insertId"].toString(), "eq-1") << what;
        EXPECT_EQ ((juce::int64) frame["timestamp"], 1033) << what;

        if ((c.kinds & K::levels) != 0)
        {
            // The readings flag doubles as the expected value: the full set has the transport
            // running, the other has it stopped.
            EXPECT_EQ ((bool) frame["transportRunning"], c.readings) << what;
        }
        // Needs the readings too, because without them the key is absent and there is no value to
        // compare.
        if (c.readings && (c.kinds & K::gainReduction) != 0)
        {
            EXPECT_EQ ((int) frame["gainReductionDb100"], 1250) << what;
        }
        if ((c.kinds & K::stereo) != 0)
        {
            EXPECT_EQ ((int) frame["stereo"]["correlation1e4"], 10000) << what;
        }
    }
}
