/*
 * Runs the transport through a real engine and Edit, with the audio device replaced by blocks
 * stepped by hand. Requests go in through TransportControl, device.step() lets the audio side
 * apply them and render, and pumping messages lets timers and graph rebuilds run. All of this is
 * driven from the test body, so a test can look at the state between a request and the block that
 * applies it. One block is 480 frames at 48 kHz, or 10 ms, so 100 steps make one second. Static
 * helpers of the playback classes are checked directly with tables.
 */
#include "PlaybackTestSupport.h"

#include "te/Identifiers.h"
#include "te/MidiClip.h"

#include <gtest/gtest.h>

namespace
{
using namespace te;
using ostrevane::test::PlaybackFixture;

TimePosition seconds (double s)     { return TimePosition::fromSeconds (s); }

/** Writes a mono 32-bit float WAV of `numSamples` samples of `value`. */
juce::File writeConstantWav (const juce::File& file, double rate, int numSamples, float value)
{
    // A FileOutputStream opens an existing file at its end, so without this a second WAV would be
    // appended to the first.
    file.deleteFile();
    juce::AudioBuffer<float> buffer (1, numSamples);
    buffer.clear();

    for (int i = 0; i < numSamples; ++i)
        buffer.setSample (0, i, value);

    juce::WavAudioFormat wav;
    // The writer owns the stream, and its destruction on return finishes the file, so callers can
    // read it straight away.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, 32, {}, 0));
    writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
    return file;
}

/** Sample indexes where the signal becomes non-zero after at least `gap` zeros. */
std::vector<int> onsets (const std::vector<float>& signal, int gap = 100)
{
    std::vector<int> result;
    // Starting at a full gap makes a signal that is non-zero at index 0 count as an onset.
    int zeros = gap;

    for (int i = 0; i < (int) signal.size(); ++i)
    {
        if (signal[(size_t) i] != 0.0f && zeros >= gap)
            result.push_back (i);

        // Any non-zero sample restarts the count, so a click of 100 equal samples gives one onset,
        // and a short zero crossing inside a sound does not give another.
        zeros = signal[(size_t) i] == 0.0f ? zeros + 1 : 0;
    }

    return result;
}

// googletest builds a new fixture for each test, so transport and Edit state don't carry over from
// one to the next.
struct TransportTest : PlaybackFixture, testing::Test
{
    /** Click sounds that are easy to tell apart: 100 samples of 0.5 (bar) and 0.25. */
    void useConstantClicks()
    {
        auto folder = home.home.getChildFile ("click");
        folder.createDirectory();
        // The setting needs a full path: a relative one makes the loader fall back to synthesised
        // clicks.
        engine.getPropertyStorage().setProperty (SettingID::clickTrackSampleBig,
                                                 writeConstantWav (folder.getChildFile ("big.wav"), 48000.0, 100, 0.5f).getFullPathName());
        engine.getPropertyStorage().setProperty (SettingID::clickTrackSampleSmall,
                                                 writeConstantWav (folder.getChildFile ("small.wav"), 48000.0, 100, 0.25f).getFullPathName());
        // At unity gain the output carries the file's own values, which lets tests compare samples
        // with 0.5 and 0.25 exactly.
        edit->setClickTrackGain (1.0f);
    }

