#include "support/te/GraphTestSupport.h"
#include "te/Identifiers.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"

#include <gtest/gtest.h>
#include <cmath>
#include <optional>
#include <thread>

namespace
{
using namespace te;
using ostrevane::test::GraphFixture;
using ostrevane::test::LatencyTestPlugin;
using ostrevane::test::LoggingInstrument;

struct PlaybackGraphTest : testing::Test, GraphFixture
{
    Renderer::Parameters paramsFor (double start, double end, const juce::String& name = "out.wav")
    {
        Renderer::Parameters p (*edit);
        p.destFile = files.file (name);
        p.sampleRateForAudio = 48000.0;
        p.blockSizeForAudio = 512;
        p.time = { TimePosition::fromSeconds (start), TimePosition::fromSeconds (end) };
        return p;
    }

    juce::AudioBuffer<float> renderAudio (const Renderer::Parameters& p)
    {
        const auto outcome = render (p);
        EXPECT_TRUE (outcome.ok) << outcome.error;
        return readAudio (outcome.file);
    }

    std::unique_ptr<PlaybackGraph> liveGraph (double rate = 48000.0, int block = 480, bool pool = false)
    {
        GraphSettings s;
        s.sampleRate = rate;
        s.blockSize = block;
        s.useThreadPool = pool;
        return PlaybackGraph::build (*edit, s);
    }

    static juce::BigInteger bits (std::initializer_list<int> indexes)
    {
        juce::BigInteger b;
        for (auto i : indexes)
            b.setBit (i);
        return b;
    }
};

//==============================================================================
// A send at the end of its chain is summed by the return straight from its track; one
// that another plug-in follows goes through a buffer of its own. Both must reach the bus
// identically, panned and following the fader, also while its curve moves.
TEST_F (PlaybackGraphTest, SendsAtTheChainsEndReachTheirBusAsThoseFollowedByAnotherPlugin)
{
    const auto source = sineFile ("sine", 48000.0, 1.0, 1000.0, -6.0);
    std::vector<AudioTrack::Ptr> tracks, buses;

    for (int i = 0; i < 2; ++i)
    {
        auto t = addTrack();
        addClip (*t, source, 0.0, 1.0);
        auto send = t->getPluginList().insertPlugin (AuxSendPlugin::create (i), -1);
        auto* aux = dynamic_cast<AuxSendPlugin*> (send.get());
        ASSERT_NE (aux, nullptr);
        aux->setGainDb (-3.0f);
        aux->setSendFollowsTrackFader (true);
        aux->sendPanLParam->setParameter (-0.4f, juce::dontSendNotification);

        // A return of a bus nobody sends to adds nothing, but it is a plug-in that could
        // change the audio, so the send before it keeps its own buffer.
        if (i == 1)
            t->getPluginList().insertPlugin (AuxReturnPlugin::create (7), -1);

        auto& curve = t->getVolumePlugin()->volParam->getCurve();
        curve.addPoint (TimePosition::fromSeconds (0.5), decibelsToVolumeFaderPosition (0.0f), 0.0f, nullptr);
        curve.addPoint (TimePosition::fromSeconds (0.8), decibelsToVolumeFaderPosition (-20.0f), 0.0f, nullptr);
        t->getOutput().setOutputToDeviceID ("(no output)");
        tracks.push_back (t);
    }

    for (int i = 0; i < 2; ++i)
    {
        auto bus = addTrack();
        bus->getPluginList().insertPlugin (AuxReturnPlugin::create (i), 0);
        buses.push_back (bus);
    }

    std::vector<juce::AudioBuffer<float>> heard;

    for (int i = 0; i < 2; ++i)
    {
        auto p = paramsFor (0.0, 1.0, "bus" + juce::String (i) + ".wav");
        p.bitDepth = 32;
        p.tracksToDo = bits ({ indexOf (*buses[(size_t) i]) });
        p.sourceOnlyTracks = bits ({ indexOf (*tracks[(size_t) i]) });
        heard.push_back (renderAudio (p));
    }

    ASSERT_EQ (heard[0].getNumSamples(), heard[1].getNumSamples());
    ASSERT_GT (peakDb (heard[0]), -40.0f);

    float largest = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < heard[0].getNumSamples(); ++i)
            largest = std::max (largest, std::abs (heard[0].getSample (ch, i) - heard[1].getSample (ch, i)));

