#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <memory>

namespace ostrevane
{

/** The options of the application settings file: application name "Ostrevane Pro",
    suffix "settings", folder "Ostrevane Pro", per user, case-sensitive keys, saved
    3000 ms after an unsaved change, XML, no process lock. */
juce::PropertiesFile::Options appSettingsOptions();

/** Where the file lives: "Ostrevane Pro.settings" in the application-data folder
    ($XDG_CONFIG_HOME/Ostrevane Pro). JUCE's own default on Linux would be a folder
    in the home directory, so the file is always named explicitly. */
juce::File appSettingsFile();

/** A new object over the file, loaded when it exists (a missing or unreadable file
    reads as empty). Every call makes a new object; the caller owns it. */
std::unique_ptr<juce::PropertiesFile> openAppSettings();

/** The pattern every writer follows: open, set (or remove when the value is empty,
    void, an object or an array), save at once, release. Returns whether the file was
    saved. */
bool writeAppSetting (const juce::String& key, const juce::var& value);

} // namespace ostrevane
