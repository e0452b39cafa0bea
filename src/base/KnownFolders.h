#pragma once

#include <juce_core/juce_core.h>
#include <map>

namespace ostrevane
{

/** The user's folders, named the XDG way.

    The variables are read once, when the object is made, from the environment
    it is given; tests pass their own so that nothing depends on the real home.
    A variable that is unset, empty or not an absolute path counts as unset.

    | folder            | from                                                 |
    |-------------------|------------------------------------------------------|
    | home              | HOME, else the password database                     |
    | roaming app data  | XDG_CONFIG_HOME, else ~/.config                      |
    | local app data    | XDG_DATA_HOME, else ~/.local/share                   |
    | cache             | XDG_CACHE_HOME, else ~/.cache                        |
    | documents etc.    | user-dirs.dirs in the config folder, else ~/Documents etc. |
    | downloads         | XDG_DOWNLOAD_DIR in user-dirs.dirs, else ~/Downloads |
    | shared data, shared documents | /opt                                     |
*/
class KnownFolders
{
public:
    /** Variable name to value. */
    using Environment = std::map<juce::String, juce::String>;

    /** Reads HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME from the map, and
        the user-dirs.dirs file of the config folder from disk. */
    explicit KnownFolders (const Environment& environment);

    /** The folders of the running process's own environment. */
    static KnownFolders fromProcessEnvironment();

    juce::File home() const                 { return homeDir; }
    juce::File roamingAppData() const       { return configDir; }
    juce::File localAppData() const         { return dataDir; }
    juce::File cache() const                { return cacheDir; }

    /** The user's folders as user-dirs.dirs names them. A named folder is used only
        when it exists; otherwise the fallback below the home folder is returned,
        whether it exists or not. */
    juce::File documents() const            { return userFolder ("XDG_DOCUMENTS_DIR", "Documents"); }
    juce::File music() const                { return userFolder ("XDG_MUSIC_DIR", "Music"); }
    juce::File desktop() const              { return userFolder ("XDG_DESKTOP_DIR", "Desktop"); }
    juce::File videos() const               { return userFolder ("XDG_VIDEOS_DIR", "Videos"); }
    juce::File pictures() const             { return userFolder ("XDG_PICTURES_DIR", "Pictures"); }
    juce::File downloads() const            { return userFolder ("XDG_DOWNLOAD_DIR", "Downloads"); }

    /** Folders that all users share: /opt. */
    static juce::File sharedAppData();
    static juce::File sharedDocuments();

    /** Where system plug-ins live: /usr/lib/vst3 when it exists, else /usr/lib. */
    static juce::File programFiles();

    /** The running executable (the target of /proc/self/exe). */
    static juce::File moduleFile();

    /** The program's own sub-folders, named "Ostrevane Pro". None is created here. */
    juce::File appDataFolder() const        { return configDir.getChildFile (productName); }
    juce::File localAppDataFolder() const   { return dataDir.getChildFile (productName); }
    juce::File cacheFolder() const          { return cacheDir.getChildFile (productName); }
    juce::File documentsFolder() const      { return documents().getChildFile (productName); }

    static constexpr const char* productName = "Ostrevane Pro";

private:
    juce::File userFolder (const char* variable, const char* fallbackName) const;

    juce::File homeDir, configDir, dataDir, cacheDir;
    std::map<juce::String, juce::File> userDirs;   // from user-dirs.dirs, read once
};

} // namespace ostrevane
