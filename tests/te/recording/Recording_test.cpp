/*
 * Tests recording from start to finish: audio and MIDI takes, count-in, loops, refusals, input
 * monitoring and recording one track's output onto another. No real time passes on the device:
 * each step() feeds it one block of generated input and keeps the output, and the playhead moves
 * only with those steps. A test arms an input on a track, starts the transport, steps to a time
 * and stops. The clip or file then appears only once pumpUntil has let the remaining work run.
 * SetUp and the helpers share the transport, the playback context and the running input frame.
 */
#include "support/ScratchFolder.h"
#include "support/TestPlugins.h"
#include "support/Waiting.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/MidiClip.h"
#include "te/WaveAudioClip.h"
#include "te/devices/InputDeviceInstance.h"
#include "te/graph/PlaybackGraph.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

#include <gtest/gtest.h>
#include <cmath>

namespace
{
using namespace te;

// Keeps the engine from starting the devices by itself, so that SetUp can first describe the
// headless device and store the setup that selects it.
struct ManualDevices : EngineBehaviour
{
    bool autoInitialiseDeviceManager() override   { return false; }
    int getNumberOfGraphThreads() override        { return 0; }
};

// Collects the messages a user would see, so a test can check both their number and their text.
struct Warnings : UIBehaviour
{
    void showWarningMessage (const juce::String& m) override   { texts.add (m); }
    juce::StringArray texts;
};

/** An engine on a stepped 2-in, 2-out headless device at 48 kHz in 64-frame blocks, an
    Edit "Sess.ovs" with tracks "Gtr" and "Bass", and its playback context. */
struct RecordingTest : testing::Test
{
    static constexpr double rate = 48000.0;
    static constexpr int blockSize = 64;

    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    // Owned by the engine through the unique_ptr below; this pointer is only for reading the
    // texts. It is declared before the engine because the engine's initialiser uses it.
    Warnings* warnings = new Warnings();
    Engine engine { nullptr, std::unique_ptr<UIBehaviour> (warnings), std::make_unique<ManualDevices>() };
    DeviceManager& dm = engine.getDeviceManager();
    std::unique_ptr<Edit> edit;
    AudioTrack::Ptr gtr, bass;
    // Borrowed from the device manager and set in SetUp; not to be used once TearDown has closed
    // the devices.
    HeadlessAudioIODevice* device = nullptr;
    juce::File takeFolder;
    juce::AudioBuffer<float> output { 2, blockSize };

    // What step() feeds: a sine, a constant or an impulse.
    enum class Input { sine, constant, impulse, silence };
    Input input = Input::sine;
    float inputLevel = 0.5f;
    // Runs on from block to block, so the sine has no jumps. The impulse sounds at frame 0 only,
    // so a test sets this back to 0 to fire it again.
    juce::int64 inputFrame = 0;

