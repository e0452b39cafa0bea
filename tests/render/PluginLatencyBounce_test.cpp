#include "support/SessionBridge.h"
#include "support/TestPlugins.h"
#include "support/te/GraphTestSupport.h"

#include "engine/EngineManager.h"
#include "te/Engine.h"
#include "te/plugins/PluginManager.h"

#include <gtest/gtest.h>

using namespace ostrevane;

namespace
{
    constexpr int latencyImpulseFrames[] { 12000, 24000, 36000 };

    /** Impulses of 0.5 in both channels. */
    juce::AudioBuffer<float> latencyImpulses()
    {
        juce::AudioBuffer<float> audio (2, 48000);
        audio.clear();

        for (const auto frame : latencyImpulseFrames)
            for (int ch = 0; ch < 2; ++ch)
                audio.setSample (ch, frame, 0.5f);

        return audio;
    }

    /** The frame of the largest sample of channel 0 within `reach` frames of `around`,
        and that sample's size. */
    std::pair<int, float> loudestNear (const juce::AudioBuffer<float>& audio, int around, int reach)
    {
        std::pair<int, float> loudest { -1, 0.0f };

        for (int i = std::max (0, around - reach); i < std::min (audio.getNumSamples(), around + reach); ++i)
            if (const auto s = std::abs (audio.getSample (0, i)); s > loudest.second)
                loudest = { i, s };

        return loudest;
    }

    /** The largest sample of channel 0 within `reach` frames of `around` but more than
        16 frames from it. */
    float largestApartFrom (const juce::AudioBuffer<float>& audio, int around, int reach)
    {
        float largest = 0.0f;

        for (int i = std::max (0, around - reach); i < std::min (audio.getNumSamples(), around + reach); ++i)
            if (std::abs (i - around) > 16)
                largest = std::max (largest, std::abs (audio.getSample (0, i)));

        return largest;
    }

    /** A hosted plug-in whose latency its settings decide, and the first render of a
        fresh session after it is set. */
    struct LatencyCase
    {
        const char* name;
        const char* uri;
        const char* parameterName;      // set through the page when not null
        double normalisedValue;
        bool mixFirst;                  // the first render is "bounce.mix", else "bounce.tracks"
    };

    std::ostream& operator<< (std::ostream& o, const LatencyCase& c)   { return o << c.name; }

    struct PluginLatencyBounce : test::SessionBridge, ::testing::WithParamInterface<LatencyCase>
    {
        static constexpr const char* referenceId = "1700000000101";
        static constexpr const char* delayedId = "1700000000102";
        static constexpr int reach = 2400;

        juce::var options()
        {
            const auto folder = home.scratch.file ("out");
            folder.createDirectory();
            return json (R"({"tailSeconds": 0, "sampleRate": 48000, "outputDirectory": )"
                         + juce::JSON::toString (folder.getFullPathName()) + "}");
        }

        /** The page's id of the insert's parameter of this name, from its schema. */
        juce::String parameterIdFor (const juce::String& insertId, const juce::String& name)
        {
            auto params = json (R"({"insertId": ")" + insertId + R"("})");
            const auto schema = resolve (call ("inserts.getParameterSchema", params));

            if (const auto* list = schema["parameters"].getArray())
                for (const auto& p : *list)
                    if (p["name"].toString() == name)
                        return p["id"].toString();

            ADD_FAILURE() << "no parameter " << name << " in " << juce::JSON::toString (schema, true);
            return {};
        }
    };
} // namespace

// A plug-in whose latency comes from its settings reports it only from its run, so the
// first render after they are set has not heard it yet: that render still compensates
// it, and the delayed track lands on the reference's samples, in the mix (the two
// impulses add up on one frame) and in the track's own file.
TEST_P (PluginLatencyBounce, TheFirstRenderAfterTheLatencyIsSetIsAlignedToTheSample)
{
    const auto& c = GetParam();
    auto& plugins = bridge.window().getWorkstation().getEngineManager().getEngine().getPluginManager();
    const auto description = test::findLv2 (plugins, c.uri);

    if (! description.has_value())
        GTEST_SKIP() << c.uri << " is not installed (Debian x42-plugins)";

    for (const auto* id : { referenceId, delayedId })
    {
        call ("tracks.create", json (R"({"type":"audio","id":")" + juce::String (id) + R"(","name":"T)" + juce::String (id) + R"("})"));
        addOneSecondClip (id, "impulses" + juce::String (id), latencyImpulses());
    }

    const auto insertId = juce::String (delayedId) + "-fx";
    ASSERT_TRUE (createInsert (delayedId, description->createIdentifierString(), insertId)) << c.uri;

    if (c.parameterName != nullptr)
    {
        auto* set = new juce::DynamicObject();
        set->setProperty ("insertId", insertId);
        set->setProperty ("paramId", parameterIdFor (insertId, c.parameterName));
        set->setProperty ("value", c.normalisedValue);
        const auto result = call ("inserts.setParameter", juce::var (set));
        ASSERT_FALSE (result.hasProperty ("error")) << juce::JSON::toString (result);
    }

    const auto checkMix = [&]
    {
        const auto mix = call ("bounce.mix", options());
        ASSERT_TRUE ((bool) mix["success"]) << juce::JSON::toString (mix);
        const auto audio = test::GraphFixture::readAudio (juce::File (mix["filePath"].toString()));

        // Aligned, the two impulses add up on the frame; apart, each stands on its own.
        for (const auto frame : latencyImpulseFrames)
        {
            const auto [at, size] = loudestNear (audio, frame, reach);
            EXPECT_EQ (at, frame) << "mix";
            EXPECT_LT (largestApartFrom (audio, frame, reach), 0.25f * size) << "mix at " << frame << ": the tracks' impulses fall on different frames";
        }
    };

    const auto checkTracks = [&]
    {
        const auto result = call ("bounce.tracks", options());
        ASSERT_EQ (result["tracks"].size(), 2) << juce::JSON::toString (result);
        juce::AudioBuffer<float> reference, delayed;

        for (int t = 0; t < 2; ++t)
        {
            const auto& track = result["tracks"][t];
            (track["name"].toString() == "T" + juce::String (delayedId) ? delayed : reference) = test::GraphFixture::readAudio (juce::File (track["filePath"].toString()));
        }

        ASSERT_GT (reference.getNumSamples(), 0);
        ASSERT_GT (delayed.getNumSamples(), 0);

        for (const auto frame : latencyImpulseFrames)
        {
            EXPECT_EQ (loudestNear (reference, frame, reach).first, frame) << "reference track";
            EXPECT_EQ (loudestNear (delayed, frame, reach).first, frame) << "track through " << c.name;
        }
    };

    if (c.mixFirst)
        checkMix();
    else
        checkTracks();
}

INSTANTIATE_TEST_SUITE_P (HostedLatency, PluginLatencyBounce, ::testing::Values (
    LatencyCase { "NodelayMixFirst",        "http://gareus.org/oss/lv2/nodelay", "Delay Time", 1000.0 / 192000.0, true },
    LatencyCase { "NodelayTracksFirst",     "http://gareus.org/oss/lv2/nodelay", "Delay Time", 1000.0 / 192000.0, false },
    LatencyCase { "PhaseRotateMixFirst",    "http://gareus.org/oss/lv2/phaserotate#stereo", nullptr, 0.0, true },
    LatencyCase { "PhaseRotateTracksFirst", "http://gareus.org/oss/lv2/phaserotate#stereo", nullptr, 0.0, false }),
    [] (const ::testing::TestParamInfo<LatencyCase>& testCase) { return std::string (testCase.param.name); });
