/*
 * Feeds the dynamics processors a sine and reads back what a telemetry hub reports about it. In
 * both tests a processor is made, set up and prepared, a hub is subscribed to its reduction and
 * level kinds, the audio runs, and buildFrames then hands the frames to a lambda that stores them.
 * The assertions look at the last stored frame. The first test takes one processor at a time, the
 * second a designer that holds several modules in two blocks.
 */
#include "EffectHarness.h"

#include "inserts/InsertTelemetryHub.h"
#include "processors/fxdesigner/OstrevaneFxDesigner.h"

using namespace ostrevane;
using namespace ostrevane::processors;
using namespace ostrevane::test::signals;
using ostrevane::test::EffectHarness;
using ostrevane::inserts::InsertTelemetryHub;

// What the insert telemetry shows of the dynamics processors while they work.

TEST_F (EffectHarness, DynamicsReportTheirReductionAndTheDeEsserItsKeyLevel)
{
    // Settings go on top of the processor's defaults, so an empty list means the defaults alone
    // must already reduce the loud sine.
    struct Case { const char* type; std::vector<std::pair<const char*, float>> settings; bool expectsSidechain; };

    const std::vector<Case> cases {
        { "COMPRESSOR", {}, false },
        { "LIMITER", { { "inputGain", 12 } }, false },
        { "GATE", { { "threshold", -10 } }, false },
        { "EXPANDER", { { "threshold", -10 } }, false },
        { "DE_ESSER", { { "threshold", -40 } }, true },
    };

    for (const auto& c : cases)
    {
        make (c.type);
        for (auto& [id, v] : c.settings)
            set (id, v);
        prepare();

        std::vector<juce::var> pushed;
        // A lambda cannot capture a fixture member by value, so the pointer is copied first. The
        // lookup returns it for any id, which leaves the id given to subscribe free.
        auto* p = processor;
        InsertTelemetryHub hub ([p] (const juce::String&) { return p; },
                                [&pushed] (const juce::String&, const juce::var& frame) { pushed.push_back (frame); },
                                [] (const juce::String&) { return true; });
        hub.subscribe ("ins-1", TelemetryKinds::gainReduction | TelemetryKinds::levels, "main");

        // Loud sibilance for the compressor, limiter and de-esser; quiet for the gate and expander.
        const bool quiet = juce::String (c.type) == "GATE" || juce::String (c.type) == "EXPANDER";
        // 0.9 peaks near -0.9 dBFS, and the limiter's 12 dB of input gain lifts that to about +11.
        // 0.05 peaks near -26 dBFS, well under the -10 thresholds below which the gate and
        // expander act.
        auto signal = sine (2, 4800, 48000.0, 6000.0, quiet ? 0.05f : 0.9f);
        run (signal);
        hub.buildFrames (1000.0);

        // Stops the test here, since back() on an empty vector is undefined.
        ASSERT_FALSE (pushed.empty()) << c.type;
        const auto& frame = pushed.back();
        EXPECT_GT ((int) frame["gainReductionDb100"], 0) << c.type << " " << juce::JSON::toString (frame, true);

        if (c.expectsSidechain)
        {
            EXPECT_TRUE (frame["levels"].hasProperty ("sidechainDb100")) << juce::JSON::toString (frame, true);
        }
    }
}

TEST_F (EffectHarness, ADesignersFramesCarryItsDynamicsModules)
{
    // The reference cast throws if the factory returns another type, so the test fails before the
    // chain is set.
    auto& designer = dynamic_cast<OstrevaneFxDesigner&> (make ("OSTREVANE_FX_DESIGNER"));
    prepare();
    juce::String error;
    ASSERT_TRUE (designer.setChainJson (R"([{"id": "b1", "modules": [{"type": "gain", "params": {}},
                                                                    {"type": "compressor", "params": {"thresholdDb": -12, "ratio": 2, "attackMs": 0.1}},
                                                                    {"type": "limiter", "params": {"thresholdDb": -12}}]},
                                           {"id": "b2", "modules": [{"type": "gate", "params": {"thresholdDb": -6}}]}])", error, false)) << error;

    std::vector<juce::var> pushed;
    auto* p = processor;
    InsertTelemetryHub hub ([p] (const juce::String&) { return p; },
                            [&pushed] (const juce::String&, const juce::var& frame) { pushed.push_back (frame); },
                            [] (const juce::String&) { return true; });
    hub.subscribe ("fx-1", TelemetryKinds::gainReduction | TelemetryKinds::levels, "main");

    // The peak of about -0.9 dBFS is 11 dB over the compressor's threshold. A ratio of 2 leaves
    // some 5.5 dB of that, so the limiter, also at -12, still has something to reduce.
    auto signal = sine (2, 4800, 48000.0, 1000.0, 0.9f);
    run (signal);
    hub.buildFrames (1000.0);

    ASSERT_FALSE (pushed.empty());
    const auto& frame = pushed.back();
    const auto* modules = frame["modules"].getArray();
    const auto* levels = frame["moduleLevels"].getArray();
    ASSERT_NE (modules, nullptr) << juce::JSON::toString (frame, true);
    ASSERT_NE (levels, nullptr) << juce::JSON::toString (frame, true);
    // Four modules are in the chain but three entries are expected: the plain gain module reports
    // none.
    ASSERT_EQ (modules->size(), 3);
    ASSERT_EQ (levels->size(), 3);

    struct Expected { const char* blockId; int moduleIndex; };
    // The index counts within a block and includes modules without an entry. The gain takes 0 in
    // b1, so the compressor is 1 and the limiter 2, and b2 starts again at 0.
    const Expected expected[] = { { "b1", 1 }, { "b1", 2 }, { "b2", 0 } };
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ ((*modules)[i]["blockId"].toString(), expected[i].blockId);
        EXPECT_EQ ((int) (*modules)[i]["moduleIndex"], expected[i].moduleIndex);
        EXPECT_EQ ((*levels)[i]["blockId"].toString(), expected[i].blockId);
        EXPECT_TRUE ((*levels)[i].hasProperty ("inputDb100") && (*levels)[i].hasProperty ("outputDb100"));
    }

    // Only these two must show reduction; for the gate, the presence of its entry is enough.
    EXPECT_GT ((int) (*modules)[0]["gainReductionDb100"], 0) << "the compressor reduces";
    EXPECT_GT ((int) (*modules)[1]["gainReductionDb100"], 0) << "the limiter reduces";
}
