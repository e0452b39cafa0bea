#include "support/Waiting.h"
#include "support/te/GraphTestSupport.h"
#include "te/DeviceManager.h"
#include "te/Identifiers.h"
#include "te/devices/MidiInputDevice.h"
#include "te/graph/FileCache.h"
#include "te/playback/DeviceCallback.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

#include <gtest/gtest.h>
#include <cmath>
#include <thread>

namespace
{
using namespace te;
using ostrevane::test::ChannelProbePlugin;
using ostrevane::test::GraphFixture;

struct PlaybackGraphLiveTest : testing::Test, GraphFixture
{
    std::unique_ptr<PlaybackGraph> liveGraph (std::function<void (AudioTrack&, std::vector<std::unique_ptr<TrackInput>>&)> inputs = {})
    {
        GraphSettings s;
        s.sampleRate = 48000.0;
        s.blockSize = 480;
        s.useThreadPool = false;
        s.createTrackInputs = std::move (inputs);
        return PlaybackGraph::build (*edit, s);
    }

    static void deliverPosted()     { ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar()); }

    /** Marks `track` as a target of the input `deviceID` in the Edit's input state. */
    void addInputDestination (const juce::String& deviceID, const Track& track, bool armed, bool monitoring)
    {
        auto inputs = edit->state.getOrCreateChildWithName (IDs::INPUTDEVICES, nullptr);
        auto device = inputs.getChildWithProperty (IDs::deviceID, deviceID);

        if (! device.isValid())
        {
            device = juce::ValueTree (IDs::INPUTDEVICE, { { IDs::deviceID, deviceID } });
            inputs.appendChild (device, nullptr);
        }

        device.appendChild (juce::ValueTree (IDs::INPUTDEVICEDESTINATION, { { IDs::targetID, track.itemID.toString() },
                                                                            { IDs::armed, armed },
                                                                            { IDs::monitoring, monitoring } }), nullptr);
    }
};

//==============================================================================
/** The engine's callback, stepped by hand at 48 kHz in blocks of 480. */
struct Stepper
{
    explicit Stepper (DeviceCallback& c) : callback (c), output (2, 480)   { callback.prepare (48000.0, 480); }
    ~Stepper()                                                              { callback.audioDeviceStopped(); }

    /** Steps one block at a time, running the message loop in between, until a block's
        peak is within 0.1 dB of `db` (below -99 dB for silence). False when the audio
        of `maxBlocks` blocks has been used up first. */
    bool stepUntilPeakDb (float db, int maxBlocks)
    {
        for (int i = 0; i < maxBlocks; ++i)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            const auto peak = stepPeakDb (1);

            if (db < -150.0f ? peak < -99.0f : std::abs (peak - db) < 0.1f)
                return true;
        }

        return false;
    }

    /** Peak of the left channel over `numBlocks` callbacks. */
    float stepPeakDb (int numBlocks)
    {
        float peak = 0.0f;

        for (int i = 0; i < numBlocks; ++i)
        {
            callback.process (nullptr, 0, output.getArrayOfWritePointers(), 2, 480);
            peak = std::max (peak, output.getMagnitude (0, 0, 480));
        }

        return juce::Decibels::gainToDecibels (peak, -200.0f);
    }

    DeviceCallback& callback;
    juce::AudioBuffer<float> output;
};

