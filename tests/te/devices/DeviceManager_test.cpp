/*
 * Drives the engine's device manager against headless devices: opening a saved set-up, falling
 * back, pacing blocks, listing MIDI and wave inputs, and naming take files. The fixture gives each
 * test its own scratch home, and the engines made within a test share one prefs folder, so a
 * second engine stands for a restart of the program. A test that opens a device stores a
 * DEVICESETUP element first, then calls initialise() and looks at what opened. Changes to an
 * Edit's tracks reach the input list through pending updates, which the tests dispatch by hand.
 */
#include "support/ScratchFolder.h"
#include "support/te/FolderStorage.h"
#include "support/Waiting.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/devices/EditInputDevices.h"
#include "te/devices/InputDeviceInstance.h"

#include <gtest/gtest.h>

namespace
{
using namespace te;

using ostrevane::test::FolderStorage;

/** The engine opens devices only when told to, as the program does. */
struct ManualDevices : EngineBehaviour
{
    // With automatic start-up off, a test can store a set-up and swap the device list before
    // initialise() uses them.
    bool autoInitialiseDeviceManager() override   { return false; }
};

/** Keeps every line written to juce::Logger while it exists. */
struct CapturingLogger : juce::Logger
{
    // JUCE does not own the current logger, so the destructor must put the former one back or JUCE
    // would keep a pointer to a dead object.
    CapturingLogger()           { previous = juce::Logger::getCurrentLogger(); juce::Logger::setCurrentLogger (this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger (previous); }
    void logMessage (const juce::String& m) override    { lines.add (m); }

    juce::StringArray lines;
    // Null when no logger was set before; JUCE accepts null when it is put back.
    juce::Logger* previous = nullptr;
};

// The attribute names are those juce::AudioDeviceManager uses in its own saved state, so their
// spelling matters. One device name serves for both input and output.
juce::XmlElement makeSetup (const juce::String& type, const juce::String& device, double rate, int block)
{
    juce::XmlElement setup ("DEVICESETUP");
    setup.setAttribute ("deviceType", type);
    setup.setAttribute ("audioOutputDeviceName", device);
    setup.setAttribute ("audioInputDeviceName", device);
    setup.setAttribute ("audioDeviceRate", rate);
    setup.setAttribute ("audioDeviceBufferSize", block);
    return setup;
}

// The order of the members matters: the scratch home is in place before JUCE starts and goes after
// JUCE has shut down, and `prefs` is a path inside it. Engines are locals of the test bodies, so
// they are destroyed while JUCE is still running.
struct DeviceManagerTest : testing::Test
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    juce::File prefs = home.scratch.file ("prefs");

    // Each call puts a new storage object over the same `prefs` folder, so an engine reads what an
    // earlier one in the same test saved.
    std::unique_ptr<Engine> makeEngine()
    {
        auto engine = std::make_unique<Engine> (std::make_unique<FolderStorage> (prefs), nullptr, std::make_unique<ManualDevices>());

        // Tests run the device themselves, one block at a time.
        engine->getDeviceManager().getHeadlessDeviceType()->setClock (HeadlessAudioIODeviceType::Clock::stepped);
        return engine;
    }

    // Call this before initialise(), so that the device named in the saved set-up is there to be
    // found.
    static void useDevices (Engine& engine, juce::Array<HeadlessAudioIODeviceType::DeviceSpec> specs)
    {
        engine.getDeviceManager().getHeadlessDeviceType()->setDevices (std::move (specs));
    }