    EXPECT_EQ (largest, 0.0f);
}

//==============================================================================
// The fader falls linearly in position from 0 dB to -100 dB over a second; the curve
// is read at every block start.
TEST_F (PlaybackGraphTest, VolumeAutomationFollowsTheCurve)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);
    auto& curve = track->getVolumePlugin()->volParam->getCurve();
    curve.addPoint (TimePosition::fromSeconds (0.0), std::exp (-0.3f), 0.0f, nullptr);
    curve.addPoint (TimePosition::fromSeconds (1.0), 0.0f, 0.0f, nullptr);

    auto p = paramsFor (0.0, 1.0);
    p.bitDepth = 32;
    const auto audio = renderAudio (p);
    ASSERT_EQ (audio.getNumSamples(), 48000);

    const auto window = 4800;
    std::vector<float> rms;
    for (int w = 0; w < 10; ++w)
        rms.push_back (rmsDb (audio, 0, w * window, window));

    EXPECT_NEAR (rms[0], -10.0f, 0.3f);

    for (size_t w = 1; w < rms.size(); ++w)
        EXPECT_LT (rms[w], rms[w - 1]) << "window " << w;

    EXPECT_LE (rms[9], rms[0] - 40.0f);

    // Playback leaves the curve's last value in the parameter.
    EXPECT_LT (track->getVolumePlugin()->volParam->getCurrentValue(), 0.01f);
}

//==============================================================================
struct SendFixture
{
    AudioTrack::Ptr a, b;
};

