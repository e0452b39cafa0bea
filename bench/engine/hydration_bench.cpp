#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "engine/SessionHydration.h"
#include "inserts/InsertManager.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <cstdio>
#include <malloc.h>
#include <unistd.h>

using namespace ostrevane;
using ostrevane::inserts::InsertManager;
using ostrevane::inserts::applyKeyInput;
using ostrevane::engine::EngineManager;

namespace
{
    /** A large session document: 200 tracks with two 100-point lanes each (400 lanes),
        50 buses, and 300 inserts of the program's own types. The engine writes its
        settings and click files into a private temporary home. */
    struct LargeSession
    {
        LargeSession()
        {
            const auto home = juce::File::createTempFile ("ov-bench-home");
            home.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            inserts = std::make_unique<InsertManager> (*engine);
            document = makeDocument();
        }

        static juce::var makeLane (const juce::String& trackId, int index)
        {
            return makeAutomationLane (trackId, index, index == 0 ? "volume" : "pan", 100);
        }

        /** A track lane of pointCount points, id "lane-<track>-<index>". */
        static juce::var makeAutomationLane (const juce::String& trackId, int index, const char* parameterId, int pointCount)
        {
            juce::Array<juce::var> points;
            for (int p = 0; p < pointCount; ++p)
            {
                auto* position = new juce::DynamicObject();
                position->setProperty ("ticks", p * 960.0);

                auto* point = new juce::DynamicObject();
                point->setProperty ("position", juce::var (position));
                point->setProperty ("value", 0.5 + 0.4 * std::sin (p * 0.1));
                points.add (juce::var (point));
            }

            auto* target = new juce::DynamicObject();
            target->setProperty ("type", "TRACK");
            target->setProperty ("parameterId", parameterId);

            auto* lane = new juce::DynamicObject();
            lane->setProperty ("id", "lane-" + trackId + "-" + juce::String (index));
            lane->setProperty ("trackId", trackId);
            lane->setProperty ("target", juce::var (target));
            lane->setProperty ("points", points);
            return juce::var (lane);
        }

        static juce::var makeDocument()
        {
            juce::Array<juce::var> tracks, buses, insertEntries;

            for (int i = 0; i < 200; ++i)
            {
                const auto id = juce::String (1000 + i);
                auto* t = new juce::DynamicObject();
                t->setProperty ("id", id);
                t->setProperty ("name", "Track " + juce::String (i + 1));
                t->setProperty ("gainDb", -0.1 * i);
                t->setProperty ("pan", 0.0);
                t->setProperty ("automationLanes", juce::Array<juce::var> { makeLane (id, 0), makeLane (id, 1) });

                auto* output = new juce::DynamicObject();
                output->setProperty ("type", "bus");
                output->setProperty ("targetId", juce::String (5000 + i % 50));
                t->setProperty ("outputRouting", juce::var (output));
                tracks.add (juce::var (t));
            }

            for (int j = 0; j < 50; ++j)
            {
                auto* b = new juce::DynamicObject();
                b->setProperty ("id", juce::String (5000 + j));
                b->setProperty ("name", "Bus " + juce::String (j + 1));
                buses.add (juce::var (b));
            }

            const char* types[] = { "EQ", "COMPRESSOR", "REVERB", "DELAY", "channelpan", "LIMITER" };

            for (int k = 0; k < 300; ++k)
            {
                auto* e = new juce::DynamicObject();
                e->setProperty ("id", "ins-" + juce::String (k));
                e->setProperty ("trackId", juce::String (1000 + k % 200));
                e->setProperty ("pluginType", types[k % 6]);

                auto* parameters = new juce::DynamicObject();
                parameters->setProperty ("panL", -0.5);
                e->setProperty ("parameters", juce::var (parameters));
                insertEntries.add (juce::var (e));
            }

            auto* d = new juce::DynamicObject();
            d->setProperty ("tempo", 128);
            d->setProperty ("tracks", tracks);
            d->setProperty ("buses", buses);
            d->setProperty ("inserts", insertEntries);
            return juce::var (d);
        }

        void firstStage()   { firstStage (document); }

        void firstStage (const juce::var& from)
        {
            engine->replaceWithEmptyEdit();
            hydration::deleteEditTracks (*engine);

            hydration::FirstStageHooks hooks;
            hydration::connectEngineHooks (hooks, *engine);
            hooks.recordPhase = [this] (const juce::String& phase, double ms) { phaseMs[phase.toStdString()] += ms; };
            hydration::FailureLog failures;
            hydration::restoreFirstStage (*engine, from, hooks, failures);

            if (failures.count != 0)
                std::abort();
        }

