#include "base/AppSettings.h"
#include "base/ValueReading.h"

#include "base/KnownFolders.h"

namespace ostrevane
{

juce::PropertiesFile::Options appSettingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = KnownFolders::productName;
    options.filenameSuffix = "settings";
    options.folderName = KnownFolders::productName;
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

juce::File appSettingsFile()
{
    return KnownFolders::fromProcessEnvironment().appDataFolder()
             .getChildFile (juce::String (KnownFolders::productName) + ".settings");
}

std::unique_ptr<juce::PropertiesFile> openAppSettings()
{
    return std::make_unique<juce::PropertiesFile> (appSettingsFile(), appSettingsOptions());
}

bool writeAppSetting (const juce::String& key, const juce::var& value)
{
    auto settings = openAppSettings();

    // A setting is a text, a number or a bool: the file would hold an object's or an
    // array's framework text (an address), so those remove the key as an empty value does.
    if (json::textOf (value).isEmpty())
        settings->removeValue (key);
    else
        settings->setValue (key, value);

    return settings->needsToBeSaved() ? settings->saveIfNeeded() : true;
}

} // namespace ostrevane