    void SetUp() override
    {
        auto* type = dm.getHeadlessDeviceType();
        // The device advances only when step() is called, so a test's timing does not depend on
        // the speed of the machine.
        type->setClock (HeadlessAudioIODeviceType::Clock::stepped);
        HeadlessAudioIODeviceType::DeviceSpec spec;
        spec.name = "Dev A";
        type->setDevices ({ spec });

        juce::XmlElement setup ("DEVICESETUP");
        setup.setAttribute ("deviceType", "Headless");
        setup.setAttribute ("audioOutputDeviceName", "Dev A");
        setup.setAttribute ("audioInputDeviceName", "Dev A");
        setup.setAttribute ("audioDeviceRate", rate);
        setup.setAttribute ("audioDeviceBufferSize", blockSize);
        // A string of bits, one per channel: "11" switches on both inputs.
        setup.setAttribute ("audioDeviceInChans", "11");
        // Stored before dm.initialise below, which opens the device that this setup names.
        engine.getPropertyStorage().setXmlProperty (SettingID::deviceSetup, setup);

        takeFolder = home.scratch.file ("takes");
        const auto editFile = home.scratch.file ("Sess.ovs");
        // The lambda holds its own copy of the file, as the edit may call it after SetUp has
        // returned. The file's name is where "Sess" in the take names comes from.
        edit = Edit::createEmptyEdit ({ engine, {}, {}, Edit::EditRole::forEditing, 30, [editFile] { return editFile; } });
        gtr = edit->insertNewAudioTrack ({}, nullptr, false);
        gtr->setName ("Gtr");
        bass = edit->insertNewAudioTrack ({ nullptr, gtr.get() }, nullptr, false);
        bass->setName ("Bass");

        dm.initialise (2, 2);
        // Lets the device manager finish its queued updates before the current device is asked
        // for.
        dm.dispatchPendingUpdates();
        device = dynamic_cast<HeadlessAudioIODevice*> (dm.getCurrentAudioDevice());
        ASSERT_NE (device, nullptr);
        // The block arithmetic in the tests relies on exactly this size. A failed assertion here
        // makes GoogleTest skip the test body.
        ASSERT_EQ (device->getCurrentBufferSizeSamples(), blockSize);

        getWaveIn().setFilenameTemplate (takeFolder.getFullPathName() + "/%edit%_%track%_Take_%take%");
        // The input instances belong to the playback context, so arm() and waveInstance() need it
        // to exist first.
        transport().ensureContextAllocated();
        ASSERT_NE (context(), nullptr);
    }

    void TearDown() override
    {
        // The edit and its playback context go first, while the devices they play through are
        // still open.
        edit = nullptr;
        dm.closeDevices();
    }

    TransportControl& transport()        { return edit->getTransport(); }
    EditPlaybackContext* context()       { return transport().getCurrentPlaybackContext(); }
    WaveInputDevice& getWaveIn()         { return *dm.getWaveInDevice (0); }
    InputDeviceInstance& waveInstance()  { return *context()->getInputFor (getWaveIn()); }

    // Targets the instance at the track, sets both switches, then rebuilds the graph so that the
    // very next step() runs with the new routing. A failed assertion leaves only this helper, and
    // the calling test goes on.
    void arm (InputDeviceInstance& instance, AudioTrack& track, bool armed = true, bool monitoring = false)
    {
        ASSERT_TRUE (instance.setTarget (track.itemID, false, nullptr).wasOk());
        instance.setRecordingEnabled (track.itemID, armed);
        instance.setMonitoringEnabled (track.itemID, monitoring);
        transport().rebuildGraphNow();
    }

    float inputSample (juce::int64 frame) const
    {
        switch (input)
        {
            case Input::sine:      return inputLevel * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * (double) frame / rate);
            case Input::constant:  return inputLevel;
            case Input::impulse:   return frame == 0 ? inputLevel : 0.0f;
            case Input::silence:   return 0.0f;
        }

        return 0.0f;
    }

    /** One device block; the output is kept in `output`. */
    void step()
    {
        std::vector<float> data ((size_t) blockSize);

        for (int i = 0; i < blockSize; ++i)
            data[(size_t) i] = inputSample (inputFrame + i);

        inputFrame += blockSize;
        // Both device inputs get the same samples, so a test need not care which channel is
        // recorded or heard.
        const float* pointers[2] = { data.data(), data.data() };
        ASSERT_TRUE (device->step (pointers, &output));
        letTheTakeWriterKeepUp();
    }