    /** Waits for the coalescing timer however late a loaded machine fires it, then
        gives a second, unwanted rebuild every chance to happen. */
    void waitForRebuildAfter (int before)
    {
        // A context must already exist, and the caller must have read its count before asking for
        // the rebuild.
        auto& context = *transport.getCurrentPlaybackContext();

        // A failed ASSERT leaves only this helper; the calling test carries on and checks the
        // count itself.
        ASSERT_TRUE (ostrevane::test::pumpUntil ([&] { return context.getNumGraphRebuilds() != before; }));
        pumpMessages (20);
    }
};

//==============================================================================
TEST_F (TransportTest, PlayingAdvancesThePlayheadBySamplesPlayed)
{
    ASSERT_TRUE (transport.play (false));
    // 100 blocks of 480 are 48,000 samples, a whole second, so the position can be compared
    // without a tolerance.
    device.step (100);

    EXPECT_TRUE (transport.isPlaying());
    EXPECT_EQ (transport.getPosition().inSeconds(), 1.0);
    EXPECT_EQ (transport.getCurrentPlaybackContext()->getUnloopedPosition(), 48000);
    EXPECT_EQ (transport.getCurrentPlaybackContext()->getSampleRate(), 48000.0);
}

TEST_F (TransportTest, LoopWrapsInsideBlocksWhileTheUnloopedPositionKeepsCounting)
{
    transport.setLoopRange ({ seconds (0.5), seconds (0.75) });
    transport.setLooping (true);
    ASSERT_TRUE (transport.play (false));

    // The loop end (36,000) falls inside blocks after the first pass, so every later
    // wrap splits a block.
    for (int i = 0; i < 100; ++i)
    {
        device.step();
        const auto p = transport.getPosition().inSeconds();
        // Playback starts at 0, ahead of the loop, and needs 50 blocks (24,000 samples) to reach
        // its start. From then on the position may not fall below 0.5.
        ASSERT_GE (p, i < 50 ? 0.0 : 0.5);
        // The bound is strict because a playhead that reaches the loop end is already back at the
        // start.
        ASSERT_LT (p, 0.75);
    }

    EXPECT_EQ (transport.getCurrentPlaybackContext()->getUnloopedPosition(), 48000);

    // 36,000 samples to reach the end, then 12,000 = one full pass: back at the start.
    EXPECT_EQ (transport.getPosition().inSeconds(), 0.5);
}

TEST_F (TransportTest, SeekIsAnsweredAtOnceAndRenderedFromTheNextBlock)
{
    useConstantClicks();
    edit->setClickTrackEnabled (true);

    ASSERT_TRUE (transport.play (false));
    device.step (10);

    transport.setPosition (seconds (2.0));
    EXPECT_EQ (transport.getPosition().inSeconds(), 2.0);

    // Beat 4 sits at 2.0 s = sample 96,000: its click opens the next block.
    const auto out = device.step();
    // 2.0 s is also a bar start in 4/4, but this test doesn't turn bar emphasis on, so the small
    // click is expected.
    EXPECT_EQ (out[0], 0.25f);
    EXPECT_EQ (out[99], 0.25f);
    EXPECT_EQ (out[100], 0.0f);
    EXPECT_EQ (transport.getPosition().inSeconds(), 2.0 + 480.0 / 48000.0);
    // The seek moves the unlooped position too: it continues from 96,000 and not from the 4,800
    // samples played before.
    EXPECT_EQ (transport.getCurrentPlaybackContext()->getUnloopedPosition(), 96000 + 480);
}

TEST_F (TransportTest, PlayAndStopAreAnsweredBeforeTheAudioThreadAppliesThem)
{
    // The device is running but has not called back yet: the request is the answer.
    ASSERT_TRUE (transport.play (false));
    EXPECT_TRUE (transport.isPlaying());

    device.step (5);
    EXPECT_TRUE (transport.isPlaying());

    transport.stop (false, false);
    EXPECT_FALSE (transport.isPlaying());

    device.step();
    EXPECT_FALSE (transport.isPlaying());

    // Play then stop before a block: the last request wins, then the audio agrees.
    transport.play (false);
    transport.stop (false, false);
    EXPECT_FALSE (transport.isPlaying());
    // Both requests are still waiting when this block runs. Asking again afterwards shows that the
    // earlier play doesn't come back once they are applied.
    device.step();
    EXPECT_FALSE (transport.isPlaying());
}

TEST_F (TransportTest, RecordAndStopAreAnsweredBeforeTheAudioThreadAppliesThem)
{
    // A guard that reads the flag right after a start (a device change refused while
    // recording) must see the take the page was told about, before any block ran.
    ASSERT_TRUE (transport.record (false, true));
    EXPECT_TRUE (transport.isRecording());
    EXPECT_TRUE (transport.isPlaying());

    device.step (5);
    EXPECT_TRUE (transport.isRecording());

    transport.stop (false, false);
    EXPECT_FALSE (transport.isRecording());

    device.step();
    EXPECT_FALSE (transport.isRecording());

    // Record then stop before a block: the last request wins, then the audio agrees.
    ASSERT_TRUE (transport.record (false, true));
    transport.stop (false, false);
    EXPECT_FALSE (transport.isRecording());
    // One block applies both requests, and the take must not reappear after it.
    device.step();
    EXPECT_FALSE (transport.isRecording());
}

TEST_F (TransportTest, StopKeepsThePositionAndClearDevicesFreesTheContext)
{
    ASSERT_TRUE (transport.play (false));
    device.step (50);
    transport.stop (false, false);
    // Ten more blocks after the stop would show up as 0.1 s if the playhead still moved.
    device.step (10);

    EXPECT_FALSE (transport.isPlaying());
    EXPECT_EQ (transport.getPosition().inSeconds(), 0.5);
    EXPECT_TRUE (transport.isPlayContextActive());

    // The second argument makes the stop free the context as well. The position has to outlive it,
    // since the next context starts from there.
    transport.stop (false, true);
    EXPECT_FALSE (transport.isPlayContextActive());
    EXPECT_EQ (transport.getPosition().inSeconds(), 0.5);

    // A new context carries on from there.
    ASSERT_TRUE (transport.play (false));
    device.step (50);
    EXPECT_EQ (transport.getPosition().inSeconds(), 1.0);
}

TEST_F (TransportTest, LoopRangeIsClampedAndOrdered)
{
    struct Case { double start, end, expectedStart, expectedEnd; };

    const Case cases[] = {
        { 1.0, 2.0, 1.0, 2.0 },
        { 2.0, 1.0, 1.0, 2.0 },                 // reversed ends
        { -5.0, 3.0, 0.0, 3.0 },                // before the start of the Edit
        { 10.0, 1.0e9, 10.0, 129600.0 },        // an empty Edit allows 36 h of loop
    };

    for (const auto& c : cases)
    {
        // One transport serves all rows, so each range must fully replace the one before. The
        // upper limit is 36 x 3,600 = 129,600 s.
        transport.setLoopRange ({ seconds (c.start), seconds (c.end) });
        EXPECT_EQ (transport.getLoopRange().getStart().inSeconds(), c.expectedStart) << c.start << ".." << c.end;
        EXPECT_EQ (transport.getLoopRange().getEnd().inSeconds(), c.expectedEnd) << c.start << ".." << c.end;
    }
}

TEST_F (TransportTest, ChangeMessagesFollowPlayStopAndLoopChanges)
{
    struct Counter : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override  { ++count; }
        int count = 0;
    } counter;

