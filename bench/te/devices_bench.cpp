// Live input hot paths: MIDI from several device threads into the audio thread, and
// audio input blocks handed to instances and consumers.

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/devices/InputDeviceInstance.h"
#include "te/devices/InputFeed.h"
#include "te/devices/MidiInputDevice.h"
#include "te/devices/WaveInputDevice.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>

namespace
{
using namespace te;
using Clock = std::chrono::steady_clock;

// Seconds on the steady clock that also paces the threads, so times taken on different threads can
// be subtracted and never jump with the system time.
double nowSeconds()
{
    return std::chrono::duration<double> (Clock::now().time_since_epoch()).count();
}

/** 4 physical inputs, each fed 5,000 events/s by its own thread (in bursts of 10 every
    2 ms, as a busy controller sends them), for one second, while an audio thread at
    48 kHz / 256 drains them. Counts losses and the delay from a message's arrival to
    the block that hands it to the graph. */
void BM_MidiInput_4Devices_5000PerSecond (benchmark::State& state)
{
    constexpr int numDevices = 4, eventsPerSecond = 5000, burst = 10;
    constexpr double rate = 48000.0;
    constexpr int block = 256;
    const auto period = std::chrono::duration<double> (block / rate);

    for (auto _ : state)
    {
        InputFeed feed;
        // Declared before the devices that get its address as merge target, so it is destroyed
        // after them.
        VirtualMidiInputDevice allMidiIn (feed.getEpoch(), "all_midi_in", "all_midi_in");
        std::vector<std::unique_ptr<PhysicalMidiInputDevice>> devices;
        juce::Array<InputDevice*> published { &allMidiIn };

        for (int i = 0; i < numDevices; ++i)
        {
            devices.push_back (std::make_unique<PhysicalMidiInputDevice> (feed.getEpoch(), juce::MidiDeviceInfo ("Keys " + juce::String (i), {})));
            devices.back()->setMergeTarget (&allMidiIn);
            published.add (devices.back().get());
        }

        // The device list is complete before the audio and producer threads start; they only use
        // it from here on.
        feed.setDevices (published);

        std::atomic<bool> done { false };
        std::atomic<long> received { 0 }, mergedReceived { 0 };

        std::thread audio ([&]
        {
            auto next = Clock::now();

            for (;;)
            {
                // Read before the block is processed, not after: once it is true the producers
                // have finished, so this last pass still drains what they pushed since the
                // previous one.
                const auto finished = done.load();
                feed.processBlock (nullptr, 0, block);

                for (auto& d : devices)
                {
                    received.fetch_add (d->getMessagesForCurrentBlock().size(), std::memory_order_relaxed);
                }

                // Counted apart from the devices' own messages, because the same event is expected
                // here a second time through the merge target.
                mergedReceived.fetch_add (allMidiIn.getMessagesForCurrentBlock().size(), std::memory_order_relaxed);

                if (finished)
                    break;

                // The deadline advances by a fixed 5.33 ms (256 / 48000) instead of being taken
                // from the current time, so a late wake-up does not slow the average rate.
                next += std::chrono::duration_cast<Clock::duration> (period);
                std::this_thread::sleep_until (next);
            }
        });

        std::vector<std::thread> producers;

        for (int p = 0; p < numDevices; ++p)
            producers.emplace_back ([&, p]
            {
                auto next = Clock::now();
                const auto gap = std::chrono::duration<double> ((double) burst / eventsPerSecond);

                // 5000 events in bursts of 10 make 500 rounds; at 10 / 5000 = 2 ms each, a
                // producer runs for about one second.
                for (int sent = 0; sent < eventsPerSecond; sent += burst)
                {
                    for (int i = 0; i < burst; ++i)
                    {
                        // Each burst is one controller message and nine different notes, 61 to 69,
                        // on a channel of the producer's own.
                        auto m = (i == 0) ? juce::MidiMessage::controllerEvent (p + 1, 1, 64)
                                          : juce::MidiMessage::noteOn (p + 1, 60 + i, 0.5f);
                        m.setTimeStamp (nowSeconds());
                        devices[(size_t) p]->handleIncomingMidiMessage (m);
                    }

                    next += std::chrono::duration_cast<Clock::duration> (gap);
                    std::this_thread::sleep_until (next);
                }
            });

        for (auto& t : producers)
            t.join();

        // Set only after every producer has been joined; the audio thread relies on this for its
        // final drain.
        done = true;
        audio.join();

        std::uint32_t dropped = allMidiIn.getNumDroppedMessages();
        for (auto& d : devices)
            dropped += d->getNumDroppedMessages();

        state.counters["sent"] = (double) (numDevices * eventsPerSecond);
        state.counters["received"] = (double) received.load();
        state.counters["mergedReceived"] = (double) mergedReceived.load();
        // Adds the drops reported by all inputs, the merged one included, to the shortfall of the
        // devices' messages against the 20,000 sent.
        state.counters["lost"] = (double) dropped + (double) (numDevices * eventsPerSecond - received.load());
    }
}
// One iteration is already a full second of traffic. Real time is used because the work happens on
// other threads, which the main thread's CPU time would miss.
BENCHMARK (BM_MidiInput_4Devices_5000PerSecond)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();

/** Arrival to graph: a message pushed at a random moment is in the block array of the
    first callback after it; the delay, in block periods, is at most 1. */
void BM_MidiInputToGraphLatency (benchmark::State& state)
{
    constexpr double rate = 48000.0;
    constexpr int block = 128;
    const auto period = block / rate;

    for (auto _ : state)
    {
        InputFeed feed;
        PhysicalMidiInputDevice device (feed.getEpoch(), { "Keys", {} });
        feed.setDevices ({ &device });

        std::atomic<bool> done { false };
        std::atomic<double> sentAt { 0.0 };
        std::atomic<juce::int64> sentBeforeBlock { 0 };
        double worst = 0, total = 0;
        juce::int64 worstBlocks = 0;
        long count = 0;

        std::thread audio ([&]
        {
            auto next = Clock::now();

            while (! done.load())
            {
                // Taken before the feed runs, so the delay ends at the start of the delivering
                // block and leaves out the time spent processing it.
                const auto blockStart = nowSeconds();
                feed.processBlock (nullptr, 0, block);

                if (device.getMessagesForCurrentBlock().size() > 0)
                {
                    // Wall-clock delay includes this thread's own wake-up lateness; the
                    // count of callbacks between arrival and delivery does not.
                    const auto delay = (blockStart - sentAt.load()) / period;
                    worst = std::max (worst, delay);
                    worstBlocks = std::max (worstBlocks, feed.getNumBlocks() - sentBeforeBlock.load());
                    total += delay;
                    // Counts blocks that delivered something, not messages: two notes can be as
                    // little as 2 ms apart, less than the 2.67 ms period, and then share one block
                    // and one delay.
                    ++count;
                }

                next += std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (period));
                std::this_thread::sleep_until (next);
            }
        });

        // The fixed seed gives the same sequence of gaps in each run.
        juce::Random random (1);

        for (int i = 0; i < 400; ++i)
        {
            // Gaps of 2000 to 4999 microseconds are not tied to the 2667 microsecond period, so
            // arrivals fall at varying points within a block.
            std::this_thread::sleep_for (std::chrono::microseconds (2000 + random.nextInt (3000)));
            // Time and block count are stored before the message is pushed, so the audio thread
            // finds them already set when it sees that message.
            sentAt = nowSeconds();
            sentBeforeBlock = feed.getNumBlocks();
            device.handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, 60, 0.5f));
        }

        // About seven periods, enough for the last note to be picked up; this audio loop makes no
        // extra pass once it sees the flag.
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        done = true;
        // The totals are plain variables written by the audio thread, so they may be read only
        // after this join.
        audio.join();

        state.counters["meanDelayBlocks"] = count > 0 ? total / (double) count : 0.0;
        state.counters["maxDelayBlocks"] = worst;
        state.counters["maxCallbacksToDelivery"] = (double) worstBlocks;
        state.counters["delivered"] = (double) count;
    }
}
BENCHMARK (BM_MidiInputToGraphLatency)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();

