#include "analysis/melvara/MelvaraWorkspace.h"

#include <list>
#include <mutex>

namespace melvara::workspace
{

namespace
{
    template <typename T>
    std::size_t bytesOf (const std::vector<T>& v) noexcept
    {
        return v.capacity() * sizeof (T);
    }

    /** One buffer given back: a float or a complex one (the other stays empty). */
    struct Entry
    {
        std::vector<float> floats;
        std::vector<Complex> complexes;

        std::size_t bytes() const noexcept      { return bytesOf (floats) + bytesOf (complexes); }

        template <typename T>
        std::vector<T>& values() noexcept
        {
            if constexpr (std::is_same_v<T, float>)
                return floats;
            else
                return complexes;
        }
    };

    /** The buffers given back, oldest first, and their total capacity. */
    struct Store
    {
        std::mutex lock;
        std::list<Entry> entries;
        std::size_t held = 0;

        /** The smallest held buffer of its kind that takes count values, moved out; empty
            if none does. */
        template <typename T>
        std::vector<T> take (std::size_t count)
        {
            std::list<Entry> taken;

            {
                const std::lock_guard<std::mutex> guard (lock);
                auto best = entries.end();

                for (auto it = entries.begin(); it != entries.end(); ++it)
                {
                    const auto capacity = it->template values<T>().capacity();

                    if (capacity >= count && (best == entries.end() || capacity < best->template values<T>().capacity()))
                        best = it;
                }

                if (best == entries.end())
                    return {};

                held -= best->bytes();
                taken.splice (taken.begin(), entries, best);
            }

            return std::move (taken.front().template values<T>());
        }

        template <typename T>
        void give (std::vector<T>&& v) noexcept
        {
            const auto bytes = bytesOf (v);

            if (bytes < minHeldBytes || bytes > maxHeldBytes)
                return;

            // What the store lets go (the oldest buffers past the bound, or this one when
            // there is no memory for its entry) is freed after the lock is released.
            std::list<Entry> dropped;

            try
            {
                dropped.emplace_back();
                dropped.back().template values<T>() = std::move (v);

                const std::lock_guard<std::mutex> guard (lock);
                entries.splice (entries.end(), dropped, std::prev (dropped.end()));
                held += bytes;

                while (held > maxHeldBytes)
                {
                    held -= entries.front().bytes();
                    dropped.splice (dropped.end(), entries, entries.begin());
                }
            }
            catch (...)
            {
            }
        }
    };

    Store& store()
    {
        static Store s;
        return s;
    }

    template <typename T>
    std::vector<T> takeOrMake (std::size_t count)
    {
        if (count * sizeof (T) >= minHeldBytes)
        {
            auto v = store().take<T> (count);

            // Within the capacity only the values past the old size are written.
            if (v.capacity() >= count)
            {
                v.resize (count);
                return v;
            }
        }

        return std::vector<T> (count);
    }
} // namespace

std::vector<float> takeFloats (std::size_t count)       { return takeOrMake<float> (count); }
std::vector<Complex> takeComplex (std::size_t count)    { return takeOrMake<Complex> (count); }

void give (std::vector<float>&& v) noexcept             { store().give (std::move (v)); }
void give (std::vector<Complex>&& v) noexcept           { store().give (std::move (v)); }

std::shared_ptr<const std::vector<float>> recycledSamples (std::vector<float>&& samples)
{
    // The vector is made here, not const, so its last owner may move it back to the store.
    // Should the shared count itself fail to allocate, the deleter has already run.
    return std::shared_ptr<const std::vector<float>> (new std::vector<float> (std::move (samples)),
                                                      [] (const std::vector<float>* p)
                                                      {
                                                          give (std::move (*const_cast<std::vector<float>*> (p)));
                                                          delete p;
                                                      });
}

Audio recycledAudio (std::vector<float>&& samples, std::size_t offset, std::size_t length, int sampleRate)
{
    return Audio::view (recycledSamples (std::move (samples)), offset, length, sampleRate);
}

std::size_t heldBytes()
{
    auto& s = store();
    const std::lock_guard<std::mutex> guard (s.lock);
    return s.held;
}

void releaseAll()
{
    std::list<Entry> dropped;

    {
        auto& s = store();
        const std::lock_guard<std::mutex> guard (s.lock);
        dropped.swap (s.entries);
        s.held = 0;
    }
}

} // namespace melvara::workspace
