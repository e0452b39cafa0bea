/*
 * Drives InputDeviceInstance through a headless audio device whose blocks run only when a test
 * steps them, so counts and sample values can be predicted exactly. The fixture stores a device
 * setup, builds an Edit with two tracks and then initialises the device manager. Tests attach
 * instances to its wave or MIDI inputs, step some blocks and read what the consumers gathered.
 * Others set targets, arming and monitoring and read them back, partly through a second instance,
 * because these settings live in the Edit's state. The monitor rule is tested by itself as a
 * table, with no device.
 */
#include "support/ScratchFolder.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/devices/EditInputDevices.h"
#include "te/devices/InputDeviceInstance.h"

#include <gtest/gtest.h>

namespace
{
using namespace te;

// Keeps the engine from opening devices by itself, so that SetUp can describe its device and store
// the setup before dm.initialise runs.
struct ManualDevices : EngineBehaviour
{
    bool autoInitialiseDeviceManager() override   { return false; }
};

/** Counts what it is given and keeps the first sample of each channel. */
struct CountingConsumer : InputDeviceInstance::Consumer
{
    // The view's frames begin at startOffset within each channel, so the first sample is read
    // there and not at index 0. The values in first are overwritten on each call and belong to the
    // latest block, while blocks and frames add up.
    void acceptInputBuffer (const InputDeviceInstance::AudioBlockView& v) override
    {
        ++blocks;
        frames += v.numFrames;
        channels = v.numChannels;
        first[0] = v.channels[0][v.startOffset];
        // A mono view has no second channel to read, so the value becomes 0 instead.
        first[1] = v.numChannels > 1 ? v.channels[1][v.startOffset] : 0.0f;
    }

    void handleIncomingMidiMessage (const juce::MidiMessage& m) override
    {
        midi.add (m.getNoteNumber());
    }

    int blocks = 0, channels = 0;
    juce::int64 frames = 0;
    float first[2] {};
    juce::Array<int> midi;
};

/** An engine on a stepped 4-in, 2-out headless device with one Edit of two tracks. */
struct InputInstanceTest : testing::Test
{
    // Declaration order matters here: the scratch home and JUCE are set up before the engine is
    // built, and the tracks and the Edit are destroyed before the engine they belong to.
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    Engine engine { nullptr, nullptr, std::make_unique<ManualDevices>() };
    DeviceManager& dm = engine.getDeviceManager();
    std::unique_ptr<Edit> edit;
    AudioTrack::Ptr gtr, bass;
    // Borrowed from the device manager, which TearDown tells to close its devices. It is null
    // until SetUp has opened the device.
    HeadlessAudioIODevice* device = nullptr;
    static constexpr int blockSize = 128;

    void SetUp() override
    {
        auto* type = dm.getHeadlessDeviceType();
        // With the stepped clock a block runs only when a test asks for it, so nothing is fed
        // between two calls of step.
        type->setClock (HeadlessAudioIODeviceType::Clock::stepped);
        HeadlessAudioIODeviceType::DeviceSpec quad;
        quad.name = "Quad";
        quad.numInputs = 4;
        type->setDevices ({ quad });

        juce::XmlElement setup ("DEVICESETUP");
        setup.setAttribute ("deviceType", "Headless");
        setup.setAttribute ("audioOutputDeviceName", "Quad");
        setup.setAttribute ("audioInputDeviceName", "Quad");
        setup.setAttribute ("audioDeviceRate", 48000);
        setup.setAttribute ("audioDeviceBufferSize", blockSize);
        // One digit for each channel, so all four inputs are switched on. SetUp asserts this
        // below, since the tests rely on two stereo pairs.
        setup.setAttribute ("audioDeviceInChans", "1111");
        // The setup has to be stored before dm.initialise runs further down, which is what opens
        // the device.
        engine.getPropertyStorage().setXmlProperty (SettingID::deviceSetup, setup);

        edit = Edit::createEmptyEdit ({ engine, {}, {} });
        gtr = edit->insertNewAudioTrack ({}, nullptr, false);
        bass = edit->insertNewAudioTrack ({ nullptr, gtr.get() }, nullptr, false);

        dm.initialise (4, 2);
        device = dynamic_cast<HeadlessAudioIODevice*> (dm.getCurrentAudioDevice());
        ASSERT_NE (device, nullptr);
        ASSERT_EQ (device->getActiveInputChannels().countNumberOfSetBits(), 4);
    }