        /** What one insert turn does on the message thread. */
        void insertTurn (int index)     { insertTurn (document, index); }

        void insertTurn (const juce::var& from, int index)
        {
            const auto entry = from["inserts"][index];
            const auto answer = inserts->createInsert (entry["trackId"].toString(), entry["pluginType"].toString(), -1,
                                                       entry["id"].toString(), {}, hydration::pluginRequestFromInsertEntry (entry),
                                                       nullptr, hydration::savedInsertFromEntry (entry));
            const auto id = answer["id"].toString();

            if (id.isEmpty())
                std::abort();

            if (auto* plugin = inserts->findInsert (id))
                applyKeyInput (*engine, *plugin, entry["keyInput"]);

            for (const auto& p : entry["parameters"].getDynamicObject()->getProperties())
                inserts->setParameter (id, p.name.toString(), p.value);
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<InsertManager> inserts;
        juce::var document;

        /** Milliseconds each step of the first stage took, summed over the runs. */
        std::map<std::string, double> phaseMs;
    };

    LargeSession& session()
    {
        static LargeSession s;
        return s;
    }

    // Tempo, 200 tracks with their settings and 400 lanes, 50 buses, routings, transport.
    void hydrationFirstStage (benchmark::State& state)
    {
        auto& s = session();

        for (auto _ : state)
            s.firstStage();
    }

    // One insert of the 300, on a session whose first stage is done; the slowest turn
    // is the one that counts, so the maximum is reported beside the mean.
    void hydrationInsertTurn (benchmark::State& state)
    {
        auto& s = session();
        double slowestMs = 0, totalMs = 0;

        for (auto _ : state)
        {
            state.PauseTiming();
            s.firstStage();
            state.ResumeTiming();

            for (int k = 0; k < 300; ++k)
            {
                const auto start = juce::Time::getMillisecondCounterHiRes();
                s.insertTurn (k);
                const auto turnMs = juce::Time::getMillisecondCounterHiRes() - start;
                slowestMs = std::max (slowestMs, turnMs);
                totalMs += turnMs;
            }
        }

        state.counters["slowestTurnMs"] = slowestMs;
        state.counters["meanTurnMs"] = totalMs / (300.0 * (double) state.iterations());
    }

    // The whole native work: first stage and every insert, then the insert list once.
    void hydrationTotal (benchmark::State& state)
    {
        auto& s = session();

        for (auto _ : state)
        {
            s.firstStage();
            for (int k = 0; k < 300; ++k)
                s.insertTurn (k);

            benchmark::DoNotOptimize (s.inserts->getAllInserts());
        }
    }

    // What the restore is measured against: reading the same document from its text
    // (compact, as the page writes it).
    void documentParse (benchmark::State& state)
    {
        auto& s = session();
        const auto text = juce::String::fromUTF8 (json::toStdString (s.document, json::Layout::compact).c_str());

        for (auto _ : state)
            benchmark::DoNotOptimize (juce::JSON::parse (text));

        state.counters["MB"] = static_cast<double> (text.getNumBytesAsUTF8()) / 1.0e6;
    }
    // The aim in one run: the document read from its text by the reader the page's
    // requests go through, then restored (first stage, then every insert) from what
    // was read. Each counter is the mean over the iterations; the ratios are hydration
    // time over parse time.
    void hydrationAgainstParse (benchmark::State& state)
    {
        auto& s = session();
        const auto text = json::toStdString (s.document, json::Layout::compact);
        double parseMs = 0, firstStageMs = 0, insertsMs = 0;
        s.phaseMs.clear();

        for (auto _ : state)
        {
            auto start = juce::Time::getMillisecondCounterHiRes();
            const auto read = json::parse (text.data(), text.size());
            parseMs += juce::Time::getMillisecondCounterHiRes() - start;

            if (! read.ok())
                std::abort();

            start = juce::Time::getMillisecondCounterHiRes();
            s.firstStage (read.value);
            firstStageMs += juce::Time::getMillisecondCounterHiRes() - start;

            start = juce::Time::getMillisecondCounterHiRes();
            for (int k = 0; k < 300; ++k)
                s.insertTurn (read.value, k);
            insertsMs += juce::Time::getMillisecondCounterHiRes() - start;
        }

        const auto n = static_cast<double> (state.iterations());
        state.counters["MB"] = static_cast<double> (text.size()) / 1.0e6;
        state.counters["parseMs"] = parseMs / n;
        state.counters["firstStageMs"] = firstStageMs / n;
        state.counters["hydrateMs"] = (firstStageMs + insertsMs) / n;
        state.counters["firstStageRatio"] = firstStageMs / parseMs;
        state.counters["hydrateRatio"] = (firstStageMs + insertsMs) / parseMs;

        for (const auto& [phase, ms] : s.phaseMs)
            state.counters[phase] = ms / n;
    }
}

namespace
{
    /** tracks x lanesPerTrack volume lanes of pointsPerLane points each, nothing else. */
    juce::var manyLanesDocument (int tracks, int lanesPerTrack, int pointsPerLane)
    {
        juce::Array<juce::var> entries;

        for (int t = 0; t < tracks; ++t)
        {
            const auto trackId = juce::String (1000 + t);
            juce::Array<juce::var> lanes;

            for (int l = 0; l < lanesPerTrack; ++l)
                lanes.add (LargeSession::makeAutomationLane (trackId, l, "volume", pointsPerLane));

            auto* entry = new juce::DynamicObject();
            entry->setProperty ("id", trackId);
            entry->setProperty ("automationLanes", lanes);
            entries.add (juce::var (entry));
        }

        auto* d = new juce::DynamicObject();
        d->setProperty ("tracks", entries);
        return juce::var (d);
    }

