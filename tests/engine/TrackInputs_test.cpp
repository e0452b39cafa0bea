/*
 * Checks how the EngineManager gives tracks their inputs, with simulated audio devices, and reads
 * the result back from the Edit's input device instances. A typical test opens a device, adds
 * tracks, stores a routing as JSON, arms or monitors, and calls syncInputs, whose argument says
 * whether a take is starting. Arming and monitoring sync by themselves too, so some tests look at
 * feeds or notices without a call of their own. The fixture gathers notices and track list changes
 * from the manager's callbacks. Later tests cover a new Edit's defaults, level meters, take names,
 * MIDI input flags and tick conversion.
 */
#include "engine/EngineManager.h"
#include "engine/EngineHolds.h"
#include "engine/LiveMidi.h"
#include "engine/Tracks.h"
#include "engine/OstrevanePropertyStorage.h"
#include "engine/TrackInputTexts.h"
#include "support/ScratchFolder.h"
#include "te/devices/EditInputDevices.h"
#include "te/devices/InputDeviceInstance.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::EngineHolds, ostrevane::engine::EngineManager, ostrevane::engine::MergeReleaseMode, ostrevane::engine::MidiRecordSettings, ostrevane::engine::makeTrackInputReplacedLogLine, ostrevane::engine::makeTrackInputReplacedMessage;

namespace
{
    /** Simulated device types for the engine made after it; removed again with it. */
    struct SimulatedTypes
    {
        explicit SimulatedTypes (const char* description)
        {
            auto parsed = te::parseSimulatedAudioDescription (description);
            EXPECT_TRUE (parsed.error.isEmpty()) << parsed.error;
            te::setDescribedAudioTypes (parsed.types);
        }

        ~SimulatedTypes()   { te::setDescribedAudioTypes (std::nullopt); }
    };

