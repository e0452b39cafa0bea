/*
 * Maps each SettingID to a text key and keeps its value under that key in one XML properties file.
 * Plain and XML settings both go through getPropertiesFile(), which opens the file on the first
 * call, so a subclass that overrides it redirects them all. Changes stay in memory until the file
 * is saved, which flushSettingsToDisk() does at once.
 */
#include "te/PropertyStorage.h"

#include "base/KnownFolders.h"

namespace te
{

juce::String getSettingName (SettingID s)
{
    // These strings are the keys in saved files: change one and a value stored under the old key
    // is no longer found.
    switch (s)
    {
        case SettingID::clickTrackSampleBig:            return "clickTrackSampleBig";
        case SettingID::clickTrackSampleSmall:          return "clickTrackSampleSmall";
        case SettingID::clickTrackGain:                 return "clickTrackGain";
        case SettingID::countInMode:                    return "countInMode";
        case SettingID::useSeparateProcessForScanning:  return "useSeparateProcessForScanning";
        case SettingID::deviceSetup:                    return "deviceSetup";
        case SettingID::defaultWaveInDevice:            return "defaultWaveInDevice";
        case SettingID::defaultMidiInDevice:            return "defaultMidiInDevice";
        case SettingID::recordAdjustmentMs:             return "recordAdjustmentMs";
        case SettingID::graphThreadCount:               return "graphThreadCount";
    }

    jassertfalse;
    return {};
}

//==============================================================================
PropertyStorage::PropertyStorage (juce::String appName)
    : applicationName (std::move (appName))
{
}

PropertyStorage::~PropertyStorage()
{
    // Inside a destructor this runs this class's version even if a subclass overrides it, so it
    // saves only the file held in propertiesFile.
    flushSettingsToDisk();
}

juce::File PropertyStorage::getAppPrefsFolder()
{
    return ostrevane::KnownFolders::fromProcessEnvironment().roamingAppData().getChildFile (applicationName);
}

juce::PropertiesFile& PropertyStorage::getPropertiesFile()
{
    if (propertiesFile == nullptr)
    {
        juce::PropertiesFile::Options options;
        options.applicationName = applicationName;
        options.storageFormat = juce::PropertiesFile::storeAsXML;

        // getAppPrefsFolder() is virtual; asking for it here rather than in the constructor lets a
        // subclass's folder apply.
        propertiesFile = std::make_unique<juce::PropertiesFile> (getAppPrefsFolder().getChildFile ("Settings.xml"), options);
    }

    return *propertiesFile;
}

juce::var PropertyStorage::getProperty (SettingID s, const juce::var& defaultValue)
{
    auto& file = getPropertiesFile();
    const auto key = getSettingName (s);

    // Testing for the key keeps a stored empty text apart from a setting that was never stored;
    // only the latter gives the default.
    return file.containsKey (key) ? juce::var (file.getValue (key)) : defaultValue;
}

void PropertyStorage::setProperty (SettingID s, const juce::var& value)
{
    getPropertiesFile().setValue (getSettingName (s), value);
}

void PropertyStorage::removeProperty (SettingID s)
{
    getPropertiesFile().removeValue (getSettingName (s));
}

std::unique_ptr<juce::XmlElement> PropertyStorage::getXmlProperty (SettingID s)
{
    return getPropertiesFile().getXmlValue (getSettingName (s));
}

void PropertyStorage::setXmlProperty (SettingID s, const juce::XmlElement& xml)
{
    // The element is turned into text during the call, so the caller keeps ownership of xml.
    getPropertiesFile().setValue (getSettingName (s), &xml);
}

void PropertyStorage::removeXmlProperty (SettingID s)
{
    // Plain and XML settings share one set of keys, so removal is the same for both.
    removeProperty (s);
}

void PropertyStorage::flushSettingsToDisk()
{
    // A storage that was never read or written has nothing to save, and making the
    // file here would only create an empty one.
    if (propertiesFile != nullptr)
        propertiesFile->saveIfNeeded();
}

} // namespace te
