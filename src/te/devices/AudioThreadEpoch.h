#pragma once

#include <juce_core/juce_core.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace te
{

/** Counts the audio thread's passes through the input callback, so that the message
    thread can tell when a pointer it has just unpublished can no longer be in use.

    The audio thread brackets each callback with enter()/exit(): the count is odd while
    a callback runs. After publishing a replacement with a sequentially consistent
    store, waitForReaders() returns once every callback that could have read the old
    value has finished. A device that is stopped never makes anyone wait.
*/
class AudioThreadEpoch
{
public:
    /** Audio thread. */
    void enter() noexcept                { count.fetch_add (1, std::memory_order_seq_cst); }
    void exit() noexcept                 { count.fetch_add (1, std::memory_order_seq_cst); }

    struct ScopedPass
    {
        explicit ScopedPass (AudioThreadEpoch& e) noexcept : epoch (e)   { epoch.enter(); }
        ~ScopedPass()                                                   { epoch.exit(); }
        AudioThreadEpoch& epoch;
    };

    /** Any thread but the audio thread: blocks until the callback running now (if any)
        has ended. A callback lasts at most about one block period, so this normally
        returns within two; it keeps waiting past that rather than free memory a late
        callback still reads. */
    void waitForReaders() const noexcept
    {
        const auto seen = count.load (std::memory_order_seq_cst);

        if ((seen & 1u) == 0)
            return;

        for (int spins = 0; count.load (std::memory_order_seq_cst) == seen; ++spins)
        {
            if (spins < 64)
                std::this_thread::yield();
            else
                juce::Thread::sleep (1);
        }
    }

    std::uint64_t getCount() const noexcept     { return count.load (std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> count { 0 };
};

//==============================================================================
/** A set of up to `Capacity` pointers that the audio thread walks without locking.

    The message thread changes it by building a new immutable array and swapping the
    published pointer (read-copy-update); the old array is deleted once the epoch shows
    no callback can still be reading it. So once add() or remove() returns, the audio
    thread sees the new set, and after remove() it never touches the removed item.

    Writers: one at a time (the message thread, or a caller holding its own lock).
*/
template <typename T, int Capacity>
class RcuPointerSet
{
public:
    struct Snapshot
    {
        std::array<T*, (size_t) Capacity> items {};
        int size = 0;

        T* const* begin() const noexcept    { return items.data(); }
        T* const* end() const noexcept      { return items.data() + size; }
    };

    explicit RcuPointerSet (const AudioThreadEpoch& e) : epoch (e) {}

    ~RcuPointerSet()
    {
        delete published.exchange (nullptr);
    }

    /** False when the item is already there or the set is full. */
    bool add (T* item)
    {
        auto* current = published.load();
        auto next = std::make_unique<Snapshot>();

        if (current != nullptr)
        {
            for (auto* existing : *current)
                if (existing == item)
                    return false;

            if (current->size >= Capacity)
                return false;

            *next = *current;
        }

        next->items[(size_t) next->size++] = item;
        replaceWith (next.release());
        return true;
    }

    /** False when the item was not there. On return, the audio thread no longer uses it. */
    bool remove (T* item)
    {
        auto* current = published.load();

        if (current == nullptr)
            return false;

        auto next = std::make_unique<Snapshot>();

        for (auto* existing : *current)
            if (existing != item)
                next->items[(size_t) next->size++] = existing;

        if (next->size == current->size)
            return false;

        replaceWith (next->size > 0 ? next.release() : nullptr);
        return true;
    }

    /** Replaces the whole set (items past Capacity are left out). */
    void replaceAll (const juce::Array<T*>& newItems)
    {
        auto next = std::make_unique<Snapshot>();

        for (auto* item : newItems)
            if (next->size < Capacity)
                next->items[(size_t) next->size++] = item;

        replaceWith (next->size > 0 ? next.release() : nullptr);
    }

    void clear()
    {
        replaceWith (nullptr);
    }

    /** Audio thread, inside an epoch pass: the current set, or null when empty. */
    const Snapshot* read() const noexcept      { return published.load (std::memory_order_seq_cst); }

    /** Any thread; for counting, not for walking. */
    int size() const noexcept
    {
        auto* s = published.load();
        return s != nullptr ? s->size : 0;
    }

private:
    const AudioThreadEpoch& epoch;
    std::atomic<Snapshot*> published { nullptr };

    void replaceWith (Snapshot* next)
    {
        auto* old = published.exchange (next, std::memory_order_seq_cst);
        epoch.waitForReaders();
        delete old;
    }

    JUCE_DECLARE_NON_COPYABLE (RcuPointerSet)
};

} // namespace te