SendFixture makeSendAndReturn (GraphFixture& f)
{
    SendFixture s;
    s.a = f.addTrack();
    s.b = f.addTrack();
    f.addClip (*s.a, f.sineFile ("sine", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);
    auto send = s.a->getPluginList().insertPlugin (AuxSendPlugin::create (0), -1);
    if (auto* aux = dynamic_cast<AuxSendPlugin*> (send.get()))
        aux->setGainDb (0.0f);
    s.b->getPluginList().insertPlugin (AuxReturnPlugin::create (0), 0);
    return s;
}

TEST_F (PlaybackGraphTest, TrackSetsSourceOnlyAndUnselectedDestinations)
{
    auto s = makeSendAndReturn (*this);
    const auto ia = indexOf (*s.a), ib = indexOf (*s.b);

    // Everything: A directly plus A through the bus.
    const auto all = peakDb (renderAudio (paramsFor (0.0, 1.0, "all.wav")));

    // B alone with A as a source only: just the send's share.
    auto p = paramsFor (0.0, 1.0, "bus.wav");
    p.tracksToDo = bits ({ ib });
    p.sourceOnlyTracks = bits ({ ia });
    const auto throughBus = peakDb (renderAudio (p));

    // The same share with A's own output switched off.
    s.a->getOutput().setOutputToDeviceID ("(no output)");
    const auto sendOnly = peakDb (renderAudio (paramsFor (0.0, 1.0, "send.wav")));
    s.a->getOutput().setOutputToDefaultDevice();

    EXPECT_GT (throughBus, -60.0f);
    EXPECT_NEAR (throughBus, sendOnly, 0.01f);
    EXPECT_GT (all, throughBus + 1.0f);

    // A alone, routed into B, which is not rendered: A goes straight to the master.
    s.a->getOutput().setOutputToTrack (s.b.get());
    p = paramsFor (0.0, 1.0, "direct.wav");
    p.tracksToDo = bits ({ ia });
    EXPECT_NEAR (peakDb (renderAudio (p)), -6.0f, 0.1f);
}

//==============================================================================
TEST_F (PlaybackGraphTest, GatedInputIsHeardOnlyWhereAllowed)
{
    auto s = addTrack();
    auto t = addTrack();
    addClip (*s, sineFile ("s", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);
    s->getOutput().setOutputToTrack (t.get());
    t->state.setProperty (IDs::gatedInputTrack, s->itemID.toString(), nullptr);

    {
        auto graph = liveGraph();
        EXPECT_LE (peakDb (runGraph (*graph, 0.0, 0.5, false)), -120.0f) << "live graphs never hear the gated source";
        graph->releaseResources();
    }

    auto p = paramsFor (0.0, 1.0, "gated.wav");
    p.checkNodesForAudio = false;
    EXPECT_LE (peakDb (renderAudio (p)), -120.0f);

    t->state.setProperty (IDs::gatedInputAudibleWhenRendering, true, nullptr);
    EXPECT_NEAR (peakDb (renderAudio (paramsFor (0.0, 1.0, "audible.wav"))), -6.0f, 0.1f);

    {
        auto graph = liveGraph();
        EXPECT_LE (peakDb (runGraph (*graph, 0.0, 0.5, false)), -120.0f);
        graph->releaseResources();
    }
}

TEST_F (PlaybackGraphTest, ClipsMutedWhenRenderingSoundOnlyLive)
{
    auto t = addTrack();
    addClip (*t, sineFile ("t", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);
    t->state.setProperty (IDs::clipsMutedWhenRendering, true, nullptr);

    auto graph = liveGraph();
    EXPECT_NEAR (peakDb (runGraph (*graph, 0.0, 0.5, false)), -6.0f, 0.1f);
    graph->releaseResources();

    auto p = paramsFor (0.0, 1.0, "muted.wav");
    p.checkNodesForAudio = false;
    EXPECT_LE (peakDb (renderAudio (p)), -120.0f);
}

//==============================================================================
// A sequence the behaviour hands out again plays the same on every rebuild; once it is
// replaced (the old one released, its memory free for the new one), the new one plays.
TEST_F (PlaybackGraphTest, ASharedPlaybackSequencePlaysUntilItIsReplaced)
{
    auto track = addTrack();
    auto* synth = addPlugin<LoggingInstrument> (*track, 0);
    ASSERT_NE (synth, nullptr);
    track->insertMIDIClip ("MIDI Region", { TimePosition(), TimePosition::fromSeconds (4.0) });

    const auto sequenceOf = [] (int note)
    {
        auto s = std::make_shared<juce::MidiMessageSequence>();
        s->addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100).withTimeStamp (0.0));
        s->addEvent (juce::MidiMessage::noteOff (1, note).withTimeStamp (1.0));
        return std::shared_ptr<const juce::MidiMessageSequence> (std::move (s));
    };

    const auto notesPlayed = [&]
    {
        synth->log.clear();
        auto graph = liveGraph();
        runGraph (*graph, 0.0, 0.25, false);
        std::vector<int> notes;
        for (auto& e : synth->log)
            if (e.on)
                notes.push_back (e.note);
        return notes;
    };

    for (const int note : { 60, 64, 67 })
    {
        behaviour->sharedSequence = sequenceOf (note);
        for (int rebuild = 0; rebuild < 3; ++rebuild)
            EXPECT_EQ (notesPlayed(), std::vector<int> { note }) << "rebuild " << rebuild;
    }

    behaviour->sharedSequence = nullptr;
    EXPECT_TRUE (notesPlayed().empty()) << "the clip's own list is empty";
}

//==============================================================================
// A clip whose playback list replaces its notes: only the list plays, looped like the
// clip; removing the list brings the clip's own note back after the next swap, and the
// note the old graph held is ended.
TEST_F (PlaybackGraphTest, PlaybackListReplacesTheClipsNotes)
{
    auto track = addTrack();
    auto* synth = addPlugin<LoggingInstrument> (*track, 0);
    ASSERT_NE (synth, nullptr);

    auto clip = track->insertMIDIClip ("MIDI Region", { TimePosition(), TimePosition::fromSeconds (4.0) });
    clip->getSequence().addNote (60, BeatPosition(), BeatDuration::fromBeats (1.0), 100, 0, nullptr);
    clip->setLoopRangeBeats ({ BeatPosition(), BeatPosition::fromBeats (2.0) });   // one second at 120 bpm

    auto list = std::make_unique<MidiList>();
    list->addNote (72, BeatPosition(), BeatDuration::fromBeats (1.0), 100, 0, nullptr);
    clip->setPlaybackSequence (std::move (list));

    auto graph = liveGraph();
    runGraph (*graph, 0.0, 3.25, false);

    std::vector<double> onsets;
    for (auto& e : synth->log)
    {
        EXPECT_EQ (e.note, 72);
        if (e.on)
            onsets.push_back (e.editTime);
    }

    ASSERT_EQ (onsets.size(), 4u);
    for (size_t i = 0; i < onsets.size(); ++i)
        EXPECT_NEAR (onsets[i], (double) i, 0.5 / 48000.0);

    // At 3.25 s note 72 is sounding; swap to a graph without the list.
    clip->setPlaybackSequence (nullptr);
    synth->log.clear();
    auto next = liveGraph();
    next->takeContinuityFrom (*graph);
    runGraph (*next, 3.25, 0.01, false);

    ASSERT_FALSE (synth->log.empty());
    EXPECT_EQ (synth->log.front().note, 72);
    EXPECT_FALSE (synth->log.front().on);
    EXPECT_EQ (synth->log.front().timeStamp, 0.0);

    // Starting again from 0, the clip's own note plays.
    synth->log.clear();
    runGraph (*next, 0.0, 0.01, false);
    ASSERT_FALSE (synth->log.empty());
    EXPECT_EQ (synth->log.front().note, 60);
    EXPECT_TRUE (synth->log.front().on);
    graph->releaseResources();
    next->releaseResources();
}

//==============================================================================
TEST_F (PlaybackGraphTest, LiveMidiReachesTheTrackAtTheNextBlock)
{
    auto track = addTrack();
    auto* synth = addPlugin<LoggingInstrument> (*track, 0);
    ASSERT_NE (synth, nullptr);
    auto graph = liveGraph();

    std::thread ([&] { track->injectLiveMidiMessage (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100)); }).join();
    runGraph (*graph, 0.0, 0.01, false);
    ASSERT_EQ (synth->log.size(), 1u);
    EXPECT_EQ (synth->log[0].note, 64);
    EXPECT_TRUE (synth->log[0].on);
    EXPECT_EQ (synth->log[0].timeStamp, 0.0);

    // A full queue drops and counts the rest.
    synth->log.clear();
    track->getLiveMidiQueue().resetNumDropped();
    std::thread ([&]
    {
        for (int i = 0; i < 300; ++i)
            track->injectLiveMidiMessage (juce::MidiMessage::noteOn (1, i % 128, (juce::uint8) 100));
    }).join();

    runGraph (*graph, 0.01, 480.0 / 48000.0, false);
    EXPECT_EQ (synth->log.size(), 256u);
    EXPECT_EQ (track->getLiveMidiQueue().getNumDropped(), 44u);

    // Only channel messages are taken.
    track->injectLiveMidiMessage (juce::MidiMessage::createSysExMessage ("abc", 3));
    EXPECT_EQ (track->getLiveMidiQueue().getNumDropped(), 45u);
    graph->releaseResources();
}