    /** The process's resident memory in MB (Linux). */
    double residentMB()
    {
        long pages = 0, resident = 0;
        if (auto* f = std::fopen ("/proc/self/statm", "r"))
        {
            if (std::fscanf (f, "%ld %ld", &pages, &resident) != 2)
                resident = 0;
            std::fclose (f);
        }
        return (double) resident * (double) ::sysconf (_SC_PAGESIZE) / 1.0e6;
    }

    // The first stage of a document of many automation lanes (args: tracks, lanes per
    // track, points per lane), beside the floor of reading the same document's text.
    // The restore's cost should grow with the lanes, not with their square.
    void hydrationManyLanes (benchmark::State& state)
    {
        auto& s = session();
        const auto text = json::toStdString (manyLanesDocument ((int) state.range (0), (int) state.range (1), (int) state.range (2)),
                                             json::Layout::compact);
        double parseMs = 0, restoreMs = 0, documentMB = 0, restoredMB = 0;

        for (auto _ : state)
        {
            const auto base = residentMB();
            auto start = juce::Time::getMillisecondCounterHiRes();
            const auto read = json::parse (text.data(), text.size());
            parseMs += juce::Time::getMillisecondCounterHiRes() - start;
            documentMB += residentMB() - base;

            const auto beforeRestore = residentMB();
            start = juce::Time::getMillisecondCounterHiRes();
            s.firstStage (read.value);
            restoreMs += juce::Time::getMillisecondCounterHiRes() - start;
            restoredMB += residentMB() - beforeRestore;
        }

        const auto n = static_cast<double> (state.iterations());
        state.counters["MB"] = static_cast<double> (text.size()) / 1.0e6;
        state.counters["parseMs"] = parseMs / n;
        state.counters["restoreMs"] = restoreMs / n;
        state.counters["restoreRatio"] = restoreMs / parseMs;
        state.counters["documentMB"] = documentMB / n;     // the document as read
        state.counters["restoredMB"] = restoredMB / n;     // what the restore holds beside it
    }

    /** The process's peak resident memory so far in MB (Linux's VmHWM). */
    double peakResidentMB()
    {
        double kb = 0;
        if (auto* f = std::fopen ("/proc/self/status", "r"))
        {
            char line[256];
            while (std::fgets (line, sizeof (line), f) != nullptr)
                if (std::sscanf (line, "VmHWM: %lf", &kb) == 1)
                    break;
            std::fclose (f);
        }
        return kb / 1000.0;
    }

