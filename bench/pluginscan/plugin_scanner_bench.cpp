#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "pluginscan/FailureMemory.h"
#include "pluginscan/PluginScanner.h"
#include "pluginscan/ScanLogBuffer.h"
#include "pluginscan/ScanStateFolder.h"
#include "te/plugins/PluginManager.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <thread>

using namespace ostrevane;

namespace
{
    /** Points the scanner's state folder at a private temporary folder. */
    juce::File scratchHome()
    {
        static const auto folder = []
        {
            auto f = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ov-scan-bench", "");
            f.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", f.getFullPathName().toRawUTF8(), 1);
            return f;
        }();
        return folder;
    }

    juce::PluginDescription lv2Plugin (int i)
    {
        juce::PluginDescription d;
        d.name = "Plugin " + juce::String (i);
        d.pluginFormatName = "LV2";
        d.fileOrIdentifier = "urn:ostrevane:bench:" + juce::String (i);
        d.uniqueId = i + 1;
        d.manufacturerName = "Bench";
        return d;
    }

    struct Scanner
    {
        Scanner()
        {
            scratchHome();
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            scanner = std::make_unique<PluginScanner> (engine->getEngine());
            auto& list = engine->getEngine().getPluginManager().knownPluginList;
            for (int i = 0; i < 5000; ++i)
                list.addType (lv2Plugin (i));
            scanner->publishKnownPluginSnapshot();
        }

        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<PluginScanner> scanner;
    };

    Scanner& sharedScanner()
    {
        static Scanner s;
        return s;
    }
} // namespace

// Readers on any thread take the published list without copying it, while a writer
// republishes it all the time.
static void BM_KnownPluginSnapshotRead (benchmark::State& state)
{
    auto& s = *sharedScanner().scanner;
    std::atomic<bool> stop { false };
    std::unique_ptr<std::thread> writer;

    if (state.thread_index() == 0)
        writer = std::make_unique<std::thread> ([&] { while (! stop.load()) s.publishKnownPluginSnapshot(); });

    for (auto _ : state)
        benchmark::DoNotOptimize (s.getKnownPluginSnapshot()->size());

    if (writer != nullptr)
    {
        stop = true;
        writer->join();
    }
}
BENCHMARK (BM_KnownPluginSnapshotRead)->Threads (8)->UseRealTime();

static void BM_FailureFind (benchmark::State& state)
{
    pluginscan::FailureMemory memory (scratchHome().getChildFile ("bench-failures.xml"));
    for (int i = 0; i < 10000; ++i)
        memory.recordFailure ("VST3", "/bench/P" + juce::String (i) + ".vst3", pluginscan::FailureReason::timeout, {});

    juce::StringArray keys;
    for (int i = 0; i < 100000; ++i)
        keys.add ("/bench/P" + juce::String ((i * 7919) % 10000) + ".vst3");

    for (auto _ : state)
        for (auto& k : keys)
            benchmark::DoNotOptimize (memory.find (k) != nullptr);
}
BENCHMARK (BM_FailureFind)->Unit (benchmark::kMillisecond);

static void BM_ScanLogAppend (benchmark::State& state)
{
    pluginscan::ScanLogBuffer log;
    const juce::String line ("pluginAttemptFinished index=1 format=VST3 elapsedMs=12 exception=0 scanFailed=0 outcome=ok id=/p/A.vst3");

    for (auto _ : state)
        log.add (line, false);
}
BENCHMARK (BM_ScanLogAppend);

// The known-plug-in cache of 5000 entries read at construction.
static void BM_LoadPluginCache (benchmark::State& state)
{
    auto& shared = sharedScanner();
    const auto xml = shared.engine->getEngine().getPluginManager().knownPluginList.createXml();
    pluginscan::stateFolder().createDirectory();
    pluginscan::writeXmlToFile (*xml, pluginscan::pluginCacheFile());

    for (auto _ : state)
    {
        EngineManager engine (std::make_unique<settings::OstrevanePropertyStorage> (false));
        const auto start = juce::Time::getMillisecondCounterHiRes();
        PluginScanner scanner (engine.getEngine());
        state.SetIterationTime ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);
        benchmark::DoNotOptimize (scanner.getNumKnownPlugins());
    }

    pluginscan::pluginCacheFile().deleteFile();
}
BENCHMARK (BM_LoadPluginCache)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);
