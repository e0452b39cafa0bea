/*
 * Runs four writers and one reader against a single store to show that sequence numbers stay
 * unique and that a read never returns a mixed or partial text. Writers publish their newest path
 * under a mutex, and the reader keeps reading whichever path is latest. The totals are checked
 * once the threads have been joined.
 */
#include "bridge/BridgeSnapshotStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bridge = ostrevane::bridge;

// Lane threads and the message thread store replies while the resource provider reads.
TEST (BridgeSnapshotStoreThreads, ConcurrentWritersGetUniqueSequencesAndReadersSeeWholeTexts)
{
    constexpr int writers = 4;
    constexpr int storesEach = 300;

    bridge::BridgeSnapshotStore store ({ 128, 64 * 1024 });
    // Sized before the threads start, so each writer moves its list into its own element and no
    // lock is needed.
    std::vector<std::vector<juce::var>> references (writers);
    std::atomic<bool> writing { true };
    std::atomic<int> tornReads { 0 };

    std::mutex latestLock;
    std::string latestPath;

    std::thread reader ([&]
    {
        while (writing)
        {
            std::string path;
            {
                // The lock covers just the copy of the path, so the read itself runs unguarded
                // against the writers' stores.
                const std::lock_guard<std::mutex> guard (latestLock);
                path = latestPath;
            }

            // Each text repeats a single letter, so a whole one consists entirely of its first
            // character. Texts are at least 100 bytes long, which keeps front() valid; a path
            // without a text is skipped.
            if (const auto text = store.read (std::string_view (path)))
                if (std::count (text->begin(), text->end(), text->front()) != (long) text->size())
                    ++tornReads;
        }
    });

    std::vector<std::thread> threads;

    for (int w = 0; w < writers; ++w)
        threads.emplace_back ([&, w]
        {
            std::vector<juce::var> mine;
            for (int i = 0; i < storesEach; ++i)
            {
                mine.push_back (store.store (std::string ((size_t) (100 + i), (char) ('a' + w))));

                const std::lock_guard<std::mutex> guard (latestLock);
                latestPath = mine.back()["resourcePath"].toString().toStdString();
            }
            references[(size_t) w] = std::move (mine);
        });

    for (auto& t : threads)
        t.join();

    // Cleared after the writers are joined, so the reader overlaps all of their stores.
    writing = false;
    reader.join();

    std::set<juce::int64> sequences;
    for (const auto& list : references)
        for (const auto& reference : list)
            sequences.insert ((juce::int64) reference["sequence"]);

    EXPECT_EQ (sequences.size(), (size_t) (writers * storesEach));
    EXPECT_EQ (*sequences.begin(), 1);
    // 1200 distinct numbers from 1 to 1200 leave no room for a gap or a duplicate.
    EXPECT_EQ (*sequences.rbegin(), writers * storesEach);
    EXPECT_EQ (tornReads.load(), 0);
    EXPECT_LE (store.size(), 128u);
    EXPECT_LE (store.heldBytes(), 64u * 1024u);
}