    static HeadlessAudioIODeviceType::DeviceSpec spec (const juce::String& name, int ins, int outs)
    {
        HeadlessAudioIODeviceType::DeviceSpec s;
        s.name = name;
        s.numInputs = ins;
        s.numOutputs = outs;
        return s;
    }
};

//==============================================================================
TEST_F (DeviceManagerTest, SavedSetUpOpensTheNamedHeadlessDeviceAndSurvivesARestart)
{
    {
        // The first engine has a scope of its own and is gone before the second one opens the same
        // prefs folder.
        auto engine = makeEngine();
        engine->getPropertyStorage().setXmlProperty (SettingID::deviceSetup, makeSetup ("Headless", "Dev A", 48000, 256));

        auto& dm = engine->getDeviceManager();
        dm.initialise (2, 2);

        ASSERT_NE (dm.getCurrentAudioDevice(), nullptr);
        EXPECT_EQ (dm.getCurrentAudioDevice()->getName(), "Dev A");
        EXPECT_EQ (dm.getCurrentDeviceTypeName(), "Headless");
        EXPECT_EQ (dm.getSampleRate(), 48000.0);
        EXPECT_EQ (dm.getBlockSize(), 256);

        // Change the set-up and save it: the next engine must come back with it.
        auto setup = dm.deviceManager.getAudioDeviceSetup();
        setup.bufferSize = 512;
        setup.sampleRate = 96000;
        // An empty string means success. Passing true marks the set-up as the user's own choice,
        // and JUCE records a set-up for saving only then.
        ASSERT_EQ (dm.deviceManager.setAudioDeviceSetup (setup, true), "");
        dm.saveSettings();
        dm.closeDevices();
    }

    auto engine = makeEngine();
    auto& dm = engine->getDeviceManager();
    // Read before the second initialise(), so this is what the first engine wrote and not
    // something stored by the second.
    const auto saved = engine->getPropertyStorage().getXmlProperty (SettingID::deviceSetup);
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->getStringAttribute ("deviceType"), "Headless");

