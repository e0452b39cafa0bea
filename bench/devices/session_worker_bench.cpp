#include "../BenchTiming.h"
#include "../PostedCallProbe.h"
#include "engine/EngineManager.h"
#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/OstrevanePropertyStorage.h"
#include "engine/PrewarmDeviceTypes.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::PrewarmAudioDeviceType, ostrevane::engine::installPrewarmDeviceTypes;

namespace
{
    /** An engine on one wrapped "Windows Audio" type whose device takes 3 s to create,
        in a private temporary home. */
    struct SlowDriver
    {
        SlowDriver()
        {
            const auto home = juce::File::createTempFile ("ov-bench-home");
            home.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

            installPrewarmDeviceTypes();
            PrewarmAudioDeviceType::setStartupScanPending (false);
            te::setDescribedAudioTypes (te::parseSimulatedAudioDescription (R"({"types": [{"name": "Windows Audio", "devices": [
                {"name": "Out", "outputs": 2, "createDelayMs": 3000}, {"name": "In", "inputs": 2}]}]})").types);
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
        }

        ~SlowDriver()
        {
            while (engine->hasDeviceWorkerRunning())
                juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

            engine.reset();
            te::setDescribedAudioTypes (std::nullopt);
            te::setDeviceTypeWrapping ({});
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        std::unique_ptr<EngineManager> engine;
    };

    using StallProbe = bench::PostedCallProbe;

    /** While a "session" action opens a device whose creation takes 3 s on a worker: the
        longest wait of a call posted to the message thread, and the longest CPU time the
        message thread spent in one turn of its loop (what this program put there; on a
        busy machine the wait also counts the time the thread waited for a core). */
    void BM_SessionOpenStallOnWorker (benchmark::State& state)
    {
        SlowDriver driver;
        double longestCpu = 0;
        StallProbe probe;

        for (auto _ : state)
        {
            bool answered = false;
            driver.engine->prepareSessionAudioDevicesAsync ("In", "Out", 48000, [&] (const juce::var&) { answered = true; });
            auto lastCpu = bench::threadCpuMs();

            while (! answered)
            {
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
                const auto nowCpu = bench::threadCpuMs();
                longestCpu = std::max (longestCpu, nowCpu - lastCpu);
                lastCpu = nowCpu;
            }
        }

        state.counters["longest_stall_ms"] = probe.shared->longestDelay.load();
        state.counters["longest_turn_cpu_ms"] = longestCpu;
    }
    BENCHMARK (BM_SessionOpenStallOnWorker)->Unit (benchmark::kMillisecond)->Iterations (1);

    /** The same probe over 3 s with nothing to do: what the machine's load alone adds. */
    void BM_MessageThreadIdleStall (benchmark::State& state)
    {
        SlowDriver driver;
        StallProbe probe;

        for (auto _ : state)
        {
            const auto end = juce::Time::getMillisecondCounterHiRes() + 3000;

            while (juce::Time::getMillisecondCounterHiRes() < end)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }

        state.counters["longest_stall_ms"] = probe.shared->longestDelay.load();
    }
    BENCHMARK (BM_MessageThreadIdleStall)->Unit (benchmark::kMillisecond)->Iterations (1);

    /** The same creation the plain way: the driver's own device creation, which the
        framework's set-up call runs on the message thread. */
    void BM_SessionOpenStallPlain (benchmark::State& state)
    {
        SlowDriver driver;
        double longest = 0;
        auto& devices = driver.engine->getEngine().getDeviceManager().deviceManager;
        auto* wrapper = dynamic_cast<PrewarmAudioDeviceType*> (devices.getAvailableDeviceTypes().getFirst());

        for (auto _ : state)
        {
            auto& type = wrapper->getWrappedType();
            type.scanForDevices();
            const auto start = juce::Time::getMillisecondCounterHiRes();
            std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Out", "In"));
            longest = juce::Time::getMillisecondCounterHiRes() - start;
            state.SetLabel (device != nullptr ? "created" : "not created");
        }

        state.counters["longest_stall_ms"] = longest;
    }
    BENCHMARK (BM_SessionOpenStallPlain)->Unit (benchmark::kMillisecond)->Iterations (1);
}
