#pragma once

#include <functional>

namespace ostrevane::test
{

/** How long a test waits for something that must happen before it calls it a failure:
    long enough for a machine busy with other builds and test runs, so that only a
    condition that never comes fails a test. */
constexpr int generousTimeoutMs = 60000;

/** Runs the message loop (the caller is the message thread) until `done` answers true
    (true) or timeoutMs have passed (false). */
bool pumpUntil (const std::function<bool()>& done, int timeoutMs = generousTimeoutMs);

/** Runs the message loop until every message posted to it before the call has been
    delivered: what a test checks afterwards can no longer be changed by them. */
bool pumpMessagesPostedSoFar (int timeoutMs = generousTimeoutMs);

/** Waits on this thread, without running the message loop, until `done` answers true
    (true) or timeoutMs have passed (false). */
bool waitUntil (const std::function<bool()>& done, int timeoutMs = generousTimeoutMs);

} // namespace ostrevane::test
