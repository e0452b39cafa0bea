/*
 * Benchmarks the bookkeeping around hosted plug-ins: finding a description in a large known list,
 * building the catalog, capturing and persisting plug-in state, polling from the heartbeat and
 * pinning modules. Each benchmark builds its inputs before its timed loop, from generated
 * descriptions, instance doubles, pseudo-random bytes or stub callbacks, so that cost stays out of
 * the reported time. Benchmarks that persist state work in a uniquely named temporary folder and
 * delete it when done. Several also publish a counter, which tells whether the timed call did the
 * work the benchmark is about.
 */
#include "app/Heartbeat.h"
#include "base/AtomicReplace.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "inserts/ExternalStateSidecars.h"
#include "inserts/InsertManager.h"
#include "inserts/ModulePinning.h"
#include "inserts/PluginCatalog.h"
#include "inserts/PluginChoice.h"
#include "te/Engine.h"

#include "../../tests/support/InstanceDouble.h"

#include <benchmark/benchmark.h>

#include <chrono>

using namespace ostrevane;
using namespace ostrevane::inserts;
using ostrevane::engine::EngineManager;

namespace
{
    /** n known descriptions: a VST3 and a VST of every tenth plug-in, copies in a
        standard and a custom folder of some, three manufacturers. */
    juce::Array<juce::PluginDescription> knownDescriptions (int n)
    {
        juce::Array<juce::PluginDescription> known;
        // The bound is on entries, not on i: some plug-ins add two or three entries, so i ends
        // below n for a large list.
        for (int i = 0; known.size() < n; ++i)
        {
            const auto name = "Plugin " + juce::String (i);
            known.add (test::describeDouble (name, "VST3", "/usr/lib/vst3/" + name + ".vst3", 1000 + i, "1." + juce::String (i % 7)));

            // The size is tested again before each extra copy, so the list ends at exactly n
            // entries even when a plug-in's copies are cut short. With room left, i = 0 adds three
            // entries, i = 10 and i = 13 add two, and i = 1 adds one. All copies of a plug-in
            // share its name and the number 1000 + i.
            if (i % 10 == 0 && known.size() < n)
                known.add (test::describeDouble (name, "VST", "/usr/lib/vst/" + name + ".so", 1000 + i));

            // This path lies in neither of the folders in standardFolders, so the list holds the
            // same plug-in and format both inside and outside them.
            if (i % 13 == 0 && known.size() < n)
                known.add (test::describeDouble (name, "VST3", "/opt/custom/" + name + ".vst3", 1000 + i, "1." + juce::String (i % 7)));
        }

        return known;
    }

    const auto standardFolders = catalog::inFolders ({ "/usr/lib/vst3", "/usr/lib/vst" });

    /** A request by unique id, the slowest of the paths that find something. */
    void BM_ResolvePluginDescription5000 (benchmark::State& state)
    {
        const auto known = knownDescriptions (5000);
        const auto request = juce::JSON::parse (R"({"pluginUniqueId": ")" + juce::String::toHexString (1000 + 4321) + "\"}");