    void TearDown() override
    {
        dm.closeDevices();
    }

    /** Runs one block whose input channel c holds the constant c + 1 + blockIndex / 10. */
    void step (int blockIndex)
    {
        std::array<std::vector<float>, 4> data;
        std::array<const float*, 4> pointers {};

        for (int c = 0; c < 4; ++c)
        {
            // The value names both the channel and the block: channel 2 in block 9 holds 2 + 1 +
            // 0.9 = 3.9.
            data[(size_t) c].assign (blockSize, (float) c + 1.0f + (float) blockIndex / 10.0f);
            pointers[(size_t) c] = data[(size_t) c].data();
        }

        // A failed ASSERT leaves only this helper. The calling test is marked as failed but
        // carries on with its next line.
        ASSERT_TRUE (device->step (pointers.data()));
    }
};

//==============================================================================
TEST_F (InputInstanceTest, ConsumersSeeEveryFedFrameUntilRemoved)
{
    // Wave input 0 carries device channels 0 and 1, and wave input 1 carries channels 2 and 3, as
    // the sample values below confirm.
    InputDeviceInstance first (*dm.getWaveInDevice (0), *edit);
    InputDeviceInstance second (*dm.getWaveInDevice (1), *edit);
    CountingConsumer a, b, c;

    EXPECT_TRUE (first.addConsumer (&a));
    // A consumer already in the list is refused, so it is not fed twice for one block: a counts 10
    // blocks below, not 20.
    EXPECT_FALSE (first.addConsumer (&a));
    EXPECT_TRUE (first.addConsumer (&b));
    EXPECT_TRUE (second.addConsumer (&c));

    // Nothing is armed and nothing records: consumers are fed all the same.
    for (int i = 0; i < 10; ++i)
        step (i);

    EXPECT_EQ (a.frames, 10 * blockSize);
    EXPECT_EQ (a.blocks, 10);
    EXPECT_EQ (a.channels, 2);
    EXPECT_EQ (b.frames, 10 * blockSize);
    // These are the first samples of the last block, index 9: channel 0 gives 1 + 0.9 and channel
    // 2 gives 3 + 0.9.
    EXPECT_FLOAT_EQ (a.first[0], 1.9f);
    EXPECT_FLOAT_EQ (a.first[1], 2.9f);
    EXPECT_FLOAT_EQ (c.first[0], 3.9f);
    EXPECT_FLOAT_EQ (c.first[1], 4.9f);
    EXPECT_EQ (first.getCurrentAudioBlock().numFrames, blockSize);

    // Removing one consumer leaves the others connected: b goes on to 15 blocks while a stays at
    // 10, and c on the other input is untouched.
    first.removeConsumer (&a);

    for (int i = 10; i < 15; ++i)
        step (i);

    EXPECT_EQ (a.blocks, 10);
    EXPECT_EQ (b.blocks, 15);
    EXPECT_EQ (c.frames, 15 * blockSize);
}

TEST_F (InputInstanceTest, AtMostEightConsumersAndOneInstanceGoneStopsItsFeed)
{
    std::array<CountingConsumer, 9> consumers;
    CountingConsumer kept;

    {
        // The instance lives only in this scope while the consumers outlive it, so step (1) below
        // shows whether a destroyed instance still feeds them.
        InputDeviceInstance instance (*dm.getWaveInDevice (0), *edit);

        for (size_t i = 0; i < 8; ++i)
            EXPECT_TRUE (instance.addConsumer (&consumers[i]));

        EXPECT_FALSE (instance.addConsumer (&consumers[8]));
        step (0);
    }

    step (1);
    EXPECT_EQ (consumers[0].blocks, 1);
    EXPECT_EQ (consumers[8].blocks, 0);
    // The destructor takes the instance off its device's list, which brings the count back to 0.
    EXPECT_EQ (dm.getWaveInDevice (0)->getNumInstances(), 0);
}

TEST_F (InputInstanceTest, MidiReachesConsumersAndTheBlockBeforeTheGraphRuns)
{
    dm.scanMidiDevicesNow();
    auto all = dm.findMidiInputDeviceForID ("all_midi_in");
    ASSERT_NE (all, nullptr);

    InputDeviceInstance instance (*all, *edit);
    CountingConsumer consumer;
    instance.addConsumer (&consumer);

    // Both notes arrive between blocks. They wait until the next step, which puts them in the
    // current block in order of arrival.
    all->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, 60, 0.5f));
    all->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, 64, 0.5f));
    step (0);

    EXPECT_EQ (consumer.midi, juce::Array<int> ({ 60, 64 }));
    EXPECT_EQ (all->getMessagesForCurrentBlock().size(), 2);

    // A disabled input passes nothing on.
    all->setEnabled (false);
    // The message is dropped on arrival and not held back: enabling the input again before the
    // next step does not revive it. That step also clears the two messages of the block before.
    all->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, 67, 0.5f));
    all->setEnabled (true);
    step (1);
    EXPECT_EQ (consumer.midi.size(), 2);
    EXPECT_EQ (all->getMessagesForCurrentBlock().size(), 0);
}

