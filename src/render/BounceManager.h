#pragma once

#include <juce_core/juce_core.h>
#include <functional>

namespace ostrevane
{

class EngineManager;

/** Renders the mix, tracks or a track's range to files on the render worker. The
    bounce commands come with the render work; until then no render worker ever runs,
    so waiting for it ends at once. Message thread. */
class BounceManager
{
public:
    explicit BounceManager (EngineManager& engineManager) : engine (engineManager) {}

    /** Refuses new bounces for the next 60 s while a session is replaced. */
    void noteSessionReplacement()
    {
        replacementDeadlineMs = juce::Time::getMillisecondCounterHiRes() + 60000.0;
    }

    /** Calls done with true once no render worker runs (now, as none does). */
    void whenRenderWorkerGone (std::function<void (bool)> done)
    {
        if (done != nullptr)
            done (true);
    }

    bool isRenderWorkerRunning() const noexcept { return false; }

    EngineManager& getEngineManager() noexcept  { return engine; }

private:
    EngineManager& engine;
    double replacementDeadlineMs = 0;
};

} // namespace ostrevane