    transport.addChangeListener (&counter);

    for (auto action : { 0, 1, 2 })
    {
        // Read again for each action, since only growth is required: one action may send more than
        // one message.
        const auto before = counter.count;

        if (action == 0)        transport.play (false);
        else if (action == 1)   transport.setLoopRange ({ seconds (1.0), seconds (2.0) });
        else                    transport.stop (false, false);

        EXPECT_TRUE (ostrevane::test::pumpUntil ([&] { return counter.count > before; })) << "action " << action;
    }

    // The counter is a local and the transport outlives it, so it must be removed here. The loop
    // uses EXPECT so that a failure still gets this far.
    transport.removeChangeListener (&counter);
}

//==============================================================================
TEST_F (TransportTest, CountInMovesThePlayheadBackAndClicksTheBarBeforeTheTake)
{
    useConstantClicks();
    edit->setClickTrackEmphasiseBars (true);
    engine.getPropertyStorage().setProperty (SettingID::countInMode, 1);
    transport.setPosition (seconds (4.0));

    ASSERT_TRUE (transport.record (false, true));
    // At 120 bpm the bar before 4.0 s starts at 2.0 s. The playhead goes a further 0.25 s back,
    // half a beat, so the first click comes 12,000 samples into the output.
    EXPECT_EQ (transport.getPosition().inSeconds(), 1.75);

    std::vector<float> out;
    // Stays at -1 until the count-in ends, so that only the first block after it is noted.
    int countInEndedAfterBlock = -1;

    for (int block = 0; block < 300; ++block)
    {
        const auto part = device.step();
        out.insert (out.end(), part.begin(), part.end());

        // The count-in already counts as recording, so this holds from the first block on.
        ASSERT_TRUE (transport.isRecording()) << block;

        if (countInEndedAfterBlock < 0 && ! transport.isCountingIn())
            countInEndedAfterBlock = block;
    }

    // Output sample i plays edit time 1.75 s + i / 48,000.
    const std::vector<int> expected { 12000, 36000, 60000, 84000 };   // 2.0, 2.5, 3.0, 3.5 s
    const auto found = onsets (out);
    // 300 blocks run from 1.75 s to 4.75 s, past the beats at 4.0 and 4.5. The click track is off,
    // so those stay silent and only the count-in's four clicks are found.
    ASSERT_EQ (found.size(), expected.size());

    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR (found[i], expected[i], 1) << "click " << i;

    EXPECT_EQ (out[(size_t) found[0]], 0.5f);   // bar start: the big sample
    EXPECT_EQ (out[(size_t) found[1]], 0.25f);

    // 4.0 s is 108,000 samples = 225 blocks after the pre-roll.
    EXPECT_NEAR (countInEndedAfterBlock + 1, 225, 1);
}

