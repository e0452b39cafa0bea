/*
 * Checks the built-in processor types against a table of expected names and abilities. Each
 * plug-in is made the way an edit makes it: a state tree with a type string goes through the
 * plug-in cache, and the resulting object is asked for its name, channels, abilities and
 * parameters. The later tests look at exact type strings, parameter order and ranges, and how
 * parameter values move between the object and its state tree.
 */
#include "ProcessorFixture.h"

#include "te/Identifiers.h"

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::ProcessorFixture;

namespace
{
    // One expected type. Rows with ostrevanePlugin false are checked for type and name only, so
    // their other two flags are not compared.
    struct Row
    {
        const char* type;
        const char* name;
        // key stands for two extra input channels and sidechain support. instrument stands for a
        // processor that takes MIDI instead of audio.
        bool ostrevanePlugin, key, instrument;
    };

    // The type table, in registration order.
    const Row rows[] = {
        { "EQ", "EQ", true, false, false },
        { "COMPRESSOR", "Compressor", true, true, false },
        { "LIMITER", "Limiter", true, false, false },
        { "REVERB", "Reverb", true, false, false },
        { "DELAY", "Delay", true, false, false },
        { "GATE", "Noise Gate", true, true, false },
        { "CHORUS", "Chorus", true, false, false },
        { "PHASER", "Phaser", true, false, false },
        { "FLANGER", "Flanger", true, false, false },
        { "OVERDRIVE", "Overdrive", true, false, false },
        { "TREMOLO", "Tremolo", true, false, false },
        { "VIBRATO", "Vibrato", true, false, false },
        { "AUTO_PAN", "Auto Pan", true, false, false },
        { "BITCRUSHER", "Bitcrusher", true, false, false },
        { "UTILITY", "Utility", true, false, false },
        { "channelpan", "Channel Pan", true, false, false },
        { "TAPE_SATURATION", "Tape Saturation", true, false, false },
        { "AUTO_FILTER", "Auto Filter", true, false, false },
        { "DE_ESSER", "De-Esser", true, true, false },
        { "STEREO_IMAGER", "Stereo Imager", true, false, false },
        { "STEREO_SPREADER", "Stereo Spreader", true, false, false },
        { "EXPANDER", "Expander", true, true, false },
        { "OSTREVANE_FX_DESIGNER", "FX Designer", true, false, false },
        { "SYNTH", "Synth", true, false, true },
        { "DRUM_MACHINE", "Drum Machine", true, false, true },
        { "INSTRUMENT_SAMPLER", "Instrument Sampler", true, false, true },
        { "DRUM_SAMPLER", "Drum Sampler", true, false, true },
        { "GUITAR_AMP", "Guitar Amp", true, false, false },
        { "BASS_AMP", "Bass Amp", true, false, false },
        { "ovLoudnessTap", "Loudness Tap", false, false, false },
        { "ovUnavailableInsert", "Old FX", false, false, false },
    };
}