//==============================================================================
TEST_F (InputInstanceTest, TargetsLiveInTheEditAndRefuseBadTracks)
{
    auto* pair = dm.getWaveInDevice (0);
    // This wave input follows the two hardware pairs and takes its signal from the guitar track's
    // output, which the assertion confirms before the test relies on it.
    auto* gtrOutput = dm.getWaveInDevice (2);
    ASSERT_EQ (gtrOutput->getSourceTrack(), gtr.get());

    {
        InputDeviceInstance instance (*pair, *edit);
        EXPECT_TRUE (instance.setTarget (gtr->itemID, false, nullptr).wasOk());
        EXPECT_TRUE (instance.setTarget (bass->itemID, false, nullptr).wasOk());
        EXPECT_EQ (instance.getTargets(), juce::Array<EditItemID> ({ gtr->itemID, bass->itemID }));

        // With true as the second argument the track replaces the targets already set. With false,
        // as above, it is added to them.
        EXPECT_TRUE (instance.setTarget (bass->itemID, true, nullptr).wasOk());
        EXPECT_EQ (instance.getTargets(), juce::Array<EditItemID> ({ bass->itemID }));

        // Three refusals: an ID that names no track, the master track, and removing a target that
        // is not set, since the replacement above has already displaced gtr.
        EXPECT_FALSE (instance.setTarget (EditItemID::fromRawID (987654), false, nullptr).wasOk());
        EXPECT_FALSE (instance.setTarget (edit->getMasterTrack()->itemID, false, nullptr).wasOk());
        EXPECT_FALSE (instance.removeTarget (gtr->itemID, nullptr).wasOk());

        instance.setRecordingEnabled (bass->itemID, true);
    }

    // A new instance (as after a playback rebuild) finds the same targets and switches.
    InputDeviceInstance again (*pair, *edit);
    EXPECT_EQ (again.getTargets(), juce::Array<EditItemID> ({ bass->itemID }));
    EXPECT_TRUE (again.isRecordingEnabled (bass->itemID));
    // The arming switch is found again in the Edit, but whether recording is active belongs to the
    // instance and starts as false.
    EXPECT_FALSE (again.isRecordingActive (bass->itemID));
    again.setRecordingActive (true);
    EXPECT_TRUE (again.isRecordingActive (bass->itemID));

    EditInputDevices inputs (*edit);
    // The lookup returns the address of the live instance, so clearing the inputs through it
    // empties the targets that again reports.
    EXPECT_EQ (inputs.getDevicesForTargetTrack (*bass), juce::Array<InputDeviceInstance*> ({ &again }));
    inputs.clearAllInputs (*bass, nullptr);
    EXPECT_TRUE (again.getTargets().isEmpty());

    // A track cannot record its own output.
    InputDeviceInstance own (*gtrOutput, *edit);
    EXPECT_FALSE (own.setTarget (gtr->itemID, false, nullptr).wasOk());
    EXPECT_TRUE (own.setTarget (bass->itemID, false, nullptr).wasOk());
}

TEST_F (InputInstanceTest, RecordAdjustmentAddsTheDeviceInputLatency)
{
    InputDeviceInstance instance (*dm.getWaveInDevice (0), *edit);
    dm.setRecordAdjustmentMs (10.0);
    // The adjustment of 10 ms is 480 samples at 48 kHz, and the device's input latency is added to
    // it. The tolerance is far below one sample, which lasts about 2.1e-5 s.
    EXPECT_NEAR (instance.getRecordAdjustmentSeconds(), 0.010 + dm.getInputLatencySamples() / 48000.0, 1e-9);
}

