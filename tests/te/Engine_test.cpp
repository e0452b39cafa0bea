/*
 * Checks an Engine from the outside through the settings it keeps, the values it falls back on
 * when built from null pointers, and its list of live Edits. Settings go in through the engine's
 * property storage and are then looked for both through a storage object and in the Settings.xml
 * file on disk. Each test builds its own Engine on top of the EngineTest fixture, whose scratch
 * home and JUCE setup must exist first.
 */
#include "support/ScratchFolder.h"
#include "support/te/FolderStorage.h"
#include "te/Edit.h"
#include "te/Engine.h"

#include <gtest/gtest.h>

namespace
{
using namespace te;

using ostrevane::test::FolderStorage;

struct EngineTest : testing::Test
{
    // Declared before juce, so the scratch home is set up before JUCE starts and goes away only
    // after JUCE has shut down.
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
};

TEST_F (EngineTest, SettingsSurviveANewEngineOnTheSameFolder)
{
    const auto folder = home.scratch.file ("prefs");

    {
        // The inner scope destroys this engine before the file is read. Nothing here calls
        // flushSettingsToDisk, so the settings must have reached the disk by the time the engine
        // and its storage are gone.
        Engine engine (std::make_unique<FolderStorage> (folder), nullptr, nullptr);
        auto& storage = engine.getPropertyStorage();
        storage.setProperty (SettingID::countInMode, 1);
        storage.setProperty (SettingID::clickTrackSampleBig, "/samples/big click.wav");

        juce::XmlElement setup ("DEVICESETUP");
        setup.setAttribute ("deviceType", "Headless");
        setup.setAttribute ("audioDeviceRate", "48000");
        storage.setXmlProperty (SettingID::deviceSetup, setup);
    }

    // Reading the XML directly pins the layout on disk: an element whose name attribute is
    // deviceSetup, with the DEVICESETUP element nested inside it. A missing or malformed file
    // gives null, which the assertion catches before the pointer is used.
    const auto file = juce::parseXML (folder.getChildFile ("Settings.xml"));
    ASSERT_NE (file, nullptr);
    const auto* element = file->getChildByAttribute ("name", "deviceSetup");
    ASSERT_NE (element, nullptr);
    const auto* setup = element->getChildByName ("DEVICESETUP");
    ASSERT_NE (setup, nullptr);
    EXPECT_EQ (setup->getStringAttribute ("deviceType"), "Headless");
    EXPECT_EQ (setup->getStringAttribute ("audioDeviceRate"), "48000");

    // A fresh storage object on the same folder, so these values have to come back from the file.
    Engine engine (std::make_unique<FolderStorage> (folder), nullptr, nullptr);
    auto& storage = engine.getPropertyStorage();
    EXPECT_EQ (static_cast<int> (storage.getProperty (SettingID::countInMode)), 1);
    EXPECT_EQ (storage.getProperty (SettingID::clickTrackSampleBig).toString(), "/samples/big click.wav");
    EXPECT_EQ (storage.getXmlProperty (SettingID::deviceSetup)->getStringAttribute ("audioDeviceRate"), "48000");

    storage.removeXmlProperty (SettingID::deviceSetup);
    storage.removeProperty (SettingID::countInMode);
    EXPECT_EQ (storage.getXmlProperty (SettingID::deviceSetup), nullptr);
    // The fallback of 7 differs from the stored 1, so a removal that did nothing would show up
    // here.
    EXPECT_EQ (static_cast<int> (storage.getProperty (SettingID::countInMode, 7)), 7);
}

TEST_F (EngineTest, DefaultSettingsLiveInTheUsersConfigFolderAndAreSavedOnFlush)
{
    Engine engine (std::make_unique<PropertyStorage> ("Ostrevane Pro"), nullptr, nullptr);
    auto& storage = engine.getPropertyStorage();

    EXPECT_EQ (storage.getAppPrefsFolder(), home.config.getChildFile ("Ostrevane Pro"));

    // The engine is still alive when the file is checked below, so the explicit flush has to do
    // the writing, not destruction.
    storage.setProperty (SettingID::graphThreadCount, 3);
    storage.flushSettingsToDisk();

    const auto file = home.config.getChildFile ("Ostrevane Pro/Settings.xml");
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_TRUE (file.loadFileAsString().contains ("graphThreadCount"));
}

TEST_F (EngineTest, DefaultsWhenTheProgramGivesNothing)
{
    Engine engine (nullptr, nullptr, nullptr);

    EXPECT_EQ (engine.getPropertyStorage().getApplicationName(), "Ostrevane Pro");

    auto& behaviour = engine.getEngineBehaviour();
    EXPECT_FALSE (behaviour.canScanPluginsOutOfProcess());
    EXPECT_TRUE (behaviour.autoInitialiseDeviceManager());
    EXPECT_EQ (behaviour.getMinimumLengthOfLoopRecording(), TimeDuration::fromSeconds (2.0));
    EXPECT_FALSE (behaviour.muteTrackContentsWhilstRecording());
    EXPECT_EQ (behaviour.getScanWorkerExecutable(), juce::File::getSpecialLocation (juce::File::currentExecutableFile));

    const auto threads = behaviour.getNumberOfGraphThreads();
    EXPECT_GE (threads, 0);
    EXPECT_LE (threads, 7);

    const auto limits = behaviour.getEditLimits();
    EXPECT_EQ (limits.maxNumTracks, 400);
    EXPECT_EQ (limits.maxClipsInTrack, 1500);
    EXPECT_EQ (limits.maxPluginsOnClip, 5);
    EXPECT_EQ (limits.maxPluginsOnTrack, 16);
    EXPECT_EQ (limits.maxNumMasterPlugins, 4);

    // Opening nothing: no device, no Edit.
    EXPECT_EQ (engine.getDeviceManager().deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (engine.getActiveEdits().isEmpty());

    juce::StringArray formats;
    for (auto* f : engine.getAudioFileFormatManager())
        formats.add (f->getFormatName());

    // The names must match exactly, including case. A failure prints the whole list of registered
    // formats.
    for (const auto* name : { "WAV file", "AIFF file", "FLAC file", "Ogg-Vorbis file", "MP3 file" })
        EXPECT_TRUE (formats.contains (name)) << name << " in " << formats.joinIntoString (", ");
}

TEST_F (EngineTest, ListsTheEditsThatExist)
{
    Engine engine (nullptr, nullptr, nullptr);

    // The test owns both Edits, while the engine's list holds plain pointers in order of creation.
    // Both are declared after the engine, so they are destroyed before it.
    auto first = Edit::createEmptyEdit ({ engine, {}, {} });
    auto second = Edit::createEmptyEdit ({ engine, {}, {} });
    EXPECT_EQ (engine.getActiveEdits(), (juce::Array<Edit*> { first.get(), second.get() }));

    first.reset();
    EXPECT_EQ (engine.getActiveEdits(), (juce::Array<Edit*> { second.get() }));
}

} // namespace