// Curve edits reach the graph that is playing: no rebuild, and a curve that stops
// playing hands the parameter back to its explicit value. Edits are published a few
// milliseconds later (a drag's many edits at once): each step waits until its edit is
// heard, for as long as the clip lasts.
TEST_F (PlaybackGraphLiveTest, AutomationEditsReachLivePlaybackWithoutARebuild)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", 48000.0, 60.0, 1000.0, -6.0), 0.0, 60.0);
    auto* volume = track->getVolumePlugin();
    auto& curve = volume->volParam->getCurve();

    Stepper device (engine.getDeviceManager().getDeviceCallback());
    auto& transport = edit->getTransport();
    ASSERT_TRUE (transport.play (false));
    deliverPosted();
    EXPECT_NEAR (device.stepPeakDb (10), -6.0f, 0.1f);

    auto* context = transport.getCurrentPlaybackContext();
    ASSERT_NE (context, nullptr);
    const auto rebuilds = context->getNumGraphRebuilds();

    struct Step { const char* name; std::function<void()> edit; float expectedDb; };
    const Step steps[] {
        { "a curve appears at -100 dB",  [&] { curve.addPoint (TimePosition(), 0.0f, 0.0f, nullptr);
                                               curve.addPoint (TimePosition::fromSeconds (20.0), 0.0f, 0.0f, nullptr); }, -200.0f },
        { "its points move to -12 dB",   [&] { const auto p = std::exp ((-12.0f - 6.0f) * 0.05f);
                                               curve.clear (nullptr);
                                               curve.addPoint (TimePosition(), p, 0.0f, nullptr);
                                               curve.addPoint (TimePosition::fromSeconds (20.0), p, 0.0f, nullptr); }, -18.0f },
        { "the explicit value moves under the curve", [&] { volume->setVolumeDb (-3.0f); }, -18.0f },
        { "bypassed: the explicit value", [&] { curve.setBypass (true); }, -9.0f },
        { "back on",                     [&] { curve.setBypass (false); }, -18.0f },
        { "cleared: the explicit value", [&] { curve.clear (nullptr); }, -9.0f },
    };

    for (auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        step.edit();
        ASSERT_TRUE (device.stepUntilPeakDb (step.expectedDb, 4000)) << "never heard";
        device.stepPeakDb (2);     // the 5 ms of a gain ramp, if any
        const auto db = device.stepPeakDb (5);

        if (step.expectedDb < -150.0f)
            EXPECT_LT (db, -99.0f);
        else
            EXPECT_NEAR (db, step.expectedDb, 0.1f);
    }

    EXPECT_EQ (context->getNumGraphRebuilds(), rebuilds);
    transport.stop (false, true);
}

// Edits are coalesced, never lost: whether a drag's edits come all in one turn of the
// message loop or one per turn, and however late the publishing timer fires, what
// plays in the end is the last edit.
TEST_F (PlaybackGraphLiveTest, TheLastOfABurstOfAutomationEditsIsWhatPlays)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", 48000.0, 60.0, 1000.0, -6.0), 0.0, 60.0);
    auto& curve = track->getVolumePlugin()->volParam->getCurve();

    const auto curveAt = [&] (float gainDb)
    {
        const auto p = std::exp ((gainDb - 6.0f) * 0.05f);
        curve.clear (nullptr);
        curve.addPoint (TimePosition(), p, 0.0f, nullptr);
        curve.addPoint (TimePosition::fromSeconds (60.0), p, 0.0f, nullptr);
    };

    Stepper device (engine.getDeviceManager().getDeviceCallback());
    auto& transport = edit->getTransport();
    ASSERT_TRUE (transport.play (false));
    deliverPosted();
    device.stepPeakDb (2);

    auto* context = transport.getCurrentPlaybackContext();
    ASSERT_NE (context, nullptr);
    const auto rebuilds = context->getNumGraphRebuilds();

    struct Case { const char* name; bool turnBetweenEdits; float lastGainDb; };
    const Case cases[] {
        { "all in one turn", false, -20.0f },
        { "one per turn",    true,  -9.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        for (int i = 40; i >= 0; --i)
        {
            curveAt (c.lastGainDb + 0.5f * (float) i);

            if (c.turnBetweenEdits)
                deliverPosted();
        }

        ASSERT_TRUE (device.stepUntilPeakDb (-6.0f + c.lastGainDb, 4000)) << "the last edit never played";
        device.stepPeakDb (2);
        EXPECT_NEAR (device.stepPeakDb (5), -6.0f + c.lastGainDb, 0.1f);
    }

    EXPECT_EQ (context->getNumGraphRebuilds(), rebuilds);
    transport.stop (false, true);
}