    dm.initialise (2, 2);
    ASSERT_NE (dm.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (dm.getCurrentAudioDevice()->getName(), "Dev A");
    // The first run opened at 48000 and 256, so 96000 and 512 can only come from the saved change.
    EXPECT_EQ (dm.getSampleRate(), 96000.0);
    EXPECT_EQ (dm.getBlockSize(), 512);
}

TEST_F (DeviceManagerTest, SetUpForAnUnknownTypeOpensNothingAndLogsOneLine)
{
    auto engine = makeEngine();
    engine->getPropertyStorage().setXmlProperty (SettingID::deviceSetup, makeSetup ("NoSuchDriver", "Dev A", 48000, 256));

    // Created after the engine, so lines logged while the engine is built are not counted.
    CapturingLogger log;
    engine->getDeviceManager().initialise (2, 2);

    EXPECT_EQ (engine->getDeviceManager().getCurrentAudioDevice(), nullptr);
    // ASSERT, because the next check reads the first line.
    ASSERT_EQ (log.lines.size(), 1) << log.lines.joinIntoString ("\n");
    EXPECT_TRUE (log.lines[0].startsWith ("AudioDeviceManager init: ")) << log.lines[0];

    // With nothing open the engine still answers usable defaults.
    EXPECT_EQ (engine->getDeviceManager().getSampleRate(), 44100.0);
    // The stored set-up also asks for 256, so it is the rate that tells the default from the
    // stored value: 48000 was stored and 44100 is answered.
    EXPECT_EQ (engine->getDeviceManager().getBlockSize(), 256);
}

TEST_F (DeviceManagerTest, HeadlessFallbackOpensWhenNothingElseIs)
{
    auto engine = makeEngine();
    auto& dm = engine->getDeviceManager();
    engine->getPropertyStorage().setXmlProperty (SettingID::deviceSetup, makeSetup ("NoSuchDriver", "Dev A", 48000, 64));
    dm.initialise (2, 2);
    ASSERT_EQ (dm.getCurrentAudioDevice(), nullptr);

    // The block size then matches the 64 in the stored set-up, not the 256 answered while nothing
    // is open, although that set-up names a driver that does not exist.
    EXPECT_TRUE (dm.openHeadlessDeviceIfNoneOpen());
    ASSERT_NE (dm.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (dm.getCurrentDeviceTypeName(), "Headless");
    EXPECT_EQ (dm.getSampleRate(), 48000.0);
    EXPECT_EQ (dm.getBlockSize(), 64);
    // Two active outputs, the number asked for in initialise().
    EXPECT_EQ (dm.getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits(), 2);
}

TEST_F (DeviceManagerTest, HeadlessDeviceRefusesRatesAndSizesItDoesNotList)
{
    auto engine = makeEngine();
    auto* type = engine->getDeviceManager().getHeadlessDeviceType();
    // createDevice() hands over a raw pointer that the caller must delete.
    std::unique_ptr<juce::AudioIODevice> device (type->createDevice ("Dev A", "Dev A"));
    ASSERT_NE (device, nullptr);

    struct Case { double rate; int block; bool opens; };
    for (auto c : { Case { 48000, 256, true }, Case { 12345, 256, false }, Case { 44100, 100, false }, Case { 96000, 32, true } })
    {
        // BigInteger (3) has bits 0 and 1 set, which selects the first two channels. open()
        // returns an empty string on success. An unlisted rate or size is an error and is not
        // rounded to a listed one: 44100 with 100 samples does not open.
        const auto error = device->open (juce::BigInteger (3), juce::BigInteger (3), c.rate, c.block);
        EXPECT_EQ (error.isEmpty(), c.opens) << c.rate << "/" << c.block << ": " << error;
        // Also called after a refused open(), so close() has to cope with a device that never
        // opened.
        device->close();
    }

    EXPECT_EQ (type->createDevice ("Nope", ""), nullptr);
}

TEST_F (DeviceManagerTest, RealTimeClockRunsTheCallbackAndFeedsEveryBlockToTheInputs)
{
    auto engine = makeEngine();
    auto& dm = engine->getDeviceManager();
    // Replaces the stepped clock set by makeEngine(), and does so before initialise() opens the
    // device.
    dm.getHeadlessDeviceType()->setClock (HeadlessAudioIODeviceType::Clock::realTime);
    engine->getPropertyStorage().setXmlProperty (SettingID::deviceSetup, makeSetup ("Headless", "Dev A", 48000, 512));
    dm.initialise (2, 2);

    // The block counter belongs to the headless class, not to juce::AudioIODevice, hence the cast.
    auto* device = dynamic_cast<HeadlessAudioIODevice*> (dm.getCurrentAudioDevice());
    ASSERT_NE (device, nullptr);
    ASSERT_EQ (device->getCurrentBufferSizeSamples(), 512);

    // The device may run a few blocks before the feed is attached (a busy machine lets it):
    // counting starts once the feed has had a block, from two counts read while the device's
    // count stood still (a block in progress has fed the inputs but is not counted yet).
    const auto& feed = dm.getInputFeed();
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return feed.getNumBlocks() > 0; }));
    juce::int64 before = 0, feedBefore = 0;
    do
    {
        // The device's count is read on both sides of the feed's count. If it moved in between,
        // the pair may belong to different blocks and is read again.
        before = device->getNumBlocksProcessed();
        feedBefore = feed.getNumBlocks();
    }
    while (device->getNumBlocksProcessed() != before);

    // How fast it runs is the pacing's business (below); here it runs by itself.
    ostrevane::test::waitUntil ([&] { return device->getNumBlocksProcessed() >= before + 10; });

    // Stopped first: the two counts are read while nothing moves them.
    device->stop();
    EXPECT_GE (device->getNumBlocksProcessed(), before + 10);
    // One block of slack, because the feed may already hold a block that the device had not
    // counted. With 5 and 6 read at the start and 20 and 20 at the end, the device moved by 15 and
    // the feed by 14.
    EXPECT_NEAR ((double) (feed.getNumBlocks() - feedBefore), (double) (device->getNumBlocksProcessed() - before), 1.0);
    dm.closeDevices();
}

