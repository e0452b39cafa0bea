#include "EffectHarness.h"

#include "inserts/InsertTelemetryHub.h"

using namespace ostrevane;
using namespace ostrevane::test::signals;
using ostrevane::test::EffectHarness;

// What the insert telemetry shows of the dynamics processors while they work.

TEST_F (EffectHarness, DynamicsReportTheirReductionAndTheDeEsserItsKeyLevel)
{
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
        auto* p = processor;
        InsertTelemetryHub hub ([p] (const juce::String&) { return p; },
                                [&pushed] (const juce::String&, const juce::var& frame) { pushed.push_back (frame); },
                                [] (const juce::String&) { return true; });
        hub.subscribe ("ins-1", TelemetryKinds::gainReduction | TelemetryKinds::levels, "main");

        // Loud sibilance for the compressor, limiter and de-esser; quiet for the gate and expander.
        const bool quiet = juce::String (c.type) == "GATE" || juce::String (c.type) == "EXPANDER";
        auto signal = sine (2, 4800, 48000.0, 6000.0, quiet ? 0.05f : 0.9f);
        run (signal);
        hub.buildFrames (1000.0);

        ASSERT_FALSE (pushed.empty()) << c.type;
        const auto& frame = pushed.back();
        EXPECT_GT ((int) frame["gainReductionDb100"], 0) << c.type << " " << juce::JSON::toString (frame, true);

        if (c.expectsSidechain)
        {
            EXPECT_TRUE (frame["levels"].hasProperty ("sidechainDb100")) << juce::JSON::toString (frame, true);
        }
    }
}
