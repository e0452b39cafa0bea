#pragma once

#include <functional>
#include <memory>

namespace ostrevane::engine
{

/** Holds one hydration step until the page reports that it has painted the progress
    dialog for it, or until boundMs have passed, so that a plug-in that blocks the
    message thread while it loads is announced on screen first.

    At most one wait is pending; each ends exactly once, through its completion: the
    page's answer, the bound, a newer wait or replaced run, or the window being hidden.
    The bound's delayed calls hold the state weakly: a wait that has ended, or a paint
    wait that is gone, makes them do nothing. Destroying the paint wait drops a pending
    completion without calling it. Message thread only. */
class HydrationPaintWait
{
public:
    enum class Release { painted = 0, boundExpired = 1, superseded = 2, windowHidden = 3 };

    using Completion = std::function<void (Release)>;
    using Clock = std::function<double()>;
    /** Runs the function once after delayMs (a one-shot framework timer by default). */
    using Scheduler = std::function<void (int delayMs, std::function<void()>)>;

    struct State
    {
        int lastGeneration = 0;   ///< waits begun so far
        int generation = 0;       ///< the pending wait, 0 when none
        bool painted = false;
        Completion completion;

        /** Ends the pending wait: the completion runs at most once. */
        void complete (Release reason);
    };

    explicit HydrationPaintWait (Clock clock = {}, Scheduler scheduler = {});

    /** Releases a pending wait as superseded, then starts a new one and arms its bound.
        Answers the new wait's generation, the page's paint token. */
    int begin (Completion completion);

    /** The page's answer: false for a token of 0 or less, one that is not the pending
        wait's, or a wait already answered; otherwise the wait completes as painted now. */
    bool acknowledgePaint (int generation);

    /** Ends a pending wait for the given reason (nothing when none is pending). */
    void release (Release reason);

    bool isWaiting() const noexcept           { return state->generation != 0; }
    int getWaitingGeneration() const noexcept { return state->generation; }

    /** Arms the bound of `generation`: after max(delayMs, 1) ms it re-arms for the rest
        when it fired more than 0.5 ms early, else completes the wait as boundExpired. */
    static void armBound (const std::shared_ptr<State>& state, int generation, double deadlineMs, int delayMs,
                          const Clock& clock, const Scheduler& scheduler);

    const int boundMs = 500;

private:
    Clock clock;
    Scheduler scheduler;
    std::shared_ptr<State> state = std::make_shared<State>();
};

/** The reason as the log writes it. */
const char* describePaintWaitRelease (HydrationPaintWait::Release);

} // namespace ostrevane::engine
