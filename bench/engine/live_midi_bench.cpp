// Live MIDI from the input threads to the message thread: the queue's push, a drain of a
// full queue, four producers against the draining consumer, the same capacity through
// boost::lockfree::queue when its headers are present, the recording service's poll
// of a full queue, and the preview synthesiser's cost per 128-frame block at 48 kHz.

#include "engine/LiveMidiEvents.h"
#include "engine/MidiPreviewSynth.h"
#include "engine/OstrevanePropertyStorage.h"
#include "recording/RecordingManager.h"
#include "te/devices/HeadlessAudioIODeviceType.h"
#include "engine/LiveMidi.h"

#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#if __has_include(<boost/lockfree/queue.hpp>)
 #include <boost/lockfree/queue.hpp>
 #define OSTREVANE_BENCH_HAS_BOOST_LOCKFREE 1
#else
 #define OSTREVANE_BENCH_HAS_BOOST_LOCKFREE 0
#endif

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::LiveMidiEvent, ostrevane::engine::LiveMidiEventQueue, ostrevane::engine::MidiPreviewSynth;
using namespace ostrevane::recording;

namespace
{
    using Clock = std::chrono::steady_clock;

    LiveMidiEvent noteEvent (int i)
    {
        LiveMidiEvent e;
        e.number = (std::uint8_t) (i & 0x7f);
        e.value = 100;
        e.time = i;
        return e;
    }

    // Pushes into a queue that has room, 2048 at a time (the queue is emptied between
    // batches, outside the timing).
    void BM_LiveMidiQueuePushUncontended (benchmark::State& state)
    {
        auto queue = std::make_unique<LiveMidiEventQueue>();
        LiveMidiEvent out;

        for (auto _ : state)
        {
            const auto start = Clock::now();
            for (int i = 0; i < LiveMidiEventQueue::capacity; ++i)
                benchmark::DoNotOptimize (queue->push (noteEvent (i)));
            state.SetIterationTime (std::chrono::duration<double> (Clock::now() - start).count());

            while (queue->pop (out)) {}
        }

        // One iteration is a batch of 2048 pushes: items per second give one push's cost.
        state.SetItemsProcessed (state.iterations() * LiveMidiEventQueue::capacity);
    }

    // Taking every event out of a full queue.
    void BM_LiveMidiQueueDrain2048 (benchmark::State& state)
    {
        auto queue = std::make_unique<LiveMidiEventQueue>();
        LiveMidiEvent out;

        for (auto _ : state)
        {
            for (int i = 0; i < LiveMidiEventQueue::capacity; ++i)
                queue->push (noteEvent (i));

            const auto start = Clock::now();
            int n = 0;
            while (queue->pop (out))
                ++n;
            benchmark::DoNotOptimize (n);
            state.SetIterationTime (std::chrono::duration<double> (Clock::now() - start).count());
        }
    }

    // Four producers push a fixed number of events each (retrying when full) while one
    // consumer drains: events per second, and how many were lost (must be 0).
    template <typename Queue, typename Push, typename Pop>
    void fourProducers (benchmark::State& state, Push push, Pop pop)
    {
        constexpr int producers = 4, perProducer = 250000;
        double lost = 0;

        for (auto _ : state)
        {
            auto queue = std::make_unique<Queue>();
            std::vector<std::thread> threads;

            for (int p = 0; p < producers; ++p)
                threads.emplace_back ([&, p]
                {
                    for (int i = 0; i < perProducer; ++i)
                        while (! push (*queue, noteEvent (p * perProducer + i)))
                            std::this_thread::yield();
                });

            int received = 0;
            LiveMidiEvent out;
            while (received < producers * perProducer)
                if (pop (*queue, out))
                    ++received;

            for (auto& t : threads)
                t.join();

            lost += producers * perProducer - received;
        }

        state.counters["lost"] = lost;
        state.SetItemsProcessed (state.iterations() * producers * perProducer);
    }

    void BM_LiveMidiQueueFourProducers (benchmark::State& state)
    {
        fourProducers<LiveMidiEventQueue> (state,
                                           [] (LiveMidiEventQueue& q, const LiveMidiEvent& e) { return q.push (e); },
                                           [] (LiveMidiEventQueue& q, LiveMidiEvent& e) { return q.pop (e); });
    }

   #if OSTREVANE_BENCH_HAS_BOOST_LOCKFREE
    using BoostQueue = boost::lockfree::queue<LiveMidiEvent, boost::lockfree::capacity<2048>>;

    void BM_BoostLockfreeQueuePushUncontended (benchmark::State& state)
    {
        auto queue = std::make_unique<BoostQueue>();
        LiveMidiEvent out;

        for (auto _ : state)
        {
            const auto start = Clock::now();
            for (int i = 0; i < 2048; ++i)
                benchmark::DoNotOptimize (queue->bounded_push (noteEvent (i)));
            state.SetIterationTime (std::chrono::duration<double> (Clock::now() - start).count());

            while (queue->pop (out)) {}
        }

        state.SetItemsProcessed (state.iterations() * 2048);
    }