// With the device block's time known, each live message plays at the frame of its
// arrival (one period late); a device block processed in two parts (a loop wrap after
// 200 frames) hands each part its own messages at frames from the part's start.
TEST_F (PlaybackGraphTest, LiveMidiPlaysAtTheFrameItArrivedAt)
{
    auto track = addTrack();
    auto* synth = addPlugin<LoggingInstrument> (*track, 0);
    ASSERT_NE (synth, nullptr);
    auto graph = liveGraph();

    constexpr double rate = 48000.0, blockStart = 50.0;
    constexpr int frames = 480;
    const MidiBlockTiming timing { blockStart, rate, frames };
    const auto arrivalAt = [&] (int frame) { return blockStart - frames / rate + frame / rate; };

    const std::pair<int, int> played[] { { 60, 0 }, { 62, 150 }, { 64, 260 }, { 65, 479 } };

    for (auto [note, frame] : played)
        track->getLiveMidiQueue().push (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), arrivalAt (frame));

    juce::AudioBuffer<float> buffer (2, frames);
    const auto runPart = [&] (int offset, int num)
    {
        GraphBlock b;
        b.editTime = { TimePosition::fromSeconds (offset / rate), TimePosition::fromSeconds ((offset + num) / rate) };
        b.output = &buffer;
        b.numSamples = num;
        b.isPlaying = true;
        b.liveInputOffset = offset;
        b.liveMidiTiming = timing;
        graph->process (b);
    };

    runPart (0, 200);
    ASSERT_EQ (synth->log.size(), 2u);
    EXPECT_EQ (synth->log[0].note, 60);
    EXPECT_NEAR (synth->log[0].timeStamp * rate, 0.0, 1.0e-6);
    EXPECT_EQ (synth->log[1].note, 62);
    EXPECT_NEAR (synth->log[1].timeStamp * rate, 150.0, 1.0e-6);

    runPart (200, 280);
    ASSERT_EQ (synth->log.size(), 4u);
    EXPECT_EQ (synth->log[2].note, 64);
    EXPECT_NEAR (synth->log[2].timeStamp * rate, 60.0, 1.0e-6);
    EXPECT_EQ (synth->log[3].note, 65);
    EXPECT_NEAR (synth->log[3].timeStamp * rate, 279.0, 1.0e-6);

    graph->releaseResources();
}