TEST_F (ProcessorFixture, EveryRowCreatesItsClassWithItsTypeNameAndInputs)
{
    // The loop below uses the row number as an index into the registered names, so a different
    // count has to end the test here.
    ASSERT_EQ (getBuiltInProcessorTypeNames().size(), (int) std::size (rows));

    for (int i = 0; i < (int) std::size (rows); ++i)
    {
        const auto& row = rows[i];
        // Adds the type to any failure message from this pass; without it the message would not
        // tell which row failed.
        SCOPED_TRACE (row.type);
        EXPECT_EQ (getBuiltInProcessorTypeNames()[i], row.type) << "registration order";

        juce::ValueTree state (te::IDs::PLUGIN, { { te::IDs::type, row.type } });
        // This type takes its name from the description saved in its state, so the state needs one
        // before the plug-in is created. The pluginName in the JSON is the "Old FX" that the row
        // expects.
        if (juce::String (row.type) == UnavailableInsertPlugin::xmlTypeName)
            state.setProperty ("ovUnavailableSavedInsert", R"({"identity":{"pluginName":"Old FX","pluginType":"NOPE"}})", nullptr);

        auto plugin = edit->getPluginCache().createNewPlugin (state);
        ASSERT_NE (plugin, nullptr);
        EXPECT_EQ (plugin->getPluginType(), row.type);
        EXPECT_EQ (plugin->getName(), row.name);

        // The cast decides the rest of the pass: the last two rows come from the same cache but
        // are not OstrevanePlugin objects, so the null result is expected there.
        auto* processor = dynamic_cast<OstrevanePlugin*> (plugin.get());
        EXPECT_EQ (processor != nullptr, row.ostrevanePlugin);

        if (processor == nullptr)
            continue;

        juce::StringArray ins, outs;
        processor->getChannelNames (&ins, &outs);
        // The key channels come after the main pair, so Left and Right keep their positions with
        // or without a key.
        const juce::StringArray expectedIns = row.key ? juce::StringArray { "Left", "Right", "Key Left", "Key Right" }
                                                      : juce::StringArray { "Left", "Right" };
        EXPECT_EQ (ins, expectedIns);
        EXPECT_EQ (outs, juce::StringArray ({ "Left", "Right" }));
        EXPECT_EQ (processor->hasExternalKey(), row.key);
        EXPECT_EQ (processor->canSidechain(), row.key);
        EXPECT_FALSE (processor->canBeAddedToClip());

        // One flag settles four answers: an instrument is a synth, takes MIDI, takes no audio and
        // sounds without input. An effect gives the opposite answer to each.
        EXPECT_EQ (processor->isSynth(), row.instrument);
        EXPECT_EQ (processor->takesMidiInput(), row.instrument);
        EXPECT_EQ (processor->takesAudioInput(), ! row.instrument);
        EXPECT_EQ (processor->producesAudioWhenNoAudioInput(), row.instrument);
    }
}

TEST_F (ProcessorFixture, TypeStringsMatchExactlyAndSpecialKindsKeepTheirAnswers)
{
    EXPECT_NE (createAs<OstrevaneChannelPan> ("channelpan"), nullptr);
    // Type strings are compared with their case. The pan type is registered in lower case, so the
    // upper-case spelling creates nothing.
    EXPECT_EQ (create ("CHANNELPAN"), nullptr);
    EXPECT_NE (createAs<OstrevaneFxDesigner> ("OSTREVANE_FX_DESIGNER"), nullptr);

    // The channel pan is refused in a rack although it is an OstrevanePlugin like the EQ, which is
    // accepted.
    EXPECT_FALSE (create ("channelpan")->canBeAddedToRack());
    EXPECT_TRUE (create ("EQ")->canBeAddedToRack());
    // Both amp types are built as the same class, so only the type string tells them apart here.
    EXPECT_NE (createAs<OstrevaneAmpPlugin> ("GUITAR_AMP"), nullptr);
    EXPECT_NE (createAs<OstrevaneAmpPlugin> ("BASS_AMP"), nullptr);

    auto designer = createAs<OstrevaneFxDesigner> ("OSTREVANE_FX_DESIGNER");
    // A new designer starts with an empty chain, held as JSON text in its state rather than as
    // parameters, so it has nothing to automate.
    EXPECT_EQ (designer->getStateString ("chainJson"), "[]");
    EXPECT_EQ (designer->getNumAutomatableParameters(), 0);
}