    void BM_BoostLockfreeQueueDrain2048 (benchmark::State& state)
    {
        auto queue = std::make_unique<BoostQueue>();
        LiveMidiEvent out;

        for (auto _ : state)
        {
            for (int i = 0; i < 2048; ++i)
                queue->bounded_push (noteEvent (i));

            const auto start = Clock::now();
            int n = 0;
            while (queue->pop (out))
                ++n;
            benchmark::DoNotOptimize (n);
            state.SetIterationTime (std::chrono::duration<double> (Clock::now() - start).count());
        }
    }

    void BM_BoostLockfreeQueueFourProducers (benchmark::State& state)
    {
        fourProducers<BoostQueue> (state,
                                   [] (BoostQueue& q, const LiveMidiEvent& e) { return q.bounded_push (e); },
                                   [] (BoostQueue& q, LiveMidiEvent& e) { return q.pop (e); });
    }
   #endif

    /** An engine with an empty Edit and its recording service, in a private home. */
    struct LiveSession
    {
        LiveSession()
        {
            const auto home = juce::File::createTempFile ("ov-bench-home");
            home.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            recorder = std::make_unique<RecordingManager> (*engine);
        }

        ~LiveSession()
        {
            recorder.reset();
            engine.reset();
        }

        juce::ScopedJuceInitialiser_GUI juceInit;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<RecordingManager> recorder;
    };

    // The heartbeat's poll of a full queue of hardware notes, each written as the page's
    // event text (the main window's callback, short of handing the text to the page).
    void BM_PollHardwareMidiDrain2048 (benchmark::State& state)
    {
        LiveSession session;
        auto& queue = session.engine->getLiveMidi().getQueue();
        int delivered = 0;
        std::string text;
        const std::function<void (const LiveMidiEvent&)> onNote = [&delivered, &text] (const LiveMidiEvent& e)
        {
            text.clear();
            appendMidiInputEventText (text, e);
            benchmark::DoNotOptimize (text.data());
            ++delivered;
        };

        for (auto _ : state)
        {
            for (int i = 0; i < LiveMidiEventQueue::capacity; ++i)
            {
                auto e = noteEvent (i);
                e.kind = (i & 1) ? LiveMidiEvent::noteOff : LiveMidiEvent::noteOn;
                queue.push (e);
            }

            const auto start = Clock::now();
            benchmark::DoNotOptimize (session.recorder->pollHardwareMidi (queue, onNote));
            state.SetIterationTime (std::chrono::duration<double> (Clock::now() - start).count());
        }

        state.counters["events"] = (double) delivered / (double) state.iterations();
    }

    // The same poll with nobody listening for the page's events: the drain and the
    // per-event decisions alone.
    void BM_PollHardwareMidiDrain2048WithoutPageObjects (benchmark::State& state)
    {
        LiveSession session;
        auto& queue = session.engine->getLiveMidi().getQueue();

        for (auto _ : state)
        {
            for (int i = 0; i < LiveMidiEventQueue::capacity; ++i)
            {
                auto e = noteEvent (i);
                e.kind = (i & 1) ? LiveMidiEvent::noteOff : LiveMidiEvent::noteOn;
                queue.push (e);
            }

            const auto start = Clock::now();
            benchmark::DoNotOptimize (session.recorder->pollHardwareMidi (queue, nullptr));
            state.SetIterationTime (std::chrono::duration<double> (Clock::now() - start).count());
        }
    }

    // One 128-frame stereo block of the preview voice at 48 kHz, against the block's
    // period (2.667 ms): the "percentOfPeriod" counter.
    void BM_PreviewSynthBlock128At48k (benchmark::State& state)
    {
        te::HeadlessAudioIODevice device ({}, te::HeadlessAudioIODeviceType::Clock::stepped);
        device.open (0, 3, 48000.0, 128);

        MidiPreviewSynth synth;
        synth.audioDeviceAboutToStart (&device);
        synth.startNote (60, 0.8f);

        float left[128] = {}, right[128] = {};
        float* outputs[] = { left, right };

        const auto start = Clock::now();

        for (auto _ : state)
        {
            synth.render (outputs, 2, 128);
            benchmark::DoNotOptimize (left[127]);
        }

        const auto perBlock = std::chrono::duration<double> (Clock::now() - start).count() / (double) state.iterations();
        state.counters["percentOfPeriod"] = 100.0 * perBlock / (128.0 / 48000.0);
    }
} // namespace

BENCHMARK (BM_LiveMidiQueuePushUncontended)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_LiveMidiQueueDrain2048)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_LiveMidiQueueFourProducers)->Unit (benchmark::kMillisecond)->UseRealTime();
#if OSTREVANE_BENCH_HAS_BOOST_LOCKFREE
BENCHMARK (BM_BoostLockfreeQueuePushUncontended)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_BoostLockfreeQueueDrain2048)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_BoostLockfreeQueueFourProducers)->Unit (benchmark::kMillisecond)->UseRealTime();
#endif
BENCHMARK (BM_PollHardwareMidiDrain2048)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_PollHardwareMidiDrain2048WithoutPageObjects)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_PreviewSynthBlock128At48k)->Unit (benchmark::kNanosecond);