//==============================================================================
// A keyed plug-in takes the key track's audio into the inputs its wires name; the key
// track runs first even when it comes later in the Edit.
TEST_F (PlaybackGraphLiveTest, SidechainWiresRouteTheKeyTrack)
{
    auto keyed = addTrack();
    auto key = addTrack();      // after the keyed track: it must still run before it
    addClip (*keyed, sineFile ("own", 48000.0, 1.0, 1000.0, -12.0), 0.0, 1.0);
    addClip (*key, sineFile ("key", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);
    key->getVolumePlugin()->setPan (-1.0f);    // the key's right channel is silent

    auto* probe = addPlugin<ChannelProbePlugin> (*keyed, 0);
    ASSERT_NE (probe, nullptr);
    probe->setSidechainSourceID (key->itemID);

    const float own = 0.2512f, k = 0.5012f;

    struct Case
    {
        const char* name;
        std::vector<std::pair<int, int>> wires;
        int channels;
        std::array<float, 4> peaks;
    };

    const Case cases[] {
        { "no wires: own audio, then the key",  {},                                  4, { own, own, k, 0.0f } },
        { "key only, into the main inputs",     { { 2, 0 }, { 3, 1 } },              2, { k, 0.0f, 0.0f, 0.0f } },
        { "key left into both key inputs",      { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 2, 3 } }, 4, { own, own, k, k } },
        { "crossed",                            { { 1, 0 }, { 2, 1 } },              2, { own, k, 0.0f, 0.0f } },
        { "two wires into one input add up",    { { 0, 0 }, { 2, 0 } },              1, { own + k, 0.0f, 0.0f, 0.0f } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        while (probe->getNumWires() > 0)
        {
            const auto w = probe->getWire (0);
            probe->breakConnection (w.sourceChannelIndex, w.destChannelIndex);
        }

        for (auto& [src, dst] : c.wires)
            probe->makeConnection (src, dst, nullptr);

        auto graph = liveGraph();
        probe->clear();
        runGraph (*graph, 0.0, 0.01, false);
        EXPECT_EQ (probe->numBlocks.load(), 1);
        EXPECT_GT (std::max ({ probe->peaks[0].load(), probe->peaks[1].load(), probe->peaks[2].load() }), 0.4f)
            << "the key reaches the first block";

        probe->clear();
        runGraph (*graph, 0.01, 0.01, false);
        EXPECT_EQ (probe->lastNumChannels.load(), std::max (2, c.channels));

        for (int ch = 0; ch < 4; ++ch)
            EXPECT_NEAR (probe->peaks[(size_t) ch].load(), c.peaks[(size_t) ch], 0.002f) << "input " << ch;

        graph->releaseResources();
    }
}

//==============================================================================
// During a take, a track that records silences its own clips (when the behaviour asks
// for it); a MIDI input that keeps the track audible says otherwise, at once.
TEST_F (PlaybackGraphLiveTest, TracksThatRecordMuteTheirClipsDuringATake)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", 48000.0, 2.0, 1000.0, -6.0), 0.0, 2.0);
    engine.getDeviceManager().scanMidiDevicesNow();
    auto midi = engine.getDeviceManager().findMidiInputDeviceForID (DeviceManager::allMidiInID);
    ASSERT_NE (midi, nullptr);

    auto levelDb = [this] (bool recording, bool muteBehaviour)
    {
        behaviour->muteContents = muteBehaviour;
        auto graph = liveGraph();
        const auto db = peakDb (runGraph (*graph, 0.5, 0.05, false, recording), 480);
        graph->releaseResources();
        return db;
    };

    // Not armed: plays while recording.
    EXPECT_NEAR (levelDb (true, true), -6.0f, 0.1f);

    addInputDestination (DeviceManager::allMidiInID, *track, true, false);
    midi->setKeepTrackContentsAudible (false);

    struct Case { const char* name; bool recording, muteBehaviour, keepAudible; bool silent; };
    const Case cases[] {
        { "armed MIDI input, recording",               true,  true,  false, true },
        { "not recording",                             false, true,  false, false },
        { "the behaviour keeps contents",              true,  false, false, false },
        { "the MIDI device keeps the track audible",   true,  true,  true,  false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        midi->setKeepTrackContentsAudible (c.keepAudible);
        const auto db = levelDb (c.recording, c.muteBehaviour);

        if (c.silent)
            EXPECT_LT (db, -150.0f);
        else
            EXPECT_NEAR (db, -6.0f, 0.1f);
    }

    // The keep-audible flag is read while playing, without a new graph.
    behaviour->muteContents = true;
    midi->setKeepTrackContentsAudible (false);
    auto graph = liveGraph();
    EXPECT_LT (peakDb (runGraph (*graph, 0.5, 0.05, false, true)), -150.0f);
    midi->setKeepTrackContentsAudible (true);
    EXPECT_NEAR (peakDb (runGraph (*graph, 0.55, 0.05, false, true), 480), -6.0f, 0.1f);
    graph->releaseResources();

    // An armed audio input mutes whatever the MIDI device says; renders never mute.
    addInputDestination ("some audio input", *track, true, false);
    graph = liveGraph();
    EXPECT_LT (peakDb (runGraph (*graph, 0.5, 0.05, false, true)), -150.0f);
    EXPECT_NEAR (peakDb (runGraph (*graph, 0.5, 0.05, true, true)), -6.0f, 0.1f);
    graph->releaseResources();
}

//==============================================================================
/** A track input that copies its source track's output into the track. */
struct CopyingInput : TrackInput
{
    explicit CopyingInput (EditItemID s) : source (s) {}
    EditItemID getSourceTrack() const override    { return source; }

    void process (const TrackInputBlock& b) noexcept override
    {
        ++calls;
        sawSource = sawSource || b.sourceTrackOutput != nullptr;

        if (b.sourceTrackOutput != nullptr)
            for (int ch = 0; ch < 2; ++ch)
                b.trackAudio.addFrom (ch, 0, *b.sourceTrackOutput, ch, 0, b.numSamples);
    }

    EditItemID source;
    int calls = 0;
    bool sawSource = false;
};

// A track that takes another track's output as its input (a track-wave input) runs
// after it, and gets this block's output from it.
TEST_F (PlaybackGraphLiveTest, TrackInputsGetTheirSourceTracksOutput)
{
    auto target = addTrack();
    auto source = addTrack();     // later in the Edit
    addClip (*source, sineFile ("sine", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);
    source->getOutput().setOutputToDeviceID ("(no output)");

    CopyingInput* input = nullptr;
    auto graph = liveGraph ([&] (AudioTrack& t, std::vector<std::unique_ptr<TrackInput>>& inputs)
    {
        if (&t == target.get())
        {
            auto in = std::make_unique<CopyingInput> (source->itemID);
            input = in.get();
            inputs.push_back (std::move (in));
        }
    });

    ASSERT_NE (input, nullptr);
    const auto out = runGraph (*graph, 0.0, 0.01, false);
    EXPECT_EQ (input->calls, 1);
    EXPECT_TRUE (input->sawSource);
    EXPECT_NEAR (peakDb (out), -6.0f, 0.1f) << "the source ran first, in the same block";
    graph->releaseResources();

    // Renders have no live inputs.
    auto p = Renderer::Parameters (*edit);
    p.sampleRateForAudio = 48000.0;
    p.time = { TimePosition(), TimePosition::fromSeconds (0.1) };
    p.checkNodesForAudio = false;
    p.destFile = files.file ("render.wav");
    const auto outcome = render (p);
    ASSERT_TRUE (outcome.ok) << outcome.error;
    EXPECT_LT (peakDb (readAudio (outcome.file)), -150.0f);
}

//==============================================================================
// A compressed source plays in a live graph while it is still being decoded, and on
// from the decoded copy once that is ready, sample for sample like a render.
TEST_F (PlaybackGraphLiveTest, CompressedSourcesPlayWhileBeingDecoded)
{
    const auto wav = sineFile ("long", 48000.0, 30.0, 440.0, -6.0);
    const auto flac = files.file ("long.flac");

    {
        std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (wav.createInputStream().release(), true));
        ASSERT_NE (reader, nullptr);
        auto stream = flac.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::FlacAudioFormat().createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        ASSERT_TRUE (writer->writeFromAudioReader (*reader, 0, -1));
    }

    auto track = addTrack();
    ASSERT_NE (addClip (*track, flac, 0.0, 30.0), nullptr);
    auto graph = liveGraph();

    // Each block is tried again until it sounds: the stream needs a moment to start.
    // Without it, nothing would ever sound before a rebuild.
    const int numBlocks = 100;
    juce::AudioBuffer<float> live (2, numBlocks * 480), block (2, 480);
    int retries = 0;

    for (int i = 0; i < numBlocks; ++i)
    {
        const auto sounds = [&]
        {
            GraphBlock b;
            b.editTime = { TimePosition::fromSeconds (i * 0.01), TimePosition::fromSeconds ((i + 1) * 0.01) };
            b.output = &block;
            b.numSamples = 480;
            b.isPlaying = true;
            graph->process (b);

            if (block.getMagnitude (0, 0, 480) > 0.4f)
                return true;

            ++retries;
            return false;
        };

        ASSERT_TRUE (ostrevane::test::waitUntil (sounds)) << "block " << i << " stayed silent";

        for (int ch = 0; ch < 2; ++ch)
            live.copyFrom (ch, i * 480, block, ch, 0, 480);
    }

    RecordProperty ("retries", retries);

    // Once decoded, the copy takes over; the live output matches a render exactly.
    juce::SharedResourcePointer<FileCache> cache;
    auto source = cache->getSource (flac, engine.getAudioFileFormatManager(), engine.getTemporaryFolder());
    ASSERT_NE (source, nullptr);
    ASSERT_TRUE (cache->waitUntilReady (*source, 30000));

    float laterDb = -200.0f;
    EXPECT_TRUE (ostrevane::test::pumpUntil ([&] { return (laterDb = peakDb (runGraph (*graph, 20.0, 0.01, false))) >= -7.0f; }));
    EXPECT_NEAR (laterDb, -6.0f, 0.1f);
    graph->releaseResources();

    auto p = Renderer::Parameters (*edit);
    p.sampleRateForAudio = 48000.0;
    p.blockSizeForAudio = 480;
    p.bitDepth = 32;
    p.time = { TimePosition(), TimePosition::fromSeconds (1.0) };
    p.destFile = files.file ("render.wav");
    const auto outcome = render (p);
    ASSERT_TRUE (outcome.ok) << outcome.error;
    const auto rendered = readAudio (outcome.file);
    ASSERT_EQ (rendered.getNumSamples(), live.getNumSamples());

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < live.getNumSamples(); ++i)
            ASSERT_EQ (live.getSample (ch, i), rendered.getSample (ch, i)) << "channel " << ch << " sample " << i;
}