//==============================================================================
TEST_F (PlaybackGraphTest, ManyTracksRenderTheSameWithOrWithoutThreadsAndLive)
{
    const auto sine = sineFile ("sine", 48000.0, 1.0, 440.0, -30.0);
    const auto other = sineFile ("other", 44100.0, 1.0, 660.0, -30.0);   // read through the resampler
    auto bus = addTrack();
    bus->getPluginList().insertPlugin (AuxReturnPlugin::create (0), 0);

    for (int i = 0; i < 64; ++i)
    {
        auto t = addTrack();
        addClip (*t, i % 2 == 0 ? sine : other, 0.01 * i, 1.0);
        t->getVolumePlugin()->setVolumeDb (-0.5f * (float) (i % 10));
        t->getVolumePlugin()->setPan (-1.0f + (float) i / 32.0f);
        t->getPluginList().insertPlugin (AuxSendPlugin::create (0), -1);
    }

    juce::AudioBuffer<float> results[2];

    for (int pooled = 0; pooled < 2; ++pooled)
    {
        auto p = paramsFor (0.0, 1.5, pooled ? "pooled.wav" : "inline.wav");
        p.bitDepth = 32;
        p.useThreadPool = pooled == 1;
        results[pooled] = renderAudio (p);
    }

    ASSERT_EQ (results[0].getNumSamples(), results[1].getNumSamples());
    ASSERT_GT (peakDb (results[0]), -40.0f);

    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (std::memcmp (results[0].getReadPointer (ch), results[1].getReadPointer (ch),
                                sizeof (float) * (size_t) results[0].getNumSamples()), 0);

    GraphSettings s;
    s.sampleRate = 48000.0;
    s.blockSize = 512;
    auto graph = PlaybackGraph::build (*edit, s);
    const auto live = runGraph (*graph, 0.0, 1.5, false);
    graph->releaseResources();

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < live.getNumSamples(); ++i)
            ASSERT_EQ (live.getSample (ch, i), results[0].getSample (ch, i)) << "channel " << ch << " sample " << i;
}

// A return's sum of many sends is shared out among the pool's threads in runs of frames,
// sends of every kind among them: summed from their tracks, from a buffer of their own
// (a plug-in follows them, or their fader's curve moves), muted, switched off, and
// ramping to a new level set between blocks. Live on the pool it must equal the sum on
// one thread bit for bit.
TEST_F (PlaybackGraphTest, ManySendsSumTheSameOnThePoolAsOnOneThread)
{
    const auto sine = sineFile ("sine", 48000.0, 2.0, 440.0, -20.0);
    auto bus = addTrack();
    bus->getPluginList().insertPlugin (AuxReturnPlugin::create (0), 0);
    std::vector<AuxSendPlugin*> sendsOf;

    for (int i = 0; i < 24; ++i)
    {
        auto t = addTrack();
        addClip (*t, sine, 0.003 * i, 1.5);
        auto* send = dynamic_cast<AuxSendPlugin*> (t->getPluginList().insertPlugin (AuxSendPlugin::create (0), -1).get());
        ASSERT_NE (send, nullptr);
        send->setGainDb (-0.7f * (float) i);
        send->sendPanLParam->setParameter (-1.0f + (float) i / 12.0f, juce::dontSendNotification);
        sendsOf.push_back (send);

        if (i == 3)
            send->setEnabled (false);

        if (i == 5)
            send->sendMuteParam->setParameter (1.0f, juce::dontSendNotification);

        if (i == 7)
            t->getPluginList().insertPlugin (AuxReturnPlugin::create (7), -1);

        if (i == 9)
        {
            send->setSendFollowsTrackFader (true);
            auto& curve = t->getVolumePlugin()->volParam->getCurve();
            curve.addPoint (TimePosition::fromSeconds (0.2), decibelsToVolumeFaderPosition (0.0f), 0.0f, nullptr);
            curve.addPoint (TimePosition::fromSeconds (0.6), decibelsToVolumeFaderPosition (-12.0f), 0.0f, nullptr);
        }
    }

    auto play = [&] (bool pooled)
    {
        for (int i = 0; i < 24; ++i)
            sendsOf[(size_t) i]->setGainDb (-0.7f * (float) i);

        auto graph = liveGraph (48000.0, 1024, pooled);
        auto first = runGraph (*graph, 0.0, 0.5, false);

        // New levels between blocks: the next block ramps to them.
        for (int i = 0; i < 24; i += 4)
            sendsOf[(size_t) i]->setGainDb (-6.0f);

        auto second = runGraph (*graph, 0.5, 0.5, false);
        graph->releaseResources();

        juce::AudioBuffer<float> all (2, first.getNumSamples() + second.getNumSamples());

        for (int ch = 0; ch < 2; ++ch)
        {
            all.copyFrom (ch, 0, first, ch, 0, first.getNumSamples());
            all.copyFrom (ch, first.getNumSamples(), second, ch, 0, second.getNumSamples());
        }

        return all;
    };

    const auto inline_ = play (false);
    const auto pooled = play (true);
    ASSERT_GT (peakDb (inline_), -30.0f);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < inline_.getNumSamples(); ++i)
            ASSERT_EQ (pooled.getSample (ch, i), inline_.getSample (ch, i)) << "channel " << ch << " sample " << i;
}