    /** A real device delivers a second of audio a second; stepped as fast as the test can
        go, the takes' FIFOs (a few seconds deep) would overflow whenever the machine is
        too busy to run their writer. So a second that is not yet on disk is waited for. */
    void letTheTakeWriterKeepUp()
    {
        auto* ctx = context();
        auto* instance = ctx != nullptr ? ctx->getInputFor (getWaveIn()) : nullptr;

        // Outside a recording there are no takes, and so nothing to wait for.
        if (instance == nullptr || instance->getTakes() == nullptr)
            return;

        for (auto& take : instance->getTakes()->audio)
        {
            // Frames handed over by the audio side but not yet on disk.
            const auto pending = [&take] { return take->getFramesPushed() - take->getFramesWritten(); };

            // Waits only once more than 48000 frames are behind, then until at most one block is.
            // The gap between the limits avoids a wait at each step. A closed take ends the wait
            // too.
            if (pending() > (juce::int64) rate)
            {
                ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return take->isClosed() || pending() <= blockSize; }));
            }
        }
    }

    /** Steps until the playhead has reached `seconds` (as the audio side published it). */
    void stepUntil (double seconds)
    {
        // The margin of half a frame, about 10 microseconds, keeps rounding in the position from
        // costing an extra block. The limit of 100000 blocks, some 133 seconds of audio, ends the
        // loop if the playhead never gets there.
        for (int i = 0; i < 100000 && transport().getPosition().inSeconds() < seconds - 0.5 / rate; ++i)
            step();
    }

    static bool pumpUntil (const std::function<bool()>& done)     { return ostrevane::test::pumpUntil (done); }

    // Returns the highest absolute sample of the file, or -1 if it cannot be read; in that case
    // length and fileRate are left as they were.
    static float filePeak (const juce::File& f, juce::int64& length, double& fileRate)
    {
        juce::WavAudioFormat wav;
        // The stream is released to the format, which with the flag set to true deletes it itself
        // if no reader can be made.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (f.createInputStream().release(), true));

        if (reader == nullptr)
            return -1.0f;

        length = reader->lengthInSamples;
        fileRate = reader->sampleRate;
        juce::AudioBuffer<float> b ((int) reader->numChannels, (int) length);
        reader->read (&b, 0, (int) length, 0, true, true);
        return b.getMagnitude (0, (int) length);
    }
};

//==============================================================================
TEST_F (RecordingTest, AudioTakeBecomesAClipOverTheTakeWithTheWholeInput)
{
    arm (waveInstance(), *gtr);
    transport().setPosition (TimePosition::fromSeconds (1.0));
    ASSERT_TRUE (transport().record (false));

    stepUntil (3.0);
    // Two seconds are 96000 frames, or exactly 1500 blocks, so the playhead lands on 3.0 and not
    // somewhere inside a block.
    EXPECT_NEAR (transport().getPosition().inSeconds(), 3.0, 1.0e-9);
    EXPECT_TRUE (waveInstance().isRecordingActive (gtr->itemID));

    transport().stop (false, false);
    // stop() does not add the clip at once; it comes when the pumped work has finished the take.
    ASSERT_TRUE (pumpUntil ([&] { return gtr->getClips().size() == 1; }));

    auto* clip = dynamic_cast<WaveAudioClip*> (gtr->getClips().getFirst());
    ASSERT_NE (clip, nullptr);
    EXPECT_NEAR (clip->getPosition().getStart().inSeconds(), 1.0, 1.0e-9);
    EXPECT_NEAR (clip->getPosition().getEnd().inSeconds(), 3.0, 1.0e-9);
    EXPECT_EQ (clip->getSourceFile(), takeFolder.getChildFile ("Sess_Gtr_Take_1.wav"));
    EXPECT_EQ (clip->getName(), "Sess_Gtr_Take_1");
    EXPECT_FALSE (waveInstance().isRecordingActive (gtr->itemID));

    juce::int64 length = 0;
    double fileRate = 0;
    const auto peak = filePeak (clip->getSourceFile(), length, fileRate);
    EXPECT_NEAR ((double) length, 96000.0, 480.0);
    EXPECT_EQ (fileRate, rate);
    EXPECT_NEAR (peak, inputLevel, 1.0e-4) << "24-bit samples of the input, not scaled";
    // No samples were lost between the audio side and the writer, which the waiting in step() is
    // there to ensure.
    EXPECT_EQ (context()->getNumTakeOverflows(), 0);

    // The next take gets the next number.
    transport().setPosition (TimePosition::fromSeconds (4.0));
    ASSERT_TRUE (transport().record (false));
    stepUntil (4.5);
    transport().stop (false, false);
    ASSERT_TRUE (pumpUntil ([&] { return gtr->getClips().size() == 2; }));
    // The first take's file is still in the folder, so %take% moves on from 1 to 2.
    EXPECT_TRUE (takeFolder.getChildFile ("Sess_Gtr_Take_2.wav").existsAsFile());
}

