#pragma once

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace ostrevane::bench
{

/** Runs a program from an argument array (never through a shell) with its output and
    errors going to /dev/null, and waits for it. Answers the wait status, or -1 when it
    could not be started. `environment` of nullptr keeps this process's. */
inline int spawnQuietly (std::vector<std::string> args, char* const* environment = nullptr)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);

    pid_t child = 0;
    const auto spawned = ::posix_spawn (&child, argv[0], &actions, nullptr, argv.data(), environment != nullptr ? environment : environ);
    posix_spawn_file_actions_destroy (&actions);

    if (spawned != 0)
        return -1;

    int status = 0;
    while (::waitpid (child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;

    return status;
}

} // namespace ostrevane::bench
