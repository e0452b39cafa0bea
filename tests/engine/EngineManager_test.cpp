/*
 * Tests the EngineManager as a whole: its start-up log and click files, the policies it gives the
 * engine, the built-in processors, the settings files and the pan depth. The first group builds
 * the manager directly inside a scratch home, so settings and click files land in a temporary
 * folder. The second group sends named calls with JSON arguments through the session bridge and
 * checks the answers as a client would see them. Much of what is pinned here, such as counts,
 * names and their order, has to be changed together with the program.
 */
#include "processors/BuiltInProcessorTypes.h"
#include "processors/BuiltInProcessors.h"
#include "engine/EngineManager.h"
#include "engine/OstrevaneEngineBehaviour.h"
#include "engine/OstrevanePropertyStorage.h"
#include "engine/TrackMixer.h"
#include "support/CapturedStdout.h"
#include "support/ScratchFolder.h"
#include "support/SessionBridge.h"

#include "te/plugins/PluginCache.h"
#include "te/plugins/VolumeAndPanPlugin.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace ostrevane;
using ostrevane::processors::OstrevaneChannelPan;
using ostrevane::processors::UnavailableInsertPlugin;
using ostrevane::processors::getBuiltInProcessorTypeNames;
using ostrevane::engine::EngineManager;

namespace
{
    using test::CapturedStdout;

    // Each test starts with an empty scratch home, so no settings file from an earlier test can
    // affect it. Tests build their own manager because some need the capture or other files in
    // place first.
    struct EngineFixture : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
    };
}

TEST_F (EngineFixture, StartUpLogsItsStepsAndWritesTheClickFiles)
{
    // Capturing has to begin before the manager is built, as the expected lines are printed during
    // construction.
    CapturedStdout out;
    auto engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
    const auto lines = juce::StringArray::fromLines (out.text.str());

    // Beginnings of lines, because the first one goes on with a measured time. Other lines may
    // come between them.
    const char* expected[] = {
        "[Ostrevane][startup] MIDI device list (JUCE's first use, message thread) took ",
        "[Ostrevane][startup] te::Engine construction starting",
        "[Ostrevane][startup] te::Engine constructed",
        "[Ostrevane][startup] EngineManager ctor complete",
    };

    // Each search begins after the previous match, so the lines must appear in this order. A line
    // that is missing gives found = -1, and the max() then keeps the old start, so the lines after
    // it are still checked.
    int searchFrom = 0;
    for (auto* line : expected)
    {
        auto found = -1;
        for (int i = searchFrom; i < lines.size() && found < 0; ++i)
            if (lines[i].startsWith (line))
                found = i;

        EXPECT_GE (found, 0) << line;
        searchFrom = std::max (searchFrom, found + 1);
    }

    auto& storage = engine->getEngine().getPropertyStorage();
    const auto clicks = home.config.getChildFile ("Ostrevane Pro/click");
    EXPECT_EQ (storage.getProperty (te::SettingID::clickTrackSampleBig).toString(), clicks.getChildFile ("click-big.wav").getFullPathName());
    EXPECT_EQ (storage.getProperty (te::SettingID::clickTrackSampleSmall).toString(), clicks.getChildFile ("click-little.wav").getFullPathName());
    EXPECT_TRUE (clicks.getChildFile ("click-little.wav").existsAsFile());

    EXPECT_FALSE (engine->hasEdit()) << "the constructor makes no Edit";
    engine->replaceWithEmptyEdit();
    // The generation counts the Edits that were put in place. The constructor makes none, so the
    // first empty Edit is number 1.
    EXPECT_EQ (engine->getEditGeneration(), 1);
    EXPECT_EQ (engine->getTracksVar().size(), 1) << "the master only";
}

