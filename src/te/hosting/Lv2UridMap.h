#pragma once

#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace te
{

/** The URID map and unmap features given to the LV2 plug-ins run here and to their saved
    states.

    Most plug-ins map what they need when they are made, on the message thread; some map
    inside run(). Those ask again for names they already have, so a name that is mapped
    is found, and an id unmapped, without a lock or an allocation: an audio thread never
    waits on the message thread adding a name. Only adding a new name locks.

    Ids start at 1 and never change. 65,536 names at most; a name beyond that maps to 0,
    which LV2 reads as "could not map".
*/
class Lv2UridMap
{
public:
    Lv2UridMap() = default;
    Lv2UridMap (const Lv2UridMap&) = delete;
    Lv2UridMap& operator= (const Lv2UridMap&) = delete;

    LV2_URID map (const char* uri)
    {
        if (uri == nullptr)
            return 0;

        const auto known = published.load (std::memory_order_acquire);
        if (const auto id = find (uri, 0, known))
            return id;

        const std::lock_guard<std::mutex> sl (addLock);
        const auto count = published.load (std::memory_order_relaxed);

        if (const auto id = find (uri, known, count))    // added meanwhile by another thread
            return id;

        if (count == chunkSize * maxChunks)
            return 0;

        auto& chunk = chunks[count / chunkSize];
        if (chunk == nullptr)
            chunk = std::make_unique<std::string[]> (chunkSize);

        chunk[count % chunkSize] = uri;
        published.store (count + 1, std::memory_order_release);
        return (LV2_URID) (count + 1);
    }

    /** The name of an id; null for an id never given out. */
    const char* unmap (LV2_URID id) const
    {
        return id > 0 && id <= published.load (std::memory_order_acquire) ? name (id - 1).c_str() : nullptr;
    }

    LV2_URID_Map mapFeature { this, [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<Lv2UridMap*> (h)->map (uri); } };
    LV2_URID_Unmap unmapFeature { this, [] (LV2_URID_Unmap_Handle h, LV2_URID u) { return static_cast<Lv2UridMap*> (h)->unmap (u); } };
    LV2_Feature mapEntry { LV2_URID__map, &mapFeature };
    LV2_Feature unmapEntry { LV2_URID__unmap, &unmapFeature };
    const LV2_Feature* features[3] { &mapEntry, &unmapEntry, nullptr };

private:
    static constexpr uint32_t chunkSize = 256, maxChunks = 256;

    // Names live in chunks that never move once made; a name is written before the count
    // that covers it is published, and never changed after.
    std::array<std::unique_ptr<std::string[]>, maxChunks> chunks;
    std::atomic<uint32_t> published { 0 };
    std::mutex addLock;

    const std::string& name (uint32_t index) const     { return chunks[index / chunkSize][index % chunkSize]; }

    LV2_URID find (const char* uri, uint32_t from, uint32_t to) const
    {
        for (auto i = from; i < to; ++i)
            if (std::strcmp (name (i).c_str(), uri) == 0)
                return (LV2_URID) (i + 1);

        return 0;
    }
};

} // namespace te