TEST_F (RecordingTest, DiscardedTakeLeavesNoClipAndNoFile)
{
    arm (waveInstance(), *gtr);
    transport().setPosition (TimePosition::fromSeconds (1.0));
    ASSERT_TRUE (transport().record (false));
    stepUntil (2.0);

    const auto file = takeFolder.getChildFile ("Sess_Gtr_Take_1.wav");
    EXPECT_TRUE (file.existsAsFile()) << "the file is written while recording";

    // The first argument asks for the take to be discarded; the other tests pass false to keep it.
    transport().stop (true, false);
    // The step that deletes a discarded take's file is the one that would add its clip.
    ASSERT_TRUE (pumpUntil ([&] { return ! file.exists() && ! context()->hasUnfinishedRecording(); }));
    EXPECT_EQ (gtr->getClips().size(), 0);
    EXPECT_FALSE (file.exists());
}

// With a count-in the playhead starts a bar and a half beat early, but the take (file
// and clip) starts at the take start.
TEST_F (RecordingTest, CountInIsNotPartOfTheTake)
{
    edit->setCountInMode (Edit::CountIn::oneBar);
    arm (waveInstance(), *gtr);
    transport().setPosition (TimePosition::fromSeconds (2.0));
    ASSERT_TRUE (transport().record (false));
    // The count-in lasts 4.5 beats of 0.5 s, or 2.25 s, so the playhead starts at -0.25 s, ahead
    // of the start of the edit.
    EXPECT_NEAR (transport().getPosition().inSeconds(), 2.0 - 4.5 * 0.5, 1.0e-9);

    // The pre-roll is not a whole number of blocks: the take stops within a block of 4 s.
    stepUntil (4.0);
    const auto stop = transport().getPosition().inSeconds();
    EXPECT_NEAR (stop, 4.0, blockSize / rate);
    transport().stop (false, false);
    ASSERT_TRUE (pumpUntil ([&] { return gtr->getClips().size() == 1; }));

    auto* clip = dynamic_cast<WaveAudioClip*> (gtr->getClips().getFirst());
    ASSERT_NE (clip, nullptr);
    EXPECT_NEAR (clip->getPosition().getStart().inSeconds(), 2.0, 1.0e-9);
    EXPECT_NEAR (clip->getPosition().getEnd().inSeconds(), stop, 1.0e-9);

    juce::int64 length = 0;
    double fileRate = 0;
    filePeak (clip->getSourceFile(), length, fileRate);
    // Worked through: 4.25 s are 204000 frames, or 3187.5 blocks, so stepping ends after 3188
    // blocks, at frame 204032. Taking off the 108000 frames of count-in leaves 96032 in the file,
    // 32 more than two seconds.
    EXPECT_EQ (length, std::llround ((stop - 2.0) * rate)) << "nothing of the count-in";
}

