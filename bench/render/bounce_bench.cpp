#include "../BenchTiming.h"
#include "../PostedCallProbe.h"
#include "../te/GraphBenchSupport.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "render/BounceFormat.h"
#include "render/BounceManager.h"
#include "te/DeviceManager.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/Identifiers.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

using namespace ostrevane;
using namespace ostrevane::render;
using ostrevane::engine::EngineManager;

namespace
{
    /** Eight tracks with one 3-min 48 kHz stereo 24-bit clip each, volume and pan, and a
        send to one bus that returns on its own track; in a private home. */
    struct MixSession
    {
        explicit MixSession (bool withEffects = false)
        {
            home.root.getChildFile ("config").createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.root.getChildFile ("config").getFullPathName().toRawUTF8(), 1);
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            auto& edit = *engine->getEdit();

            auto bus = edit.insertNewAudioTrack ({ nullptr, nullptr });
            bus->getPluginList().insertPlugin (te::AuxReturnPlugin::create (0), 0);

            for (int i = 0; i < 8; ++i)
            {
                const auto file = bench::writeSource (folder.root.getChildFile ("src" + juce::String (i) + ".wav"), i, seconds, 0.1f);
                sources.add (file.getFullPathName());
                auto t = edit.insertNewAudioTrack ({ nullptr, te::getAudioTracks (edit).getLast() });
                t->insertWaveClip ("c", file, { { te::TimePosition(), te::TimeDuration::fromSeconds (seconds) }, {} });
                t->getPluginList().insertPlugin (te::AuxSendPlugin::create (0), -1);

                if (withEffects)
                    for (auto* type : { "EQ", "COMPRESSOR", "GATE", "EXPANDER", "LIMITER", "DELAY", "REVERB" })
                        t->getPluginList().insertPlugin (juce::ValueTree (te::IDs::PLUGIN, { { te::IDs::type, type } }), 0);
            }

            bounces = std::make_unique<BounceManager> (*engine);
        }

        ~MixSession()
        {
            bounces.reset();
            engine.reset();
        }

        static constexpr double seconds = 180.0;
        juce::ScopedJuceInitialiser_GUI juceInit;
        bench::Folder home, folder;
        juce::StringArray sources;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<BounceManager> bounces;
    };

    void setRealTimeFactor (benchmark::State& state, double audioSeconds, double elapsed)
    {
        state.counters["x_real_time"] = elapsed > 0 ? audioSeconds / elapsed : 0;
        state.SetIterationTime (elapsed);
    }

    /** A file's absolute sample peak over all channels, in dBFS. */
    double peakDbfs (const juce::File& file)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

        if (reader == nullptr)
            return 0.0;

        juce::Range<float> levels[2];
        reader->readMaxLevels (0, reader->lengthInSamples, levels, 2);
        const auto peak = std::max ({ -levels[0].getStart(), levels[0].getEnd(), -levels[1].getStart(), levels[1].getEnd() });
        return juce::Decibels::gainToDecibels ((double) peak, -200.0);
    }
} // namespace