TEST_F (TransportTest, RecordRefusalsWarn)
{
    // The same call with true as its second argument starts a take in other tests, so that
    // argument alone decides this refusal.
    EXPECT_FALSE (transport.record (false, false));
    ASSERT_EQ (ui->warnings.size(), 1);
    EXPECT_TRUE (ui->warnings[0].startsWith ("Recording is only possible"));

    // Half a second, one beat at 120 bpm, is below what loop recording accepts.
    transport.setLoopRange ({ seconds (1.0), seconds (1.5) });
    transport.setLooping (true);
    EXPECT_FALSE (transport.record (false, true));
    EXPECT_EQ (ui->warnings[1], "The loop is too short to loop-record");
    EXPECT_FALSE (transport.isRecording());
}

TEST_F (TransportTest, ClicksSoundOnlyWhilePlayingWithTheClickTrackOn)
{
    useConstantClicks();

    struct Case { bool enabled, playing; size_t expectedOnsets; };

    // 1.0 s from 0 at 120 bpm: beats 0 and 1.
    for (const auto& c : { Case { true, true, 2 }, Case { false, true, 0 }, Case { true, false, 0 } })
    {
        edit->setClickTrackEnabled (c.enabled);
        // Each case starts from 0, because the onsets depend on where the second begins. Beat 2
        // falls on sample 48,000, just after the last one rendered.
        transport.setPosition (seconds (0.0));

        // The case that doesn't play still gets a context, so its silence comes from the stopped
        // transport and not from a missing graph.
        if (c.playing)
            transport.play (false);
        else
            transport.ensureContextAllocated();

        const auto out = device.step (100);
        EXPECT_EQ (onsets (out).size(), c.expectedOnsets) << c.enabled << c.playing;
        transport.stop (false, false);
        // Lets the audio side apply the stop before the next case changes the settings.
        device.step();
    }
}

