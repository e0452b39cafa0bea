/*
 * Renders 2000 blocks on one thread while another starts and stops notes, and expects the counter
 * to have seen no allocation, free or lock.
 */
#include "engine/MidiPreviewSynth.h"
#include "realtime/RealtimeCounting.h"
#include "te/graph/RealtimeThread.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using ostrevane::engine::MidiPreviewSynth;

// The device thread renders while the message thread starts and stops notes: the
// audio side allocates nothing and takes no lock.
TEST (MidiPreviewSynthRealtime, RenderingNeitherAllocatesNorLocks)
{
   #if ! OSTREVANE_COUNTS_REALTIME_USE
    GTEST_SKIP() << "sanitizer builds count with their own allocator";
   #endif

    MidiPreviewSynth synth;
    std::atomic<bool> done { false };
    ostrevane::test::realtime::Counting counting;

    std::thread audio ([&]
    {
        // Declared ahead of the buffers and the loop, so the scope covers every block rendered.
        const te::RealtimeThread::Scope realtime;
        float left[128] = {}, right[128] = {};
        float* outputs[] = { left, right };

        for (int block = 0; block < 2000; ++block)
            synth.render (outputs, 2, 128);

        // Ends the note loop below, which therefore keeps going until the last block is rendered.
        done = true;
    });

    for (int i = 0; ! done; ++i)
    {
        // Notes run from 40 to 79 and then start over.
        synth.startNote (40 + i % 40, 0.5f);
        synth.stopNote (40 + i % 40);
        std::this_thread::yield();
    }

    audio.join();
    // Read after the join, so the counts take in the whole of the rendering.
    const auto counts = counting.stop();
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
}
