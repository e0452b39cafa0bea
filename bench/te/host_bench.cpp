#include "te/Edit.h"
#include "te/Engine.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/hosting/OutOfProcessScanner.h"
#include "te/hosting/ParameterChangeRelay.h"

#include "../RelayMeasures.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

/*  Allocations are counted per thread, so that a benchmark can show that one thread (a
    plug-in's, reporting parameter changes) allocates nothing. This is the bench
    program's only replacement of the global operator new.
*/
namespace
{
    thread_local std::uint64_t allocationsOnThisThread = 0;
}

std::uint64_t ostrevane::bench::allocationsOnThisThread() noexcept
{
    return ::allocationsOnThisThread;
}

// The replacements below pair malloc with free themselves; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new (std::size_t size)
{
    ++allocationsOnThisThread;

    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void operator delete (void* p) noexcept                 { std::free (p); }
void operator delete (void* p, std::size_t) noexcept    { std::free (p); }

namespace
{
    double nowMs()
    {
        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now().time_since_epoch()).count();
    }
}

// A plug-in thread reports 10,000 parameter changes in one second, evenly spaced; the
// message thread delivers them. Counters: delivery delay (mean, 99th percentile, max,
// in ms), the producer's mean cost per report (ns), its allocations, and drops.
static void BM_HostRelay10000ChangesPerSecond (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    constexpr int numChanges = 10000;

    for (auto _ : state)
    {
        std::vector<double> sentAt ((size_t) numChanges, 0.0), delays;
        delays.reserve ((size_t) numChanges);

        te::ParameterChangeRelay relay ([&] (const te::ParameterChangeRelay::Change& c)
                                        {
                                            delays.push_back (nowMs() - sentAt[(size_t) c.parameterIndex]);
                                        },
                                        [] {});

        std::atomic<bool> producerDone { false };
        std::uint64_t producerAllocations = 0;
        double producerPostNs = 0.0;

        std::thread producer ([&]
        {
            const auto start = std::chrono::steady_clock::now();
            const auto allocationsBefore = allocationsOnThisThread;
            double postTime = 0.0;

            for (int i = 0; i < numChanges; ++i)
            {
                while (std::chrono::steady_clock::now() < start + std::chrono::microseconds (100 * i))
                    ;

                sentAt[(size_t) i] = nowMs();
                const auto t0 = std::chrono::steady_clock::now();
                relay.post ({ te::ParameterChangeRelay::Kind::value, i, (float) i / numChanges });
                postTime += std::chrono::duration<double, std::nano> (std::chrono::steady_clock::now() - t0).count();
            }

            producerAllocations = allocationsOnThisThread - allocationsBefore;
            producerPostNs = postTime / numChanges;
            producerDone = true;
        });

        while (! (producerDone && delays.size() + relay.getNumDropped() >= (size_t) numChanges))
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

        producer.join();

        ostrevane::bench::setDelayCounters (state, delays);
        state.counters["post_ns"] = producerPostNs;
        state.counters["producer_allocs"] = (double) producerAllocations;
        state.counters["dropped"] = (double) relay.getNumDropped();
    }
}
BENCHMARK (BM_HostRelay10000ChangesPerSecond)->Iterations (3)->Unit (benchmark::kMillisecond)->UseRealTime();

#if defined (OSTREVANE_TEST_PLUGIN_GAIN) && defined (OSTREVANE_EXECUTABLE)
namespace
{
    /** An Engine whose settings live in a scratch home, scanning in a worker that is the
        workstation executable. */
    struct ScanRig
    {
        struct Behaviour final : te::EngineBehaviour
        {
            bool canScanPluginsOutOfProcess() override      { return true; }
            juce::File getScanWorkerExecutable() override   { return juce::File (OSTREVANE_EXECUTABLE); }
        };

        ScanRig()
        {
            home.createDirectory();
            home.setExecutePermission (true);
            ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
            ::setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
            ::setenv ("XDG_DATA_HOME", home.getChildFile (".local/share").getFullPathName().toRawUTF8(), 1);
            engine = std::make_unique<te::Engine> (nullptr, nullptr, std::make_unique<Behaviour>());
        }

        ~ScanRig()
        {
            engine.reset();
            home.deleteRecursively();
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        juce::File home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ostrevane-host-bench", {});
        std::unique_ptr<te::Engine> engine;
        juce::VST3PluginFormat vst3;
        const juce::String gain { OSTREVANE_TEST_PLUGIN_GAIN };
    };
}

// Examining the gain test plug-in in this process: the plug-in's own load.
static void BM_HostScanInProcessPerFile (benchmark::State& state)
{
    ScanRig rig;

    for (auto _ : state)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        rig.vst3.findAllTypesForFile (found, rig.gain);
        benchmark::DoNotOptimize (found.size());
    }
}
BENCHMARK (BM_HostScanInProcessPerFile)->Unit (benchmark::kMillisecond)->UseRealTime();