// Many inputs and many sends are summed in groups of parts: every track must be in the
// master's sum and in the bus's once, whether the parts fill their groups or leave one
// short. A render of everything equals the sum of renders of each track with the bus.
TEST_F (PlaybackGraphTest, ManyInputsAndSendsSumEveryTrackOnce)
{
    for (const int numTracks : { 16, 21 })
    {
        SCOPED_TRACE (numTracks);
        edit = te::Edit::createEmptyEdit ({ engine, {}, {} });
        auto bus = addTrack();
        bus->getPluginList().insertPlugin (AuxReturnPlugin::create (0), 0);
        std::vector<te::AudioTrack::Ptr> tracks;

        for (int i = 0; i < numTracks; ++i)
        {
            auto t = addTrack();
            const auto name = "s" + juce::String (numTracks) + "_" + juce::String (i);
            addClip (*t, sineFile (name, 48000.0, 0.3, 110.0 + 37.0 * i, -30.0), 0.002 * i, 0.3);
            t->getVolumePlugin()->setVolumeDb (-0.5f * (float) (i % 7));
            t->getVolumePlugin()->setPan (-1.0f + 2.0f * (float) i / (float) numTracks);
            auto send = t->getPluginList().insertPlugin (AuxSendPlugin::create (0), -1);
            dynamic_cast<AuxSendPlugin&> (*send).setGainDb (-1.0f - 0.3f * (float) i);
            tracks.push_back (t);
        }

        auto renderOf = [&] (const juce::String& name, std::optional<int> only)
        {
            auto p = paramsFor (0.0, 0.35, name + ".wav");
            p.bitDepth = 32;

            if (only)
                p.tracksToDo = bits ({ indexOf (*bus), indexOf (*tracks[(size_t) *only]) });

            return renderAudio (p);
        };

        const auto all = renderOf ("all" + juce::String (numTracks), std::nullopt);
        ASSERT_GT (peakDb (all), -30.0f);
        std::vector<double> sum[2];

        for (auto& ch : sum)
            ch.assign ((size_t) all.getNumSamples(), 0.0);

        for (int i = 0; i < numTracks; ++i)
        {
            const auto one = renderOf ("one" + juce::String (numTracks) + "_" + juce::String (i), i);
            ASSERT_EQ (one.getNumSamples(), all.getNumSamples());

            for (int ch = 0; ch < 2; ++ch)
                for (int k = 0; k < one.getNumSamples(); ++k)
                    sum[ch][(size_t) k] += one.getSample (ch, k);
        }

        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < all.getNumSamples(); ++k)
                ASSERT_NEAR (all.getSample (ch, k), sum[ch][(size_t) k], 2.0e-6) << "channel " << ch << " sample " << k;
    }
}

