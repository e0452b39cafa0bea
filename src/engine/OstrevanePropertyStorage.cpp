#include "engine/OstrevanePropertyStorage.h"

namespace ostrevane::settings
{

OstrevanePropertyStorage::OstrevanePropertyStorage (bool isDevelopmentBuild, juce::String appName)
    : te::PropertyStorage (std::move (appName)), developmentBuild (isDevelopmentBuild)
{
}

OstrevanePropertyStorage::~OstrevanePropertyStorage()
{
    // The base class flushes only its own file.
    if (devFile != nullptr)
        devFile->saveIfNeeded();
}

juce::PropertiesFile& OstrevanePropertyStorage::getPropertiesFile()
{
    if (! developmentBuild)
        return te::PropertyStorage::getPropertiesFile();

    if (devFile == nullptr)
    {
        const auto folder = getAppPrefsFolder();
        const auto target = folder.getChildFile ("Settings.dev.xml");
        const auto release = folder.getChildFile ("Settings.xml");

        // Once: a development build starts from the installed program's settings.
        if (! target.exists() && release.existsAsFile())
            release.copyFileTo (target);   // a failed copy leaves the development file to start empty

        juce::Logger::writeToLog ("Settings file: " + target.getFullPathName());

        juce::PropertiesFile::Options options;
        options.applicationName = getApplicationName();
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.millisecondsBeforeSaving = 2000;

        devFile = std::make_unique<juce::PropertiesFile> (target, options);
        devFile->reload();

        if (! target.exists())
        {
            folder.createDirectory();
            devFile->save();
        }
    }

    return *devFile;
}

} // namespace ostrevane::settings
