/*
 * Measures the plug-in scanner's list, cache, failure memory and log at the size of a large
 * collection. All files go into one temporary folder that scratchHome() creates and announces
 * through XDG_CONFIG_HOME, so it has to be called before anything asks for the state folder. The
 * snapshot benchmark shares one scanner among its threads, while the cache and bundle benchmarks
 * put files on disk first, build a new engine or list for each iteration and delete the files at
 * the end. The bundle benchmark is compiled only when both a test plug-in and the application's
 * executable are defined.
 */
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "../BenchTiming.h"
#include "pluginscan/FailureMemory.h"
#include "pluginscan/PluginCacheStamps.h"
#include "pluginscan/PluginScanner.h"
#include "pluginscan/ScanLogBuffer.h"
#include "pluginscan/ScanStateFolder.h"
#include "te/plugins/PluginManager.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace ostrevane;
using namespace ostrevane::pluginscan;
using ostrevane::engine::EngineManager;

namespace
{
    /** Points the scanner's state folder at a private temporary folder. */
    juce::File scratchHome()
    {
        // The lambda runs on the first call only, so the variable is set once and every later call
        // returns the same folder.
        static const auto folder = []
        {
            // Picks a name not yet in use, so files left by an earlier run are not picked up.
            auto f = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ov-scan-bench", "");
            f.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", f.getFullPathName().toRawUTF8(), 1);
            return f;
        }();
        return folder;
    }

    // The identifier and the unique id both differ for each i. JUCE's list treats entries that
    // agree in both as the same plug-in and would keep only one of them.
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
            // Comes first, so that the engine and the scanner already find the private folder in
            // the environment.
            scratchHome();
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            scanner = std::make_unique<PluginScanner> (engine->getEngine());
            auto& list = engine->getEngine().getPluginManager().knownPluginList;
            for (int i = 0; i < 5000; ++i)
                list.addType (lv2Plugin (i));
            // Readers see the published snapshot and not the list itself, so publishing has to
            // follow the filling.
            scanner->publishKnownPluginSnapshot();
        }

        // Declared before the scanner, which is built on this engine and therefore has to be
        // destroyed first.
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<PluginScanner> scanner;
    };

    // Several benchmark threads may arrive here together. Initialisation of a local static is
    // thread-safe: one thread builds the scanner and the others wait for it.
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
    // Each of the eight threads runs this whole function with its own stop and writer. Only thread
    // 0 starts a writer, so there is one in total.
    std::atomic<bool> stop { false };
    std::unique_ptr<std::thread> writer;

    if (state.thread_index() == 0)
        writer = std::make_unique<std::thread> ([&] { while (! stop.load()) s.publishKnownPluginSnapshot(); });

    for (auto _ : state)
        benchmark::DoNotOptimize (s.getKnownPluginSnapshot()->size());

    // No thread leaves the loop above before all have finished it, so the writer is at work for
    // the whole measurement. It must be joined before this function returns: it uses stop by
    // reference, and destroying a joinable std::thread ends the program.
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
    // 7919 shares no factor with 10000, so each run of 10,000 steps visits every recorded path
    // once in scattered order: 0, 7919, 5838 and so on. All lookups are hits, ten for each path,
    // and the largest product stays well within an int.
    for (int i = 0; i < 100000; ++i)
        keys.add ("/bench/P" + juce::String ((i * 7919) % 10000) + ".vst3");

    // One iteration is 100,000 lookups, so a result of 10 ms means 100 ns for each.
    for (auto _ : state)
        for (auto& k : keys)
            benchmark::DoNotOptimize (memory.find (k) != nullptr);
}
BENCHMARK (BM_FailureFind)->Unit (benchmark::kMillisecond);

static void BM_ScanLogAppend (benchmark::State& state)
{
    // One buffer takes all the lines of a run, so the figure includes adding to a buffer that
    // already holds many.
    pluginscan::ScanLogBuffer log;
    const juce::String line ("pluginAttemptFinished index=1 format=VST3 elapsedMs=12 exception=0 scanFailed=0 outcome=ok id=/p/A.vst3");

    for (auto _ : state)
        log.add (line, false);
}
BENCHMARK (BM_ScanLogAppend);