        for (auto _ : state)
            benchmark::DoNotOptimize (resolveDescriptionIn (known, "gone", request, standardFolders));
    }

    void BM_ListFormatAlternatives5000 (benchmark::State& state)
    {
        const auto known = knownDescriptions (5000);
        // Taken from the middle of the list, index 2500 of 5000, and held as a copy outside the
        // timed loop.
        const auto resolved = known[known.size() / 2];

        for (auto _ : state)
            benchmark::DoNotOptimize (listFormatAlternatives (resolved, known, { "VST3", "VST", "LV2" }, standardFolders));
    }

    void BM_BuildPluginCatalog5000 (benchmark::State& state)
    {
        const auto known = knownDescriptions (5000);
        CatalogFilters filters;
        filters.inStandardFolder = standardFolders;

        for (auto _ : state)
            benchmark::DoNotOptimize (buildPluginCatalog (known, filters));
    }

    /** The process's loaded objects, as module pinning enumerates them. */
    void BM_EnumerateLoadedModules (benchmark::State& state)
    {
        int count = 0;
        for (auto _ : state)
        {
            const auto modules = LoadedModules::process().list();
            // A failed enumeration shows as -1, which keeps it apart from an empty list. The
            // counter reports the last iteration's value.
            count = modules.has_value() ? modules->size() : -1;
            benchmark::DoNotOptimize (count);
        }

        state.counters["objects"] = count;
    }

    /** An Edit with one track holding n hosted doubles, each persisted once, nothing
        changed since. */
    struct PersistedInserts
    {
        explicit PersistedInserts (int n)
        {
            // The order matters: the insert manager is built on the engine, and the instance
            // factory has to be replaced before the first createInsert, so that doubles are
            // created instead of plug-ins loaded from the made-up paths.
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            inserts = std::make_unique<InsertManager> (*engine);

            auto& plugins = engine->getEngine().getPluginManager();
            plugins.createPluginInstance = [] (const juce::PluginDescription& d, double, int, juce::String&)
                -> std::unique_ptr<juce::AudioPluginInstance>
            {
                return std::make_unique<test::InstanceDouble> (d, 8);
            };

            // Inserts per track are limited: ten tracks of ten.
            for (int i = 0; i < n; ++i)
            {
                // Track ids count from 1 while track positions count from 0: inserts 0 to 9 go to
                // track "1" at position 0, and insert 99 goes to track "10" at position 9. The
                // track is created when its first insert comes up, before anything is placed on
                // it.
                const auto trackId = juce::String (1 + i / 10);
                if (i % 10 == 0)
                    engine->createTrack ("audio", "T" + trackId, i / 10, trackId, {}, {}, 2);

                const auto d = test::describeDouble ("Bench" + juce::String (i), "VST3", "/d/Bench" + juce::String (i) + ".vst3", 500 + i);
                // The description is registered first because createInsert gets only its
                // identifier string.
                plugins.knownPluginList.addType (d);
                inserts->createInsert (trackId, d.createIdentifierString(), -1, "x" + juce::String (i), {}, {}, nullptr, {});
            }

            // createTempFile only picks a name, so its parent is the system's temporary folder.
            // The UUID keeps runs from sharing a project folder.
            project = juce::File::createTempFile ("").getParentDirectory().getChildFile ("ov-bench-" + juce::Uuid().toString());
            project.createDirectory();
            inserts->projectPath = project.getChildFile ("song.ovs").getFullPathName();

            // Runs one full save: capture with the flag set to true, write the captures out beside
            // the project path, then hand the same result and captures back to the manager. The
            // timed capture passes false and relies on this recorded baseline, so recording has to
            // come after persisting. The error text is not checked here.
            juce::var result;
            std::vector<CapturedExternalState> captures;
            inserts->getAllInsertsWithExternalState (result, captures, true);
            juce::String error;
            persistExternalPluginState (result, captures, inserts->projectPath, &error);
            inserts->recordPersistedStates (result, captures);
        }

        ~PersistedInserts()
        {
            // The insert manager works on the engine, so it goes first, while the engine and its
            // plug-in list still exist. The folder is deleted last, once no insert manager is left
            // that has its path.
            inserts.reset();
            engine->getEngine().getPluginManager().knownPluginList.clear();
            project.deleteRecursively();
        }

        // Members are destroyed in reverse order, so JUCE is initialised before the engine is
        // built and shut down after it is gone. Keep this one first.
        juce::ScopedJuceInitialiser_GUI juceInit;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<InsertManager> inserts;
        juce::File project;
    };

    /** A "dirty" save with nothing changed and no editor open: the message thread's part. */
    void BM_DirtyCapture100Unchanged (benchmark::State& state)
    {
        PersistedInserts persisted (100);

        // Kept outside the loop so that the last iteration's capture count can be reported: it
        // shows how many of the 100 inserts were captured although nothing had changed.
        size_t captured = 0;
        for (auto _ : state)
        {
            juce::var result;
            std::vector<CapturedExternalState> captures;
            persisted.inserts->getAllInsertsWithExternalState (result, captures, false);
            captured = captures.size();
            benchmark::DoNotOptimize (result);
        }

        state.counters["captured"] = (double) captured;
    }

    // A linear congruential generator modulo 2^32, relying on unsigned wrap-around. The same seed
    // gives the same bytes, and the caller's seed is untouched because it is passed by value.
    juce::MemoryBlock pseudoRandomState (size_t bytes, juce::uint32 seed)
    {
        juce::MemoryBlock block (bytes);
        auto* data = static_cast<juce::uint8*> (block.getData());
        for (size_t i = 0; i < bytes; ++i)
        {
            seed = seed * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat after short
            // periods. Seed 1 steps to 1015568748, whose top byte is 60.
            data[i] = (juce::uint8) (seed >> 24);
        }
        return block;
    }

    /** 50 unchanged 1 MB states persisted: every sidecar exists, so each is read and
        hashed, none written. sha256sum over the same 50 files in the same run is the
        floor ("sha256sum" counter, milliseconds for one pass). */
    void BM_PersistFiftyUnchanged1MBStates (benchmark::State& state)
    {
        const auto project = juce::File::createTempFile ("").getParentDirectory().getChildFile ("ov-bench-" + juce::Uuid().toString());
        project.createDirectory();
        const auto projectFile = project.getChildFile ("song.ovs").getFullPathName();

        std::vector<CapturedExternalState> captures;
        juce::Array<juce::var> list;
        for (int i = 0; i < 50; ++i)
        {
            CapturedExternalState c;
            c.insertId = "x" + juce::String (i);
            // Seeds run from 1 to 50, so the inserts do not share one state. The capture's
            // insertId and the record's "id" below are the same string, which ties the two lists
            // together.
            c.bytes = pseudoRandomState (1 << 20, (juce::uint32) i + 1);
            captures.push_back (std::move (c));

            auto* record = new juce::DynamicObject();
            record->setProperty ("id", "x" + juce::String (i));
            list.add (juce::var (record));
        }
        juce::var result (list);

        juce::String error;
        // This untimed first pass writes the sidecars, so the timed passes find them in place.
        persistExternalPluginState (result, captures, projectFile, &error);

        for (auto _ : state)
            benchmark::DoNotOptimize (persistExternalPluginState (result, captures, projectFile, &error));

        // The floor: sha256sum over the same files.
        juce::StringArray args { "sha256sum" };
        for (const auto& f : project.getChildFile ("plugin-state").findChildFiles (juce::File::findFiles, false))
            args.add (f.getFullPathName());

        // The clock starts before the process does, so the figure includes launching sha256sum as
        // well as hashing. Reading all its output waits until it has finished writing. If it can't
        // be started, the counter is simply absent.
        const auto start = std::chrono::steady_clock::now();
        juce::ChildProcess sum;
        if (sum.start (args, juce::ChildProcess::wantStdOut))
        {
            sum.readAllProcessOutput();
            state.counters["sha256sum_ms"] = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        }

        project.deleteRecursively();
    }

    /** One changed 1 MB state: temporary file, fsync, rename. */
    void BM_WriteOneChanged1MBState (benchmark::State& state)
    {
        const auto root = juce::File::createTempFile ("").getParentDirectory().getChildFile ("ov-bench-" + juce::Uuid().toString());
        root.createDirectory();
        juce::uint32 seed = 1;

        for (auto _ : state)
        {
            // Generating 1 MB takes time of its own, so it is done with the timer paused. The seed
            // is advanced before use, giving new bytes on each iteration: 2 for the first, 21 for
            // the twentieth.
            state.PauseTiming();
            const auto bytes = pseudoRandomState (1 << 20, ++seed);
            state.ResumeTiming();

            juce::String error;
            benchmark::DoNotOptimize (writeExternalPluginStateSidecar (bytes, root, &error));
        }

        root.deleteRecursively();
    }

    /** The 16 ms heartbeat with editors watched and the Edit's change marker unchanged:
        the poll compares one stamp and reads no plug-in. */
    void BM_HeartbeatPollUnchangedEditMarker (benchmark::State& state)
    {
        Heartbeat::Owners o;
        o.isTearingDown = [] { return false; };
        o.hasEdit = [] { return true; };
        o.isBulkEditOpen = [] { return false; };
        o.isHydrating = [] { return false; };
        o.pushWindowChromeState = [] {};
        o.checkSelectionEnd = [] {};
        o.isCountInRunning = [] { return false; };
        o.pushTransportState = [] {};
        o.isRecording = [] { return false; };
        // A constant stamp stands for an Edit that does not change between ticks.
        o.editChangeStamp = [] { return std::optional<juce::int64> (42); };
        o.isInEditorCall = [] { return false; };
        o.hasWatchedInserts = [] { return true; };
        int evaluations = 0;
        o.evaluateWatchedInserts = [&evaluations] (double) { ++evaluations; return false; };
        // The heartbeat's second clock reads this variable by reference, so time is simulated: it
        // moves 16 ms per tick however fast the loop runs. Both now and evaluations are declared
        // before the heartbeat and so outlive it.
        double now = 0;
        Heartbeat heartbeat (std::move (o), { [] { return (juce::int64) 0; }, [&now] { return now; } });

        for (auto _ : state)
        {
            now += 16.0;
            heartbeat.tick();
        }

        state.counters["evaluations"] = evaluations;
    }