    // The same documents restored as a hydration does, one slice of bounded work per
    // message-loop turn: the longest turn is what the page's painting waits for (the
    // one-call restore above is a single turn of its restoreMs). peakMB is the process's
    // peak so far: run one size per process for a figure of that size alone.
    void hydrationManyLanesSliced (benchmark::State& state)
    {
        // Documents of millions of points take gigabytes: only when asked for.
        if (state.range (0) * state.range (1) * state.range (2) > 2000000 && std::getenv ("OSTREVANE_BENCH_LARGE") == nullptr)
        {
            state.SkipWithError ("set OSTREVANE_BENCH_LARGE=1 to restore a document this large");
            for (auto _ : state) {}
            return;
        }

        auto& s = session();
        const auto text = json::toStdString (manyLanesDocument ((int) state.range (0), (int) state.range (1), (int) state.range (2)),
                                             json::Layout::compact);
        double restoreMs = 0, longestTurnMs = 0;
        int turns = 0;

        for (auto _ : state)
        {
            auto read = json::parse (text.data(), text.size());
            if (! read.ok())
            {
                std::fprintf (stderr, "unread: failure %d of %zu bytes\n", (int) read.failure, text.size());
                std::abort();
            }

            s.engine->replaceWithEmptyEdit();
            hydration::deleteEditTracks (*s.engine);

            hydration::FirstStageHooks hooks;
            hydration::connectEngineHooks (hooks, *s.engine);
            hydration::FailureLog failures;
            hydration::FirstStage stage (*s.engine, std::move (read.value), hooks, failures);

            for (bool done = false; ! done; ++turns)
            {
                const auto start = juce::Time::getMillisecondCounterHiRes();
                done = stage.step (hydration::FirstStage::turnWork);
                const auto turnMs = juce::Time::getMillisecondCounterHiRes() - start;
                restoreMs += turnMs;
                longestTurnMs = std::max (longestTurnMs, turnMs);
            }

            if (failures.count != 0)
                std::abort();
        }

        const auto n = static_cast<double> (state.iterations());
        state.counters["MB"] = static_cast<double> (text.size()) / 1.0e6;
        state.counters["restoreMs"] = restoreMs / n;
        state.counters["longestTurnMs"] = longestTurnMs;
        state.counters["turns"] = turns / n;
        state.counters["peakMB"] = peakResidentMB();
    }
}

BENCHMARK (documentParse)->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime();
BENCHMARK (hydrationFirstStage)->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime();
BENCHMARK (hydrationInsertTurn)->Unit (benchmark::kMillisecond)->Iterations (2)->UseRealTime();
BENCHMARK (hydrationTotal)->Unit (benchmark::kMillisecond)->Iterations (2)->UseRealTime();
BENCHMARK (hydrationAgainstParse)->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime();
BENCHMARK (hydrationManyLanes)->Args ({ 1, 10000, 10 })->Args ({ 100, 100, 10 })->Args ({ 100, 100, 100 })
    ->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();
BENCHMARK (hydrationManyLanesSliced)->Args ({ 1, 10000, 10 })->Args ({ 100, 100, 10 })->Args ({ 100, 100, 100 })
    ->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();

// 8 M points (a text of about 460 MB in this form, far beyond what a session holds):
// the restore must finish, whatever it costs. Several GB: runs only with
// OSTREVANE_BENCH_LARGE=1, on its own.
BENCHMARK (hydrationManyLanesSliced)->Name ("hydrationEightMillionPoints")->Args ({ 800, 100, 100 })
    ->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();

namespace
{
    /** The text of a document of tracks x lanesPerTrack lanes of pointsPerLane points
        each (volume and pan lanes in turn, so that each drives a curve of its own), written straight as the page writes it (integer ticks, values with
        their 15 decimals), so that making it leaves no tree of its own in the heap. */
    std::string automationDocumentText (int tracks, int lanesPerTrack, int pointsPerLane)
    {
        std::string text;
        text.reserve ((size_t) tracks * (size_t) lanesPerTrack * ((size_t) pointsPerLane * 56 + 100) + 64);
        text += R"({"tracks":[)";

        for (int t = 0; t < tracks; ++t)
        {
            const auto trackId = std::to_string (1000 + t);
            text += (t > 0 ? "," : "");
            text += R"({"id":")" + trackId + R"(","automationLanes":[)";

            for (int l = 0; l < lanesPerTrack; ++l)
            {
                text += (l > 0 ? "," : "");
                text += R"({"id":"lane-)" + trackId + "-" + std::to_string (l) + R"(","trackId":")" + trackId
                      + R"(","target":{"type":"TRACK","parameterId":")" + (l % 2 == 0 ? "volume" : "pan") + R"("},"points":[)";

                for (int p = 0; p < pointsPerLane; ++p)
                {
                    text += (p > 0 ? "," : "");
                    text += R"({"position":{"ticks":)" + std::to_string (p * 960) + R"(},"value":)"
                          + json::toStdString (juce::var (0.5 + 0.4 * std::sin (p * 0.1)), json::Layout::compact) + "}";
                }

                text += "]}";
            }

            text += "]}";
        }

