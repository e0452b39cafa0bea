/*
 * Checks that application settings reach their file and come back, and that the plug-in search
 * folders kept in them survive a new scanner and can be removed one at a time. Each test works in
 * a scratch home, so the user's own settings are not involved. The folder tests go through the
 * save, describe and remove functions and then compare the scanner's list with the stored key.
 */
#include "app/PluginSearchFolders.h"
#include "base/AppSettings.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::pluginscan::PluginScanner;
using ostrevane::pluginscan::savePluginSearchFolders;
using ostrevane::pluginscan::describePluginSearchFolders;
using ostrevane::pluginscan::removePluginSearchFolder;

// The scratch home is a member, so it is in place before a test's body runs and lasts until the
// test ends. Derived fixtures build their own members after it.
struct AppSettingsTest : ::testing::Test
{
    test::ScopedScratchHome home;
};

TEST_F (AppSettingsTest, FileLivesInTheApplicationDataFolderUnderTheProductName)
{
    EXPECT_EQ (appSettingsFile(), home.config.getChildFile ("Ostrevane Pro/Ostrevane Pro.settings"));

    const auto options = appSettingsOptions();
    EXPECT_EQ (options.applicationName, "Ostrevane Pro");
    EXPECT_EQ (options.filenameSuffix, "settings");
    EXPECT_EQ (options.millisecondsBeforeSaving, 3000);
    // Key names are case-sensitive: two spellings are two settings.
    EXPECT_FALSE (options.ignoreCaseOfKeyNames);
    EXPECT_EQ (options.storageFormat, juce::PropertiesFile::storeAsXML);
}

TEST_F (AppSettingsTest, KeysRoundTripAndEmptyValuesRemoveTheirKey)
{
    // A missing file reads as empty, with each reader's default.
    {
        // The scope lets go of this settings object before the writes below begin.
        auto settings = openAppSettings();
        EXPECT_FALSE (settings->getBoolValue ("autoLowLatencyMonitoring", false));
        EXPECT_EQ (settings->getValue ("ostrevaneChosenBufferSizes", "{}"), "{}");
    }

    EXPECT_TRUE (writeAppSetting ("ostrevaneChosenDriverType", "ALSA"));
    EXPECT_TRUE (writeAppSetting ("autoLowLatencyMonitoring", true));
    EXPECT_TRUE (writeAppSetting ("ostrevaneChosenBufferSizes", R"({"ALSA|default":256})"));

    {
        auto settings = openAppSettings();
        EXPECT_EQ (settings->getValue ("ostrevaneChosenDriverType"), "ALSA");
        EXPECT_TRUE (settings->getBoolValue ("autoLowLatencyMonitoring"));
        // A boolean is stored as the text "1", which the boolean reader understands.
        EXPECT_EQ (settings->getValue ("autoLowLatencyMonitoring"), "1");
        EXPECT_EQ (settings->getValue ("ostrevaneChosenBufferSizes"), R"({"ALSA|default":256})");
    }

    EXPECT_TRUE (writeAppSetting ("ostrevaneChosenDriverType", ""));
    // Asking for the key tells a removed setting from one stored as empty text. The file itself
    // stays, as it still holds the other two.
    EXPECT_FALSE (openAppSettings()->containsKey ("ostrevaneChosenDriverType"));
    EXPECT_TRUE (appSettingsFile().existsAsFile());

    // An object or an array is no setting: nothing of it, no address, reaches the file.
    EXPECT_TRUE (writeAppSetting ("ostrevaneChosenBufferSizes", juce::var (new juce::DynamicObject())));
    // Both keys hold values from the writes above, so the old values must go as well. The call
    // still returns true, because removing a key counts as a successful write.
    EXPECT_TRUE (writeAppSetting ("autoLowLatencyMonitoring", juce::var (juce::Array<juce::var> { 1 })));
    EXPECT_FALSE (openAppSettings()->containsKey ("ostrevaneChosenBufferSizes"));
    EXPECT_FALSE (openAppSettings()->containsKey ("autoLowLatencyMonitoring"));
    // JUCE turns an object into text as "Object 0x" and its address, so finding that here would
    // mean one had been stored.
    EXPECT_FALSE (appSettingsFile().loadFileAsString().contains ("Object 0x"));
}

