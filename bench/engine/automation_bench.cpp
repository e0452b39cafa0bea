#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>

using namespace ostrevane;
using ostrevane::engine::EngineManager;

namespace
{
    /** One track whose volume carries a lane of `count` points, written once. The
        engine writes its settings and click files into a private temporary home. */
    struct LaneSession
    {
        explicit LaneSession (int count)
        {
            const auto home = juce::File::createTempFile ("ov-bench-home");
            home.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            engine->createTrack ("audio", "A", -1, "101", {}, {}, 1);

            lane = makeLane (count);
            engine->setAutomationLane (lane);
            stored = engine->getLaneStore().getStoredLanes().begin()->second[0];
        }

        static juce::var makeLane (int count)
        {
            juce::Array<juce::var> points;
            for (int p = 0; p < count; ++p)
            {
                auto* position = new juce::DynamicObject();
                position->setProperty ("ticks", p * 240.0);

                auto* point = new juce::DynamicObject();
                point->setProperty ("position", juce::var (position));
                point->setProperty ("value", -20.0 + 10.0 * std::sin (p * 0.01));
                points.add (juce::var (point));
            }

            auto* target = new juce::DynamicObject();
            target->setProperty ("type", "TRACK");
            target->setProperty ("parameterId", "volume");

            auto* object = new juce::DynamicObject();
            object->setProperty ("id", "lane-1");
            object->setProperty ("trackId", "101");
            object->setProperty ("target", juce::var (target));
            object->setProperty ("points", points);
            return juce::var (object);
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        std::unique_ptr<EngineManager> engine;
        juce::var lane, stored;
    };

    // The curve update alone: the lane is read, converted, sorted and compared with the
    // curve point by point; nothing changed, so nothing is edited.
    void rewriteUnchangedLane (benchmark::State& state)
    {
        LaneSession session (static_cast<int> (state.range (0)));
        int edits = 0;

        for (auto _ : state)
        {
            session.engine->applyAutomationLane (session.stored);
            edits += session.engine->getLaneStore().getLastCurveEdits().total();
        }

        state.counters["curveEdits"] = edits;
    }

    // The whole "automation.setLane" operation on an unchanged lane: the deep copy of
    // the lane, the handback snapshots, the curve update and the track object answered.
    void setLaneUnchanged (benchmark::State& state)
    {
        LaneSession session (static_cast<int> (state.range (0)));
        int edits = 0;

        for (auto _ : state)
        {
            benchmark::DoNotOptimize (session.engine->setAutomationLane (session.lane));
            edits += session.engine->getLaneStore().getLastCurveEdits().total();
        }

        state.counters["curveEdits"] = edits;
    }
}

BENCHMARK (rewriteUnchangedLane)->Arg (10000)->Unit (benchmark::kMillisecond);
BENCHMARK (setLaneUnchanged)->Arg (10000)->Unit (benchmark::kMillisecond);
