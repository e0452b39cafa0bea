/*
 * Renders on a second thread while notes start and stop, and checks that the output stays finite
 * and within -1 to 1. FakeDeviceThread begins to render in its constructor and is joined in its
 * destructor, so the checks after its scope run with no other thread using the synth. A
 * single-threaded test then measures peaks before, during and after a note.
 */
#include "engine/MidiPreviewSynth.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using ostrevane::engine::MidiPreviewSynth;

namespace
{
    /** A device thread that renders blocks until told to stop. */
    struct FakeDeviceThread
    {
        explicit FakeDeviceThread (MidiPreviewSynth& s) : synth (s)
        {
            // Started in the constructor body, when the flags and the counter the lambda reads are
            // already initialised.
            thread = std::thread ([this]
            {
                float left[64] = {}, right[64] = {};
                float* outputs[] = { left, right };

                while (! stop.load())
                {
                    synth.render (outputs, 2, 64);
                    // A NaN compares false with 1, so the magnitude test alone would let it pass;
                    // hence isfinite.
                    for (auto sample : left)
                        if (! std::isfinite (sample) || std::abs (sample) > 1.0f)
                            bad.store (true);
                    blocks.fetch_add (1);
                }
            });
        }

        ~FakeDeviceThread()
        {
            // The flag has to be set before the join, or the loop would never end and the join
            // would wait for ever.
            stop.store (true);
            thread.join();
        }

        MidiPreviewSynth& synth;
        std::atomic<bool> stop { false }, bad { false };
        std::atomic<int> blocks { 0 };
        std::thread thread;
    };

    float renderPeak (MidiPreviewSynth& synth, int numBlocks)
    {
        float left[256] = {}, right[256] = {};
        float* outputs[] = { left, right };
        float peak = 0;

        for (int b = 0; b < numBlocks; ++b)
        {
            synth.render (outputs, 2, 256);
            for (int i = 0; i < 256; ++i)
                peak = std::max (peak, std::abs (left[i]));
        }

        return peak;
    }
}

// Run under ThreadSanitizer: the note fields are handed to the audio thread without a
// lock, so any plain field would be reported here.
TEST (MidiPreviewSynth, NotesFromTheMessageThreadRaceWithNothingOnTheAudioThread)
{
    MidiPreviewSynth synth;

    {
        FakeDeviceThread device (synth);

        for (int i = 0; i < 10000; ++i)
        {
            const auto note = 36 + i % 60;
            // Gains run from 1/127 to 1 and are never zero; notes run from 36 to 95.
            synth.startNote (note, (i % 127 + 1) / 127.0f);
            synth.stopNote (note);
        }

        // The note loop may finish before the other thread has rendered much; waiting for ten
        // blocks gives the check of bad something to rest on.
        while (device.blocks.load() < 10)
            std::this_thread::yield();

        EXPECT_FALSE (device.bad.load());
    }

    // One step for each start: the 10000 stops do not count.
    EXPECT_EQ (synth.getGeneration(), 10000u);
    EXPECT_FALSE (synth.isOn());
}

TEST (MidiPreviewSynth, SoundsWhileOnAndStopsAtOnce)
{
    // No device is started here, so the synth has to sound without having been given a sample
    // rate.
    MidiPreviewSynth synth;
    EXPECT_EQ (renderPeak (synth, 4), 0.0f) << "silent before any note";

    synth.startNote (69, 1.0f);
    const auto peak = renderPeak (synth, 8);
    EXPECT_GT (peak, 0.01f);
    EXPECT_LT (peak, 0.2f);

    EXPECT_FALSE (synth.stopNote (70)) << "another note leaves it sounding";
    EXPECT_TRUE (synth.stopNote (69));
    // One block is enough, since the silence must begin with its first sample.
    EXPECT_EQ (renderPeak (synth, 1), 0.0f);
}
