#include "te/hosting/ZeroedAllocations.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{
    constexpr size_t blockSize = 200000;

    /** A block of blockSize from the heap, after blocks of that size were written and freed. */
    bool nextBlockIsZeros()
    {
        std::vector<void*> written;
        for (int i = 0; i < 8; ++i)
            if (void* volatile block = std::malloc (blockSize))
                written.push_back (std::memset (block, 0x5a, blockSize));
        for (void* volatile block : written)
            std::free (block);

        auto* block = static_cast<unsigned char*> (std::malloc (blockSize));
        bool zeros = block != nullptr;
        for (size_t i = 0; zeros && i < blockSize; ++i)
            zeros = block[i] == 0;
        std::free (block);
        return zeros;
    }
}

// Nested and overlapping scopes keep handing out zeros until the last one ends.
TEST (ScopedZeroedAllocations, BlocksAreZerosUntilTheLastScopeEnds)
{
   #if ! defined (__GLIBC__)
    GTEST_SKIP() << "only glibc's allocator can be asked for zeroed blocks";
   #endif
    void* volatile mapped = std::malloc (8 << 20);   // later large blocks come from the heap
    std::free (mapped);

    auto outer = std::make_unique<te::ScopedZeroedAllocations>();
    EXPECT_TRUE (nextBlockIsZeros());

    {
        te::ScopedZeroedAllocations inner;
        std::thread other ([] { te::ScopedZeroedAllocations onAnotherThread; });
        other.join();
        EXPECT_TRUE (nextBlockIsZeros());
    }

    EXPECT_TRUE (nextBlockIsZeros());
}

// A creation's thread and whoever gives up on it share a hold: it ends once, from
// whichever thread ends it first, and ending it again leaves the other holders' zeros.
TEST (ScopedZeroedAllocations, AHoldEndsOnceFromAnyThread)
{
   #if ! defined (__GLIBC__)
    GTEST_SKIP() << "only glibc's allocator can be asked for zeroed blocks";
   #endif
    void* volatile mapped = std::malloc (8 << 20);
    std::free (mapped);

    te::ScopedZeroedAllocations scope;
    auto hold = std::make_shared<te::ZeroedAllocationsHold>();
    std::thread ([hold] { hold->end(); }).join();
    hold->end();
    hold.reset();
    EXPECT_TRUE (nextBlockIsZeros()) << "the scope still holds";
}
