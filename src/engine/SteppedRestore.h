#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace ostrevane::engine
{

/** Runs a numbered list of restore items on the message thread, one item per
    message-loop turn, so that a long restore (recreating inserts, retrying placeholders)
    never blocks the interface.

    An item may have work for a background thread first (reading and checking a file);
    it may be postponed while another component is inside a call that must not be
    re-entered (deferWhileBusy); and a caller may hold it until something else has
    happened, the page having painted for instance (announce). Items run strictly in
    order: item i + 1 is scheduled only after item i was applied.

    Always owned through a shared_ptr: start it with SteppedRestore<T>::start() and drop
    the pointer if you like. The jobs, messages and continuations in flight keep it alive,
    and it ends exactly once, with onComplete or onCancelled; anything arriving after that
    is ignored. shouldContinue is asked before each item, after every deferral or hold,
    and at the end, never on the background thread. */
template <typename T>
class SteppedRestore : public std::enable_shared_from_this<SteppedRestore<T>>
{
public:
    struct Callbacks
    {
        int count = 0;
        std::function<bool()> shouldContinue;                          ///< empty counts as true
        std::function<bool (std::function<void()>)> deferWhileBusy;    ///< true = took the continuation
        std::function<bool (int)> needsPreparation;
        std::function<T (int)> prepare;                                ///< background thread
        std::function<void (std::function<void()>)> runInBackground;
        std::function<bool (int, std::function<void()>)> announce;     ///< true = holds the item
        std::function<void (int, std::optional<T>)> apply;
        std::function<void()> onComplete;
        std::function<void()> onCancelled;
    };

    static std::shared_ptr<SteppedRestore> start (Callbacks callbacks)
    {
        std::shared_ptr<SteppedRestore> restore (new SteppedRestore (std::move (callbacks)));
        restore->scheduleItem (0);
        return restore;
    }

    bool isFinished() const noexcept   { return finished; }

    /** Arranges for item i to run (message thread). */
    void scheduleItem (int i)
    {
        auto self = this->shared_from_this();

        if (i >= callbacks.count)
        {
            post ([self] { self->finish(); });
            return;
        }

        if (callbacks.needsPreparation && callbacks.prepare && callbacks.runInBackground
             && callbacks.needsPreparation (i))
        {
            callbacks.runInBackground ([self, i]
            {
                auto prepared = self->callbacks.prepare (i);
                post ([self, i, prepared = std::move (prepared)]() mutable
                {
                    self->runItem (i, std::optional<T> (std::move (prepared)), false);
                });
            });
            return;
        }

        post ([self, i] { self->runItem (i, std::nullopt, false); });
    }

    /** Runs item i on the message thread; resumed is true when announce held it and has
        now let it go. */
    void runItem (int i, std::optional<T> prepared, bool resumed)
    {
        if (finished)
            return;

        if (! shouldContinue())
        {
            finished = true;

            if (callbacks.onCancelled)
                callbacks.onCancelled();

            return;
        }

        auto self = this->shared_from_this();

        if (callbacks.deferWhileBusy)
        {
            auto later = [self, i, prepared, resumed] { self->runItem (i, prepared, resumed); };

            if (callbacks.deferWhileBusy (std::move (later)))
                return;
        }

        if (! resumed && callbacks.announce)
        {
            // One use only: a hold that lets go twice, or lets go after it said it would
            // not hold, must never run the item a second time.
            auto used = std::make_shared<std::atomic<bool>> (false);

            auto resume = [self, i, prepared, used]
            {
                if (! used->exchange (true))
                    post ([self, i, prepared] { self->runItem (i, prepared, true); });
            };

            if (callbacks.announce (i, std::move (resume)))
                return;

            used->store (true);
        }

        if (callbacks.apply)
            callbacks.apply (i, std::move (prepared));

        scheduleItem (i + 1);
    }

private:
    explicit SteppedRestore (Callbacks c) : callbacks (std::move (c)) {}

    bool shouldContinue() const   { return ! callbacks.shouldContinue || callbacks.shouldContinue(); }

    void finish()
    {
        if (finished)
            return;

        finished = true;

        if (! shouldContinue())
        {
            if (callbacks.onCancelled)
                callbacks.onCancelled();
        }
        else if (callbacks.onComplete)
        {
            callbacks.onComplete();
        }
    }

    template <typename Fn>
    static void post (Fn&& fn)
    {
        juce::MessageManager::callAsync (std::function<void()> (std::forward<Fn> (fn)));
    }

    Callbacks callbacks;
    bool finished = false;
};

} // namespace ostrevane::engine