TEST_F (EngineFixture, BehavioursAnswerTheProgramsPolicies)
{
    EngineManager engine (std::make_unique<settings::OstrevanePropertyStorage> (false));
    auto& behaviour = engine.getEngine().getEngineBehaviour();

    EXPECT_TRUE (behaviour.canScanPluginsOutOfProcess());
    EXPECT_FALSE (behaviour.autoInitialiseDeviceManager());
    EXPECT_EQ (behaviour.getMinimumLengthOfLoopRecording().inSeconds(), 1.0);
    EXPECT_TRUE (behaviour.muteTrackContentsWhilstRecording());
    EXPECT_EQ (behaviour.getEditLimits().maxPluginsOnTrack, 64);
    EXPECT_EQ (behaviour.getEditLimits().maxNumMasterPlugins, 16);

    // The warning is kept until someone takes it. Taking it clears it, so the second call answers
    // with an empty text.
    engine.getEngine().getUIBehaviour().showWarningMessage ("Loop too short");
    EXPECT_EQ (engine.takeEngineWarning(), "Loop too short");
    EXPECT_EQ (engine.takeEngineWarning(), "");
}

TEST_F (EngineFixture, BuiltInProcessorTypesAreRegisteredByExactText)
{
    EngineManager engine (std::make_unique<settings::OstrevanePropertyStorage> (false));
    engine.replaceWithEmptyEdit();

    const auto registered = engine.getEngine().getPluginManager().getBuiltInTypeNames();
    for (const auto& type : getBuiltInProcessorTypeNames())
        EXPECT_TRUE (registered.contains (type)) << type;

    // Fixes the size and two places of the list: index 15, and index 30 as the last of 31. Adding
    // or moving a type means changing these numbers too.
    EXPECT_EQ (getBuiltInProcessorTypeNames().size(), 31);
    EXPECT_EQ (getBuiltInProcessorTypeNames()[15], "channelpan");
    EXPECT_EQ (getBuiltInProcessorTypeNames()[30], "ovUnavailableInsert");

    auto& cache = engine.getEdit()->getPluginCache();
    // Type names are compared with their case, so "channelpan" makes the insert and "CHANNELPAN"
    // gives null.
    EXPECT_NE (dynamic_cast<OstrevaneChannelPan*> (cache.createNewPlugin ("channelpan", {}).get()), nullptr);
    EXPECT_EQ (cache.createNewPlugin ("CHANNELPAN", {}), nullptr);
    EXPECT_NE (dynamic_cast<UnavailableInsertPlugin*> (cache.createNewPlugin ("ovUnavailableInsert", {}).get()), nullptr);

    auto synth = cache.createNewPlugin ("SYNTH", {});
    ASSERT_NE (synth, nullptr);
    EXPECT_TRUE (synth->isSynth());
}

TEST_F (EngineFixture, DevelopmentBuildsStartFromACopyOfTheReleaseSettingsOnce)
{
    const auto folder = home.config.getChildFile ("Ostrevane Pro");
    folder.createDirectory();

    {
        // The flush matters: the development storage below starts from the file on disk, and the
        // block closes this storage before the other opens.
        settings::OstrevanePropertyStorage release (false);
        release.setProperty (te::SettingID::countInMode, 1);
        release.flushSettingsToDisk();
    }

    {
        settings::OstrevanePropertyStorage dev (true);
        // The default passed is 0, so a 1 can come only from the copied release settings.
        EXPECT_EQ (static_cast<int> (dev.getProperty (te::SettingID::countInMode, 0)), 1);
        dev.setProperty (te::SettingID::countInMode, 0);
        dev.flushSettingsToDisk();
    }

    EXPECT_TRUE (folder.getChildFile ("Settings.dev.xml").existsAsFile());

    settings::OstrevanePropertyStorage again (true);
    // The default is now 1, so the 0 must come from the development file written above. A second
    // copy of the release settings would have brought the 1 back.
    EXPECT_EQ (static_cast<int> (again.getProperty (te::SettingID::countInMode, 1)), 0) << "not copied a second time";

    settings::OstrevanePropertyStorage release (false);
    EXPECT_EQ (static_cast<int> (release.getProperty (te::SettingID::countInMode, 0)), 1) << "the release file is untouched";
}