// "bounce.mix" end to end: admission, render, worker release, result read back.
static void BM_BounceMix8Tracks3Min (benchmark::State& state)
{
    MixSession session;

    for (auto _ : state)
    {
        juce::var result;
        const auto start = std::chrono::steady_clock::now();
        session.bounces->bounceMixAsync ({ .sampleRate = 48000, .tailSeconds = 0.0, .outputDirectory = session.folder.root.getFullPathName() },
                                         [&] (const juce::var& r) { result = r; });

        while (result.isVoid())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

        setRealTimeFactor (state, MixSession::seconds, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
        juce::File (result["filePath"].toString()).deleteFile();
    }
}
BENCHMARK (BM_BounceMix8Tracks3Min)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

// The engine's bare render of the same edit, for the ratio; then with the EQ, compressor,
// gate, expander, limiter, delay and reverb on every track.
static void BM_BareRender8Tracks3Min (benchmark::State& state)
{
    MixSession session (state.range (0) != 0);
    const auto out = session.folder.root.getChildFile ("bare.wav");

    for (auto _ : state)
    {
        te::Renderer::Parameters p (*session.engine->getEdit());
        p.destFile = out;
        p.sampleRateForAudio = 48000;
        p.time = te::TimeRange (te::TimePosition(), te::TimePosition::fromSeconds (MixSession::seconds));
        std::atomic<bool> done { false };
        const auto start = std::chrono::steady_clock::now();
        auto handle = te::EditRenderer::render (p, [&] (const te::RenderOutcome&) { done = true; });

        while (! done)
            std::this_thread::yield();

        handle.reset();
        setRealTimeFactor (state, MixSession::seconds, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
        out.deleteFile();
    }
}
BENCHMARK (BM_BareRender8Tracks3Min)->Arg (0)->Arg (1)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

// Peak normalisation of a 10-min stereo 24-bit render in place.
static void BM_Normalise10MinStereo (benchmark::State& state)
{
    bench::Folder folder;
    const auto source = bench::writeSource (folder.root.getChildFile ("render.wav"), 3, 600.0, 0.3f);
    const auto work = folder.root.getChildFile ("work.wav");

    for (auto _ : state)
    {
        source.copyFileTo (work);
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize (normaliseRenderedFile (work));
        setRealTimeFactor (state, 600.0, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    }

    state.counters["peak_dbfs"] = peakDbfs (work);
}
BENCHMARK (BM_Normalise10MinStereo)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

namespace
{
    /** Runs Debian's sox with an argument array and answers the wall time in seconds,
        or a negative value when sox is missing or fails. */
    double timeSox (const juce::StringArray& args)
    {
        const juce::File sox ("/usr/bin/sox");

        if (! sox.existsAsFile())
            return -1.0;

        juce::StringArray command { sox.getFullPathName() };
        command.addArray (args);
        juce::ChildProcess child;
        const auto start = std::chrono::steady_clock::now();

        if (! child.start (command, 0))
            return -1.0;

        child.waitForProcessToFinish (600000);
        const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        return child.getExitCode() == 0 ? elapsed : -1.0;
    }
} // namespace

// The I/O and mix floor beside "bounce.mix": `sox -m` mixing the same eight files to a
// 24-bit WAV (sox scales a mix by 1/8 unless told not to; -v 1 per input keeps unity).
static void BM_SoxMix8Files3Min (benchmark::State& state)
{
    MixSession session;
    const auto out = session.folder.root.getChildFile ("sox.wav");

    for (auto _ : state)
    {
        juce::StringArray args { "-m" };

        for (const auto& source : session.sources)
            args.addArray ({ "-v", "1", source });

        args.addArray ({ "-b", "24", out.getFullPathName() });
        const auto elapsed = timeSox (args);

        if (elapsed < 0)
        {
            state.SkipWithError ("sox (Debian) is not installed or failed");
            return;
        }

        setRealTimeFactor (state, MixSession::seconds, elapsed);
        out.deleteFile();
    }
}
BENCHMARK (BM_SoxMix8Files3Min)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

// `sox --norm=-0.1` on the same 10-min file as BM_Normalise10MinStereo.
static void BM_SoxNorm10MinStereo (benchmark::State& state)
{
    bench::Folder folder;
    const auto source = bench::writeSource (folder.root.getChildFile ("render.wav"), 3, 600.0, 0.3f);
    const auto out = folder.root.getChildFile ("sox.wav");

    for (auto _ : state)
    {
        const auto elapsed = timeSox ({ "--norm=-0.1", source.getFullPathName(), "-b", "24", out.getFullPathName() });

        if (elapsed < 0)
        {
            state.SkipWithError ("sox (Debian) is not installed or failed");
            return;
        }

        setRealTimeFactor (state, 600.0, elapsed);
        state.counters["peak_dbfs"] = peakDbfs (out);
        out.deleteFile();
    }
}
BENCHMARK (BM_SoxNorm10MinStereo)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

namespace
{
    /** Wall and message-thread CPU time of one call, in milliseconds. */
    struct CallCost
    {
        double wallMs = 0, cpuMs = 0;
    };

    template <typename Call>
    CallCost timeCall (Call&& call)
    {
        const auto cpu = bench::threadCpuMs();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        call();
        return { juce::Time::getMillisecondCounterHiRes() - start, bench::threadCpuMs() - cpu };
    }

    /** The largest of each figure over the iterations, as counters "<name>_ms" (wall)
        and "<name>_cpu_ms". */
    struct LongestCosts
    {
        std::map<std::string, CallCost> costs;

        void note (const std::string& name, CallCost c)
        {
            auto& worst = costs[name];
            worst.wallMs = std::max (worst.wallMs, c.wallMs);
            worst.cpuMs = std::max (worst.cpuMs, c.cpuMs);
        }

        void report (benchmark::State& state) const
        {
            for (const auto& [name, c] : costs)
            {
                state.counters[name + "_ms"] = c.wallMs;
                state.counters[name + "_cpu_ms"] = c.cpuMs;
            }
        }
    };

    /** A render worker that does not let go of its render until it is opened: the
        stand-in for a plug-in that takes long to stop. */
    struct StuckWorkerGate
    {
        std::mutex lock;
        std::condition_variable changed;
        bool open = false;

        void wait()
        {
            std::unique_lock<std::mutex> l (lock);
            changed.wait (l, [this] { return open; });
        }

        void release()
        {
            { const std::lock_guard<std::mutex> l (lock); open = true; }
            changed.notify_all();
        }
    };

    /** Pumps the message loop until `done`, noting the longest CPU time one turn of it
        took (an idle turn sleeps and costs nothing) and the longest wall time of a turn
        beyond its own 1 ms wait. */
    template <typename Done>
    CallCost pumpUntil (Done&& done)
    {
        CallCost longest;
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 120000.0;

        while (! done() && juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            const auto turn = timeCall ([] { juce::MessageManager::getInstance()->runDispatchLoopUntil (1); });
            longest.wallMs = std::max (longest.wallMs, turn.wallMs - 1.0);
            longest.cpuMs = std::max (longest.cpuMs, turn.cpuMs);
        }

        return longest;
    }
} // namespace

// How long the message thread is held by each step of the bounce manager's admission,
// cancel and worker-gone paths, with the engine's headless device playing and a render
// worker that does not let go until released (aim: none beyond one 5 ms pump slice).
// Counters, the largest over the iterations (wall, then message-thread CPU):
// - admit_start: a bounce admitted and its render started (its first graph built);
// - admit_next_turn: the longest turn of the loop after that until the render runs
//   (the render's larger graph is built on a turn of its own);
// - admit_refused: a second bounce while one renders ("already in progress");
// - cancel_rendering: cancel during the render (the worker starts and sticks);
// - admit_queued: a bounce sent while the cancelled worker is stuck (it waits);
// - when_gone: whenRenderWorkerGone registered while the worker is stuck;
// - worker_gone_turn: the longest turn of the loop from the worker's release until the
//   queued bounce renders (waiters told, the queued start, its larger graph);
// - worker_gone_alone_turn: the same with no bounce waiting (waiters told, playback
//   context back);
// - cancel_idle: cancel with nothing running;
// - reap_posted_wait: during a 300 ms reap of a stuck worker, the longest a call posted
//   to the message thread waited (the reap pumps in 5 ms slices; includes the machine's
//   scheduling delay).
static void BM_BounceMessageThreadStalls (benchmark::State& state)
{
    MixSession session;
    session.engine->getEngine().getDeviceManager().openHeadlessDeviceIfNoneOpen();
    session.engine->ensurePlaybackContext();   // as with a session open before the bounce
    auto& bounces = *session.bounces;
    const auto folder = session.folder.root.getFullPathName();
    LongestCosts longest;
    int answered = 0;
    const auto count = [&answered] (const juce::var&) { ++answered; };

    const auto bounceMix = [&] (BounceManager::Completion done)
    {
        bounces.bounceMixAsync ({ .sampleRate = 48000, .tailSeconds = 0.0, .outputDirectory = folder }, std::move (done));
    };

    // The render thread has written something: every graph of the render is built.
    const auto renderRuns = [&]
    {
        const auto progress = bounces.mixProgress();
        return progress.has_value() && progress->fraction > 0.0;
    };

    for (auto _ : state)
    {
        auto gate = std::make_shared<StuckWorkerGate>();
        bounces.releaseHandle = [gate] (std::shared_ptr<te::EditRenderer::Handle>& handle)
        {
            gate->wait();
            handle.reset();
        };

        answered = 0;
        longest.note ("admit_start", timeCall ([&] { bounceMix (count); }));
        longest.note ("admit_next_turn", pumpUntil (renderRuns));
        longest.note ("admit_refused", timeCall ([&] { bounceMix (count); }));
        longest.note ("cancel_rendering", timeCall ([&] { bounces.cancel(); }));

        juce::var queuedResult;
        longest.note ("admit_queued", timeCall ([&] { bounceMix ([&] (const juce::var& r) { queuedResult = r; }); }));

        bool gone = false;
        longest.note ("when_gone", timeCall ([&] { bounces.whenRenderWorkerGone ([&] (bool) { gone = true; }); }));

        if (answered != 2 || bounces.isRendering() || ! bounces.isRenderWorkerRunning())
        {
            state.SkipWithError ("the bounce manager did not reach the stuck-worker state");
            gate->release();
            return;
        }

        gate->release();
        longest.note ("worker_gone_turn", pumpUntil ([&] { return gone && renderRuns(); }));

        bounces.cancel();
        pumpUntil ([&] { return bounces.isIdle(); });
        longest.note ("cancel_idle", timeCall ([&] { bounces.cancel(); }));

        // The same without a bounce waiting: the worker's end alone.
        gate = std::make_shared<StuckWorkerGate>();
        bounces.releaseHandle = [gate] (std::shared_ptr<te::EditRenderer::Handle>& handle)
        {
            gate->wait();
            handle.reset();
        };
        bounceMix (count);
        bounces.cancel();
        gone = false;
        bounces.whenRenderWorkerGone ([&] (bool) { gone = true; });
        gate->release();
        longest.note ("worker_gone_alone_turn", pumpUntil ([&] { return gone && bounces.isIdle(); }));

        // The reap of a worker that stays stuck for longer than the reap allows.
        auto stuck = std::make_shared<StuckWorkerGate>();
        bounces.releaseHandle = [stuck] (std::shared_ptr<te::EditRenderer::Handle>& handle)
        {
            stuck->wait();
            handle.reset();
        };
        bounces.limits.reapWaitMs = 300.0;
        bounceMix (count);
        bounces.cancel();
        {
            bench::PostedCallProbe probe (1);
            const auto reaped = bounces.reapCancelledWorker();
            longest.note ("reap_posted_wait", { probe.stop(), 0.0 });
            benchmark::DoNotOptimize (reaped);
        }
        stuck->release();
        pumpUntil ([&] { return bounces.isIdle(); });
        bounces.limits.reapWaitMs = 30000.0;
    }

    longest.report (state);
}
BENCHMARK (BM_BounceMessageThreadStalls)->Unit (benchmark::kMillisecond)->Iterations (3);
