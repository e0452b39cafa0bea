/*
 * Times EngineManager::syncInputs on a 100-track session, once with nothing to do and once with a
 * single stored routing changed before each call. InputSession creates the tracks, stores their
 * routings, arms and monitors, then syncs once, so the timed loops start from a settled state.
 * Storing a routing and syncing are separate calls, and the second benchmark times the pair.
 */
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace ostrevane;
using ostrevane::engine::EngineManager;

namespace
{
    /** 100 tracks on the headless device with two inputs, in a private temporary home:
        60 audio tracks (every other one armed, every fifth monitored, every tenth taking
        the track before it as its input) and 40 MIDI tracks (every other one armed). */
    struct InputSession
    {
        InputSession()
        {
            const auto home = juce::File::createTempFile ("ov-bench-home");
            home.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->getEngine().getDeviceManager().initialiseWithHeadlessFallback (2, 2);
            engine->replaceWithEmptyEdit();

            for (int i = 0; i < 100; ++i)
                engine->createTrack (i < 60 ? "audio" : "midi", {}, 100, id (i), {}, {}, 1);

            // Nothing here runs a message loop, so updates the device manager has queued are
            // delivered by hand before the tracks get their inputs.
            engine->getEngine().getDeviceManager().dispatchPendingUpdates();

            for (int i = 0; i < 100; ++i)
            {
                const auto key = EngineManager::keyFor (*engine->findTrackById (id (i)));

                // Picks 9, 19, up to 59, six tracks in all. Track 9 takes track 8, which is armed
                // as an even index, while 9 itself is not.
                if (i < 60 && i % 10 == 9)
                    engine->setStoredInputRouting (key, routing ("track", id (i - 1)));

                if (i % 2 == 0)
                    engine->setTrackArm (id (i), true);

                if (i < 60 && i % 5 == 0)
                    engine->setTrackInputMonitor (id (i), true);
            }

            // Takes up the changes made above, so that their cost does not land in the first timed
            // call.
            engine->syncInputs (false);
        }

        static juce::String id (int i)  { return juce::String (1000 + i); }

        static juce::var routing (const char* type, const juce::String& source)
        {
            auto* object = new juce::DynamicObject();
            object->setProperty ("type", type);
            object->setProperty ("sourceId", source);
            return juce::var (object);
        }

        // Must outlive the engine, hence its place before it: members are destroyed in reverse
        // order.
        juce::ScopedJuceInitialiser_GUI juceInit;
        std::unique_ptr<EngineManager> engine;
    };

    void syncInputsWhenNothingChanges (benchmark::State& state)
    {
        InputSession session;

        for (auto _ : state)
            session.engine->syncInputs (false);
    }

    // One armed track moves between the device input and another track's output.
    void syncInputsAfterOneRoutingChange (benchmark::State& state)
    {
        InputSession session;
        auto& engine = *session.engine;
        const auto key = EngineManager::keyFor (*engine.findTrackById (InputSession::id (20)));
        // Index 20 is armed and monitored and got no track routing in the setup, so the first
        // round, which picks track 21, is already a change. Alternating the two values keeps every
        // later round a change too.
        const juce::var routings[] { InputSession::routing ("track", InputSession::id (21)), InputSession::routing ("device", {}) };
        int round = 0;

        for (auto _ : state)
        {
            engine.setStoredInputRouting (key, routings[round++ % 2]);
            engine.syncInputs (false);
        }
    }
}

BENCHMARK (syncInputsWhenNothingChanges)->Unit (benchmark::kMicrosecond);
BENCHMARK (syncInputsAfterOneRoutingChange)->Unit (benchmark::kMicrosecond);