// The same through a running worker process: load plus the round trip; the difference
// from the in-process figure is the per-file overhead. The worker starts before timing.
static void BM_HostScanOutOfProcessPerFile (benchmark::State& state)
{
    ScanRig rig;
    te::OutOfProcessScanner scanner (rig.engine->getPluginManager());
    juce::OwnedArray<juce::PluginDescription> warmUp;

    if (! scanner.findPluginTypesFor (rig.vst3, warmUp, rig.gain) || warmUp.size() != 1)
        return state.SkipWithError ("the worker did not answer");

    for (auto _ : state)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        scanner.findPluginTypesFor (rig.vst3, found, rig.gain);
        benchmark::DoNotOptimize (found.size());
    }

    scanner.scanFinished();
}
BENCHMARK (BM_HostScanOutOfProcessPerFile)->Unit (benchmark::kMillisecond)->UseRealTime();
#endif

//==============================================================================
namespace
{
    // Debian's mda Overdrive (stereo) hosted in an Edit and prepared, on a block of a sine.
    struct HostedOverdrive
    {
        explicit HostedOverdrive (int blockSize) : buffer (2, blockSize)
        {
            auto& manager = engine.getPluginManager();
            const juce::String uri ("http://drobilla.net/plugins/mda/Overdrive");
            juce::OwnedArray<juce::PluginDescription> found;

            for (auto* f : manager.pluginFormatManager.getFormats())
                if (f->getName() == "LV2" && f->searchPathsForPlugins ({}, false).contains (uri))
                    f->findAllTypesForFile (found, uri);

            if (found.isEmpty())
                return;

            manager.knownPluginList.addType (*found.getFirst());
            plugin = dynamic_cast<te::ExternalPlugin*> (edit->getPluginCache().createNewPlugin (te::ExternalPlugin::create (engine, *found.getFirst())).get());

            if (plugin == nullptr)
                return;

            plugin->baseClassInitialise ({ te::TimePosition(), 48000.0, blockSize });

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (ch, i, 0.5f * std::sin (0.05f * (float) i));
        }

        ~HostedOverdrive()
        {
            if (plugin != nullptr)
                plugin->baseClassDeinitialise();
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        te::Engine engine { nullptr, nullptr, nullptr };
        std::unique_ptr<te::Edit> edit = te::Edit::createEmptyEdit ({ engine, {}, {} });
        te::ExternalPlugin::Ptr plugin;
        juce::AudioBuffer<float> buffer;
    };
}

// One block through ExternalPlugin::applyToBuffer: parameter hand-over, the copies into
// and out of the instance's own buffer, and the plug-in's run. Counter: allocations per
// block (0). BM_HostLv2OverdriveInPlace is the plug-in alone, processing the block in
// place: what the host adds is the difference.
static void BM_HostLv2OverdriveBlock (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    HostedOverdrive hosted (blockSize);

    if (hosted.plugin == nullptr)
        return state.SkipWithError ("mda-lv2 is not installed");

    te::PluginRenderContext rc;
    rc.destBuffer = &hosted.buffer;
    rc.destBufferChannels = juce::AudioChannelSet::stereo();
    rc.bufferNumSamples = blockSize;
    const auto allocationsBefore = allocationsOnThisThread;

    for (auto _ : state)
    {
        hosted.plugin->applyToBuffer (rc);
        benchmark::DoNotOptimize (hosted.buffer.getReadPointer (0));
    }

    state.counters["allocsPerBlock"] = (double) (allocationsOnThisThread - allocationsBefore) / (double) state.iterations();
    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (BM_HostLv2OverdriveBlock)->Arg (64)->Arg (512)->Unit (benchmark::kMicrosecond);

static void BM_HostLv2OverdriveInPlace (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    HostedOverdrive hosted (blockSize);

    if (hosted.plugin == nullptr)
        return state.SkipWithError ("mda-lv2 is not installed");

    auto* instance = hosted.plugin->getAudioPluginInstance();
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        instance->processBlock (hosted.buffer, midi);
        benchmark::DoNotOptimize (hosted.buffer.getReadPointer (0));
    }

    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (BM_HostLv2OverdriveInPlace)->Arg (64)->Arg (512)->Unit (benchmark::kMicrosecond);
