#include "../te/GraphBenchSupport.h"
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "render/BounceFormat.h"
#include "render/BounceManager.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/Identifiers.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"

#include <benchmark/benchmark.h>
#include <chrono>

using namespace ostrevane;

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
} // namespace

// "bounce.mix" end to end: admission, render, worker release, result read back.
static void BM_BounceMix8Tracks3Min (benchmark::State& state)
{
    MixSession session;

    for (auto _ : state)
    {
        juce::var result;
        const auto start = std::chrono::steady_clock::now();
        session.bounces->bounceMixAsync (0, 0, 48000, 24, "wav", false, 0.0, session.folder.root.getFullPathName(),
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
        out.deleteFile();
    }
}
BENCHMARK (BM_SoxNorm10MinStereo)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);