namespace
{
    /** A cache as a real scan leaves it: 5000 VST3 types in bundles that exist, with the
        bundles' stamps beside it. */
    std::unique_ptr<juce::XmlElement> writeLargePluginCache()
    {
        const auto bundles = scratchHome().getChildFile ("cached-bundles");
        juce::KnownPluginList list;
        pluginscan::PluginCacheStamps stamps (pluginscan::pluginCacheStampsFile());

        for (int i = 0; i < 5000; ++i)
        {
            const auto bundle = bundles.getChildFile ("Bench Plugin " + juce::String (i) + ".vst3");
            // Creates the missing parent folders too. The bundles are only folders, with no
            // library inside.
            bundle.getChildFile ("Contents/x86_64-linux").createDirectory();

            // Keeps the name, maker and unique id from the helper; the format and the identifier
            // are replaced so that the entry points at the bundle.
            auto d = lv2Plugin (i);
            d.pluginFormatName = "VST3";
            d.fileOrIdentifier = bundle.getFullPathName();
            d.category = "Fx";
            d.version = "1.0." + juce::String (i);
            d.numInputChannels = d.numOutputChannels = 2;
            list.addType (d);
            // Filed under the same path as the list entry. The stamps are made up rather than
            // taken from the bundles, and each is different: bundle 5 gets 4101 in the third
            // field.
            stamps.setStamp (d.fileOrIdentifier, "bundle:1700000000000:" + juce::String (4096 + i) + ":3");
        }

        // The state folder may not exist yet in a new scratch home, and both files are written
        // after this.
        pluginscan::stateFolder().createDirectory();
        auto xml = list.createXml();
        pluginscan::writeXmlToFile (*xml, pluginscan::pluginCacheFile());
        stamps.save();
        return xml;
    }

    // Leaves no cache behind for a benchmark that runs later in the same process.
    void removeLargePluginCache()
    {
        pluginscan::pluginCacheFile().deleteFile();
        pluginscan::pluginCacheStampsFile().deleteFile();
        scratchHome().getChildFile ("cached-bundles").deleteRecursively();
    }
} // namespace

// The known-plug-in cache of 5000 entries and its stamps, read at construction (the
// scanner's whole construction is timed, wall clock and the thread's CPU).
static void BM_LoadPluginCache (benchmark::State& state)
{
    writeLargePluginCache();
    double cpuMs = 0;

    for (auto _ : state)
    {
        // A new engine for each iteration starts with an unfilled list. It is built before the
        // clock is read, so only the scanner's construction is timed.
        EngineManager engine (std::make_unique<settings::OstrevanePropertyStorage> (false));
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const auto cpuStart = bench::threadCpuMs();
        PluginScanner scanner (engine.getEngine());
        cpuMs += bench::threadCpuMs() - cpuStart;
        state.SetIterationTime ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);

        // A scanner that skipped entries would look fast, so a wrong count is reported as an
        // error.
        if (scanner.getNumKnownPlugins() != 5000)
            state.SkipWithError ("the cache was not read whole");
    }

    state.counters["cpuMs"] = cpuMs / (double) state.iterations();
    removeLargePluginCache();
}
BENCHMARK (BM_LoadPluginCache)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);

// The same cache put into JUCE's list by JUCE's own reading, the way it was read before,
// for comparison (parsing included).
static void BM_LoadPluginCacheByJucesReading (benchmark::State& state)
{
    writeLargePluginCache();

    for (auto _ : state)
    {
        juce::KnownPluginList list;
        const auto xml = juce::parseXML (pluginscan::pluginCacheFile());
        list.recreateFromXml (*xml);
        benchmark::DoNotOptimize (list.getNumTypes());
    }

    removeLargePluginCache();
}
BENCHMARK (BM_LoadPluginCacheByJucesReading)->Unit (benchmark::kMillisecond)->Iterations (3);

