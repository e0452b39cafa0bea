#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

namespace ostrevane::engine
{

/** Starts a detached device worker thread running `work`, which clears `running` as its
    last act. A thread that cannot be started is logged ("[session-audio] Could not start
    a device worker: ...") and its flag dropped; the answer is then false and the caller
    carries on without it. Message thread. */
bool startDeviceWorker (std::shared_ptr<std::atomic<bool>> running, std::function<void()> work);

/** Makes every later start fail as a thread creation would (empty text: starts work). */
void setDeviceWorkerStartFailureForTest (const juce::String& error);

} // namespace ostrevane::engine