    // "Other Mic" is on the system but not open; "Ghost" is nowhere.
    constexpr const char* devices = R"({"types": [{"name": "Sim", "devices": [
        {"name": "Speakers", "outputs": 2},
        {"name": "Mic", "inputs": 2},
        {"name": "Other Mic", "inputs": 2},
        {"name": "Quad", "inputs": 4}]}]})";

    // A wave input is named after its channels, not its device: the pair of "Mic" and the first
    // pair of "Quad" both appear under this name.
    constexpr const char* stereoInput = "Input 1 + Input 2";

    // One input assigned to a track, cut down to what the tests compare: its name and whether it
    // records and monitors for that track.
    struct Feed
    {
        juce::String input;
        bool record = false, monitor = false;

        bool operator== (const Feed&) const = default;
    };

    // Makes a failed comparison readable, for example "{Input 1 + Input 2, record}" for an input
    // that records and does not monitor.
    std::ostream& operator<< (std::ostream& s, const Feed& f)
    {
        return s << "{" << f.input << (f.record ? ", record" : "") << (f.monitor ? ", monitor" : "") << "}";
    }

    struct TrackInputs : ::testing::Test
    {
        // The order of these members matters. JUCE has to be up first, and the simulated types
        // have to be set before the manager makes its engine.
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        SimulatedTypes types { devices };
        std::unique_ptr<EngineManager> manager = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
        juce::StringArray notices;
        int trackListChanges = 0;

        TrackInputs()
        {
            // Both callbacks write to one list, so a test can count and order the two kinds
            // together. The leading "0" stands where a track notice has its track's id.
            manager->onNotice = [this] (const juce::String& code, const juce::String& title, const juce::String& message)
            {
                notices.add ("0|" + code + "|" + title + "|" + message);
            };
            manager->onTrackNotice = [this] (const juce::String& id, const juce::String& code, const juce::String& message)
            {
                notices.add (id + "|" + code + "|" + message);
            };
            manager->onTrackListChanged = [this] { ++trackListChanges; };
            manager->replaceWithEmptyEdit();
        }

        ~TrackInputs() override
        {
            // Dropped here and not with the members: `notices` is declared after the manager and
            // would be destroyed before it, while the callbacks that append to it could still be
            // called.
            manager.reset();
        }

        te::DeviceManager& deviceManager()  { return manager->getEngine().getDeviceManager(); }
        // Asked for anew on every call, because replaceWithEmptyEdit gives the manager another
        // Edit and a kept reference would be left behind.
        te::Edit& edit()                    { return *manager->getEdit(); }

        /** Opens "Speakers" with the named input (none for empty) on the given channels. */
        void openDevice (const juce::String& input, int firstChannel = 0, int numChannels = 2)
        {
            auto& dm = deviceManager().deviceManager;
            // JUCE needs each device type scanned before its devices can be found by name.
            for (auto* type : dm.getAvailableDeviceTypes())
                type->scanForDevices();
            dm.setCurrentAudioDeviceType ("Sim", true);

            auto setup = dm.getAudioDeviceSetup();
            setup.outputDeviceName = "Speakers";
            setup.inputDeviceName = input;
            // While these flags are on, JUCE uses its default channels and ignores the channel
            // bits set below.
            setup.useDefaultInputChannels = setup.useDefaultOutputChannels = false;
            setup.inputChannels.clear();
            if (input.isNotEmpty())
                setup.inputChannels.setRange (firstChannel, numChannels, true);
            setup.outputChannels.setRange (0, 2, true);

            EXPECT_EQ (dm.setAudioDeviceSetup (setup, true), "");
            // Handles what the change of device left pending, so that the tests find the wave
            // inputs of the device just opened.
            deviceManager().dispatchPendingUpdates();
        }

        void scanMidi()     { deviceManager().scanMidiDevicesNow(); }

        // Creates a track under an id the test chooses, then fetches it by that id, so the lookup
        // is checked along with the creation.
        te::AudioTrack& addTrack (const juce::String& id, const juce::String& type, const juce::String& name)
        {
            manager->createTrack (type, name, 1000, id, {}, {}, 1);    // at the end
            deviceManager().dispatchPendingUpdates();
            auto* track = manager->findTrackById (id);
            EXPECT_NE (track, nullptr);
            return *track;
        }

        // Stores the routing and no more. The tests follow it with syncInputs, or with an arm or
        // monitor switch, to have it applied.
        void route (te::AudioTrack& track, const juce::String& json)
        {
            manager->setStoredInputRouting (EngineManager::keyFor (track), juce::JSON::parse (json));
        }

        // Recording and monitoring are asked for with the track's itemID, since one input can
        // serve several tracks, each with its own state.
        std::vector<Feed> feedsOf (te::AudioTrack& track)
        {
            std::vector<Feed> feeds;
            for (auto* instance : te::EditInputDevices (edit()).getDevicesForTargetTrack (track))
                feeds.push_back ({ instance->owner.getName(), instance->isRecordingEnabled (track.itemID),
                                   instance->isMonitoringEnabled (track.itemID) });
            return feeds;
        }
    };
}

