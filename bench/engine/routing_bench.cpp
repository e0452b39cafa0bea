/*
 * Times routing, bus and reorder calls, and single reachability queries, on an EngineManager
 * holding 400 tracks. RoutedSession builds the session in its constructor, ahead of the timed
 * loops, and gives track i the id 1000 + i, so the benchmarks can pick tracks by index.
 * twelveCommands leaves the tracks it touches on fixed routings at the end of a round, while its
 * reorders add up from round to round. routeReaches changes nothing and repeats one query.
 */
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace ostrevane;
using ostrevane::engine::EngineManager;

namespace
{
    /** 400 tracks (the last 20 of them buses) where every fourth track takes the one
        before it as its input, in a private temporary home. */
    struct RoutedSession
    {
        RoutedSession()
        {
            // The directory and the variable come before the engine, so that the engine and its
            // storage are constructed with the private home already in place.
            const auto home = juce::File::createTempFile ("ov-bench-home");
            home.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();

            for (int i = 0; i < 380; ++i)
                engine->createTrack ("audio", {}, 400, id (i), {}, {}, 1);

            for (int i = 380; i < 400; ++i)
                engine->createBus ({}, id (i), 2);

            // The batch lives until the constructor returns and so spans all 94 input changes:
            // track 4 takes track 3, track 8 takes 7, up to 376 taking 375.
            EngineManager::ScopedRoutingBatch batch (*engine);
            for (int i = 4; i < 380; i += 4)
                engine->setTrackInputRouting (id (i), trackRouting ("sourceId", id (i - 1)));
        }

        static juce::String id (int i)  { return juce::String (1000 + i); }

        static juce::var trackRouting (const char* field, const juce::String& other)
        {
            // The var holds a counted reference to the new object and frees it with the last copy,
            // so nothing here deletes it.
            auto* object = new juce::DynamicObject();
            object->setProperty ("type", "track");
            object->setProperty (field, other);
            return juce::var (object);
        }

        static juce::var typed (const char* type)
        {
            auto* object = new juce::DynamicObject();
            object->setProperty ("type", type);
            return juce::var (object);
        }

        // Declared before the engine and so destroyed after it: JUCE must still be up while the
        // engine shuts down.
        juce::ScopedJuceInitialiser_GUI juceInit;
        std::unique_ptr<EngineManager> engine;
    };

    // Twelve commands of the routing, bus and order families on a 400-track session:
    // each names tracks by id, and each routing change re-applies every output.
    void twelveCommands (benchmark::State& state)
    {
        RoutedSession session;
        auto& engine = *session.engine;
        int round = 0;

        for (auto _ : state)
        {
            const auto a = RoutedSession::id (1 + (round % 90) * 4);     // a source some track takes
            const auto b = RoutedSession::id (2 + (round % 90) * 4);
            const auto bus = RoutedSession::id (380 + round % 20);
            ++round;

            benchmark::DoNotOptimize (engine.setTrackOutputRouting (b, RoutedSession::trackRouting ("targetId", bus)));
            benchmark::DoNotOptimize (engine.setTrackOutputRouting (b, RoutedSession::typed ("master")));
            benchmark::DoNotOptimize (engine.setTrackOutputRouting (a, RoutedSession::typed ("none")));
            benchmark::DoNotOptimize (engine.setTrackOutputRouting (a, RoutedSession::typed ("device")));
            // b must let go of the bus before the bus takes b below; with both routings in place
            // the two would feed each other.
            benchmark::DoNotOptimize (engine.setTrackInputRouting (b, RoutedSession::trackRouting ("sourceId", bus)));
            benchmark::DoNotOptimize (engine.setTrackInputRouting (b, RoutedSession::typed ("device")));
            benchmark::DoNotOptimize (engine.setTrackInputRouting (bus, RoutedSession::trackRouting ("sourceId", b)));
            benchmark::DoNotOptimize (engine.setTrackInputRouting (bus, juce::var()));
            benchmark::DoNotOptimize (engine.isBusTrack (bus));
            benchmark::DoNotOptimize (engine.reorderTrack (a, 200));
            engine.reorderTracks ({ b, bus, a });
            benchmark::DoNotOptimize (engine.routeReaches (*engine.findTrackById (a), *engine.findTrackById (bus), true));
        }

        // Counted from the Edit, not written as a constant, so a create that failed during setup
        // shows in the results.
        state.counters["tracks"] = static_cast<double> (te::getAudioTracks (*engine.getEdit()).size());
    }

    // One feedback question over the whole session, key inputs included.
    void routeReaches (benchmark::State& state)
    {
        RoutedSession session;
        auto& engine = *session.engine;
        // Both references are looked up once, which holds only while the loop neither adds nor
        // removes tracks. The setup gives track 0 no partner, as its first pair is 4 taking 3.
        auto& from = *engine.findTrackById (RoutedSession::id (0));
        auto& to = *engine.findTrackById (RoutedSession::id (399));

        for (auto _ : state)
            benchmark::DoNotOptimize (engine.routeReaches (from, to, true));
    }
}

BENCHMARK (twelveCommands)->Unit (benchmark::kMillisecond);
BENCHMARK (routeReaches)->Unit (benchmark::kMicrosecond);
