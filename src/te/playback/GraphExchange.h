#pragma once

#include "te/LockFreeQueue.h"

#include <atomic>
#include <memory>

namespace te
{

/** Hands what the audio side plays (a graph and its buffers: a "unit") from the
    message thread to the audio side, and takes each unit it replaces back to the
    message thread to be freed there.

    The message thread publishes a unit through one atomic pointer; the audio side takes
    it up at the start of a block and hands the one it replaces back through a small
    lock-free queue, which the message thread empties. The audio side only swaps when it
    can hand the old unit back, so publish() holds a unit back (and says so) while that
    queue is full; publishDeferred() tries again later.

    `Release` frees a unit on the message thread.
*/
template <typename Unit, typename Release, int RetireCapacity = 16>
class GraphExchange
{
public:
    using Owned = std::unique_ptr<Unit, Release>;

    GraphExchange() = default;
    ~GraphExchange()    { releaseAll(); }

    //==============================================================================
    // Message thread.

    /** False when the unit is held back because the audio side could not hand back the
        unit it replaces; it goes out with publishDeferred(). A unit published earlier and
        not yet taken up is freed: it never reached the audio side. */
    bool publish (Owned unit)
    {
        releaseRetired();

        if (retired.getFreeSpace() < 1)
        {
            deferred = std::move (unit);
            return false;
        }

        deferred = nullptr;
        free (pending.exchange (unit.release(), std::memory_order_acq_rel));
        return true;
    }

    /** Publishes the unit held back, if any. True when nothing is held back any more. */
    bool publishDeferred()
    {
        if (deferred != nullptr)
            publish (std::move (deferred));

        return deferred == nullptr;
    }

    bool hasDeferred() const noexcept                   { return deferred != nullptr; }

    /** The unit published and not yet taken up, if any; only for reading its settings. */
    const Unit* getPending() const noexcept             { return pending.load (std::memory_order_acquire); }

    /** Frees the units the audio side has handed back. */
    void releaseRetired()
    {
        Unit* unit = nullptr;

        while (retired.pop (unit))
            free (unit);
    }

    /** Units handed back and not yet freed. */
    int getNumAwaitingRelease() const noexcept          { return retired.getNumReady(); }

    /** Frees the unit published and not yet taken up. */
    void releasePending()                               { free (pending.exchange (nullptr, std::memory_order_acq_rel)); }

    /** Frees everything the exchange holds, once the audio side has left for good. */
    void releaseAll()
    {
        free (pending.exchange (nullptr, std::memory_order_acq_rel));
        releaseRetired();
        deferred = nullptr;
    }

    /** When the audio side may still be inside a unit: lets go of the published and
        handed-back units without freeing them, since they share plug-ins with the one
        it may be playing. */
    void abandon() noexcept
    {
        (void) pending.exchange (nullptr);
        Unit* unit = nullptr;

        while (retired.pop (unit)) {}
    }

    //==============================================================================
    // The audio side (or the message thread standing in for it).

    /** The published unit, now the caller's, or null. The audio thread (`canFreeHere`
        false) takes one up only when it can hand back the unit it holds (`holdsOne`). */
    Unit* takePending (bool holdsOne, bool canFreeHere) noexcept
    {
        if (pending.load (std::memory_order_relaxed) == nullptr)
            return nullptr;

        if (! canFreeHere && holdsOne && retired.getFreeSpace() < 1)
            return nullptr;

        return pending.exchange (nullptr, std::memory_order_acq_rel);
    }

    /** Hands back a unit that was replaced. The audio thread queues it for the message
        thread (room was checked by takePending); the message thread frees it at once. */
    void retire (Unit* unit, bool canFreeHere) noexcept
    {
        if (unit == nullptr)
            return;

        if (canFreeHere)
            free (unit);
        else
            (void) retired.push (unit);
    }

private:
    static void free (Unit* unit) noexcept    { if (unit != nullptr) Release{} (unit); }

    std::atomic<Unit*> pending { nullptr };
    LockFreeQueue<Unit*, RetireCapacity> retired;
    Owned deferred;     // message thread
};

} // namespace te
