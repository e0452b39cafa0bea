/*
 * Runs the designer on two threads at once and counts what the audio side allocates, frees and
 * locks. sweptChain turns a step number into chain JSON; the message thread feeds these chains to
 * setChainJson and reads the meters, while the audio thread renders 1000 blocks through
 * applyToBuffer. An atomic flag ends the message loop once the audio thread is done. Counts and
 * output are read after the join, and retired racks are freed last.
 */
#include "processors/ProcessorFixture.h"
#include "realtime/RealtimeCounting.h"

#include "processors/fxdesigner/OstrevaneFxDesigner.h"
#include "te/graph/RealtimeThread.h"

#include <thread>

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::ProcessorFixture;

// A designer holding every module type processes 1000 blocks on a real-time thread while
// the message thread sweeps every module parameter, bypass, volume and pan through the
// chain (in place), and now and then changes its shape (a new rack): the audio thread
// neither allocates nor locks.

namespace
{
    /** Every module type once, each parameter at a position 0..1 of its range. */
    juce::String sweptChain (int step, bool extraModule)
    {
        struct Module { const char* type; std::vector<std::tuple<const char*, double, double>> params; };
        // Each parameter is listed with its name and the low and high ends of its sweep.
        const std::vector<Module> modules {
            { "gain", { { "gainDb", -24, 24 }, { "mix", 0, 1 } } },
            { "pan", { { "pan", -1, 1 } } },
            { "filter", { { "mode", 0, 2 }, { "frequencyHz", 20, 20000 }, { "q", 0.1, 10 } } },
            { "eq", { { "lowCutHz", 20, 1000 }, { "lowGainDb", -12, 12 }, { "lowFreqHz", 40, 500 }, { "midGainDb", -12, 12 },
                      { "midFreqHz", 200, 8000 }, { "midQ", 0.1, 10 }, { "highGainDb", -12, 12 }, { "highFreqHz", 1000, 16000 } } },
            { "compressor", { { "thresholdDb", -60, 0 }, { "ratio", 1, 20 }, { "attackMs", 0.1, 200 }, { "releaseMs", 5, 2000 },
                              { "makeupGainDb", -12, 24 } } },
            { "limiter", { { "thresholdDb", -24, 0 }, { "releaseMs", 5, 1000 } } },
            { "saturator", { { "driveDb", 0, 36 }, { "toneHz", 200, 16000 }, { "mix", 0, 1 } } },
            { "delay", { { "timeMs", 1, 5000 }, { "feedback", 0, 0.85 }, { "mix", 0, 1 }, { "tempoSync", 0, 1 }, { "noteValue", 0, 15 } } },
            { "reverb", { { "roomSize", 0, 1 }, { "damping", 0, 1 }, { "wet", 0, 1 }, { "width", 0, 1 } } },
            { "chorus", { { "rateHz", 0.05, 10 }, { "depth", 0, 1 }, { "feedback", -0.85, 0.85 }, { "mix", 0, 1 }, { "tempoSync", 0, 1 }, { "noteValue", 0, 15 } } },
            { "flanger", { { "rateHz", 0.05, 10 }, { "depth", 0, 1 }, { "feedback", -0.85, 0.85 }, { "mix", 0, 1 }, { "tempoSync", 0, 1 } } },
            { "phaser", { { "rateHz", 0.05, 10 }, { "depth", 0, 1 }, { "feedback", -0.85, 0.85 }, { "mix", 0, 1 }, { "tempoSync", 0, 1 } } },
            { "gate", { { "thresholdDb", -80, 0 }, { "rangeDb", -80, 0 }, { "attackMs", 0.01, 100 }, { "holdMs", 0, 500 }, { "releaseMs", 5, 2000 } } },
            { "transientShaper", { { "attack", -1, 1 }, { "sustain", -1, 1 }, { "mix", 0, 1 } } },
        };

        juce::StringArray blocks;
        // Seven modules per block split the 14 types into two blocks and leave room for the extra
        // gain within the parser's limit of 8 modules.
        for (size_t first = 0; first < modules.size(); first += 7)
        {
            juce::StringArray list;
            for (size_t m = first; m < juce::jmin (first + 7, modules.size()); ++m)
            {
                juce::StringArray params;
                for (size_t p = 0; p < modules[m].params.size(); ++p)
                {
                    const auto& [name, low, high] = modules[m].params[p];
                    // Gives one of eleven positions from 0.0 to 1.0. At step 1 the first gain
                    // parameter gets 7 % 11 = 7, so 0.7, and gainDb becomes -24 + 48 * 0.7 = 9.6.
                    // As 7 and 11 share no factor, eleven steps in a row visit every position, and
                    // the module and parameter offsets keep the parameters from moving together.
                    const double position = (double) ((step * 7 + (int) (m * 5 + p * 3)) % 11) / 10.0;
                    params.add ("\"" + juce::String (name) + "\": " + juce::String (low + (high - low) * position, 6));
                }
                // Each module is bypassed one step in nine, at staggered times: step 0 bypasses
                // the gain and the chorus.
                const bool bypassed = (step + (int) m) % 9 == 0;
                list.add (R"({"type": ")" + juce::String (modules[m].type) + R"(", "bypassed": )" + (bypassed ? "true" : "false")
                          + R"(, "params": {)" + params.joinIntoString (", ") + "}}");
            }
            // The only part of the text that changes the number of modules; without it, steps
            // differ just in values and bypass switches.
            if (extraModule && first == 0)
                list.add (R"({"type": "gain", "params": {}})");

            // The ids depend only on the block's position, so they stay the same from step to
            // step. Volume runs from 0 to -12 dB and pan from -1 to 1 in halves.
            blocks.add (R"({"id": "block)" + juce::String ((int) first) + R"(", "volumeDb": )" + juce::String (-(step % 13))
                        + R"(, "pan": )" + juce::String (((step % 5) - 2) * 0.5) + R"(, "bypassed": )"
                        + ((step % 17) == 16 ? "true" : "false") + R"(, "modules": [)" + list.joinIntoString (", ") + "]}");
        }

        return "[" + blocks.joinIntoString (", ") + "]";
    }
}

