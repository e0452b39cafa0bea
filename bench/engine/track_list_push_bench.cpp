#include "../BenchTiming.h"
#include "base/JsonWriter.h"
#include "bridge/StatePushes.h"
#include "engine/OstrevanePropertyStorage.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::MarkerList;

namespace
{
    /** A session of 400 tracks and the push that sends its track list, counting what
        reaches the page. The engine writes its settings and click files into a private
        temporary home. */
    struct Session
    {
        explicit Session (int tracksWithLanes, int trackCount = 400)
        {
            const auto home = juce::File::createTempFile ("ov-bench-home");
            home.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();

            for (int i = 0; i < trackCount; ++i)
                engine->createTrack ("audio", {}, 400, juce::String (1000 + i), "#336699", {}, 1);

            // Ten lanes of a thousand points on each of the first tracks.
            int t = 0;
            for (auto* track : te::getAudioTracks (*engine->getEdit()))
            {
                if (t++ >= tracksWithLanes)
                    break;

                juce::Array<juce::var> lanes;
                for (int l = 0; l < 10; ++l)
                    lanes.add (makeLane (engine->getAppTrackId (*track), l));

                engine->getLaneStore().setStoredLanes (EngineManager::keyFor (*track), lanes);
            }

            markers = std::make_unique<MarkerList> (*engine);
            // The pushes store into a snapshot store as the app's do, so that what a push
            // costs includes keeping its text and letting the oldest one go.
            pushes = std::make_unique<bridge::StatePushes> (*engine, *markers, bridge::StatePushes::Outlets {
                [this] (const juce::String&, const juce::var&) { ++events; },
                [this] (std::string text) { return counted (snapshots.store (std::move (text))); },
                nullptr, nullptr, nullptr,
                [this] (bridge::JoinedText text) { return counted (snapshots.store (std::move (text))); } });
        }

        juce::var counted (juce::var reference)
        {
            bytes = static_cast<size_t> (static_cast<juce::int64> (reference["byteSize"]));
            return reference;
        }

        static juce::var makeLane (const juce::String& trackId, int index)
        {
            juce::Array<juce::var> points;
            for (int p = 0; p < 1000; ++p)
            {
                auto* position = new juce::DynamicObject();
                position->setProperty ("ticks", p * 240.0);
                position->setProperty ("millis", p * 125.0);

                auto* point = new juce::DynamicObject();
                point->setProperty ("position", juce::var (position));
                point->setProperty ("value", 0.5 + 0.4 * std::sin (p * 0.01));
                points.add (juce::var (point));
            }

            auto* target = new juce::DynamicObject();
            target->setProperty ("type", "TRACK");
            target->setProperty ("parameterId", index == 0 ? "volume" : "pan");

            auto* lane = new juce::DynamicObject();
            lane->setProperty ("id", "lane-" + trackId + "-" + juce::String (index));
            lane->setProperty ("trackId", trackId);
            lane->setProperty ("target", juce::var (target));
            lane->setProperty ("points", points);
            lane->setProperty ("bypassed", false);
            return juce::var (lane);
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        bridge::BridgeSnapshotStore snapshots;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<MarkerList> markers;
        std::unique_ptr<bridge::StatePushes> pushes;
        int events = 0;
        size_t bytes = 0;
    };

    // A change on one track makes every push build, serialise, compare and send the list.
    void changedPush (benchmark::State& state)
    {
        Session session (static_cast<int> (state.range (0)));
        bool muted = false;

        for (auto _ : state)
        {
            state.PauseTiming();
            muted = ! muted;
            session.engine->setTrackMute ("1000", muted);
            state.ResumeTiming();

            session.pushes->pushTrackList();
        }

        state.counters["events"] = benchmark::Counter (session.events, benchmark::Counter::kAvgIterations);
        state.counters["MB"] = static_cast<double> (session.bytes) / 1.0e6;
    }

    // Nothing changed since the last push: no event, and no list is built.
    void unchangedPush (benchmark::State& state)
    {
        Session session (static_cast<int> (state.range (0)));
        session.pushes->pushTrackList();
        session.events = 0;

        for (auto _ : state)
            session.pushes->pushTrackList();

        state.counters["events"] = session.events;
    }
}

namespace
{
    using ostrevane::bench::threadCpuMs;

    // What "tracks.create" does, 400 times in a row on a new session: the track made,
    // its automation mode set, the track list pushed. Each create is timed on its own;
    // the counters give the mean of creates 6 to 15 ("10th") and 391 to 400 ("400th"),
    // by the wall clock and by this thread's CPU time, and the ratio of the two CPU means.
    void createTracksInARow (benchmark::State& state)
    {
        Session session (0, 0);
        auto& engine = *session.engine;
        std::vector<double> totals (400, 0.0), cpuTotals (400, 0.0);

        for (auto _ : state)
        {
            engine.replaceWithEmptyEdit();
            session.pushes->forgetSentState();
            session.pushes->pushTrackList();

            for (int i = 0; i < 400; ++i)
            {
                const auto start = juce::Time::getMillisecondCounterHiRes();
                const auto cpuStart = threadCpuMs();
                const auto created = engine.createTrack ("audio", {}, -1, juce::String (1000 + i), {}, {}, 1);
                benchmark::DoNotOptimize (engine.setTrackAutomationMode (created["id"].toString(), "read"));
                session.pushes->pushTrackList();
                cpuTotals[(size_t) i] += threadCpuMs() - cpuStart;
                totals[(size_t) i] += juce::Time::getMillisecondCounterHiRes() - start;
            }
        }

        const auto meanOf = [&] (const std::vector<double>& times, int first, int last)
        {
            return ostrevane::bench::meanOfItems (times, first, last, (double) state.iterations());
        };

        state.counters["10thMs"] = meanOf (totals, 6, 15);
        state.counters["400thMs"] = meanOf (totals, 391, 400);
        state.counters["10thCpuMs"] = meanOf (cpuTotals, 6, 15);
        state.counters["400thCpuMs"] = meanOf (cpuTotals, 391, 400);
        state.counters["400th/10th"] = meanOf (cpuTotals, 391, 400) / meanOf (cpuTotals, 6, 15);
        state.counters["MB"] = static_cast<double> (session.bytes) / 1.0e6;
    }
}

namespace
{
    // Writing the list text of a push from its kept entry texts, at 400 tracks: the part
    // of every push that grows with the list.
    void joinTrackList (benchmark::State& state)
    {
        Session session (0, static_cast<int> (state.range (0)));
        std::vector<std::shared_ptr<const std::string>> entries;

        for (auto* track : te::getAudioTracks (*session.engine->getEdit()))
            entries.push_back (std::make_shared<const std::string> (json::toStdString (session.engine->trackToVar (*track),
                                                                                       json::Layout::multiLine)));

        size_t bytes = 0;
        for (auto _ : state)
        {
            auto text = bridge::joinTrackListEntries (entries);
            bytes = text.size();
            benchmark::DoNotOptimize (text);
        }

        state.counters["MB"] = static_cast<double> (bytes) / 1.0e6;
    }
}

BENCHMARK (joinTrackList)->Arg (10)->Arg (400)->Unit (benchmark::kMicrosecond);
BENCHMARK (createTracksInARow)->Unit (benchmark::kMillisecond)->Iterations (5)->UseRealTime();

// Argument: how many of the 400 tracks carry ten lanes of 1000 points.
BENCHMARK (changedPush)->Arg (0)->Arg (1)->Arg (10)->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (unchangedPush)->Arg (1)->Arg (10)->Unit (benchmark::kMillisecond);
