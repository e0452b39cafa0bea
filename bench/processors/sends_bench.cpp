/*
 * Times send and insert operations on a session of 400 tracks. The session is built on first use
 * and shared by the five benchmarks, so changes made by one remain visible to the next. The
 * benchmarks that move an item send it back and forth between two tracks, and the one that creates
 * a send deletes it again outside the timing.
 */
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "inserts/InsertManager.h"
#include "inserts/SendManager.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace ostrevane;
using ostrevane::inserts::InsertManager;
using ostrevane::inserts::SendManager;
using ostrevane::engine::EngineManager;

namespace
{
    /** The engine's 400 tracks: 4 buses and 396 audio tracks with 4 sends each. */
    struct SendSession
    {
        SendSession()
        {
            const auto home = juce::File::createTempFile ("ov-bench-home");
            home.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

            // The engine and its empty edit come first, because the managers, buses and tracks
            // below are all built on them.
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            sends = std::make_unique<SendManager> (*engine);
            inserts = std::make_unique<InsertManager> (*engine);

            // Buses get the ids 9000 to 9003 and audio tracks 1 to 396, so the two ranges cannot
            // collide.
            for (int b = 0; b < 4; ++b)
                engine->createBus ("Bus " + juce::String (b), juce::String (9000 + b), 2);

            for (int t = 0; t < 396; ++t)
            {
                const auto id = juce::String (t + 1);
                engine->createTrack ("audio", "T" + id, t, id, {}, {}, 2);
                // A send's id joins track and bus number: track 1 on bus 0 gives "1-0", the id
                // that BM_TransferSend moves.
                for (int b = 0; b < 4; ++b)
                    sends->createSend (id, juce::String (9000 + b), b, -6.0, false, 0.0, false, id + "-" + juce::String (b), {});
            }
        }

        // Members are destroyed in reverse order, so both managers go before the engine they refer
        // to, and JUCE itself shuts down last.
        juce::ScopedJuceInitialiser_GUI juceInit;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<SendManager> sends;
        std::unique_ptr<InsertManager> inserts;
    };

    SendSession& session()
    {
        // Built by the first benchmark that calls this, ahead of its timed loop, and kept until
        // the program exits.
        static SendSession s;
        return s;
    }

    void BM_GetAllSends400x4 (benchmark::State& state)
    {
        auto& s = session();
        for (auto _ : state)
            benchmark::DoNotOptimize (s.sends->getAllSends());

        // With every send created and none added, this shows 396 * 4 = 1584.
        state.counters["sends"] = s.sends->getAllSends().size();
    }

    void BM_ReapplySendPans400x4 (benchmark::State& state)
    {
        auto& s = session();
        for (auto _ : state)
            s.sends->reapplySendPans();
    }

    void BM_CreateAndDeleteSend (benchmark::State& state)
    {
        auto& s = session();
        for (auto _ : state)
        {
            benchmark::DoNotOptimize (s.sends->createSend ("1", "9000", 9, 0.0, false, 0.0, false, "bench-send", {}));
            state.PauseTiming();
            // Deleting frees the id for the next round; the pause keeps that work out of the
            // result.
            s.sends->deleteSend ("bench-send");
            state.ResumeTiming();
        }
    }

    void BM_TransferSend (benchmark::State& state)
    {
        auto& s = session();
        bool there = false;
        for (auto _ : state)
        {
            // The first round moves the send to track 2 and the second back to track 1, so
            // successive rounds name a different target.
            benchmark::DoNotOptimize (s.sends->transferSend ("1-0", there ? "1" : "2", 0));
            there = ! there;
        }
    }

    void BM_TransferInsert (benchmark::State& state)
    {
        auto& s = session();
        // Created on track 3 before the loop, so only the moves are timed.
        s.inserts->createInsert ("3", "EQ", -1, "moving-eq", {}, {}, nullptr, {});
        bool there = false;
        juce::String error;

        for (auto _ : state)
        {
            benchmark::DoNotOptimize (s.inserts->transferInsert ("moving-eq", there ? "3" : "4", 0, &error));
            there = ! there;
        }
    }
}

BENCHMARK (BM_GetAllSends400x4)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ReapplySendPans400x4)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_CreateAndDeleteSend)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_TransferSend)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_TransferInsert)->Unit (benchmark::kMicrosecond);