// A looped take keeps every pass in its file; the clip covers the loop and plays the
// last complete pass.
TEST_F (RecordingTest, LoopedAudioTakePlaysItsLastCompletePass)
{
    arm (waveInstance(), *gtr);
    transport().setLoopRange ({ TimePosition::fromSeconds (1.0), TimePosition::fromSeconds (3.0) });
    transport().setLooping (true);
    transport().setPosition (TimePosition::fromSeconds (1.0));
    ASSERT_TRUE (transport().record (false));

    // Two whole passes, then half a second into the third.
    for (int pass = 0; pass < 2; ++pass)
    {
        // Stepping to 2.99 alone would not do for the second pass, because the playhead would
        // still be there and the call would return at once. The loop below goes on until the
        // position falls back, which shows that the wrap has happened.
        stepUntil (2.99);

        while (transport().getPosition().inSeconds() > 2.0)
            step();
    }

    stepUntil (1.5);
    transport().stop (false, false);
    ASSERT_TRUE (pumpUntil ([&] { return gtr->getClips().size() == 1; }));

    auto* clip = dynamic_cast<WaveAudioClip*> (gtr->getClips().getFirst());
    ASSERT_NE (clip, nullptr);
    EXPECT_NEAR (clip->getPosition().getStart().inSeconds(), 1.0, 1.0e-9);
    EXPECT_NEAR (clip->getPosition().getEnd().inSeconds(), 3.0, 1.0e-9);
    // The file holds the first pass at 0 to 2 s, the second at 2 to 4 s and the unfinished third
    // from 4 s. An offset of 2 s therefore picks the second.
    EXPECT_NEAR (clip->getPosition().getOffset().inSeconds(), 2.0, 1.0e-9) << "the second pass";

    juce::int64 length = 0;
    double fileRate = 0;
    filePeak (clip->getSourceFile(), length, fileRate);
    // Two passes of 2 s and half a second of the third, 216000 frames in all. The loop is 1500
    // whole blocks, so the count is exact.
    EXPECT_EQ (length, 2 * 96000 + 24000) << "the whole unlooped take";
}

TEST_F (RecordingTest, RefusalsGoThroughTheUIBehaviour)
{
    // Targeted but not armed: nothing is record-enabled.
    arm (waveInstance(), *gtr, false);
    EXPECT_EQ (context()->getNumRecordEnabledInputs(), 0);
    EXPECT_FALSE (transport().record (false));
    ASSERT_EQ (warnings->texts.size(), 1);
    EXPECT_TRUE (warnings->texts[0].startsWith ("Recording is only possible"));

    // The count follows the switch directly; no rebuild of the graph is needed for it.
    waveInstance().setRecordingEnabled (gtr->itemID, true);
    EXPECT_EQ (context()->getNumRecordEnabledInputs(), 1);

    // The loop is 1.5 s long; the 2 s loops of the other tests are accepted.
    transport().setLoopRange ({ TimePosition::fromSeconds (1.0), TimePosition::fromSeconds (2.5) });
    transport().setLooping (true);
    EXPECT_FALSE (transport().record (false));
    ASSERT_EQ (warnings->texts.size(), 2);
    EXPECT_EQ (warnings->texts[1], "The loop is too short to loop-record");
    EXPECT_FALSE (transport().isRecording());
    // A refused recording must not leave a file behind. The folder may not exist at all, so that
    // is asked first.
    EXPECT_FALSE (takeFolder.exists() && takeFolder.getNumberOfChildFiles (juce::File::findFiles) > 0);
}

