#include "base/PrivateTemp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane
{

namespace
{
    constexpr mode_t privateMode = 0700;

    std::mutex chosenLock;
    juce::File chosenFolder;

    // Like "mkdir -p", but every folder it makes is private from the start, so no
    // other user can slip anything into it before the mode is checked.
    void createPrivateFolders (const juce::File& folder)
    {
        if (folder == juce::File() || folder.isRoot())
            return;

        struct stat info {};

        if (::lstat (folder.getFullPathName().toRawUTF8(), &info) == 0)
            return;

        createPrivateFolders (folder.getParentDirectory());
        ::mkdir (folder.getFullPathName().toRawUTF8(), privateMode);
    }

    // Usable: a folder (a link to one does not count) owned by this user. Looser
    // permission bits on such a folder are ours to tighten.
    bool makeUsable (const juce::File& folder)
    {
        const auto* path = folder.getFullPathName().toRawUTF8();
        struct stat info {};

        if (::lstat (path, &info) != 0 || ! S_ISDIR (info.st_mode) || info.st_uid != ::getuid())
            return false;

        if ((info.st_mode & 07777) == privateMode)
            return true;

        // Never through a link, should the folder be swapped for one meanwhile.
        return ::fchmodat (AT_FDCWD, path, privateMode, AT_SYMLINK_NOFOLLOW) == 0;
    }

    juce::File makeFallbackFolder()
    {
        char pattern[] = "/tmp/ostrevane-XXXXXX";

        if (::mkdtemp (pattern) == nullptr)
        {
            const auto error = errno;
            std::cout << "[Ostrevane][startup] no private temporary folder could be made: "
                      << std::strerror (error) << std::endl;
            return {};
        }

        return juce::File (juce::String::fromUTF8 (pattern));
    }
} // namespace

juce::File PrivateTemp::preferredFolder (const KnownFolders& folders)
{
    return folders.cacheFolder().getChildFile ("tmp");
}

juce::File PrivateTemp::chooseFolder (const KnownFolders& folders)
{
    const auto preferred = preferredFolder (folders);

    if (preferred != juce::File())
    {
        createPrivateFolders (preferred);

        if (makeUsable (preferred))
            return preferred;
    }

    std::cout << "[Ostrevane][startup] temporary folder refused: "
              << preferred.getFullPathName() << std::endl;

    return makeFallbackFolder();
}

juce::File PrivateTemp::prepareAtStartup (const KnownFolders& folders)
{
    const auto chosen = chooseFolder (folders);

    if (chosen != juce::File())
    {
        const std::lock_guard<std::mutex> guard (chosenLock);
        chosenFolder = chosen;
        ::setenv ("TMPDIR", chosen.getFullPathName().toRawUTF8(), 1);
    }

    return chosen;
}

juce::File PrivateTemp::folder()
{
    {
        const std::lock_guard<std::mutex> guard (chosenLock);

        if (chosenFolder != juce::File())
            return chosenFolder;
    }

    return juce::File::getSpecialLocation (juce::File::tempDirectory);
}

} // namespace ostrevane