TEST_F (ProcessorFixture, ParametersAreDeclaredInOrderWithTheirRangesAndDefaults)
{
    auto eq = createAs<OstrevanePlugin> ("EQ");
    // The count together with the first two and the last position pins the order: a parameter
    // added, removed or moved across these points fails the test.
    EXPECT_EQ (eq->getNumAutomatableParameters(), 35);
    EXPECT_EQ (eq->getAutomatableParameter (0)->paramID, "phaseInvert");
    EXPECT_EQ (eq->getAutomatableParameter (1)->paramID, "band0Enabled");
    EXPECT_EQ (eq->getAutomatableParameter (34)->paramID, "band6NotchQ");
    EXPECT_EQ (eq->getParameterValue ("band1Enabled"), 1.0f);
    EXPECT_EQ (eq->getParameterValue ("band6Enabled"), 0.0f);
    // 0.707 has no exact binary form, so it gets a small tolerance. 8000 and 1 are exact and are
    // compared directly.
    EXPECT_NEAR (eq->getParameterValue ("band0Q"), 0.707f, 1e-6f);
    EXPECT_EQ (eq->getParameterValue ("band5Freq"), 8000.0f);

    // The default comes first, then the range. The compressor's threshold, for example, starts at
    // -24 within -60 to 0, in steps of 0.5.
    struct Expected { const char* id; float value, minimum, maximum, interval; };
    const Expected compressor[] = {
        { "threshold", -24.0f, -60.0f, 0.0f, 0.5f },  { "ratio", 4.0f, 1.0f, 20.0f, 0.1f },
        { "knee", 6.0f, 0.0f, 40.0f, 0.5f },          { "attack", 10.0f, 0.0f, 1000.0f, 1.0f },
        { "release", 100.0f, 10.0f, 3000.0f, 1.0f },  { "makeupGain", 0.0f, -12.0f, 24.0f, 0.5f },
        { "mix", 100.0f, 0.0f, 100.0f, 1.0f },        { "externalKey", 0.0f, 0.0f, 1.0f, 1.0f },
    };

    auto comp = createAs<OstrevanePlugin> ("COMPRESSOR");
    ASSERT_EQ (comp->getNumAutomatableParameters(), (int) std::size (compressor));

    for (int i = 0; i < (int) std::size (compressor); ++i)
    {
        const auto& e = compressor[i];
        // The parameter is fetched by position and its id compared, so the order is tested too.
        // The value is then read by id, which shows that both ways lead to the same parameter.
        auto* p = comp->getAutomatableParameter (i);
        SCOPED_TRACE (e.id);
        EXPECT_EQ (p->paramID, e.id);
        EXPECT_EQ (comp->getParameterValue (e.id), e.value);
        EXPECT_EQ (p->getValueRange().start, e.minimum);
        EXPECT_EQ (p->getValueRange().end, e.maximum);
        EXPECT_EQ (p->getValueRange().interval, e.interval);
        // A skew of 1 means a linear range; every compressor parameter has to keep it.
        EXPECT_EQ (p->getValueRange().skew, 1.0f);
    }
}

TEST_F (ProcessorFixture, AStoredStateGivesItsValuesAndATreeGainsPropertiesOnlyWhenWritten)
{
    // The stored ratio has to win over the default of 4. The other parameters are absent from this
    // tree, which is a valid state.
    juce::ValueTree stored (te::IDs::PLUGIN, { { te::IDs::type, "COMPRESSOR" }, { "ratio", 8.0 } });
    auto restored = dynamic_cast<OstrevanePlugin*> (edit->getPluginCache().createNewPlugin (stored).get());
    ASSERT_NE (restored, nullptr);
    EXPECT_EQ (restored->getParameterValue ("ratio"), 8.0f);

    auto fresh = createAs<OstrevanePlugin> ("COMPRESSOR");
    EXPECT_EQ (fresh->getParameterValue ("ratio"), 4.0f);
    // Reading a default must not write it: the value is 4, but the tree has no ratio property.
    EXPECT_FALSE (fresh->state.hasProperty ("ratio"));

    // Setting the parameter writes its value to the tree, and to that one property only. knee
    // stays absent, so a saved tree still tells a value that was set from a default.
    fresh->getAutomatableParameterByID ("ratio")->setParameter (6.0f, juce::sendNotification);
    EXPECT_EQ ((float) fresh->state["ratio"], 6.0f);
    EXPECT_FALSE (fresh->state.hasProperty ("knee"));
}
