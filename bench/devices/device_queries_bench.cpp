/*
 * Times four queries against an engine running on simulated audio devices. The fixture builds the
 * engine, opens a device and lists the devices once before the loop starts, so only the repeated
 * query is timed. The benchmark argument picks the query.
 */
#include "devices/DeviceManager.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace ostrevane;
using ostrevane::engine::EngineManager;
using namespace ostrevane::devices;

namespace
{
    /** An engine whose one simulated type lists 64 output devices, the first of them
        open for the session, in a private temporary home. */
    struct OpenSession
    {
        OpenSession()
        {
            const auto home = juce::File::createTempFile ("ov-bench-home");
            home.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

            juce::String devices;

            for (int i = 0; i < 64; ++i)
                devices << (i > 0 ? ", " : "") << R"({"name": "Device )" << i << R"(", "inputs": 2, "outputs": 2})";

            te::setDescribedAudioTypes (te::parseSimulatedAudioDescription (R"({"types": [{"name": "Sim", "devices": [)" + devices + "]}]}").types);
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            engine->applyDeviceCreationPlan ("Device 0", "Device 0", 48000.0);
            queries = std::make_unique<DeviceManager> (*engine);
            // With the clock fixed at 1000, this object sees no time pass between the listing
            // below and the timed queries.
            queries->setClock ([] { return (juce::int64) 1000; });
            queries->getAudioDevices();   // the one rescan
        }

        // The query object was built on a reference to the engine, so it goes first; the simulated
        // types are withdrawn after both.
        ~OpenSession()
        {
            queries.reset();
            engine.reset();
            te::setDescribedAudioTypes (std::nullopt);
        }

        // Declared first, so JUCE is initialised before the engine is made and shut down after it
        // is gone.
        juce::ScopedJuceInitialiser_GUI juceInit;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<DeviceManager> queries;
    };

    void BM_DeviceQueries (benchmark::State& state)
    {
        OpenSession session;

        for (auto _ : state)
        {
            switch (state.range (0))
            {
                case 0:  benchmark::DoNotOptimize (session.engine->getReadiness()); break;
                case 1:  benchmark::DoNotOptimize (session.queries->getAudioDevices()); break;
                case 2:  benchmark::DoNotOptimize (session.queries->getDriverSettings()); break;
                default: benchmark::DoNotOptimize (session.queries->getMidiDevices()); break;
            }
        }

        // Indexed by the same argument as the switch, so both must keep one order and arguments
        // must stay within 0 to 3.
        state.SetLabel (std::array<const char*, 4> { "getReadiness", "getAudio (128 entries)", "getDriverSettings", "getMidi" }[(size_t) state.range (0)]);
    }
    BENCHMARK (BM_DeviceQueries)->DenseRange (0, 3)->Unit (benchmark::kMicrosecond);
}
