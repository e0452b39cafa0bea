#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace ostrevane::bench
{

/** How long the message thread keeps a caller waiting: a prober thread posts a call
    every `intervalMs`, and each call notes how long after its posting it ran. (A gap
    between two turns of the dispatch loop is no measure: an idle loop sleeps until
    something is posted.) On a busy machine the wait also counts the time the message
    thread waited for a core. */
struct PostedCallProbe
{
    struct Shared
    {
        std::atomic<double> longestDelay { 0 };
        std::atomic<bool> done { false };
    };

    explicit PostedCallProbe (int intervalMs = 2)
        : prober ([s = shared, intervalMs]
          {
              while (! s->done.load())
              {
                  const auto posted = juce::Time::getMillisecondCounterHiRes();

                  juce::MessageManager::callAsync ([s, posted]
                  {
                      const auto delay = juce::Time::getMillisecondCounterHiRes() - posted;
                      if (delay > s->longestDelay.load())
                          s->longestDelay.store (delay);
                  });

                  std::this_thread::sleep_for (std::chrono::milliseconds (intervalMs));
              }
          })
    {
    }

    /** Stops posting; the longest wait so far, in milliseconds. */
    double stop()
    {
        shared->done.store (true);
        if (prober.joinable())
            prober.join();
        return shared->longestDelay.load();
    }

    ~PostedCallProbe()   { stop(); }

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::thread prober;
};

} // namespace ostrevane::bench
