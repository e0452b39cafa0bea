// The engine's device callback per block while playing: transport commands, graph
// swap check, loop handling and click, around an empty Edit's graph and one of 16
// tracks (each with a wave clip and the default volume and level plug-ins).

#include "te/AudioTrack.h"
#include "te/DeviceManager.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/playback/DeviceCallback.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

namespace
{
/** An Engine with its settings in a scratch home, an Edit playing in a loop, and the
    engine's callback driven by hand at 48 kHz. */
struct PlayingEdit
{
    // Tells the engine not to initialise its device manager by itself and asks for no graph
    // threads; PlayingEdit prepares the callback and calls it from the benchmark's thread.
    struct Behaviour final : te::EngineBehaviour
    {
        bool autoInitialiseDeviceManager() override     { return false; }
        int getNumberOfGraphThreads() override          { return 0; }
    };

    PlayingEdit (int numTracks, int blockSize)
    {
        // The environment has to point at the scratch home before the engine is constructed, or
        // settings read during construction would come from the user's own directories. The
        // variables stay set for the rest of the process.
        home.createDirectory();
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        ::setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
        ::setenv ("XDG_DATA_HOME", home.getChildFile (".local/share").getFullPathName().toRawUTF8(), 1);

        engine = std::make_unique<te::Engine> (nullptr, nullptr, std::make_unique<Behaviour>());
        edit = te::Edit::createEmptyEdit ({ *engine, {}, {} });

        const auto source = writeSine (home.getChildFile ("sine.wav"));

        for (int i = 0; i < numTracks; ++i)
            if (auto track = edit->insertNewAudioTrack ({ nullptr, nullptr }))
                track->insertWaveClip ("clip", source, { te::TimeRange (te::TimePosition(), te::TimeDuration::fromSeconds (10.0)), {} });

        callback().prepare (48000.0, blockSize);
        output.setSize (2, blockSize);

        // The 8 s loop lies inside the 10 s clips, so playback wraps before the audio runs out.
        // The step() at the end runs the first callback after play() here, which keeps it out of
        // the timed loop.
        auto& transport = edit->getTransport();
        transport.setLoopRange ({ te::TimePosition(), te::TimePosition::fromSeconds (8.0) });
        transport.setLooping (true);
        transport.play (false);
        step();
    }

    // The order matters: callback() goes through the engine, so the callback is stopped before the
    // engine is destroyed, and the edit goes before the engine it was created with. The scratch
    // home is deleted once neither is left to use it.
    ~PlayingEdit()
    {
        edit = nullptr;
        callback().audioDeviceStopped();
        engine = nullptr;
        home.deleteRecursively();
    }

    te::DeviceCallback& callback()  { return engine->getDeviceManager().getDeviceCallback(); }

    void step()
    {
        callback().process (nullptr, 0, output.getArrayOfWritePointers(), 2, output.getNumSamples());
    }

    static juce::File writeSine (const juce::File& file)
    {
        juce::AudioBuffer<float> buffer (2, 48000 * 10);

        for (int i = 0; i < buffer.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample (ch, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * i / 48000.0));

        juce::WavAudioFormat wav;
        // The writer owns the file stream and is destroyed on return, so the WAV file is complete
        // by the time the caller puts it in a clip.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 2, 24, {}, 0));
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        return file;
    }

    // Declared first so that JUCE is initialised before the other members are built and shut down
    // after they are destroyed.
    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::File home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ostrevane-transport-bench", {});
    std::unique_ptr<te::Engine> engine;
    std::unique_ptr<te::Edit> edit;
    juce::AudioBuffer<float> output;
};

void runCallbacks (benchmark::State& state, int numTracks)
{
    const auto blockSize = (int) state.range (0);
    PlayingEdit rig (numTracks, blockSize);
    rig.edit->setClickTrackEnabled (true);
    // Drops the callback already run by the constructor, so the mean and maximum cover the blocks
    // stepped from here on.
    rig.callback().resetCpuStatistics();

    for (auto _ : state)
    {
        rig.step();
        benchmark::DoNotOptimize (rig.output.getReadPointer (0));
    }

    const auto stats = rig.callback().getCpuStatistics();
    state.counters["meanCallback_us"] = stats.meanCallbackSeconds * 1.0e6;
    state.counters["maxCallback_us"] = stats.maxCallbackSeconds * 1.0e6;
    // The time available per block, to hold the two figures above against: 256 frames give 5333
    // us, 480 give 10000 us.
    state.counters["period_us"] = blockSize / 48000.0 * 1.0e6;
}

void BM_DeviceCallback_EmptyEdit (benchmark::State& state)     { runCallbacks (state, 0); }
void BM_DeviceCallback_16Tracks (benchmark::State& state)      { runCallbacks (state, 16); }

/** A seek command every block: the command queue and the acknowledgement path. */
void BM_DeviceCallback_SeekEveryBlock (benchmark::State& state)
{
    // Each seek is 10 ms past the previous one while a block plays only 256 / 48000 = 5.3 ms, so
    // the target is a real jump and not where playback had got to anyway. Positions return to 0 at
    // about 7 s, inside the 8 s loop.
    PlayingEdit rig (0, 256);
    double position = 0.0;

    for (auto _ : state)
    {
        rig.edit->getTransport().setPosition (te::TimePosition::fromSeconds (position));
        position = position < 7.0 ? position + 0.01 : 0.0;
        rig.step();
    }
}

} // namespace

BENCHMARK (BM_DeviceCallback_EmptyEdit)->Arg (256)->Arg (480)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_DeviceCallback_16Tracks)->Arg (256)->Arg (480)->Unit (benchmark::kMicrosecond);
// Takes no Arg because its block size is fixed at 256; the two above read theirs through
// state.range (0).
BENCHMARK (BM_DeviceCallback_SeekEveryBlock)->Unit (benchmark::kMicrosecond);