//==============================================================================
TEST (MonitorRule, ModesSwitchesArmingAndTransport)
{
    using M = InputDevice::MonitorMode;
    struct Case { M mode; bool switchOn, armed, stoppedOrRecording, heard; };

    // In these cases the switch wins whatever the mode is. Without it, on is heard, off is not,
    // and automatic needs both an armed target and a transport that is stopped or recording.
    const Case cases[] = {
        { M::on,        false, false, false, true  },
        { M::automatic, false, true,  true,  true  },  // armed, transport stopped
        { M::automatic, false, true,  false, false },  // armed, playing back
        { M::automatic, true,  false, false, true  },
        { M::automatic, false, false, true,  false },
        { M::off,       false, true,  true,  false },
        { M::off,       true,  false, false, true  },
    };

    for (const auto& c : cases)
        EXPECT_EQ (shouldMonitorTarget (c.mode, c.switchOn, c.armed, c.stoppedOrRecording), c.heard)
            << (int) c.mode << c.switchOn << c.armed << c.stoppedOrRecording;
}

TEST_F (InputInstanceTest, MonitoringFollowsTheModeForEachTarget)
{
    auto* pair = dm.getWaveInDevice (0);
    InputDeviceInstance instance (*pair, *edit);
    ASSERT_TRUE (instance.setTarget (gtr->itemID, false, nullptr).wasOk());
    instance.setRecordingEnabled (gtr->itemID, true);

    pair->setMonitorMode (InputDevice::MonitorMode::automatic);
    EXPECT_TRUE (instance.shouldMonitorInto (gtr->itemID, true));
    // The bass track is not a target of this instance, so the automatic mode cannot make it heard
    // there.
    EXPECT_FALSE (instance.shouldMonitorInto (bass->itemID, true));

    pair->setMonitorMode (InputDevice::MonitorMode::off);
    EXPECT_FALSE (instance.shouldMonitorInto (gtr->itemID, true));
    instance.setMonitoringEnabled (gtr->itemID, true);
    EXPECT_TRUE (instance.shouldMonitorInto (gtr->itemID, true));

    // An undo (or any change of the state) reaches the audio thread's copy too.
    for (auto node : edit->state.getChildWithName ("INPUTDEVICES"))
        for (auto dest : node)
            dest.setProperty ("monitoring", false, nullptr);

    EXPECT_FALSE (instance.shouldMonitorInto (gtr->itemID, true));
}

TEST_F (InputInstanceTest, LowLatencyBypassAppliesToLiveTracksUnlessExempt)
{
    auto* pair = dm.getWaveInDevice (0);
    InputDeviceInstance instance (*pair, *edit);
    ASSERT_TRUE (instance.setTarget (gtr->itemID, false, nullptr).wasOk());
    // An ID made up for the test, as no plugin is inserted. It only has to match, or be missing
    // from, the list of exempt plugins.
    const auto plugin = EditItemID::fromRawID (4242);
    EditInputDevices inputs (*edit);

    EXPECT_FALSE (inputs.shouldBypassForLowLatencyMonitoring (gtr->itemID, plugin));   // off, nothing armed

    instance.setMonitoringEnabled (gtr->itemID, true);
    EXPECT_FALSE (inputs.shouldBypassForLowLatencyMonitoring (gtr->itemID, plugin));   // still off

    edit->setLowLatencyMonitoring (true, {});
    // Three things must hold together: the mode is on, the track is being monitored live, and the
    // plugin is not exempt. The checks around this one take them away in turn.
    EXPECT_TRUE (inputs.shouldBypassForLowLatencyMonitoring (gtr->itemID, plugin));
    EXPECT_FALSE (inputs.shouldBypassForLowLatencyMonitoring (bass->itemID, plugin));  // not live

    edit->setLowLatencyMonitoring (true, { plugin });
    EXPECT_FALSE (inputs.shouldBypassForLowLatencyMonitoring (gtr->itemID, plugin));   // exempt

    edit->setLowLatencyMonitoring (false, {});
    EXPECT_FALSE (inputs.shouldBypassForLowLatencyMonitoring (gtr->itemID, plugin));
}

} // namespace
