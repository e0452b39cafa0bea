#pragma once

#include <functional>
#include <thread>

namespace ostrevane::render::livestream
{

/** Starts a live stream's fetch thread; may throw std::system_error, as std::thread does. */
using ThreadStarter = std::function<std::thread (std::function<void()>)>;

/** Replaces how fetch threads are started (a test's starter that fails, say); an empty
    starter restores std::thread. */
void setFetchThreadStarter (ThreadStarter starter);

/** Starts `body` on a new thread through the current starter. */
std::thread startFetchThread (std::function<void()> body);

} // namespace ostrevane::render::livestream
