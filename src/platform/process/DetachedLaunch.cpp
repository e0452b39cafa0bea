/*
 * Starts helper programs from an argument array and opens addresses in the desktop's browser.
 * openInDefaultBrowser searches PATH through isOnPath to choose an opener, then launchDetached
 * spawns it and leaves a detached thread to reap it. The caller learns whether the start worked,
 * not how the program ended.
 */
#include "platform/process/DetachedLaunch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrevane::platform::process
{

bool launchDetached (const juce::StringArray& arguments)
{
    if (arguments.isEmpty() || arguments[0].isEmpty())
        return false;

    std::vector<std::string> texts;
    for (const auto& argument : arguments)
        texts.push_back (argument.toStdString());

    // These pointers refer to the strings' own buffers, so texts must be complete first: a later
    // push_back could move them.
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back (text.data());
    argv.push_back (nullptr);

    // The child reads and writes nothing of ours: standard input and output are
    // /dev/null and no descriptor of this process beyond the three standard ones leaks in.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np (&actions, 3);

    pid_t child = 0;
    const auto spawned = ::posix_spawnp (&child, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy (&actions);

    if (spawned != 0)
        return false;

    // Waiting on a separate thread keeps the caller from blocking; without the wait, the ended
    // child would stay a zombie.
    std::thread ([child]
    {
        int status = 0;
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR) {}
    }).detach();

    return true;
}

bool isOnPath (const juce::String& program)
{
    for (const auto& folder : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", {}), ":", {}))
        if (folder.startsWithChar ('/') && juce::File (folder).getChildFile (program).existsAsFile())
            return true;

    return false;
}

bool openInDefaultBrowser (const juce::String& address)
{
    // With neither tool found, xdg-open is still tried and launchDetached reports the outcome.
    if (isOnPath ("xdg-open") || ! isOnPath ("gio"))
        return launchDetached ({ "xdg-open", address });

    return launchDetached ({ "gio", "open", address });
}

} // namespace ostrevane::platform::process
