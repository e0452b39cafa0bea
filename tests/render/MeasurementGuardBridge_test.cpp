/*
 * Runs loudness and spectrum measurements through the page's calls and checks the pedal file that
 * names the hosted plug-ins being loaded for them. The fixture inserts one hosted gain plug-in,
 * then wraps the engine's plug-in creation so that each later instance records the pedal as it
 * reads at that moment. One test follows the pedal from load through grace to removal. The other
 * leaves a pedal behind, recovers from it and expects both measurements to be refused with nothing
 * created.
 */
#include "diagnostics/MeasurementPluginGuard.h"
#include "engine/EngineManager.h"
#include "render/LoudnessRenderer.h"
#include "render/MeasurementCopy.h"
#include "support/SessionBridge.h"
#include "support/TestPlugins.h"
#include "support/Waiting.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/plugins/PluginManager.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;
using diagnostics::measurementguard::MeasurementPedal;

/** A session whose track "1" holds the hosted test gain plug-in and whose track "2" is
    plain; every hosted instance the engine creates from here on is counted, with the
    pedal as it stood at that moment. */
struct MeasurementGuardBridge : test::SessionBridge
{
    te::PluginManager& plugins()        { return bridge.window().getWorkstation().getEngineManager().getEngine().getPluginManager(); }
    LoudnessRenderer& renderer()        { return bridge.window().getWorkstation().getLoudnessRenderer(); }
    diagnostics::MeasurementPluginGuard& guard()     { return *renderer().getMeasurementGuard(); }

    void SetUp() override
    {
        ASSERT_NE (renderer().getMeasurementGuard(), nullptr);
        gain = test::addKnownPlugin (plugins(), test::gainPluginBundle());
        ASSERT_TRUE (gain.has_value());

        call ("tracks.create", json (R"({"type": "audio", "id": "1"})"));
        call ("tracks.create", json (R"({"type": "audio", "id": "2"})"));
        bridge.clearLines();
        call ("inserts.create", json (R"({"trackId": "1", "insertId": "g1", "pluginType": )"
                                      + juce::JSON::toString (gain->createIdentifierString()) + "}"));
        // Waiting for the success event before the hook below goes in keeps the insert's own
        // instance out of pedalsAtCreation, which has to start empty for the counts in the tests.
        ASSERT_TRUE (test::pumpUntil ([&] { return eventNames().contains ("insertCreationSucceeded"); }));

        // Catches the guard's delayed call instead of letting time pass, so a test can check the
        // delay asked for and end the grace by hand.
        guard().setDelayedCall ([this] (int delayMs, std::function<void()> fn) { graceDelayMs = delayMs; graceCall = std::move (fn); });
        previousCreate = plugins().createPluginInstance;
        // The hook reads the pedal before handing on to the saved function, so the record shows
        // what is on disk while the plug-in has yet to load.
        plugins().createPluginInstance = [this] (const juce::PluginDescription& d, double rate, int block, juce::String& error)
        {
            pedalsAtCreation.push_back (diagnostics::measurementguard::readMeasurementPedal (guard().pedalFile()));
            return previousCreate (d, rate, block, error);
        };
    }

    void TearDown() override
    {
        // Still null when SetUp stopped at an assertion before saving it; assigning it then would
        // wipe the engine's own function. Otherwise the hook has to go, since it captures this
        // fixture.
        if (previousCreate != nullptr)
            plugins().createPluginInstance = previousCreate;
    }

    std::optional<juce::PluginDescription> gain;
    decltype (te::PluginManager::createPluginInstance) previousCreate;
    std::vector<MeasurementPedal> pedalsAtCreation;
    std::function<void()> graceCall;
    int graceDelayMs = -1;
};

TEST_F (MeasurementGuardBridge, OnlyTheMeasuredTracksPluginsLoadEachNamedInThePedalUntilTheGraceEnds)
{
    // Another track's plug-in is left out of the copy: nothing loads, no pedal.
    const auto plain = call ("metering.measureTrackSpectrum", json (R"({"trackIds": ["2"], "endTicks": 1920})"));
    ASSERT_TRUE (plain.isObject()) << plain.toString();
    EXPECT_TRUE (pedalsAtCreation.empty());
    EXPECT_FALSE (guard().pedalFile().exists());

    const auto hosted = call ("metering.measureTrackLoudness", json (R"({"trackIds": ["1"], "endTicks": 1920})"));
    ASSERT_TRUE (hosted.isObject()) << hosted.toString();
    ASSERT_EQ (pedalsAtCreation.size(), 1u);
    const auto& atLoad = pedalsAtCreation.front();
    EXPECT_TRUE (atLoad.present);
    EXPECT_TRUE (atLoad.perPlugin) << "a VST3 is created without the message loop, so it is named alone";
    EXPECT_EQ (atLoad.phase, "load");
    ASSERT_TRUE (atLoad.loading.has_value());
    EXPECT_EQ (atLoad.loading->name, gain->name);

    // Released: the pedal waits out its grace, then goes.
    const auto afterRelease = diagnostics::measurementguard::readMeasurementPedal (guard().pedalFile());
    EXPECT_EQ (afterRelease.phase, "grace");
    EXPECT_EQ (graceDelayMs, 5000);
    ASSERT_NE (graceCall, nullptr);
    graceCall();
    EXPECT_FALSE (guard().pedalFile().exists());
}

TEST_F (MeasurementGuardBridge, ABlockedPluginIsRefusedBeforeAnythingLoads)
{
    // A measurement that died with the plug-in loading leaves it blocked at the next start.
    const auto entries = loudness::externalPluginsIn (bridge.window().getWorkstation().getEngineManager().getEdit()->state);
    ASSERT_EQ (entries.size(), 1u);
    guard().getStateFolder().createDirectory();
    // A pedal written in the render phase and never released is what a measurement cut short
    // leaves on disk; recovery turns its single entry into one blocked plug-in.
    guard().pedalPlugins = entries;
    guard().writePedal (false, nullptr, "render");
    ASSERT_EQ (guard().recoverFromCrashedMeasurement().size(), 1u);

    for (const auto* method : { "metering.measureTrackLoudness", "metering.measureTrackSpectrum" })
    {
        SCOPED_TRACE (method);
        // A refusal is the reply itself as plain text, where a successful measurement answers with
        // an object.
        EXPECT_EQ (call (method, json (R"({"trackIds": ["1"], "endTicks": 1920})")).toString(),
                   diagnostics::measurementguard::describeMeasurementBlockedPlugins (entries));
        EXPECT_TRUE (pedalsAtCreation.empty());
    }
}

} // namespace