#ifdef OSTREVANE_TEST_PLUGIN_GAIN
    /** What the guard adds to one instantiation of the gain test plug-in, its code loaded:
        the pedal written atomically, the loaded objects enumerated and the plug-in's
        pinned. (The action and module records do nothing unless diagnostics are armed.) */
    void BM_InstantiationGuard (benchmark::State& state)
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        const juce::String path (OSTREVANE_TEST_PLUGIN_GAIN);
        juce::OwnedArray<juce::PluginDescription> found;
        juce::VST3PluginFormat format;
        format.findAllTypesForFile (found, path);
        juce::String error;
        // The instance is held until after the loop so that the plug-in's code stays loaded while
        // its modules are enumerated and pinned. If the file yields no description it stays null
        // and the loop still runs, so check the "pinned" counter before relying on the time.
        auto instance = found.isEmpty() ? nullptr : format.createInstanceFromDescription (*found[0], 44100.0, 256, error);
        const auto pedal = juce::File::createTempFile (".txt");
        const auto text = path.toStdString();
        int pinned = 0;

        for (auto _ : state)
        {
            files::replaceFileAtomically (pedal, text.data(), text.size());
            pinned = pinModulesOf (LoadedModules::process(), path);
        }

        state.counters["pinned"] = pinned;
        instance.reset();
        pedal.deleteFile();
    }
    // Registered inside the conditional block, since the function exists only when the build
    // defines the gain plug-in's path.
    BENCHMARK (BM_InstantiationGuard)->Unit (benchmark::kMillisecond);
#endif
} // namespace

BENCHMARK (BM_HeartbeatPollUnchangedEditMarker);
BENCHMARK (BM_ResolvePluginDescription5000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ListFormatAlternatives5000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_BuildPluginCatalog5000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_EnumerateLoadedModules)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_DirtyCapture100Unchanged)->Unit (benchmark::kMicrosecond);
// A fixed iteration count spares the trial runs that Google Benchmark otherwise makes to choose
// one, each of which would repeat the setup of fifty 1 MB files.
BENCHMARK (BM_PersistFiftyUnchanged1MBStates)->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (BM_WriteOneChanged1MBState)->Unit (benchmark::kMillisecond)->Iterations (20);
