#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <memory>

namespace te
{

/** The engine's settings. The stored key of each is the enumerator's name. */
enum class SettingID
{
    clickTrackSampleBig,
    clickTrackSampleSmall,
    clickTrackGain,
    countInMode,
    useSeparateProcessForScanning,
    deviceSetup,                    // XML: a "DEVICESETUP" element
    defaultWaveInDevice,
    defaultMidiInDevice,
    recordAdjustmentMs,
    graphThreadCount
};

/** The key a setting is stored under, e.g. "countInMode". */
juce::String getSettingName (SettingID);

//==============================================================================
/** Where the engine keeps its settings.

    By default that is "Settings.xml", an XML juce::PropertiesFile, in the user's
    application data folder for the application's name (normally
    ~/.config/<name>, following XDG_CONFIG_HOME). The file is opened on first use,
    written a few seconds after a change, and written at once by flushSettingsToDisk()
    and on destruction. A program may override the folder or supply its own file.

    Message thread only.
*/
class PropertyStorage
{
public:
    explicit PropertyStorage (juce::String appName);
    virtual ~PropertyStorage();

    const juce::String& getApplicationName() const noexcept     { return applicationName; }

    /** The folder for the default settings file. It is not created here. */
    virtual juce::File getAppPrefsFolder();

    /** The file that backs every setting below; made on first use. */
    virtual juce::PropertiesFile& getPropertiesFile();

    //==============================================================================
    /** A plain setting, or `defaultValue` when it has never been set. Values come back
        as the text they were stored as (var converts "1" to 1 or true as asked). */
    virtual juce::var getProperty (SettingID, const juce::var& defaultValue = {});
    virtual void setProperty (SettingID, const juce::var& value);
    virtual void removeProperty (SettingID);

    /** An XML setting, such as the "DEVICESETUP" element; null when absent or unreadable. */
    virtual std::unique_ptr<juce::XmlElement> getXmlProperty (SettingID);
    virtual void setXmlProperty (SettingID, const juce::XmlElement&);
    virtual void removeXmlProperty (SettingID);

    /** Writes pending changes now. */
    virtual void flushSettingsToDisk();

private:
    juce::String applicationName;
    std::unique_ptr<juce::PropertiesFile> propertiesFile;

    JUCE_DECLARE_NON_COPYABLE (PropertyStorage)
};

} // namespace te