struct SearchFoldersTest : AppSettingsTest
{
    te::Engine engine { nullptr, nullptr, nullptr };
    juce::File a, b;

    void SetUp() override
    {
        a = home.scratch.file ("plugins/a");
        // The capital letter matters: the removal test asks for "plugins/b" and must not hit this
        // folder.
        b = home.scratch.file ("plugins/B");
        a.createDirectory();
        b.createDirectory();
    }
};

TEST_F (SearchFoldersTest, SavedFoldersReachANewScannerInOrder)
{
    // B is saved ahead of a, so a list that came back sorted would fail the order checks.
    ASSERT_TRUE (savePluginSearchFolders ({ b.getFullPathName(), a.getFullPathName() }));
    // One setting holds the whole list, with a line break between paths.
    EXPECT_EQ (openAppSettings()->getValue ("pluginSearchFolders"), b.getFullPathName() + "\n" + a.getFullPathName());

    // Built after the save and given only the engine, so it has to find the folders in the
    // settings by itself.
    PluginScanner scanner (engine);
    const auto folders = scanner.getSearchFolders();
    ASSERT_EQ (folders.size(), 2);
    EXPECT_EQ (folders[0], b.getFullPathName());
    EXPECT_EQ (folders[1], a.getFullPathName());

    const auto described = describePluginSearchFolders (scanner);
    ASSERT_EQ (described["folders"].size(), 2);
    EXPECT_EQ (described["folders"][0]["path"].toString(), b.getFullPathName());
    EXPECT_TRUE ((bool) described["folders"][0]["exists"]);
    EXPECT_EQ (described["formats"][0].toString(), "VST3");
    EXPECT_EQ (described["formats"][1].toString(), "VST");
    EXPECT_TRUE (described["standardFolders"].isArray());
}

TEST_F (SearchFoldersTest, RemovalFollowsPathIdentity)
{
    const auto file = home.scratch.file ("plugins/not-a-folder");
    file.replaceWithText ("x");
    const auto gone = home.scratch.file ("plugins/gone");

    // Saving accepts a path that is a plain file or does not exist. Such entries stay in the list
    // and are only described as not existing.
    ASSERT_TRUE (savePluginSearchFolders ({ a.getFullPathName(), b.getFullPathName(), file.getFullPathName(), gone.getFullPathName() }));
    PluginScanner scanner (engine);

    const auto described = describePluginSearchFolders (scanner);
    EXPECT_FALSE ((bool) described["folders"][2]["exists"]) << "a file is not a folder";
    EXPECT_FALSE ((bool) described["folders"][3]["exists"]) << "a deleted folder";

    // Letter case names another folder here; a trailing separator is the same folder.
    auto result = removePluginSearchFolder (scanner, home.scratch.file ("plugins/b").getFullPathName());
    EXPECT_FALSE ((bool) result["removed"]);

    // Four folders were saved and the attempt with the wrong case removed none, so this leaves
    // three, in the answer and in the scanner alike.
    result = removePluginSearchFolder (scanner, b.getFullPathName() + "/");
    EXPECT_TRUE ((bool) result["removed"]);
    EXPECT_EQ (result["folders"].size(), 3);
    EXPECT_EQ (scanner.getSearchFolders().size(), 3);

    // A relative path matches no entry, even though a folder named "a" is in the list.
    EXPECT_FALSE ((bool) removePluginSearchFolder (scanner, "relative/a")["removed"]);

    removePluginSearchFolder (scanner, a.getFullPathName());
    removePluginSearchFolder (scanner, file.getFullPathName());
    // The folder is not on disk, yet its entry can still be removed, since the match is on the
    // path. This takes the list from one to none.
    result = removePluginSearchFolder (scanner, gone.getFullPathName());
    EXPECT_TRUE ((bool) result["removed"]);
    EXPECT_EQ (result["folders"].size(), 0);
    EXPECT_FALSE (openAppSettings()->containsKey ("pluginSearchFolders")) << "the last removal removes the key";
}