//==============================================================================
// Loop 2-4 s; notes at 2.5 s in pass 0 and pass 1, and at 3.0 s in pass 2, which is
// still under way when the finished passes are asked for.
TEST_F (RecordingTest, MidiLoopPassesAreHandedOutOnceAndBecomeTakes)
{
    dm.scanMidiDevicesNow();
    auto allMidi = dm.findMidiInputDeviceForID ("all_midi_in");
    ASSERT_NE (allMidi, nullptr);
    // SetUp allocated the context before this MIDI scan, so its input instances have to be brought
    // up to date before one can be asked for.
    context()->syncInputInstances();
    auto* midi = context()->getInputFor (*allMidi);
    ASSERT_NE (midi, nullptr);
    arm (*midi, *gtr);

    transport().setLoopRange ({ TimePosition::fromSeconds (2.0), TimePosition::fromSeconds (4.0) });
    transport().setLooping (true);
    transport().setPosition (TimePosition::fromSeconds (2.0));
    ASSERT_TRUE (transport().record (false));

    // Steps to the time, sends the message, then runs one block so that the note is taken in at
    // that position. The note-off follows a quarter of a second later, and both must fall inside
    // the same pass.
    auto noteAt = [&] (double seconds, int pitch)
    {
        stepUntil (seconds);
        allMidi->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, pitch, 0.8f));
        step();
        stepUntil (seconds + 0.25);
        allMidi->handleIncomingMidiMessage (juce::MidiMessage::noteOff (1, pitch));
        step();
    };

    auto stepOverTheWrap = [&]
    {
        // Waits for the fall in position, as in the looped audio test: from 3.99 s the playhead
        // has wrapped once it is no longer above 3.0.
        stepUntil (3.99);

        while (transport().getPosition().inSeconds() > 3.0)
            step();
    };

    noteAt (2.5, 60);       // pass 0
    stepOverTheWrap();
    noteAt (2.5, 62);       // pass 1
    stepOverTheWrap();
    noteAt (3.0, 64);       // pass 2
    // Still half a second short of the loop end, so pass 2 remains open for the checks below.
    stepUntil (3.5);

    auto countNoteOns = [] (const juce::MidiMessageSequence& s, double& firstTime)
    {
        int n = 0;
        for (auto* e : s)
            if (e->message.isNoteOn())
            {
                // Set by the first note-on only, and left alone if there is none. The callers
                // start from -1, so a missing note fails the time check too.
                if (n++ == 0)
                    firstTime = e->message.getTimeStamp();
            }
        return n;
    };

    const TimeRange loop { TimePosition::fromSeconds (2.0), TimePosition::fromSeconds (4.0) };
    // Asks for the passes before number 2, so for 0 and 1, both of which are complete.
    const auto passes = midi->commitLoopPasses (gtr->itemID, loop, 2);
    ASSERT_EQ (passes.size(), 2u);

    for (int p = 0; p < 2; ++p)
    {
        double t = -1.0;
        EXPECT_EQ (passes[(size_t) p].passIndex, p);
        EXPECT_EQ (countNoteOns (passes[(size_t) p].sequence, t), 1);
        // Times count from the start of the loop: a note at 2.5 s in a loop from 2.0 s is at 0.5.
        // Since 2.5 s is a whole number of blocks, the tight tolerance holds.
        EXPECT_NEAR (t, 0.5, 1.0e-9);
    }

    // Passes already handed out are not given again for the same request.
    EXPECT_TRUE (midi->commitLoopPasses (gtr->itemID, loop, 2).empty());
    EXPECT_TRUE (midi->commitLoopPasses (gtr->itemID, loop, 3).empty()) << "pass 2 is not over yet";

    double t = -1.0;
    // Looks into the open pass without finishing it; its note at 3.0 s is 1.0 s after the loop
    // start.
    EXPECT_EQ (countNoteOns (midi->getPassSequenceSoFar (gtr->itemID, 2), t), 1);
    EXPECT_NEAR (t, 1.0, 1.0e-9);

    transport().stop (false, false);
    ASSERT_TRUE (pumpUntil ([&] { return gtr->getClips().size() == 1; }));
    auto* clip = dynamic_cast<MidiClip*> (gtr->getClips().getFirst());
    ASSERT_NE (clip, nullptr);
    EXPECT_NEAR (clip->getPosition().getStart().inSeconds(), 2.0, 1.0e-9);
    EXPECT_NEAR (clip->getPosition().getEnd().inSeconds(), 4.0, 1.0e-9);
    EXPECT_EQ (clip->getName(), "Recording");
    // All three passes become takes, the two handed out earlier as well as the one that was cut
    // off by stop().
    ASSERT_EQ (clip->getNumTakes (false), 3);

    const int pitches[] = { 60, 62, 64 };
    // One entry per pass, so the third note, 1.0 s into the loop, starts at beat 2.
    const double beats[] = { 1.0, 1.0, 2.0 };    // 120 bpm: 0.5 s is one beat

    for (int p = 0; p < 3; ++p)
    {
        auto* take = clip->getTakeSequence (p);
        ASSERT_NE (take, nullptr);
        ASSERT_EQ (take->getNotes().size(), 1) << "take " << p;
        EXPECT_EQ (take->getNotes()[0]->getNoteNumber(), pitches[p]);
        EXPECT_NEAR (take->getNotes()[0]->getStartBeat().inBeats(), beats[p], 1.0e-6);
    }
}

