/*
 * Works out the user's folders from a map of environment variables, the password database and the
 * config folder's user-dirs.dirs file. The constructor settles the home folder first, because the
 * config, data and cache folders fall back to places below it, and reads user-dirs.dirs last,
 * because that needs both the config folder and the home. An empty juce::File stands for a folder
 * that could not be found, and the helpers pass it on instead of building a path from it. Later
 * lookups use the stored results and check the disk only for whether a named folder exists.
 */
#include "base/KnownFolders.h"

#include "base/PathPolicy.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace ostrevane
{

namespace
{
    // XDG: a value that is not an absolute path is invalid and must be ignored.
    juce::String absoluteValue (const KnownFolders::Environment& environment, const char* name)
    {
        const auto found = environment.find (name);

        // An empty string has no leading slash, so unset, empty and relative values all come back
        // as the same empty result.
        if (found == environment.end() || ! found->second.startsWithChar ('/'))
            return {};

        return found->second;
    }

    juce::File homeFromPasswordDatabase()
    {
        // Holds the text that entry's pointers refer to, so it has to outlive the use of pw_dir
        // below.
        std::vector<char> buffer (16384);
        passwd entry {};
        passwd* result = nullptr;

        // getpwuid_r also returns 0 when the user has no entry; only a null result tells that case
        // apart.
        if (::getpwuid_r (::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0
             || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/')
            return {};

        const auto text = paths::textFromBytes (result->pw_dir);
        return text.has_value() ? juce::File (*text) : juce::File();
    }

    juce::File childOrEmpty (const juce::File& folder, const char* relativePath)
    {
        return folder == juce::File() ? juce::File() : folder.getChildFile (relativePath);
    }

    juce::File variableOr (const KnownFolders::Environment& environment, const char* name, juce::File fallback)
    {
        const auto value = absoluteValue (environment, name);
        return value.isNotEmpty() ? juce::File (value) : fallback;
    }

    // Lines of the form XDG_MUSIC_DIR="$HOME/Music" or XDG_MUSIC_DIR="/abs/path".
    std::map<juce::String, juce::File> readUserDirs (const juce::File& configFolder, const juce::File& home)
    {
        std::map<juce::String, juce::File> folders;

        if (configFolder == juce::File())
            return folders;

        juce::StringArray lines;
        configFolder.getChildFile ("user-dirs.dirs").readLines (lines);

        for (const auto& rawLine : lines)
        {
            const auto line = rawLine.trim();

            if (line.isEmpty() || line.startsWithChar ('#') || ! line.containsChar ('='))
                continue;

            const auto name = line.upToFirstOccurrenceOf ("=", false, false).trim();
            auto value = line.fromFirstOccurrenceOf ("=", false, false).trim().unquoted();

            if (value == "$HOME" || value.startsWith ("$HOME/"))
            {
                // Without a home the line is dropped, so userFolder() finds no entry for that
                // name.
                if (home == juce::File())
                    continue;

                // Cuts the five characters of "$HOME": with home /home/ana, "$HOME/Music" becomes
                // /home/ana/Music.
                value = home.getFullPathName() + value.substring (5);
            }

            // Relative values are left out, and a later line for the same name replaces an earlier
            // one.
            if (value.startsWithChar ('/'))
                folders[name] = juce::File (value);
        }

        return folders;
    }
} // namespace

KnownFolders::KnownFolders (const Environment& environment)
{
    const auto homeValue = absoluteValue (environment, "HOME");
    homeDir = homeValue.isNotEmpty() ? juce::File (homeValue) : homeFromPasswordDatabase();

    configDir = variableOr (environment, "XDG_CONFIG_HOME", childOrEmpty (homeDir, ".config"));
    dataDir   = variableOr (environment, "XDG_DATA_HOME",   childOrEmpty (homeDir, ".local/share"));
    cacheDir  = variableOr (environment, "XDG_CACHE_HOME",  childOrEmpty (homeDir, ".cache"));

    userDirs = readUserDirs (configDir, homeDir);
}

KnownFolders KnownFolders::fromProcessEnvironment()
{
    Environment environment;

    for (auto* name : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
        if (auto* value = std::getenv (name))
            if (auto text = paths::textFromBytes (value))   // a value that is not UTF-8 counts as unset
                environment[name] = *text;

    return KnownFolders (environment);
}

juce::File KnownFolders::userFolder (const char* variable, const char* fallbackName) const
{
    const auto found = userDirs.find (variable);

    // Tested on each call, so a folder that appears or vanishes after construction is noticed
    // although the map stays the same.
    if (found != userDirs.end() && found->second.isDirectory())
        return found->second;

    return childOrEmpty (homeDir, fallbackName);
}

juce::File KnownFolders::sharedAppData()    { return juce::File ("/opt"); }
juce::File KnownFolders::sharedDocuments()  { return juce::File ("/opt"); }

juce::File KnownFolders::programFiles()
{
    const juce::File vst3 ("/usr/lib/vst3");
    return vst3.isDirectory() ? vst3 : juce::File ("/usr/lib");
}

juce::File KnownFolders::moduleFile()
{
    std::error_code error;
    const auto target = std::filesystem::read_symlink ("/proc/self/exe", error);

    if (error)
        return juce::File::getSpecialLocation (juce::File::currentExecutableFile);

    // A target that cannot be turned into text gives an empty file; the JUCE lookup above serves
    // only a failed link read.
    const auto text = paths::textFromBytes (target.native());
    return text.has_value() ? juce::File (*text) : juce::File();
}

} // namespace ostrevane