//==============================================================================
TEST_F (TrackInputs, EachTrackGetsTheInputItsKindRoutingAndSwitchesAsk)
{
    openDevice ("Mic");
    scanMidi();
    // Stays for the whole test as the source of the cases that are routed from another track.
    addTrack ("50", "audio", "Source");

    struct Case
    {
        const char* name;
        const char* type;
        const char* routing;        // JSON, or null for none
        bool armed, monitored, thru;
        std::vector<Feed> feeds;
        const char* usingInput;     // "inputUsing" of the track, or null for none
    };

    // A device routing may name the device or its wave input, and may use "sourceId" or
    // "deviceId"; the feed shows the wave input's name. So a track asking for "Other Mic" while
    // "Mic" is open gets the feed "Input 1 + Input 2" and the "inputUsing" value "Mic". That is
    // the one row with an "inputUsing": a matching input, the default one, or no input at all is
    // not a substitution.
    const Case cases[] {
        { "audio, no routing, armed: the default input records",       "audio", nullptr, true, false, false, { { stereoInput, true, false } }, nullptr },
        { "audio, the open device by name, monitored",                  "audio", R"({"type": "device", "sourceId": "Mic"})", false, true, false, { { stereoInput, false, true } }, nullptr },
        { "audio, a wave input by name, armed and monitored",           "audio", R"({"sourceId": "Input 1 + Input 2"})", true, true, false, { { stereoInput, true, true } }, nullptr },
        { "audio, a listed device that is not open: the open one",      "audio", R"({"type": "device", "deviceId": "Other Mic"})", true, false, false, { { stereoInput, true, false } }, "Mic" },
        { "audio, neither armed nor monitored: no input",               "audio", R"({"type": "device", "sourceId": "Mic"})", false, false, false, {}, nullptr },
        { "audio, a routing of another type: no input",                 "audio", R"({"type": "off"})", true, true, false, {}, nullptr },
        { "audio, routed from itself: no input",                        "audio", R"({"type": "track", "sourceId": "1"})", true, true, false, {}, nullptr },
        { "audio, routed from a track, armed while stopped: live",      "audio", R"({"type": "track", "sourceId": "50"})", true, false, false, { { "Source", true, true } }, nullptr },
        { "audio, routed from a track, monitored only",                 "audio", R"({"type": "bus", "sourceId": "50"})", false, true, false, { { "Source", false, true } }, nullptr },
        { "MIDI, no routing, armed: the merged hardware input records", "midi", nullptr, true, false, false, { { "all_midi_in", true, false } }, nullptr },
        { "MIDI, named input, monitored",                               "midi", R"({"type": "midi", "sourceId": "all_midi_in"})", false, true, false, { { "all_midi_in", false, true } }, nullptr },
        { "MIDI thru track, neither armed nor monitored: monitored",    "midi", nullptr, false, false, true, { { "all_midi_in", false, true } }, nullptr },
        { "MIDI thru track, armed: records, not monitored",             "midi", nullptr, true, false, true, { { "all_midi_in", true, false } }, nullptr },
        { "MIDI, neither armed nor monitored: no input",                "midi", nullptr, false, false, false, {}, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The track is made anew under the same id for each case. The case routed from itself
        // relies on that id being "1".
        auto& track = addTrack ("1", c.type, "T");

        if (c.routing != nullptr)
            route (track, c.routing);

        if (c.thru)
        {
            ASSERT_TRUE (manager->setMidiThruTrack ("1"));
        }

        // Set even when false, so every case has a monitoring setting. A switch turned off is not
        // the same as one that was never made.
        manager->setTrackInputMonitor ("1", c.monitored);
        // A refused arming comes back as an object with an "error" property, and would make the
        // feeds below meaningless.
        if (c.armed)
        {
            ASSERT_FALSE (manager->setTrackArm ("1", true).hasProperty ("error"));
        }

        // With false no take is starting, so these are the feeds of a stopped transport.
        manager->syncInputs (false);
        EXPECT_EQ (feedsOf (track), c.feeds);

        // The property has to be absent, not merely empty, when the track has the input it asked
        // for.
        const auto entry = manager->getTracks().getTrackById ("1");
        EXPECT_EQ (entry.hasProperty ("inputUsing"), c.usingInput != nullptr);
        if (c.usingInput != nullptr)
        {
            EXPECT_EQ (entry["inputUsing"].toString(), c.usingInput);
        }

        EXPECT_TRUE (manager->recordInputProblem.isEmpty()) << manager->recordInputProblem;

        // Cleared in every case, since the next track has the same id and a thru setting left
        // behind could reach it.
        manager->setMidiThruTrack ({});
        manager->deleteTrack ("1");
    }

    // The case that falls back to "Mic" adds no notice either: replacements are held back until
    // reportTrackInputChanges is called.
    EXPECT_TRUE (notices.isEmpty()) << notices.joinIntoString ("\n");
}

TEST_F (TrackInputs, ASubstitutedInputIsPushedOnceAndReportedOncePerDeviceAndSession)
{
    openDevice ("Mic");
    addTrack ("1", "audio", "Vox");
    addTrack ("2", "audio", "Gtr");
    addTrack ("3", "audio", "Keys");

    // Both ask for a device that is on the system but not open, and fall back to "Mic". Arming
    // syncs at once, so each substitution arises inside this loop.
    for (auto* id : { "1", "2" })
    {
        route (*manager->findTrackById (id), R"({"type": "device", "sourceId": "Other Mic"})");
        manager->setTrackArm (id, true);
    }

    route (*manager->findTrackById ("3"), R"({"type": "device", "sourceId": "Ghost"})");
    manager->setTrackInputMonitor ("3", true);

    EXPECT_EQ (trackListChanges, 3) << "each track's substitution changes the track list when it first arises";
    manager->syncInputs (false);
    EXPECT_EQ (trackListChanges, 3) << "and not again while it holds";
    EXPECT_TRUE (notices.isEmpty()) << "nothing is said before the session's report";

    // The report names only devices present on the system: "Ghost" is not.
    manager->reportTrackInputChanges();
    // One notice for two tracks, because they asked for the same device.
    ASSERT_EQ (notices.size(), 1) << notices.joinIntoString ("\n");
    EXPECT_EQ (notices[0], "0|track-input-replaced|Track input not available|The audio input \"Other Mic\" isn't open. "
                           "Tracks \"Vox\" and \"Gtr\" use the session's audio input \"Mic\" instead. The track's input setting is kept: "
                           "it uses \"Other Mic\" again when that device is the session's audio input.");

    manager->reportTrackInputChanges();
    manager->syncInputs (false);
    EXPECT_EQ (notices.size(), 1) << "once per device and session";

    // After the report a new replacement is told at once, with a log line.
    addTrack ("4", "audio", "Bass");
    route (*manager->findTrackById ("4"), R"({"type": "device", "sourceId": "Quad"})");
    manager->setTrackArm ("4", true);
    ASSERT_EQ (notices.size(), 2);
    EXPECT_TRUE (notices[1].contains ("Track \"Bass\" uses the session's audio input \"Mic\"")) << notices[1];
    EXPECT_EQ (trackListChanges, 4);

    // A new session reports again, once.
    manager->resetTrackInputReport();
    manager->syncInputs (false);
    manager->reportTrackInputChanges();
    // Two more than before, one for each requested device on the system: "Other Mic", which tracks
    // 1 and 2 share, and "Quad". "Ghost" is left out again.
    EXPECT_EQ (notices.size(), 4);

    // Opening the requested device ends the substitution.
    openDevice ("Other Mic");
    manager->syncInputs (false);
    EXPECT_FALSE (manager->getTracks().getTrackById ("1").hasProperty ("inputUsing"));
    // "Ghost" is still not there, so track 3 remains substituted, now with the device that has
    // become the open one.
    EXPECT_EQ (manager->getTracks().getTrackById ("3")["inputUsing"].toString(), "Other Mic");
    // Up by one, from 4 to 5, although track 1 lost its "inputUsing" and the one of track 3
    // changed from "Mic" to "Other Mic".
    EXPECT_EQ (trackListChanges, 5);
}

TEST_F (TrackInputs, AMidiInputThatFailsIsToldOnceUntilItWorksAgain)
{
    openDevice ("Mic");
    scanMidi();
    auto& keys = addTrack ("7", "midi", "Keys");
    route (keys, R"({"type": "midi", "sourceId": "Unplugged"})");
    // Arming already tries the assignment, so the notice is expected before any explicit sync.
    manager->setTrackArm ("7", true);

    const juce::String failed = "7|midi-input-assignment-failed|Track 'Keys' could not use MIDI input 'Unplugged'";
    EXPECT_EQ (notices, juce::StringArray (failed));
    // A failed MIDI assignment is kept here even though no take is starting. The audio problems
    // tested further down are kept by syncInputs (true) alone.
    EXPECT_EQ (manager->recordInputProblem, "Track 'Keys' could not use MIDI input 'Unplugged'");

    manager->syncInputs (false);
    EXPECT_EQ (notices.size(), 1) << "not repeated";

    // A sync that succeeds ends the remembered failure. Without it, the same failure afterwards
    // would count as the old one and stay silent.
    route (keys, R"({"type": "midi", "sourceId": "all_midi_in"})");
    manager->syncInputs (false);
    EXPECT_EQ (feedsOf (keys), (std::vector<Feed> { { "all_midi_in", true, false } }));

    route (keys, R"({"type": "midi", "sourceId": "Unplugged"})");
    manager->syncInputs (false);
    EXPECT_EQ (notices, juce::StringArray (failed, failed)) << "told again once it had worked";
}

TEST_F (TrackInputs, WithoutAnyMidiInputAnArmedMidiTrackIsToldOnce)
{
    openDevice ("Mic");
    // No scanMidi() comes before this, unlike in the other tests with MIDI tracks, so even the
    // merged "all_midi_in" is not there to fall back on.
    addTrack ("7", "midi", "Keys");
    manager->setTrackArm ("7", true);
    // Arming has told of the missing input by now, so this second attempt must add nothing.
    manager->syncInputs (false);

    EXPECT_EQ (notices, juce::StringArray ("7|midi-no-input-device|No MIDI input device found for track 'Keys'. "
                                           "Connect a MIDI controller, then re-arm the track."));
}

TEST_F (TrackInputs, StartingToRecordKeepsTheFirstProblem)
{
    // No device open: nothing to record from.
    addTrack ("1", "audio", "A");
    addTrack ("2", "audio", "B");
    route (*manager->findTrackById ("1"), R"({"type": "device", "sourceId": "Ghost"})");
    manager->setTrackArm ("1", true);
    // Both tracks now lack an input for different reasons: "1" asks for a named device, while "2"
    // has no routing and would take the default input.
    manager->setTrackArm ("2", true);

    manager->syncInputs (false);
    EXPECT_EQ (manager->recordInputProblem, "") << "problems count only while a take starts";

    manager->syncInputs (true);
    // Both tracks fail in this sync, and the text of "A" stays because the later problem does not
    // overwrite it. The active input is quoted as empty since no device is open.
    EXPECT_EQ (manager->recordInputProblem, "Track 'A' requests input 'Ghost', but the active input is ''");

    // With "1" disarmed, the problem of "B" is the first one. It replaces the earlier text, so a
    // starting sync does not hold on to what the previous one found.
    manager->setTrackArm ("1", false);
    manager->syncInputs (true);
    EXPECT_EQ (manager->recordInputProblem, "Track 'B' has no available audio input");
}

TEST_F (TrackInputs, ArmingDuringPlaybackRecordsOnlyOnceATakeStartsOrTheTransportStops)
{
    openDevice ("Mic");
    auto& vox = addTrack ("1", "audio", "Vox");
    // Away from zero, so that the position check at the end would notice a jump back to the start.
    edit().getTransport().setPosition (te::TimePosition::fromSeconds (2.0));

    ASSERT_TRUE (manager->play());
    // The transport is playing and no take is starting, so the track gets its input but with
    // recording off.
    manager->setTrackArm ("1", true);
    EXPECT_EQ (feedsOf (vox), (std::vector<Feed> { { stereoInput, false, false } }));

    manager->syncInputs (true);
    EXPECT_EQ (feedsOf (vox), (std::vector<Feed> { { stereoInput, true, false } }));

    // Recording is decided afresh by the sync and not remembered from the one before: without a
    // starting take it is withdrawn while the transport plays.
    manager->syncInputs (false);
    EXPECT_EQ (feedsOf (vox), (std::vector<Feed> { { stereoInput, false, false } }));

    manager->pause();
    // Read after the pause, so that the comparison shows what the sync does to the position and
    // not what stopping did.
    const auto stoppedAt = edit().getTransport().getPosition();
    manager->syncInputs (false);
    EXPECT_EQ (feedsOf (vox), (std::vector<Feed> { { stereoInput, true, false } }));
    EXPECT_EQ (edit().getTransport().getPosition(), stoppedAt) << "a stopped transport keeps its position";
}

TEST_F (TrackInputs, AHeldPlaybackContextOnlyMarksTheAllocationPending)
{
    openDevice ("Mic");
    auto& vox = addTrack ("1", "audio", "Vox");
    // Taken before the hold begins; a sync that is held off then shows as an unchanged count.
    const auto runs = manager->getInputSyncCount();

    manager->getHolds().hold (EngineHolds::bounce);
    // Cleared by hand, so that the arming on the next line has to be what sets it.
    manager->contextAllocationPending = false;
    manager->setTrackArm ("1", true);
    EXPECT_TRUE (manager->contextAllocationPending);
    EXPECT_TRUE (feedsOf (vox).empty());
    EXPECT_EQ (manager->getInputSyncCount(), runs);

    // The release adds no run of its own here: the count ends at runs + 1, which is the explicit
    // sync, and that one brings the feed.
    manager->getHolds().release (EngineHolds::bounce);
    manager->syncInputs (false);
    EXPECT_EQ (feedsOf (vox), (std::vector<Feed> { { stereoInput, true, false } }));
    EXPECT_EQ (manager->getInputSyncCount(), runs + 1);
}

TEST_F (TrackInputs, LowLatencyMonitoringFollowsAMonitoredDeviceTrackWhenTheSettingAllowsIt)
{
    openDevice ("Mic");
    addTrack ("1", "audio", "Vox");

    manager->setTrackInputMonitor ("1", true);
    EXPECT_FALSE (edit().getLowLatencyMonitoring()) << "the setting is off by default";

    // The track is monitored already when the setting changes, so applying it has to look at the
    // tracks as they are and not wait for the next switch.
    manager->writeSetting ("autoLowLatencyMonitoring", true);
    manager->applyAutoLowLatencyMonitoring();
    EXPECT_TRUE (edit().getLowLatencyMonitoring());

    // From here on the switches carry the change through by themselves, with no further call to
    // apply the setting.
    manager->setTrackInputMonitor ("1", false);
    EXPECT_FALSE (edit().getLowLatencyMonitoring());

    // Monitoring is off by now, but the calls above left a setting for it. Together with that,
    // arming on a stopped transport is enough.
    manager->setTrackArm ("1", true);
    EXPECT_TRUE (edit().getLowLatencyMonitoring()) << "armed with a monitoring entry, while stopped";
}

TEST (TrackInputTexts, TheReplacementMessageNamesEveryTrack)
{
    struct Case { juce::StringArray names; const char* subject; };
    // One, two and three names cover the wording: the verb follows the number, commas separate the
    // names, and "and" stands before the last.
    const Case cases[] {
        { { "A" },             "Track \"A\" uses" },
        { { "A", "B" },        "Tracks \"A\" and \"B\" use" },
        { { "A", "B", "C" },   "Tracks \"A\", \"B\" and \"C\" use" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (makeTrackInputReplacedMessage ("USB", "Built-in", c.names),
                   "The audio input \"USB\" isn't open. " + juce::String (c.subject) + " the session's audio input \"Built-in\" instead. "
                   "The track's input setting is kept: it uses \"USB\" again when that device is the session's audio input.");

    // The log line lists the tracks with commas alone, so its wording does not depend on how many
    // there are.
    EXPECT_EQ (makeTrackInputReplacedLogLine ("USB", "Built-in", { "A", "B" }),
               "[syncInputs] Track input 'USB' is not the open input; A, B use 'Built-in'");
}

//==============================================================================
namespace
{
    int countLevelMeters (const te::PluginList& list)
    {
        int n = 0;
        for (auto* plugin : list)
            n += plugin->getPluginType() == "level" ? 1 : 0;
        return n;
    }

    // Returns null when no input has the name. The pointer is borrowed: `d` ends with this call,
    // and the caller relies on the device manager to keep the device alive.
    te::MidiInputDevice* findMidiInput (te::DeviceManager& dm, const juce::String& name)
    {
        for (int i = 0; i < dm.getNumMidiInDevices(); ++i)
            if (auto d = dm.getMidiInDevice (i); d != nullptr && d->getName() == name)
                return d.get();
        return nullptr;
    }
}

TEST_F (TrackInputs, AReplacedEditStartsEmptyWithTheProgramsDefaults)
{
    // Runs twice: on the fixture's untouched Edit, and on one that replaces an Edit whose settings
    // were changed. What passes the first time and fails the second has leaked from the old Edit
    // or from the manager.
    auto check = [this] (int generation)
    {
        EXPECT_EQ (manager->getEditGeneration(), generation);
        EXPECT_TRUE (te::getAudioTracks (edit()).isEmpty());
        EXPECT_NEAR (edit().getMasterVolumePlugin()->getVolumeDb(), 0.0, 1e-4);
        EXPECT_EQ (countLevelMeters (edit().getMasterPluginList()), 1);
        EXPECT_FLOAT_EQ (edit().getClickTrackGain(), 0.7f);
        EXPECT_TRUE (edit().getClickTrackEmphasiseBars());
        EXPECT_TRUE (manager->getLiveMidi().getThruTrackId().isEmpty());
        EXPECT_FALSE (manager->getLiveMidi().isWaitingForNote());
        EXPECT_EQ (manager->getLiveMidi().getRecordSettings(), MidiRecordSettings {});
        EXPECT_FALSE (manager->takeMidiRecordSettings.has_value());
        EXPECT_TRUE (edit().getAutomationRecordManager().isReadingAutomation());
        EXPECT_FALSE (edit().getAutomationRecordManager().isWritingAutomation());
    };

    // The generation is 1 already, because the fixture's constructor has replaced the Edit once.
    check (1);

    scanMidi();
    addTrack ("1", "midi", "Keys");
    ASSERT_TRUE (manager->setMidiThruTrack ("1"));
    // From here the settings are moved off their defaults. The volume and the click gain belong to
    // the Edit and go with it; the live MIDI state and the take's settings are reached through the
    // manager, which outlives the Edit, so the replacement has to reset them.
    manager->getLiveMidi().setWaitingForNote (true);
    manager->getLiveMidi().getRecordSettings().merge = true;
    manager->getLiveMidi().getRecordSettings().mergeReleaseMode = MergeReleaseMode::latch;
    manager->takeMidiRecordSettings = manager->getLiveMidi().getRecordSettings();
    edit().getMasterVolumePlugin()->setVolumeDb (-12.0);
    edit().setClickTrackGain (0.2f);

    manager->replaceWithEmptyEdit();
    check (2);
}

TEST_F (TrackInputs, EveryAudioTrackAndTheMasterGetOneLevelMeter)
{
    auto& track = addTrack ("1", "audio", "Vox");
    // Removes any meter the track was created with, so that the count below is the work of
    // ensureLevelMeters alone.
    for (auto* plugin : track.pluginList.getPlugins())
        if (plugin->getPluginType() == "level")
            plugin->deleteFromParent();
    ASSERT_EQ (countLevelMeters (track.pluginList), 0);

    // The second call has to find the meters in place and add none, or the counts would be 2.
    manager->ensureLevelMeters();
    manager->ensureLevelMeters();
    EXPECT_EQ (countLevelMeters (track.pluginList), 1);
    EXPECT_EQ (countLevelMeters (edit().getMasterPluginList()), 1);
}

TEST_F (TrackInputs, TakesAreNamedBesideTheEditFileAndInputsFollowTheOpenChannels)
{
    // Opens channels 0 and 1 of the four, so there are two stereo inputs and the second has no
    // open channel.
    openDevice ("Quad", 0, 2);
    auto& dm = deviceManager();
    ASSERT_GE (dm.getNumWaveInDevices(), 2);

    const test::ScratchFolder folder;
    manager->setEditFile (folder.file ("Song/Song.ovs"));
    manager->configureRecordingFolder();

    // The folder is derived from the edit file: "Song/Song.ovs" gives "Song/audio-files". The
    // parts between percent signs stay as they are in the template and get their values when a
    // take is recorded.
    const auto expected = folder.file ("Song/audio-files").getChildFile ("%edit%_%track%_Take_%take%").getFullPathName();
    // The input that is not enabled gets the template as well.
    for (int i = 0; i < dm.getNumWaveInDevices(); ++i)
        EXPECT_EQ (dm.getWaveInDevice (i)->getFilenameTemplate(), expected);

    EXPECT_EQ (dm.getWaveInDevice (0)->getName(), stereoInput);
    EXPECT_TRUE (dm.getWaveInDevice (0)->isEnabled());
    EXPECT_EQ (dm.getWaveInDevice (1)->getName(), "Input 3 + Input 4");
    EXPECT_FALSE (dm.getWaveInDevice (1)->isEnabled()) << "channels 3 and 4 are not open";

    // Without an edit file there is no folder to derive, and the template set above must not stay
    // in force.
    manager->setEditFile ({});
    manager->configureRecordingFolder();
    EXPECT_EQ (dm.getWaveInDevice (0)->getFilenameTemplate(), "") << "the engine's own default";
}

TEST_F (TrackInputs, MergeDecidesWhetherEveryMidiInputKeepsTheTrackAudible)
{
    scanMidi();
    // A second input beside "all_midi_in", to show that the flag reaches more than the merged one.
    ASSERT_TRUE (deviceManager().createVirtualMidiDevice ("Pads").wasOk());

    // True comes first, so that the second round also shows the flag being taken back.
    for (const auto merge : { true, false })
    {
        manager->getLiveMidi().getRecordSettings().merge = merge;
        // Changing the field above touches no device; this call carries the setting over to the
        // inputs.
        manager->prepareInputDevices();

        for (auto* name : { "all_midi_in", "Pads" })
        {
            auto* input = findMidiInput (deviceManager(), name);
            ASSERT_NE (input, nullptr) << name;
            EXPECT_EQ (input->getKeepTrackContentsAudible(), merge) << name;
            // The devices' own merging and replacing stay off in both rounds, whatever the merge
            // setting says.
            EXPECT_FALSE (input->getMergeRecordings());
            EXPECT_FALSE (input->getReplaceExistingClips());
        }
    }

    // While a take's copy is there, it is the one in force.
    manager->takeMidiRecordSettings = manager->getLiveMidi().getRecordSettings();
    // The loop left the live settings at false, so the copy now differs from them, and an audible
    // track shows which of the two was used.
    manager->takeMidiRecordSettings->merge = true;
    manager->prepareInputDevices();
    EXPECT_TRUE (findMidiInput (deviceManager(), "Pads")->getKeepTrackContentsAudible());
}

TEST_F (TrackInputs, OnlyTheFirstVirtualKeyboardIsRemoved)
{
    scanMidi();
    auto& dm = deviceManager();
    ASSERT_TRUE (dm.createVirtualMidiDevice ("Ostrevane Virtual Keyboard").wasOk());
    ASSERT_TRUE (dm.createVirtualMidiDevice ("Pads").wasOk());
    // Compared with a count taken here and not a fixed number, as the scan may bring in MIDI
    // inputs of the machine itself.
    const auto before = dm.getNumMidiInDevices();

    manager->removeVirtualKeyboardDevice();
    EXPECT_EQ (dm.getNumMidiInDevices(), before - 1);
    EXPECT_EQ (findMidiInput (dm, "Ostrevane Virtual Keyboard"), nullptr);
    EXPECT_NE (findMidiInput (dm, "Pads"), nullptr);
    EXPECT_NE (findMidiInput (dm, "all_midi_in"), nullptr);

    manager->removeVirtualKeyboardDevice();
    EXPECT_EQ (dm.getNumMidiInDevices(), before - 1) << "nothing else goes";
}

TEST_F (TrackInputs, TicksAndSecondsFollowTheTempoSections)
{
    // 120 bpm from the start, 60 bpm from beat 8 (4 s).
    edit().tempoSequence.insertTempo (te::BeatPosition::fromBeats (8.0), 60.0);

    struct Case { double seconds, ticks; };
    // A beat has 960 ticks. At 6 s, the first 4 s at 120 bpm make 8 beats and the next 2 s at 60
    // bpm make 2, so 10 beats or 9600 ticks. At -1 s the rate of 120 bpm is carried backwards: -2
    // beats or -1920 ticks.
    const Case cases[] {
        { 0.0,  0.0 },
        { 2.0,  4 * 960.0 },            // before the change
        { 4.0,  8 * 960.0 },            // at it
        { 6.0,  10 * 960.0 },           // after it, one beat a second
        { -1.0, -2 * 960.0 },           // before the first section: the first one's rate
    };

    // Each pair is converted both ways, so the two functions have to be inverses of each other on
    // both sides of the tempo change.
    for (const auto& c : cases)
    {
        EXPECT_NEAR (manager->timeToTicks (c.seconds), c.ticks, 1e-6) << c.seconds;
        EXPECT_NEAR (manager->ticksToTime (c.ticks), c.seconds, 1e-9) << c.ticks;
    }

    // This manager was not given an Edit, so it has no tempo to convert with; both directions then
    // give 0.
    EngineManager without (std::make_unique<settings::OstrevanePropertyStorage> (false));
    EXPECT_EQ (without.timeToTicks (3.0), 0.0);
    EXPECT_EQ (without.ticksToTime (960.0), 0.0);
}