TEST_F (ProcessorFixture, TheDesignerRunsItsRackWithoutAllocatingOrLockingWhileTheChainMoves)
{
   #if ! OSTREVANE_COUNTS_REALTIME_USE
    GTEST_SKIP() << "sanitizer builds count with their own allocator";
   #endif

    auto designer = createAs<OstrevaneFxDesigner> ("OSTREVANE_FX_DESIGNER");
    ASSERT_NE (designer, nullptr);
    designer->initialise ({ {}, 48000.0, 512 });
    // Both meters are switched on so that their work on the audio thread is counted too.
    designer->setTelemetryMask (TelemetryKinds::gainReduction | TelemetryKinds::levels);
    juce::String error;
    // The first chain is set before the audio thread starts, so its first block already has
    // modules to run.
    ASSERT_TRUE (designer->setChainJson (sweptChain (0, false), error, false)) << error;

    // Allocated here so that the audio loop can reuse it without allocating.
    juce::AudioBuffer<float> buffer (2, 512);
    std::atomic<bool> done { false };
    test::realtime::Counting counting;

    std::thread audio ([&]
    {
        const te::RealtimeThread::Scope realtime;

        for (int block = 0; block < 1000; ++block)
        {
            // The phase continues from one block to the next, and the right channel runs at twice
            // the left one's frequency, so the two differ.
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample (ch, i, 0.5f * std::sin (0.01f * (float) (block * 512 + i) * (float) (ch + 1)));

            te::PluginRenderContext rc;
            rc.destBuffer = &buffer;
            rc.bufferNumSamples = 512;
            rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (block * 512 / 48000.0),
                                         te::TimePosition::fromSeconds ((block + 1) * 512 / 48000.0));
            // Playback alternates every 100 blocks, so both the playing and the stopped state are
            // covered.
            rc.isPlaying = (block / 100) % 2 == 0;
            designer->applyToBuffer (rc);
        }

        done = true;
    });

    for (int step = 1; ! done; ++step)
    {
        // Steps 10 to 19 carry the extra module, 20 to 29 do not, and so on, so the shape changes
        // once in ten steps and the other updates keep it.
        ASSERT_TRUE (designer->setChainJson (sweptChain (step, (step / 10) % 2 == 1), error, false)) << error;

        std::vector<ModuleGainReductionReading> gr;
        std::vector<ModuleLevelReading> levels;
        // Reading the meters here, between chain changes, makes them run alongside the audio
        // thread that fills them.
        designer->collectModuleGainReductions (gr);
        designer->collectModuleLevels (levels);
        std::this_thread::yield();
    }

    // The join must come first: until then the audio thread still writes to the buffer and adds to
    // the counts.
    audio.join();
    const auto counts = counting.stop();

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
    EXPECT_TRUE (std::isfinite (buffer.getSample (0, 100)));

    // With the audio thread finished, no block can still be using an old rack, so they can be
    // freed directly without waiting for the timer.
    designer->freeRetiredRacks();
    EXPECT_EQ (designer->getNumRetiredRacks(), 0u);
    designer->deinitialise();
}