// The latency of one path is made up on the other, so identical impulses meet.
TEST_F (PlaybackGraphTest, LatencyIsCompensatedWhereTracksMeet)
{
    const auto impulse = impulseFile ("impulse", 48000.0, 2.0, 1.0, 0.25f);
    auto a = addTrack();
    auto b = addTrack();
    addClip (*a, impulse, 0.0, 2.0);
    addClip (*b, impulse, 0.0, 2.0);
    ASSERT_NE (addPlugin<LatencyTestPlugin> (*a, 0), nullptr);

    auto p = paramsFor (0.0, 2.0);
    p.bitDepth = 32;
    const auto audio = renderAudio (p);

    std::vector<int> nonZero;
    for (int i = 0; i < audio.getNumSamples(); ++i)
        if (audio.getSample (0, i) != 0.0f)
            nonZero.push_back (i);

    ASSERT_EQ (nonZero.size(), 1u);
    EXPECT_EQ (nonZero[0], 48000);
    EXPECT_NEAR (audio.getSample (0, 48000), 0.5f, 1.0e-4f);

    GraphSettings s;
    s.sampleRate = 48000.0;
    auto graph = PlaybackGraph::build (*edit, s);
    EXPECT_EQ (graph->getLatencySamples(), LatencyTestPlugin::latencySamples);
    graph->releaseResources();
}

//==============================================================================
struct LogCapture : juce::Logger
{
    void logMessage (const juce::String& m) override   { lines.add (m); }
    juce::StringArray lines;
};

// A key from a track that the keyed track itself feeds would be a loop: the key is
// dropped, the rest plays, and the break is logged.
TEST_F (PlaybackGraphTest, CycleIsBrokenAtTheKeyAndLogged)
{
    auto a = addTrack();
    auto b = addTrack();
    addClip (*a, sineFile ("sine", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);
    a->getOutput().setOutputToTrack (b.get());
    auto* keyed = addPlugin<LatencyTestPlugin> (*a, 0);
    ASSERT_NE (keyed, nullptr);
    keyed->setSidechainSourceID (b->itemID);

    LogCapture log;
    juce::Logger::setCurrentLogger (&log);
    auto graph = liveGraph();
    juce::Logger::setCurrentLogger (nullptr);

    EXPECT_TRUE (log.lines.contains ("[te] graph cycle broken at " + a->itemID.toString())) << log.lines.joinIntoString ("\n");
    EXPECT_GT (peakDb (runGraph (*graph, 0.0, 0.2, false)), -7.0f);
    graph->releaseResources();
}

TEST_F (PlaybackGraphTest, MutingRampsRatherThanClicks)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);
    auto graph = liveGraph();
    runGraph (*graph, 0.0, 0.1, false);

    track->setMute (true);
    const auto afterMute = runGraph (*graph, 0.1, 0.02, false);

    // Sound fades out over 5 ms (240 samples), then silence.
    EXPECT_GT (peakDb (afterMute, 0, 48), -9.0f);
    EXPECT_LE (peakDb (afterMute, 240, afterMute.getNumSamples() - 240), -120.0f);
    graph->releaseResources();
}

} // namespace

//==============================================================================
// A render of a few tracks that only play and mix runs on its own thread, where handing
// their buffers across cores costs more than helpers save; one track running any other
// processor makes the helpers worth waking, as do many tracks. Live graphs always share.
TEST_F (PlaybackGraphTest, ARenderTakesItsHelpersWhenATrackProcessesOrTracksAreMany)
{
    behaviour->minimumJobsForRenderHelpers = 6;
    const auto sine = sineFile ("sine", 48000.0, 1.0, 440.0, -20.0);

    for (int i = 0; i < 4; ++i)
        addClip (*addTrack(), sine, 0.0, 1.0);

    auto sharesRendering = [&]
    {
        GraphSettings s;
        s.sampleRate = 48000.0;
        s.blockSize = 512;
        s.useThreadPool = true;
        s.forRendering = true;
        return PlaybackGraph::build (*edit, s)->sharesBlocksWithHelpers();
    };

    EXPECT_FALSE (sharesRendering());
    EXPECT_TRUE (liveGraph (48000.0, 512, true)->sharesBlocksWithHelpers());

    auto processing = addTrack();
    addClip (*processing, sine, 0.0, 1.0);
    auto* effect = addPlugin<LatencyTestPlugin> (*processing, 0);
    ASSERT_NE (effect, nullptr);
    EXPECT_TRUE (sharesRendering());

    effect->deleteFromParent();
    EXPECT_FALSE (sharesRendering()) << "five tracks that only mix";

    addClip (*addTrack(), sine, 0.0, 1.0);
    EXPECT_TRUE (sharesRendering()) << "six tracks reach the minimum";
}
