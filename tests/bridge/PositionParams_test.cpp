/*
 * Checks how positions given in JSON as ticks or milliseconds become one number, with a tempo map
 * whose speed changes at beat 8. The fixture builds that map anew for each test, and each test
 * runs a table of JSON texts through one reading function. Ticks count 960 to the beat, so at 120
 * bpm 500 ms equal 960 ticks.
 */
#include "bridge/PositionParams.h"
#include "te/Identifiers.h"
#include "te/TempoSequence.h"

#include <gtest/gtest.h>

namespace IDs = te::IDs;
using namespace ostrevane::bridge;

namespace
{
    juce::var params (const juce::String& json) { return juce::JSON::parse (json); }

    // 120 bpm until beat 8 (4 s), 60 bpm after it.
    struct PositionParams : ::testing::Test
    {
        // Declared first so that it is destroyed last, after the tempo tree and the sequence built
        // on it.
        juce::ScopedJuceInitialiser_GUI juce;
        juce::ValueTree tempoState { IDs::TEMPOSEQUENCE };
        std::unique_ptr<te::TempoSequence> tempo;

        PositionParams()
        {
            tempoState.appendChild (juce::ValueTree (IDs::TEMPO, { { IDs::startBeat, 0.0 }, { IDs::bpm, 120.0 }, { IDs::curve, 0.0 } }), nullptr);
            tempoState.appendChild (juce::ValueTree (IDs::TEMPO, { { IDs::startBeat, 8.0 }, { IDs::bpm, 60.0 }, { IDs::curve, 0.0 } }), nullptr);
            tempo = std::make_unique<te::TempoSequence> (tempoState);
        }
    };
} // namespace

TEST_F (PositionParams, NumberParamLetsTicksWinUnlessZeroWithPositiveMillis)
{
    struct Case { const char* json; double ticks; };

    // A tick value of 0 gives way to positive milliseconds, while -5 stands. 5000 ms is 4 s for
    // the first 8 beats plus 1 s for one beat at 60 bpm, hence 9 beats.
    const Case cases[] = {
        { R"({"startTicks": 0, "startMillis": 500})",   960.0 },
        { R"({"startTicks": 480, "startMillis": 500})", 480.0 },
        { R"({"startMillis": 0})",                      0.0 },
        { R"({"startMillis": 5000})",                   9.0 * 960.0 },   // across the tempo change
        { R"({"startTicks": "1920abc"})",               1920.0 },        // leading number of a text
        { R"({"startTicks": true})",                    1.0 },
        { R"({"startTicks": -5, "startMillis": 500})",  -5.0 },
        { R"([1, 2])",                                  0.0 },           // not an object
        { R"({})",                                      0.0 },
    };

    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (readNumberParam (params (c.json), "startTicks", "startMillis", tempo.get()), c.ticks) << c.json;

    // Without a tempo sequence the milliseconds cannot be converted, and the result is 0 instead
    // of 960.
    EXPECT_EQ (readNumberParam (params (R"({"startMillis": 500})"), "startTicks", "startMillis", nullptr), 0.0);
}

TEST_F (PositionParams, OptionalNumberParamSaysWhenNothingWasGiven)
{
    struct Case { const char* json; double ticks; };

    // Here -1 stands for nothing given. Negative ticks count as absent, unlike above, so -3 falls
    // through to 250 ms, half a beat or 480 ticks.
    const Case cases[] = {
        { R"({})",                                   -1.0 },
        { R"({"endMillis": 0})",                     0.0 },
        { R"({"endMillis": 250})",                   480.0 },
        { R"({"endTicks": -3, "endMillis": 250})",   480.0 },
        { R"({"endTicks": 0, "endMillis": 250})",    0.0 },    // a given 0 stays
        { R"({"endTicks": 96})",                     96.0 },
    };

    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (readOptionalNumberParam (params (c.json), "endTicks", "endMillis", tempo.get()), c.ticks) << c.json;
}

TEST_F (PositionParams, MillisParamConvertsPresentTicksThroughTheSections)
{
    struct Case { const char* json; double fallback; double millis; };

    // -1 ticks come out as -1, unconverted. With neither key the fallback is returned, and a null
    // tick value still keeps fadeInMs from being read, so that row gives 0, not 9.
    const Case cases[] = {
        { R"({"fadeInTicks": 960})",                 0.0,  500.0 },
        { R"({"fadeInTicks": -1})",                  0.0,  -1.0 },
        { R"({"fadeInMs": 250})",                    0.0,  250.0 },
        { R"({})",                                   -1.0, -1.0 },
        { R"({"fadeInTicks": null, "fadeInMs": 9})", 0.0,  0.0 },      // present, even as null
        { R"({"fadeInTicks": 9600})",                0.0,  6000.0 },   // beat 10: 4 s + 2 beats at 1 s
    };

    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (readMillisParam (params (c.json), "fadeInTicks", "fadeInMs", tempo.get(), c.fallback), c.millis) << c.json;

    EXPECT_EQ (readMillisParam (params (R"({"fadeInTicks": 960})"), "fadeInTicks", "fadeInMs", nullptr, 0.0), 0.0);
}
