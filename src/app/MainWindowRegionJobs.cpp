/*
 * Runs region work on the pool for its lane and brings progress and results back to the message
 * thread. A job reports through postProgress and hands over its result through postCompletion;
 * both post a message that checks the window again on arrival. The push variants emit at once,
 * without that hop.
 */
#include "app/MainWindow.h"

#include "base/DenormalGuard.h"

namespace ostrevane
{

// Void data means there is nothing to tell the page, so no event is sent.
void MainWindow::pushRegionJobProgress (const juce::String& jobId, const juce::String& state, double fraction)
{
    if (auto data = bridge::makeRegionJobProgress (jobId, state, fraction); ! data.isVoid())
        emitEvent ("regionJobProgress", data);
}

void MainWindow::postRegionJobProgress (juce::WeakReference<MainWindow> window, const juce::String& jobId,
                                        const juce::String& state, double fraction)
{
    // Progress without a job id is dropped before a message is posted.
    if (jobId.isEmpty())
        return;

    juce::MessageManager::callAsync ([window, jobId, state, fraction]
    {
        if (window != nullptr && ! window->teardownStarted.load())
            window->pushRegionJobProgress (jobId, state, fraction);
    });
}

void MainWindow::postProgress (const juce::String& jobId, const juce::String& state, double fraction)
{
    postRegionJobProgress (this, jobId, state, fraction);
}

void MainWindow::pushProgress (const juce::String& jobId, const juce::String& state, double fraction)
{
    pushRegionJobProgress (jobId, state, fraction);
}

void MainWindow::queueRegionJob (const juce::String& lane, std::function<void()> job, bool tracked)
{
    // A lane name other than the four tested here, the empty one included, runs on localIo.
    auto& pool = lane == "analysis" ? *analysisPool
               : lane == "tempo"    ? *tempoPool
               : lane == "longJobs" ? lanes->longJobs
               : lane == "network"  ? lanes->network
                                    : lanes->localIo;

    // Region jobs analyse, stretch and render audio: their tails must not turn subnormal.
    job = [work = std::move (job)] { const ScopedFlushDenormals noDenormals; work(); };

    // Both routes get the wrapped job. The denormal guard sits inside it because the
    // floating-point mode belongs to the thread that runs the work.
    if (tracked)
        bridgeEntry->runOnPool (pool, lane, std::move (job));
    else
        pool.addJob (std::move (job));
}

void MainWindow::postCompletion (std::function<void()> apply, std::function<void()> otherwise)
{
    // If the window is gone or closing when the message is handled, otherwise runs in place of
    // apply, also on the message thread. It must not rely on the window, and may be left empty.
    juce::MessageManager::callAsync ([window = juce::WeakReference<MainWindow> (this), apply = std::move (apply),
                                      otherwise = std::move (otherwise)]
    {
        if (window != nullptr && ! window->teardownStarted.load())
            apply();
        else if (otherwise != nullptr)
            otherwise();
    });
}

} // namespace ostrevane
