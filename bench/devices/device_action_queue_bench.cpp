#include "base/PrefixingStreamBuf.h"
#include "engine/DeviceActionQueue.h"
#include "engine/DeviceLogLine.h"
#include "te/devices/HeadlessAudioIODeviceType.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <benchmark/benchmark.h>
#include <fstream>
#include <iostream>
#include <malloc.h>

namespace
{
using namespace ostrevane;
using ostrevane::engine::DeviceAction, ostrevane::engine::DeviceActionQueue, ostrevane::engine::deviceLogLine;

struct IdleEngine : DeviceActionQueue::Host
{
    int currentEditGeneration() const override   { return 1; }
    bool isEditRecording() const override        { return false; }
    bool isOpenDeviceMissing() const override    { return false; }
    bool isPickerMode() const override           { return false; }
    bool isShuttingDown() const override         { return false; }
};

/** 100,000 actions with empty apply steps while a lease holds the queue, half of them
    equal to the one before (merged), then the lease ends and all of them run. Answers
    how many completions ran. */
int runHundredThousandActions (IdleEngine& engine)
{
    int answered = 0;
    DeviceActionQueue queue (engine);
    const auto lease = queue.takeLease ({});

    // The queue's "runs after it" line is written for every queued action; it is part of
    // what an action costs.
    for (int i = 0; i < 100000; ++i)
    {
        DeviceAction action;
        action.kind = "bufferSize";
        action.inputName = juce::String (i / 2);
        action.apply = [] { return juce::var(); };
        action.completions.push_back ([&answered] (const juce::var&) { ++answered; });
        queue.run (std::move (action));
    }

    queue.endLease (lease);
    return answered;
}

size_t heapInUse()
{
    return (size_t) ::mallinfo2().uordblks;
}

void BM_DeviceActionQueue100k (benchmark::State& state)
{
    IdleEngine engine;
    int answered = 0;
    runHundredThousandActions (engine);   // the stream's and the allocator's first growth
    const auto heapBefore = heapInUse();

    for (auto _ : state)
        answered = runHundredThousandActions (engine);

    state.counters["answered"] = answered;
    state.counters["heap_growth_bytes"] = (double) heapInUse() - (double) heapBefore;
}
BENCHMARK (BM_DeviceActionQueue100k)->Unit (benchmark::kMillisecond)->Iterations (3);

/** The same run with standard output going through the application's console layer (a
    prefixed line written and synced per line) into /dev/null, as the program writes it. */
void BM_DeviceActionQueue100kThroughTheConsole (benchmark::State& state)
{
    IdleEngine engine;
    std::filebuf devNull;
    devNull.open ("/dev/null", std::ios::out);
    PrefixingStreamBuf console (&devNull);
    auto* saved = std::cout.rdbuf (&console);
    int answered = 0;

    for (auto _ : state)
        answered = runHundredThousandActions (engine);

    std::cout.rdbuf (saved);
    state.counters["answered"] = answered;
}
BENCHMARK (BM_DeviceActionQueue100kThroughTheConsole)->Unit (benchmark::kMillisecond)->Iterations (3);

/** What the queue's 50,000 "runs after it" lines of the run above cost on their own:
    formatted the same way and written through the device log line. */
void BM_DeviceLogLines50k (benchmark::State& state)
{
    for (auto _ : state)
        for (int i = 0; i < 100000; i += 2)
            deviceLogLine (juce::String ("[session-audio] Another device action is in flight; ") + "bufferSize" + " '"
                           + juce::String (i / 2) + "' / '" + juce::String() + "' runs after it");
}
BENCHMARK (BM_DeviceLogLines50k)->Unit (benchmark::kMillisecond)->Iterations (3);

/** The same lines' formatting alone, without writing them. */
void BM_DeviceLogLineFormatting50k (benchmark::State& state)
{
    for (auto _ : state)
        for (int i = 0; i < 100000; i += 2)
            benchmark::DoNotOptimize (juce::String ("[session-audio] Another device action is in flight; ") + "bufferSize" + " '"
                                      + juce::String (i / 2) + "' / '" + juce::String() + "' runs after it");
}
BENCHMARK (BM_DeviceLogLineFormatting50k)->Unit (benchmark::kMillisecond)->Iterations (3);

/** One block of the simulated device with a loopback input, as its clock thread runs it. */
void BM_SimulatedLoopbackBlock (benchmark::State& state)
{
    auto spec = te::parseSimulatedAudioDescription (R"({"types": [{"name": "Sim", "separateInputsAndOutputs": false, "devices": [
        {"name": "Loop", "inputs": 2, "outputs": 2, "signal": {"loopback": {"delaySamples": 4800}}}]}]})").types.getFirst();
    te::HeadlessAudioIODeviceType type (spec);
    type.setClock (te::HeadlessAudioIODeviceType::Clock::stepped);
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Loop", "Loop"));
    device->open (3, 3, 48000.0, 512);

    struct Copy : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext (const float* const* ins, int, float* const* outs, int numOuts, int n,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            for (int ch = 0; ch < numOuts; ++ch)
                juce::FloatVectorOperations::add (outs[ch], ins[0], n);
        }
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    } callback;

    device->start (&callback);

    for (auto _ : state)
        static_cast<te::HeadlessAudioIODevice&> (*device).step();

    device->stop();
}
BENCHMARK (BM_SimulatedLoopbackBlock)->Unit (benchmark::kMicrosecond);

} // namespace

#include "devices/LoopbackTester.h"

namespace
{
/** The lag search of one calibration: a 72,000-sample recording (1.5 s at 48 kHz). */
void BM_FindOnsetLag72k (benchmark::State& state)
{
    juce::Random random (7);
    const auto signal = ostrevane::devices::LoopbackTester::makeCalibrationSignal (random);
    std::vector<float> recording (72000, 0.0f);

    for (int i = 0; i < signal.getNumSamples(); ++i)
        recording[(size_t) (4800 + i)] = signal.getSample (0, i) * 0.3f;

    for (auto _ : state)
        benchmark::DoNotOptimize (ostrevane::devices::LoopbackTester::findOnsetLag (recording.data(), (int) recording.size()));
}
BENCHMARK (BM_FindOnsetLag72k)->Unit (benchmark::kMillisecond);

/** The tester's audio callback for 512 frames of 2 channels. */
void BM_LoopbackTesterBlock (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInit;
    juce::AudioDeviceManager devices;
    ostrevane::devices::LoopbackTester tester (devices, [] (std::optional<int>) {});
    te::HeadlessAudioIODeviceType type;
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Dev A", "Dev A"));
    device->open (3, 3, 48000.0, 512);
    tester.audioDeviceAboutToStart (device.get());
    juce::Random random (3);
    tester.start (ostrevane::devices::LoopbackTester::makeCalibrationSignal (random));

    juce::AudioBuffer<float> in (2, 512), out (2, 512);
    in.clear();
    const juce::AudioIODeviceCallbackContext context;

    for (auto _ : state)
        tester.audioDeviceIOCallbackWithContext (in.getArrayOfReadPointers(), 2, out.getArrayOfWritePointers(), 2, 512, context);
}
BENCHMARK (BM_LoopbackTesterBlock)->Unit (benchmark::kMicrosecond);
} // namespace