/** Keeps the benchmark's settings out of the user's own settings file. */
struct TempStorage : PropertyStorage
{
    TempStorage() : PropertyStorage ("Ostrevane Pro Bench") {}
    juce::File getAppPrefsFolder() override   { return folder.getFile(); }
    // Lives as long as the storage object, which is handed to the engine; JUCE deletes the
    // temporary file when this member is destroyed.
    juce::TemporaryFile folder;
};

/** The audio thread's cost per block: 16 stereo wave inputs, each with an instance and
    2 consumers, and 4 MIDI inputs with 4 messages waiting each. */
void BM_InputFeedProcessBlock (benchmark::State& state)
{
    constexpr int numChannels = 32, block = 128;

    // A consumer that does next to nothing, so the time measured is the feed's and the instances'.
    // It reads one sample and keeps a sum so that the delivery has a visible result; a block must
    // have at least one channel and one frame.
    struct Sum : InputDeviceInstance::Consumer
    {
        void acceptInputBuffer (const InputDeviceInstance::AudioBlockView& v) override   { total += v.channels[0][v.numFrames - 1]; }
        void handleIncomingMidiMessage (const juce::MidiMessage& m) override            { total += (float) m.getRawDataSize(); }
        float total = 0;
    };

    juce::ScopedJuceInitialiser_GUI juce;
    Engine engine (std::make_unique<TempStorage>(), nullptr, nullptr);
    auto edit = Edit::createEmptyEdit ({ engine, {}, {} });

    InputFeed feed;
    std::vector<std::unique_ptr<WaveInputDevice>> waves;
    std::vector<std::unique_ptr<PhysicalMidiInputDevice>> midis;
    std::vector<std::unique_ptr<InputDeviceInstance>> instances;
    std::vector<std::unique_ptr<Sum>> consumers;
    juce::Array<InputDevice*> published;

    // Steps by two: channels 0 and 1 form the first input, 30 and 31 the sixteenth.
    for (int c = 0; c < numChannels; c += 2)
    {
        waves.push_back (std::make_unique<WaveInputDevice> (feed.getEpoch(), "in", "in" + juce::String (c), juce::Array<int> { c, c + 1 }));
        published.add (waves.back().get());
    }

    for (int i = 0; i < 4; ++i)
    {
        midis.push_back (std::make_unique<PhysicalMidiInputDevice> (feed.getEpoch(), juce::MidiDeviceInfo ("m", {})));
        published.add (midis.back().get());
    }

    // Wave and MIDI inputs are treated alike: 20 devices give 20 instances and 40 consumers.
    for (auto* d : published)
    {
        instances.push_back (std::make_unique<InputDeviceInstance> (*d, *edit));

        for (int i = 0; i < 2; ++i)
        {
            consumers.push_back (std::make_unique<Sum>());
            instances.back()->addConsumer (consumers.back().get());
        }
    }

    feed.setDevices (published);

    juce::AudioBuffer<float> input (numChannels, block);
    input.clear();

    for (auto _ : state)
    {
        // Refilling the four MIDI inputs is left out of the timing, but each timed block still
        // finds 16 fresh messages to deliver.
        state.PauseTiming();
        for (auto& m : midis)
            for (int i = 0; i < 4; ++i)
                m->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, 60 + i, 0.5f));
        state.ResumeTiming();

        feed.processBlock (input.getArrayOfReadPointers(), numChannels, block);
        benchmark::DoNotOptimize (consumers[0]->total);
    }

    // The instances hold plain pointers to the consumers, which are declared later and would be
    // destroyed first, so the instances are cleared by hand. The feed then lets go of the devices,
    // which are also destroyed before it.
    instances.clear();
    feed.setDevices ({});
}
BENCHMARK (BM_InputFeedProcessBlock);

} // namespace