TEST_F (TransportTest, ClickSoundsComeFromTheSettingsOrAreSynthesised)
{
    useConstantClicks();

    const auto fromFiles = EditPlaybackContext::loadClickSounds (*edit, 48000.0);
    EXPECT_EQ (fromFiles->big.getNumSamples(), 100);
    EXPECT_EQ (fromFiles->small.getSample (0, 50), 0.25f);

    // Read at another device rate: resampled to the same length in time.
    const auto resampled = EditPlaybackContext::loadClickSounds (*edit, 96000.0);
    // 100 samples at 48 kHz last as long as 200 at 96 kHz; the resampler may round by one.
    EXPECT_NEAR (resampled->big.getNumSamples(), 200, 1);

    // Two different ways for a setting to be unusable, a full path with no file and a relative
    // path, and both must end in a synthesised click.
    engine.getPropertyStorage().setProperty (SettingID::clickTrackSampleBig, home.home.getChildFile ("missing.wav").getFullPathName());
    engine.getPropertyStorage().setProperty (SettingID::clickTrackSampleSmall, "relative/path.wav");
    const auto synthesised = EditPlaybackContext::loadClickSounds (*edit, 44100.0);

    for (const auto* click : { &synthesised->big, &synthesised->small })
    {
        // 1,809 samples at 44.1 kHz are about 41 ms, so the check for silence below covers the
        // last 10 ms.
        EXPECT_EQ (click->getNumSamples(), 1809);
        EXPECT_EQ (click->getSample (0, 0), 0.0f);
        EXPECT_EQ (click->getMagnitude (0, 1368, 1809 - 1368), 0.0f);     // silent after 31 ms
        EXPECT_GT (click->getMagnitude (0, 0, 100), 0.3f);
    }
}

//==============================================================================
TEST_F (TransportTest, InhibitorDefersRebuildsAndReleasesExactlyOne)
{
    transport.ensureContextAllocated();
    device.step();
    auto& context = *transport.getCurrentPlaybackContext();
    // Read after the first graph is in place, so the later difference counts only rebuilds made
    // from here on.
    const auto before = context.getNumGraphRebuilds();

    {
        TransportControl::ReallocationInhibitor inhibitor (transport);

        // Each new track changes the model in a way that needs a new graph, and ten of them must
        // still add up to one rebuild.
        for (int i = 0; i < 10; ++i)
            ASSERT_NE (edit->insertNewAudioTrack ({ nullptr, nullptr }), nullptr);

        pumpMessages (20);
        device.step (5);
        // Messages and blocks have both had their chance to run by now, so an unchanged count
        // means the inhibitor held the rebuild back.
        EXPECT_EQ (context.getNumGraphRebuilds(), before);
        EXPECT_TRUE (transport.isRebuildPending());
    }

    device.step();
    pumpMessages (20);
    device.step (5);
    EXPECT_EQ (context.getNumGraphRebuilds(), before + 1);
    EXPECT_FALSE (transport.isRebuildPending());
}

TEST_F (TransportTest, RestartRequestsWithinOneMillisecondGiveOneRebuild)
{
    transport.ensureContextAllocated();
    device.step();
    auto& context = *transport.getCurrentPlaybackContext();
    const auto before = context.getNumGraphRebuilds();

    edit->restartPlayback();
    edit->restartPlayback();
    // Requests are counted one by one even though they merge, so this count says nothing about the
    // number of rebuilds.
    EXPECT_EQ (edit->getNumPlaybackRestartRequests(), 2);

    waitForRebuildAfter (before);
    device.step (5);
    EXPECT_EQ (context.getNumGraphRebuilds(), before + 1);
}

TEST_F (TransportTest, APlaybackListChangeRequestsOneRebuild)
{
    auto track = edit->insertNewAudioTrack ({ nullptr, nullptr });
    auto clip = track->insertMIDIClip ("MIDI Region", { seconds (0.0), seconds (2.0) });
    ASSERT_NE (clip, nullptr);

    transport.ensureContextAllocated();
    device.step();
    // Both counts are read with the track and clip in place, so what inserting them caused is left
    // out.
    const auto rebuilds = transport.getCurrentPlaybackContext()->getNumGraphRebuilds();
    const auto requests = edit->getNumPlaybackRestartRequests();

    clip->setPlaybackSequence (std::make_unique<MidiList>());
    // The request is counted at once, before any message runs; the rebuild itself comes later from
    // the timer.
    EXPECT_EQ (edit->getNumPlaybackRestartRequests(), requests + 1);

    waitForRebuildAfter (rebuilds);
    device.step();
    EXPECT_EQ (transport.getCurrentPlaybackContext()->getNumGraphRebuilds(), rebuilds + 1);
}