// The stream on its own: frames come out exactly, silence outside the source, and a
// jump restarts the decoding where the reader went.
TEST_F (PlaybackGraphLiveTest, StreamReadsFramesOfASourceBeingDecoded)
{
    const auto wav = sineFile ("s", 48000.0, 20.0, 440.0, -6.0);
    const auto flac = files.file ("s.flac");

    juce::AudioBuffer<float> original;

    {
        std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (wav.createInputStream().release(), true));
        original.setSize (2, (int) reader->lengthInSamples);
        reader->read (&original, 0, original.getNumSamples(), 0, true, true);
        auto stream = flac.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::FlacAudioFormat().createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));
        stream.release();
        writer->writeFromAudioSampleBuffer (original, 0, original.getNumSamples());
    }

    // A private cache whose decoded copy can never be written: the stream is all there is.
    const auto notAFolder = files.file ("not a folder");
    ASSERT_TRUE (notAFolder.replaceWithText ("x"));
    FileCache cache;
    auto source = cache.getSource (flac, engine.getAudioFileFormatManager(), notAFolder);
    ASSERT_NE (source, nullptr);
    auto stream = cache.createStream (source, engine.getAudioFileFormatManager());
    ASSERT_NE (stream, nullptr);

    auto readWhenThere = [&] (juce::int64 start, int num, juce::AudioBuffer<float>& out)
    {
        return ostrevane::test::waitUntil ([&] { return stream->read (out.getArrayOfWritePointers(), 2, start, num); });
    };

    juce::AudioBuffer<float> out (2, 1000);

    for (juce::int64 start : { (juce::int64) 0, (juce::int64) 1000, (juce::int64) 15 * 48000, (juce::int64) 10, (juce::int64) 20 * 48000 - 500 })
    {
        SCOPED_TRACE (start);
        ASSERT_TRUE (readWhenThere (start, 1000, out));

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 1000; ++i)
            {
                const auto frame = start + i;
                const auto expected = frame < original.getNumSamples() ? original.getSample (ch, (int) frame) : 0.0f;
                ASSERT_NEAR (out.getSample (ch, i), expected, 2.5e-7f) << "frame " << frame;   // a 24-bit step
            }
    }
}

} // namespace