//==============================================================================
TEST_F (RecordingTest, MonitoringPassesInputToTheOutputByModeAndSwitch)
{
    using M = InputDevice::MonitorMode;
    // The mode decides which switch counts: automatic follows the arming, off follows the track's
    // monitoring switch, and on needs neither.
    struct Case { M mode; bool armed, switchOn, heard; const char* what; };

    const Case cases[] = {
        { M::automatic, true,  false, true,  "automatic, armed, stopped" },
        { M::off,       true,  false, false, "off, switch off" },
        { M::off,       false, true,  true,  "off, switch on" },
        { M::automatic, false, false, false, "automatic, not armed" },
        { M::on,        false, false, true,  "on" },
    };

    // With a constant input the peak of any block is the level itself, so where the block falls
    // does not matter.
    input = Input::constant;
    inputLevel = 0.25f;

    for (const auto& c : cases)
    {
        getWaveIn().setMonitorMode (c.mode);
        arm (waveInstance(), *gtr, c.armed, c.switchOn);

        // Only the last of the four blocks is measured, which leaves out whatever happens right
        // after the graph is rebuilt.
        for (int i = 0; i < 4; ++i)
            step();

        const auto peak = output.getMagnitude (0, 0, blockSize);

        if (c.heard)
            EXPECT_GT (peak, 0.1f) << c.what;
        else
            EXPECT_LT (peak, 1.0e-6f) << c.what;
    }
}

// Low-latency monitoring leaves a plug-in with latency out of a live, monitored track,
// so the input is heard without its delay; exempt plug-ins and renders keep it.
TEST_F (RecordingTest, LowLatencyMonitoringBypassesPluginsWithLatency)
{
    auto desc = ostrevane::test::addKnownPlugin (engine.getPluginManager(), ostrevane::test::latencyPluginBundle());
    ASSERT_TRUE (desc.has_value());
    auto plugin = gtr->getPluginList().insertPlugin (ExternalPlugin::create (engine, *desc), 0);
    ASSERT_NE (plugin, nullptr);
    auto* external = dynamic_cast<ExternalPlugin*> (plugin.get());
    // The hosted instance is loaded in the background, so the graph must not be measured before it
    // is there.
    ASSERT_TRUE (pumpUntil ([&] { return external->isInstanceLoaded(); }));

    getWaveIn().setMonitorMode (InputDevice::MonitorMode::off);
    // Not armed but with the monitoring switch on, which in mode off is enough for the input to be
    // heard.
    arm (waveInstance(), *gtr, false, true);

    // Where an impulse fed now comes out, in samples.
    auto delayOfImpulse = [&]
    {
        // Rebuilds first, so that a changed low-latency setting is in the graph that gets
        // measured.
        transport().rebuildGraphNow();
        input = Input::silence;

        for (int i = 0; i < 4; ++i)
            step();

        input = Input::impulse;
        inputLevel = 1.0f;
        inputFrame = 0;

        // Searches 1280 samples, well past the expected 512, which is the first sample of block 8.
        // A result of -1 means that the impulse never came out.
        for (int b = 0; b < 20; ++b)
        {
            step();

            for (int i = 0; i < blockSize; ++i)
                if (std::abs (output.getSample (0, i)) > 0.01f)
                    return b * blockSize + i;
        }

        return -1;
    };

    EXPECT_EQ (delayOfImpulse(), 512);

    edit->setLowLatencyMonitoring (true, {});
    EXPECT_EQ (delayOfImpulse(), 0);

    // Renders never bypass.
    GraphSettings renderSettings;
    renderSettings.sampleRate = rate;
    renderSettings.blockSize = blockSize;
    renderSettings.forRendering = true;
    // Built while low-latency monitoring is still on, so that only forRendering can account for
    // the latency being kept.
    auto render = PlaybackGraph::build (*edit, renderSettings);
    EXPECT_EQ (render->getLatencySamples(), 512);
    render->releaseResources();

    // The second argument lists the plug-ins, by item ID, that stay in the graph in spite of their
    // latency.
    edit->setLowLatencyMonitoring (true, { plugin->itemID });
    EXPECT_EQ (delayOfImpulse(), 512) << "exempt";

    edit->setLowLatencyMonitoring (true, {});
    // An empty list takes the exemption away again, so the lists replace each other and do not add
    // up.
    EXPECT_EQ (delayOfImpulse(), 0);

    edit->setLowLatencyMonitoring (false, {});
    EXPECT_EQ (delayOfImpulse(), 512) << "switched off";
}

