#include "platform/process/DetachedLaunch.h"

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

    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back (text.data());
    argv.push_back (nullptr);

    pid_t child = 0;

    if (::posix_spawnp (&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;

    std::thread ([child]
    {
        int status = 0;
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR) {}
    }).detach();

    return true;
}

bool openInDefaultBrowser (const juce::String& address)
{
    return launchDetached ({ "xdg-open", address });
}

} // namespace ostrevane::platform::process