TEST_F (EngineFixture, PanDepthFollowsToMonoPanLawsAndChannelPanInserts)
{
    EngineManager engine (std::make_unique<settings::OstrevanePropertyStorage> (false));
    engine.replaceWithEmptyEdit();

    engine.createTrack ("audio", "mono", -1, "1", {}, {}, 1);
    // -4 is not one of the accepted depths. It is refused, not rounded, and the starting depth of
    // -3 stays.
    EXPECT_FALSE (engine.setPanDepth (-4.0));
    EXPECT_EQ (engine.getPanDepth(), -3.0);

    // Each accepted depth belongs to one pan law of the volume plug-in, numbered 1 to 4 from the
    // shallowest to the deepest.
    struct Case { double depth; int law; };
    for (const auto& c : { Case { -2.5, 1 }, { -3.0, 2 }, { -4.5, 3 }, { -6.0, 4 } })
    {
        ASSERT_TRUE (engine.setPanDepth (c.depth));
        EXPECT_EQ (engine.findTrackById ("1")->getVolumePlugin()->getPanLaw(), c.law) << c.depth;
    }

    // Created after the loop, so the depth in force is the last one set, -6. The insert of a new
    // stereo track has to take it over without another call to setPanDepth().
    engine.createTrack ("audio", "stereo", -1, "2", {}, {}, 2);
    auto* stereo = engine.findTrackById ("2");
    auto* insert = engine::mixer::findChannelPanInsert (*stereo);
    ASSERT_NE (insert, nullptr);
    EXPECT_FLOAT_EQ (insert->getAutomatableParameterByID ("depth")->getCurrentValue(), -6.0f);
    EXPECT_EQ (stereo->getPluginList().indexOf (insert), stereo->getPluginList().indexOf (stereo->getVolumePlugin()) + 1)
        << "right after the volume stage";
}

//==============================================================================
struct EngineBridge : test::SessionBridge {};

TEST_F (EngineBridge, CapabilitiesAreFixedAndComplete)
{
    const auto before = call ("getCapabilities");
    // 53 properties have the indexes 0 to 52, so the two names checked below are the first and the
    // last. A new capability changes the count, and one added at the end changes the last name as
    // well.
    EXPECT_EQ (before.getDynamicObject()->getProperties().size(), 53);
    EXPECT_EQ (before.getDynamicObject()->getProperties().getName (0).toString(), "canRecordAudio");
    EXPECT_EQ (before.getDynamicObject()->getProperties().getName (52).toString(), "setsDeviceSampleRateFromSession");
    EXPECT_EQ (before["maxChannelsPerTrack"], juce::var (2));
    EXPECT_EQ (juce::JSON::toString (before["timeStretchQualities"], true), R"(["fast", "high"])");
    EXPECT_FALSE (before["supportsTempoMap"]);

    // Creates a track between the two calls. Comparing the JSON texts also catches a change in the
    // order of the properties.
    call ("tracks.create", json (R"({"id":"5"})"));
    EXPECT_EQ (juce::JSON::toString (call ("getCapabilities")), juce::JSON::toString (before));
}

TEST_F (EngineBridge, PanDepthAndEditGeneration)
{
    EXPECT_EQ (juce::JSON::toString (call ("mix.setPanDepth", json (R"({"depthDb":-4.5})")), true), R"({"depthDb": -4.5})");

    // -4 lies between two accepted depths and is refused as well. The manager then still has the
    // -4.5 set before it.
    const auto refused = call ("mix.setPanDepth", json (R"({"depthDb":-4})"));
    EXPECT_EQ (errorCode (refused), "VALIDATION");
    // Only the start and end of the message are compared, which leaves the way the number is
    // written open.
    EXPECT_TRUE (errorMessage (refused).startsWith ("Unknown pan depth: "));
    EXPECT_TRUE (errorMessage (refused).endsWith (" dB"));
    EXPECT_EQ (bridge.window().getWorkstation().getEngineManager().getPanDepth(), -4.5);

    // Compared with the value read just before, since the session may already have had other
    // Edits. A reset must raise it by exactly one.
    const auto generation = static_cast<int> (call ("engine.getEditGeneration")["generation"]);
    call ("session.reset");
    EXPECT_EQ (static_cast<int> (call ("engine.getEditGeneration")["generation"]), generation + 1);
}