TEST_F (TransportTest, NothingStartsWhileTheEditRenders)
{
    // Takes a change in the number of renders, so each +1 needs its -1 before playback can start
    // again.
    edit->addRenderInProgress (1);
    EXPECT_FALSE (transport.play (false));
    EXPECT_FALSE (transport.record (false, true));
    // Returns nothing, so the missing context is the only sign that the allocation was refused.
    transport.ensureContextAllocated();
    EXPECT_FALSE (transport.isPlayContextActive());

    edit->addRenderInProgress (-1);
    EXPECT_TRUE (transport.play (false));
}

TEST_F (TransportTest, RebuildNowWithoutAContextOnlyMarksItPending)
{
    EXPECT_FALSE (transport.rebuildGraphNow());
    EXPECT_TRUE (transport.isRebuildPending());

    // Allocating the context builds its graph, which settles the request left pending above.
    transport.ensureContextAllocated();
    EXPECT_FALSE (transport.isRebuildPending());
    EXPECT_TRUE (transport.rebuildGraphNow());
}

TEST_F (TransportTest, ForcedReallocationWaitsForTheInhibitor)
{
    transport.ensureContextAllocated();
    auto* first = transport.getCurrentPlaybackContext();

    {
        TransportControl::ReallocationInhibitor inhibitor (transport);
        transport.ensureContextAllocated (true);
        EXPECT_EQ (transport.getCurrentPlaybackContext(), first);
    }

    // The pointer is not compared again here, because a new context may be given the address of
    // the old one.
    EXPECT_TRUE (transport.isPlayContextActive());
    EXPECT_FALSE (transport.isRebuildPending());

    // An inhibitor never stops the first allocation.
    transport.freePlaybackContext();
    // Declared after the transport has lost its context, and held to the end of the test, so the
    // allocation below happens under it.
    TransportControl::ReallocationInhibitor inhibitor (transport);
    transport.ensureContextAllocated();
    EXPECT_TRUE (transport.isPlayContextActive());
}

TEST_F (TransportTest, ModelChangesThatNeedANewGraph)
{
    struct Case { juce::Identifier node, property; bool rebuild; };

    // Node and property decide together: PLUGIN needs a rebuild for type but not for volume, and
    // name needs one on a DEVICE but not on a TRACK.
    const Case cases[] = {
        { IDs::AUDIOCLIP, IDs::start, true },
        { IDs::MIDICLIP, IDs::loopLengthBeats, true },
        { IDs::PLUGIN, IDs::type, true },
        { IDs::PLUGIN, IDs::sidechainSourceID, true },
        { IDs::TRACK, IDs::gatedInputTrack, true },
        { IDs::TEMPO, IDs::bpm, true },
        { IDs::NOTE, IDs::p, true },
        { IDs::INPUTDEVICEDESTINATION, IDs::armed, true },
        { IDs::DEVICE, IDs::name, true },
        { IDs::DEVICE, IDs::targetID, true },            // an output moved from one track to another
        { IDs::PLUGIN, IDs::volume, false },            // parameter values are atomics
        { IDs::PLUGIN, IDs::enabled, false },
        { IDs::TRACK, IDs::mute, false },
        { IDs::TRACK, IDs::solo, false },
        { IDs::TRACK, IDs::name, false },
        { IDs::AUDIOCLIP, IDs::ovAppClipId, false },     // the program's own data
        { IDs::NOTE, IDs::ostrevaneChannel, false },
        { IDs::POINT, IDs::v, false },                   // curves publish themselves
        { IDs::TRANSPORT, IDs::looping, false },
    };

    juce::ValueTree curveHoldingPoints (IDs::AUTOMATIONCURVE);

    for (const auto& c : cases)
    {
        juce::ValueTree node (c.node);

        // A point is checked as the child of a curve, while the other nodes are checked without a
        // parent.
        if (c.node == IDs::POINT)
            curveHoldingPoints.appendChild (node, nullptr);

        EXPECT_EQ (TransportControl::propertyChangeNeedsRebuild (node, c.property), c.rebuild)
            << c.node.toString() << "." << c.property.toString();
    }

    juce::ValueTree track (IDs::TRACK), transportNode (IDs::TRANSPORT), curve (IDs::AUTOMATIONCURVE);
    EXPECT_TRUE (TransportControl::childChangeNeedsRebuild (track, juce::ValueTree (IDs::PLUGIN)));
    EXPECT_TRUE (TransportControl::childChangeNeedsRebuild (track, juce::ValueTree (IDs::AUDIOCLIP)));
    // A node type the engine doesn't know leaves the graph alone, even directly under a track.
    EXPECT_FALSE (TransportControl::childChangeNeedsRebuild (track, juce::ValueTree ("OVPROGRAMNODE")));
    EXPECT_FALSE (TransportControl::childChangeNeedsRebuild (curve, juce::ValueTree (IDs::POINT)));
    // The parent matters as well: DEVICE properties need a rebuild in the table above, but a
    // DEVICE added under the transport node does not.
    EXPECT_FALSE (TransportControl::childChangeNeedsRebuild (transportNode, juce::ValueTree (IDs::DEVICE)));
}