        text += "]}";
        return text;
    }

    /** Starts a new peak of resident memory (Linux: VmHWM falls back to the resident set). */
    void restartPeakResident()
    {
        if (auto* f = std::fopen ("/proc/self/clear_refs", "w"))
        {
            std::fputs ("5", f);
            std::fclose (f);
        }
    }

    // A hydration of an automation-heavy document from its text, as the program reads a
    // hydration resource (the text read on a worker, then restored in slices on the
    // message thread): the peak of resident memory it adds over the text's own size
    // (peakPerTextByte; the aim is a few bytes per byte of text), the time per point, and
    // the longest slice. Args: tracks, lanes per track, points per lane, and whether the
    // lanes' points are read packed (1, as a resource is) or as objects (0, the floor of
    // the old reading, side by side). Run one size per
    // process: memory freed by an earlier run is reused and hides a later run's peak.
    void hydrationMemory (benchmark::State& state)
    {
        const auto points = (double) state.range (0) * (double) state.range (1) * (double) state.range (2);

        if (points > 2000000 && std::getenv ("OSTREVANE_BENCH_LARGE") == nullptr)
        {
            state.SkipWithError ("set OSTREVANE_BENCH_LARGE=1 to restore a document this large");
            for (auto _ : state) {}
            return;
        }

        auto& s = session();
        const auto packed = state.range (3) != 0;
        double parseMs = 0, restoreMs = 0, longestTurnMs = 0, peakGrowthMB = 0, parseGrowthMB = 0, heldMB = 0;
        double textMB = 0;

        for (auto _ : state)
        {
            s.engine->replaceWithEmptyEdit();
            hydration::deleteEditTracks (*s.engine);

            // The text as the resource reader holds it while it reads.
            auto text = automationDocumentText ((int) state.range (0), (int) state.range (1), (int) state.range (2));
            textMB = (double) text.size() / 1.0e6;

            restartPeakResident();
            const auto base = residentMB();
            const auto heapBase = (double) ::mallinfo2().uordblks / 1.0e6;

            auto start = juce::Time::getMillisecondCounterHiRes();
            auto read = json::parse (text.data(), text.size(), json::ParseOptions { .packLanePoints = packed });
            parseMs += juce::Time::getMillisecondCounterHiRes() - start;
            std::string().swap (text);
            parseGrowthMB = std::max (parseGrowthMB, peakResidentMB() - base);

            if (! read.ok())
                std::abort();

            hydration::FirstStageHooks hooks;
            hydration::connectEngineHooks (hooks, *s.engine);
            hydration::FailureLog failures;
            hydration::FirstStage stage (*s.engine, std::move (read.value), hooks, failures);

            for (bool done = false; ! done;)
            {
                start = juce::Time::getMillisecondCounterHiRes();
                done = stage.step (hydration::FirstStage::turnWork);
                const auto turnMs = juce::Time::getMillisecondCounterHiRes() - start;
                restoreMs += turnMs;
                longestTurnMs = std::max (longestTurnMs, turnMs);
            }

            if (failures.count != 0)
            {
                std::fprintf (stderr, "failures: %s\n", failures.details.joinIntoString ("; ").toRawUTF8());
                std::abort();
            }

            peakGrowthMB = std::max (peakGrowthMB, peakResidentMB() - base);
            heldMB = std::max (heldMB, (double) ::mallinfo2().uordblks / 1.0e6 - heapBase);
        }

        const auto n = static_cast<double> (state.iterations());
        state.counters["textMB"] = textMB;
        state.counters["peakGrowthMB"] = peakGrowthMB;
        state.counters["peakPerTextByte"] = peakGrowthMB / textMB;
        state.counters["parsePeakMB"] = parseGrowthMB;      // what reading the text alone added
        state.counters["heldMB"] = heldMB;                  // heap the restored session holds, document included
        state.counters["parseMs"] = parseMs / n;
        state.counters["restoreMs"] = restoreMs / n;
        state.counters["nsPerPoint"] = (parseMs + restoreMs) / n * 1.0e6 / points;
        state.counters["longestTurnMs"] = longestTurnMs;
    }
}

// 1 M points; 8 M points only with OSTREVANE_BENCH_LARGE=1.
BENCHMARK (hydrationMemory)->Args ({ 250, 2, 2000, 0 })->Args ({ 250, 2, 2000, 1 })->Args ({ 400, 2, 10000, 0 })->Args ({ 400, 2, 10000, 1 })
    ->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();