#if defined (OSTREVANE_TEST_PLUGIN_GAIN) && defined (OSTREVANE_EXECUTABLE)
namespace
{
    /** A copy of a bundle whose files are hard links: 500 bundles cost no disk. The
        library is named after the bundle, as a VST3 host looks for it. */
    bool linkBundleCopy (const juce::File& source, const juce::File& target, const juce::String& stem)
    {
        // Folders are created and walked recursively, files are linked. A hard link fails when the
        // target exists or lies on another file system, and the first failure ends the whole copy
        // with false.
        if (source.isDirectory())
        {
            if (! target.createDirectory())
                return false;

            for (const auto& child : source.findChildFiles (juce::File::findFilesAndDirectories, false))
            {
                // A library is renamed at whatever depth it is found: with the stem "GainAB" it
                // becomes "GainAB.so".
                const auto name = child.hasFileExtension (".so") ? stem + ".so" : child.getFileName();
                if (! linkBundleCopy (child, target.getChildFile (name), stem))
                    return false;
            }

            return true;
        }

        return ::link (source.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;
    }

    /** "GainAA.vst3", "GainAB.vst3", ...: names ending in digits would read as versions
        of one bundle, of which only the newest is kept. */
    juce::String bundleName (int i)
    {
        // Two letters count in base 26: 0 gives AA, 27 gives BB and 499 gives TF. The letters last
        // up to 675.
        return "Gain" + juce::String::charToString ((juce::juce_wchar) ('A' + i / 26)) + juce::String::charToString ((juce::juce_wchar) ('A' + i % 26)) + ".vst3";
    }

    // Used for the first scan and for the timed preparations alike, so both look at the same
    // folder.
    pluginscan::ScanSettings bundleScanSettings (const juce::File& folder)
    {
        pluginscan::ScanSettings settings;
        settings.testPluginFolders = juce::StringArray { folder.getFullPathName() };
        settings.scanWorkerOverride = OSTREVANE_EXECUTABLE;
        return settings;
    }
} // namespace

// The next start's preparation of 500 VST3 bundles an earlier scan found: every one is up
// to date, so nothing is left to examine (no worker starts), and the message thread's
// pump is never kept waiting (the longest gap between its slices is reported).
static void BM_Prepare500UpToDateBundles (benchmark::State& state)
{
    const auto folder = scratchHome().getChildFile ("bundles");
    // Links cannot replace existing files, so whatever an earlier call left has to go first. The
    // cache file goes as well, so that the first scan does not start from old results.
    folder.deleteRecursively();
    folder.createDirectory();
    pluginscan::pluginCacheFile().deleteFile();

    for (int i = 0; i < 500; ++i)
        if (! linkBundleCopy (juce::File (OSTREVANE_TEST_PLUGIN_GAIN), folder.getChildFile (bundleName (i)),
                              bundleName (i).upToLastOccurrenceOf (".", false, false)))
            return state.SkipWithError ("cannot make the bundle copies");

    {
        // This block ends the first scan's engine and scanner before the timing. The scanners
        // below then know only what was left on disk.
        EngineManager engine (std::make_unique<settings::OstrevanePropertyStorage> (false));
        PluginScanner scanner (engine.getEngine(), bundleScanSettings (folder));
        bool done = false;
        scanner.startScan (nullptr, [&done] { done = true; }, true, false, true);

        // The scan reports its end through the callback, and turning the loop here lets the
        // message thread's share of the work run until then.
        while (! done)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

        // With bundles missing from the first scan, the loop below would not be measuring an
        // up-to-date folder.
        if (scanner.getNumKnownPlugins() < 500)
            return state.SkipWithError ("the first scan did not find every bundle");
    }

    double longestGapMs = 0.0;
    // A total over all iterations, not a mean, so a single bundle left to examine in one of them
    // still shows.
    int candidates = 0;

    for (auto _ : state)
    {
        EngineManager engine (std::make_unique<settings::OstrevanePropertyStorage> (false));
        PluginScanner scanner (engine.getEngine(), bundleScanSettings (folder));
        auto sliceEnd = juce::Time::getMillisecondCounterHiRes();

        const auto start = juce::Time::getMillisecondCounterHiRes();
        candidates += scanner.prepareIncrementalScanOffMessageThread (false, [&]
        {
            // A gap runs from the end of one slice to the start of the next, so the slice's own 5
            // ms are not in it: a slice ending at 100 ms followed by a call at 103 ms gives 3. The
            // first gap starts just before the preparation, and the longest is kept across
            // iterations.
            longestGapMs = std::max (longestGapMs, juce::Time::getMillisecondCounterHiRes() - sliceEnd);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            sliceEnd = juce::Time::getMillisecondCounterHiRes();
        });
        // The whole call is counted, including the slices in which the pump turned the message
        // loop.
        state.SetIterationTime ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);
    }

    state.counters["candidates"] = candidates;
    state.counters["longestPumpGapMs"] = longestGapMs;
    folder.deleteRecursively();
    pluginscan::pluginCacheFile().deleteFile();
}
BENCHMARK (BM_Prepare500UpToDateBundles)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);
#endif