//==============================================================================
TEST_F (TransportTest, DeviceRateChangeSilencesUntilRebuiltAndKeepsThePlace)
{
    ASSERT_TRUE (transport.play (false));
    device.step (100);
    ASSERT_EQ (transport.getPosition().inSeconds(), 1.0);

    // Its constructor prepares the callback the first device already uses, which is how the change
    // of rate reaches the engine.
    ostrevane::test::SteppedDevice slower (engine.getDeviceManager().getDeviceCallback(), 44100.0, 441);

    // The graph was prepared for 48 kHz: nothing runs, nothing moves.
    slower.step (3);
    EXPECT_EQ (transport.getPosition().inSeconds(), 1.0);

    // The context's next timer tick builds a graph for the new rate: from its first block
    // on, the playhead moves again.
    ASSERT_TRUE (ostrevane::test::pumpUntil ([&] { slower.step (1); return transport.getPosition().inSeconds() > 1.0; }));
    slower.step (99);
    EXPECT_EQ (transport.getCurrentPlaybackContext()->getSampleRate(), 44100.0);
    EXPECT_EQ (transport.getPosition().inSeconds(), 2.0);
}

TEST_F (TransportTest, CommandsApplyWithoutARunningDevice)
{
    // With no callbacks coming, no block will apply the requests below, yet each must show its
    // result at once.
    device.callback.audioDeviceStopped();

    ASSERT_TRUE (transport.play (false));
    EXPECT_TRUE (transport.isPlaying());

    transport.setPosition (seconds (3.0));
    EXPECT_EQ (transport.getPosition().inSeconds(), 3.0);

    transport.stop (false, false);
    EXPECT_FALSE (transport.isPlaying());
    EXPECT_EQ (transport.getPosition().inSeconds(), 3.0);
}

TEST_F (TransportTest, CpuStatisticsCountCallbacksAndReset)
{
    auto& callback = engine.getDeviceManager().getDeviceCallback();
    callback.resetCpuStatistics();
    device.step();
    EXPECT_EQ (callback.getCpuStatistics().numCallbacks, 1);

    device.step (9);
    const auto stats = callback.getCpuStatistics();
    EXPECT_EQ (stats.numCallbacks, 10);
    // Holds whatever the timings are, so the test doesn't depend on the speed of the machine.
    EXPECT_GE (stats.maxCallbackSeconds, stats.meanCallbackSeconds);
    EXPECT_GT (stats.meanCallbackSeconds, 0.0);

    callback.resetCpuStatistics();
    EXPECT_EQ (callback.getCpuStatistics().numCallbacks, 0);
    device.step (2);
    // Counting starts again from zero: 2 and not 12.
    EXPECT_EQ (callback.getCpuStatistics().numCallbacks, 2);
}

} // namespace