TEST_F (DeviceManagerTest, RealTimeClockKeepsTheDevicePeriodAndDropsOutWhenFarBehind)
{
    using namespace std::chrono_literals;
    using Device = HeadlessAudioIODevice;

    // 512 samples at 48000 Hz last 10666666.67 ns, which is rounded to the nearest nanosecond.
    EXPECT_EQ (Device::blockPeriod (512, 48000.0), 10666667ns);
    EXPECT_EQ (Device::blockPeriod (480, 48000.0), 10ms);
    // A rate of zero still gives a period above zero, so the schedule can move on.
    EXPECT_EQ (Device::blockPeriod (256, 0.0), 1ns);

    // A block due at `due` ran and finished at `now`; the period is 10 ms.
    struct Case { const char* name; std::chrono::nanoseconds due, now, nextDue; bool xrun; };
    // The next block is due one period after the last due time, 110 ms here, whenever the block
    // finished. That holds up to one further period: a finish at 120 ms keeps 110 and catches up.
    // At 121 ms the limit is passed, so the schedule starts again from now and an xrun is
    // reported.
    const Case cases[] {
        { "on time: one period on",                    100ms, 101ms, 110ms, false },
        { "early (a fast block): still one period on", 100ms, 100ms, 110ms, false },
        { "late but within a period: catches up",      100ms, 115ms, 110ms, false },
        { "exactly a period late: catches up",         100ms, 120ms, 110ms, false },
        { "more than a period late: drops out",        100ms, 121ms, 121ms, true },
        { "a stall: starts again from now",            100ms, 900ms, 900ms, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto pacing = Device::nextBlockDue (c.due, 10ms, c.now);
        EXPECT_EQ (pacing.nextDue, c.nextDue);
        EXPECT_EQ (pacing.xrun, c.xrun);
    }

    // Blocks that always finish at once never run ahead of the period.
    std::chrono::nanoseconds due = 0ns;
    // Here `now` equals `due` each time, so 1000 periods of 10 ms add up to exactly 10 s, with no
    // drift.
    for (int i = 0; i < 1000; ++i)
        due = Device::nextBlockDue (due, 10ms, due).nextDue;

    EXPECT_EQ (due, 10s);
}

TEST_F (DeviceManagerTest, OnlyTheHeadlessTypeIsInstalledWhenTheEnvironmentSaysSo)
{
    // Only the exact text "1" keeps the platform types out. An unset or empty variable, "yes" and
    // even "1 " with a space leave them in.
    struct Case { const char* value; bool platformTypes; };
    for (auto c : { Case { nullptr, true }, Case { "", true }, Case { "0", true }, Case { "yes", true },
                    Case { "1 ", true }, Case { "1", false } })
        EXPECT_EQ (DeviceManager::installsPlatformDeviceTypes (c.value), c.platformTypes) << (c.value != nullptr ? c.value : "(unset)");

    // Tests run that way: no test opens or scans ALSA or JACK.
    auto engine = makeEngine();
    juce::StringArray names;

    for (auto* type : engine->getDeviceManager().deviceManager.getAvailableDeviceTypes())
        names.add (type->getTypeName());

    // This depends on the environment the test process was started with; nothing in the test sets
    // the variable.
    EXPECT_EQ (names, juce::StringArray ("Headless"));
}

//==============================================================================
TEST_F (DeviceManagerTest, MidiScanWithoutHardwareGivesAllMidiInAndTheDefaultSurvivesARestart)
{
    {
        auto engine = makeEngine();
        auto& dm = engine->getDeviceManager();
        EXPECT_FALSE (dm.hasScannedMidiDevices());

        // initialise() is not called in this test, so the scan must work without an open audio
        // device.
        dm.scanMidiDevicesNow();
        EXPECT_TRUE (dm.hasScannedMidiDevices());
        // At least one rather than exactly one, since a machine with MIDI ports may list more.
        EXPECT_GE (dm.getNumMidiInDevices(), 1);

        // Holding this pointer across the second scan matters: the old object stays alive, so a
        // new one could not take its address and pass for it.
        auto all = dm.findMidiInputDeviceForID ("all_midi_in");
        ASSERT_NE (all, nullptr);
        EXPECT_EQ (all->getDeviceType(), InputDevice::virtualMidiDevice);
        EXPECT_EQ (all->getName(), "all_midi_in");
        EXPECT_TRUE (all->isMidi());

        // A second scan keeps the same object, so instances of it stay valid.
        dm.scanMidiDevicesNow();
        EXPECT_EQ (dm.findMidiInputDeviceForID ("all_midi_in"), all);

        // No save is asked for here, so the choice must have reached storage by the time this
        // engine is gone.
        dm.setDefaultMidiInDevice ("all_midi_in");
    }

    auto engine = makeEngine();
    EXPECT_EQ (engine->getDeviceManager().getDefaultMidiInDevice(), "all_midi_in");
}

TEST_F (DeviceManagerTest, VirtualMidiDevicesAreNamedUniquely)
{
    auto engine = makeEngine();
    auto& dm = engine->getDeviceManager();
    dm.scanMidiDevicesNow();
    // Later counts are compared with this one, as the number of MIDI inputs can differ between
    // machines.
    const auto before = dm.getNumMidiInDevices();

    struct Case { const char* name; bool ok; };
    // The order matters: the second "Pads" is refused because the first one took the name. Blank
    // names are refused, and so is the name of the merged input, which the scan has already
    // listed.
    for (auto c : { Case { "Pads", true }, Case { "Pads", false }, Case { "", false }, Case { "  ", false },
                    Case { "all_midi_in", false }, Case { "Keys", true } })
        EXPECT_EQ (dm.createVirtualMidiDevice (c.name).wasOk(), c.ok) << "'" << c.name << "'";

    // Two of the six cases, "Pads" and "Keys", are accepted.
    EXPECT_EQ (dm.getNumMidiInDevices(), before + 2);

    auto pads = std::dynamic_pointer_cast<VirtualMidiInputDevice> (dm.findMidiInputDeviceForID ("Pads"));
    ASSERT_NE (pads, nullptr);
    // The manager takes a reference, and `pads` keeps the object alive while it is removed from
    // the list.
    dm.deleteVirtualMidiDevice (*pads);
    EXPECT_EQ (dm.findMidiInputDeviceForID ("Pads"), nullptr);

    // The merged input belongs to the engine and stays.
    auto all = std::dynamic_pointer_cast<VirtualMidiInputDevice> (dm.findMidiInputDeviceForID ("all_midi_in"));
    dm.deleteVirtualMidiDevice (*all);
    EXPECT_NE (dm.findMidiInputDeviceForID ("all_midi_in"), nullptr);

    // Virtual devices survive a rescan.
    dm.scanMidiDevicesNow();
    EXPECT_NE (dm.findMidiInputDeviceForID ("Keys"), nullptr);
}

TEST_F (DeviceManagerTest, DefaultsAndRecordAdjustmentArePersisted)
{
    {
        auto engine = makeEngine();
        auto& dm = engine->getDeviceManager();
        dm.setDefaultWaveInDevice ("Input 1 + Input 2");
        dm.setRecordAdjustmentMs (12.5);
        // A value that is not a number is ignored, so the 12.5 set before it is what the next
        // engine reads.
        dm.setRecordAdjustmentMs (std::numeric_limits<double>::quiet_NaN());
    }

    auto engine = makeEngine();
    EXPECT_EQ (engine->getDeviceManager().getDefaultWaveInDevice(), "Input 1 + Input 2");
    EXPECT_DOUBLE_EQ (engine->getDeviceManager().getRecordAdjustmentMs(), 12.5);
}

//==============================================================================
TEST_F (DeviceManagerTest, WaveInputsFollowChannelPairsAndAudioTracks)
{
    // `channels` counts from 0 and the names from 1. An odd count leaves the last input alone:
    // three inputs give the pair 0 and 1, then channel 2 by itself. With no inputs the device
    // still opens for its outputs.
    struct Case { int inputs; std::vector<std::vector<int>> channels; std::vector<const char*> names; };
    const Case cases[] = {
        { 4, { { 0, 1 }, { 2, 3 } }, { "Input 1 + Input 2", "Input 3 + Input 4" } },
        { 3, { { 0, 1 }, { 2 } }, { "Input 1 + Input 2", "Input 3" } },
        { 0, {}, {} },
    };

    for (const auto& c : cases)
    {
        auto engine = makeEngine();
        auto& dm = engine->getDeviceManager();
        useDevices (*engine, { spec ("Quad", c.inputs, 2) });
        engine->getPropertyStorage().setXmlProperty (SettingID::deviceSetup, makeSetup ("Headless", "Quad", 48000, 256));
        dm.initialise (c.inputs, 2);
        ASSERT_NE (dm.getCurrentAudioDevice(), nullptr);

        auto edit = Edit::createEmptyEdit ({ *engine, {}, {} });
        auto gtr = edit->insertNewAudioTrack ({}, nullptr, false);
        gtr->setName ("Gtr");
        // Placed after Gtr, so the order of the two track devices checked below is known.
        auto bass = edit->insertNewAudioTrack ({ nullptr, gtr.get() }, nullptr, false);
        // Track changes only queue an update of the device list. The test runs no message loop, so
        // the update has to be dispatched before the list is read.
        dm.dispatchPendingUpdates();

        const auto numPairs = (int) c.channels.size();
        // One device for each channel group plus one for each of the two tracks: four inputs give
        // 2 + 2. ASSERT, as the indexes below rely on this count.
        ASSERT_EQ (dm.getNumWaveInDevices(), numPairs + 2) << c.inputs << " inputs";

        for (int i = 0; i < numPairs; ++i)
        {
            auto* d = dm.getWaveInDevice (i);
            EXPECT_EQ (d->getDeviceType(), InputDevice::waveDevice);
            EXPECT_EQ (d->getChannels(), juce::Array<int> (c.channels[(size_t) i].data(), (int) c.channels[(size_t) i].size()));
            EXPECT_EQ (d->getName(), c.names[(size_t) i]);
            EXPECT_FALSE (d->isMidi());
        }

        // Hardware inputs come first and track devices follow in track order, so the first track
        // sits at index `numPairs`.
        EXPECT_EQ (dm.getWaveInDevice (numPairs)->getDeviceType(), InputDevice::trackWaveDevice);
        EXPECT_EQ (dm.getWaveInDevice (numPairs)->getSourceTrack(), gtr.get());
        EXPECT_EQ (dm.getWaveInDevice (numPairs + 1)->getSourceTrack(), bass.get());

        // A track that goes takes its device with it.
        edit->deleteTrack (bass.get());
        // The removal is queued as well, so the count drops only after this call.
        dm.dispatchPendingUpdates();
        EXPECT_EQ (dm.getNumWaveInDevices(), numPairs + 1);
    }
}

TEST_F (DeviceManagerTest, TakeFilesFollowTheTemplateAndStayInItsFolder)
{
    auto engine = makeEngine();
    const auto dir = home.scratch.file ("takes");
    ASSERT_TRUE (dir.createDirectory());
    // The test does not create this file; its name and folder are what the take names are built
    // from.
    const auto editFile = dir.getChildFile ("Sess.ovs");
    auto edit = Edit::createEmptyEdit ({ .engine = *engine, .editState = {}, .editProjectItemID = {},
                                         .role = Edit::EditRole::forEditing, .editFileRetriever = [editFile] { return editFile; } });

    // Declared before the device that is given it, so it is destroyed after the device.
    AudioThreadEpoch epoch;
    WaveInputDevice device (epoch, "Input 1 + Input 2", "Input 1 + Input 2", { 0, 1 });
    // %edit% becomes the Edit file's name without its extension, %track% the name passed in, and
    // %take% the first number whose file does not exist yet.
    device.setFilenameTemplate (dir.getFullPathName() + "/%edit%_%track%_Take_%take%");

    const auto first = device.getNextTakeFile (*edit, "Gtr", {});
    EXPECT_EQ (first, dir.getChildFile ("Sess_Gtr_Take_1.wav"));
    // The file has to exist on disk for the number to move on to 2.
    ASSERT_TRUE (first.create().wasOk());
    EXPECT_EQ (device.getNextTakeFile (*edit, "Gtr", {}), dir.getChildFile ("Sess_Gtr_Take_2.wav"));

    // Names come from the user: whatever they hold, the take lands in the template's folder.
    for (auto* name : { "../../etc/passwd", "..", "a/b", "", "Voc: \"lead\"" })
    {
        // A slash kept in the name would lead into another folder. An empty name must still give a
        // usable file.
        const auto f = device.getNextTakeFile (*edit, name, {});
        EXPECT_EQ (f.getParentDirectory(), dir) << name << " -> " << f.getFullPathName();
        EXPECT_TRUE (f.getFileName().startsWith ("Sess_")) << f.getFullPathName();
    }

    // No template: next to the Edit file; no Edit file: the fallback folder.
    device.setFilenameTemplate ({});
    // Still take 2 after all the calls above, because asking for a file does not reserve its
    // number; of the Gtr takes, only the first was created.
    EXPECT_EQ (device.getNextTakeFile (*edit, "Gtr", {}), dir.getChildFile ("Sess_Gtr_Take_2.wav"));
    auto unsaved = Edit::createEmptyEdit ({ *engine, {}, {} });
    // An Edit without a file is named "Edit" in the take, and the fallback folder holds no takes,
    // so the number starts at 1.
    EXPECT_EQ (device.getNextTakeFile (*unsaved, "Gtr", home.scratch.root), home.scratch.file ("Edit_Gtr_Take_1.wav"));
}

} // namespace
