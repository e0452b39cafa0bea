#include "te/hosting/Lv2UridMap.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

// Threads adding and reading names at once agree on every id, and a name read back is
// the one that was added (the sanitizer lane checks the lock-free reads).
TEST (Lv2UridMapThreads, ConcurrentAddsAndLookupsAgree)
{
    te::Lv2UridMap urids;
    constexpr int perThread = 2000;
    std::vector<std::vector<LV2_URID>> ids (4, std::vector<LV2_URID> (perThread));
    std::vector<std::thread> threads;

    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([&, t]
        {
            // Every thread maps the same names, in its own order, and reads them back.
            for (int i = 0; i < perThread; ++i)
            {
                const auto n = (i * 7919 + t * 500) % perThread;
                const auto name = "urn:name:" + std::to_string (n);
                ids[(size_t) t][(size_t) n] = urids.map (name.c_str());

                if (const auto* back = urids.unmap (ids[(size_t) t][(size_t) n]); back == nullptr || name != back)
                    ADD_FAILURE() << name;
            }
        });

    for (auto& t : threads)
        t.join();

    for (int t = 1; t < 4; ++t)
        EXPECT_EQ (ids[(size_t) t], ids[0]);

    EXPECT_EQ (urids.map ("urn:one more"), (LV2_URID) perThread + 1);
}
