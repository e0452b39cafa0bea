/*
 * Keeps a completion back until a paint answer, a time limit or another release ends the wait.
 * Beginning a wait arms a delayed call tagged with the wait's generation, and whichever ending
 * comes first clears the shared state and runs the completion. A late answer or timer no longer
 * matches the generation and does nothing.
 */
#include "engine/SessionHydrationPaintWait.h"

#include <juce_events/juce_events.h>

#include <cmath>

namespace ostrevane::engine
{

void HydrationPaintWait::State::complete (Release reason)
{
    // The state is cleared before the callback runs, so a completion that begins the next wait
    // finds an idle state, and its new wait is not wiped afterwards.
    auto done = std::move (completion);
    completion = nullptr;
    generation = 0;
    painted = false;

    if (done != nullptr)
        done (reason);
}

HydrationPaintWait::HydrationPaintWait (Clock c, Scheduler s)
    : clock (c != nullptr ? std::move (c) : Clock ([] { return juce::Time::getMillisecondCounterHiRes(); })),
      scheduler (s != nullptr ? std::move (s)
                              : Scheduler ([] (int delayMs, std::function<void()> fn) { juce::Timer::callAfterDelay (delayMs, std::move (fn)); }))
{
}

int HydrationPaintWait::begin (Completion completion)
{
    if (state->generation != 0)
        state->complete (Release::superseded);

    // Generations count up, so a timer left over from an earlier wait cannot end this one.
    state->lastGeneration += 1;
    state->completion = std::move (completion);
    state->generation = state->lastGeneration;
    state->painted = false;

    const auto generation = state->generation;
    armBound (state, generation, clock() + boundMs, boundMs, clock, scheduler);
    return generation;
}

bool HydrationPaintWait::acknowledgePaint (int generation)
{
    // Zero also marks the idle state: without the first test a token of 0 would match while
    // nothing is pending.
    if (generation <= 0 || generation != state->generation || state->painted)
        return false;

    state->painted = true;
    state->complete (Release::painted);
    return true;
}

void HydrationPaintWait::release (Release reason)
{
    if (state->generation != 0)
        state->complete (reason);
}

void HydrationPaintWait::armBound (const std::shared_ptr<State>& state, int generation, double deadlineMs, int delayMs,
                                   const Clock& clock, const Scheduler& scheduler)
{
    // The call carries its own copies of the clock and scheduler and an absolute deadline, so
    // re-arming does not stretch the wait: with a deadline of 500, firing at 498.8 leaves 1.2 and
    // waits 2 ms more.
    scheduler (juce::jmax (delayMs, 1), [weak = std::weak_ptr<State> (state), generation, deadlineMs, clock, scheduler]
    {
        auto s = weak.lock();
        if (s == nullptr || s->generation != generation)
            return;

        // Timers may fire a little early: more than half a millisecond early waits again.
        const auto remaining = deadlineMs - clock();

        if (remaining > 0.5)
            armBound (s, generation, deadlineMs, (int) std::ceil (remaining), clock, scheduler);
        else
            s->complete (Release::boundExpired);
    });
}

const char* describePaintWaitRelease (HydrationPaintWait::Release reason)
{
    switch (reason)
    {
        case HydrationPaintWait::Release::painted:       return "painted";
        case HydrationPaintWait::Release::boundExpired:  return "timed out without an answer from the page";
        case HydrationPaintWait::Release::windowHidden:  return "window hidden or minimised during the wait";
        case HydrationPaintWait::Release::superseded:    break;
    }

    return "superseded";
}

} // namespace ostrevane::engine