// A track-wave input takes the track's output: recording it onto another track gives
// a file holding what the source track played (here its monitored input).
TEST_F (RecordingTest, TrackWaveInputRecordsTheTracksOutput)
{
    // Mode on makes the unarmed track play its input, which gives the second recording something
    // to take.
    getWaveIn().setMonitorMode (InputDevice::MonitorMode::on);
    arm (waveInstance(), *gtr, false, false);

    // Finds the wave input that stands for the track's output by its source track ID; null if
    // there is none, which the assertion below catches.
    auto* gtrOut = [&]() -> WaveInputDevice*
    {
        for (int i = 0; i < dm.getNumWaveInDevices(); ++i)
            if (dm.getWaveInDevice (i)->getSourceTrackID() == gtr->itemID)
                return dm.getWaveInDevice (i);
        return nullptr;
    }();

    ASSERT_NE (gtrOut, nullptr);
    gtrOut->setFilenameTemplate (takeFolder.getFullPathName() + "/%track%_from_gtr_%take%");
    // This input has an instance of its own, separate from the one of the device input, and that
    // is the one armed on the other track.
    auto* instance = context()->getInputFor (*gtrOut);
    ASSERT_NE (instance, nullptr);
    arm (*instance, *bass);

    input = Input::constant;
    inputLevel = 0.25f;
    transport().setPosition (TimePosition::fromSeconds (0.0));
    ASSERT_TRUE (transport().record (false));
    // Kept to one second on purpose: step() waits only for the takes of the first wave input, and
    // this take belongs to another.
    stepUntil (1.0);
    transport().stop (false, false);

    ASSERT_TRUE (pumpUntil ([&] { return bass->getClips().size() == 1; }));
    auto* clip = dynamic_cast<WaveAudioClip*> (bass->getClips().getFirst());
    ASSERT_NE (clip, nullptr);
    // In the template %track% is the track recorded onto, Bass, and not the source track.
    EXPECT_EQ (clip->getSourceFile().getFileName(), "Bass_from_gtr_1.wav");

    juce::int64 length = 0;
    double fileRate = 0;
    const auto peak = filePeak (clip->getSourceFile(), length, fileRate);
    // One second is 750 whole blocks, so the file must hold exactly 48000 frames, with none lost
    // at either end.
    EXPECT_EQ (length, 48000);
    EXPECT_GT (peak, 0.1f) << "the track's output, not silence";
}

} // namespace
