#include "engine/OstrevanePropertyStorage.h"
#include "engine/LiveMidi.h"
#include "recording/RecordingManager.h"
#include "regions/EngineRegionHost.h"
#include "regions/RegionManager.h"
#include "support/ScratchFolder.h"
#include "te/DeviceManager.h"
#include "te/MidiClip.h"
#include "te/devices/HeadlessAudioIODeviceType.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::EngineManager;
using namespace ostrevane::recording;

namespace
{
/** The loop-recording tick over a real engine on a stepped device: a MIDI track that
    records the engine's "all_midi_in", a loop from 2 s to 4 s, the take started at 2 s,
    and the tick run by hand with a clock of the test's own. */
struct LiveMidiLoopTick : testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScopedScratchHome home;
    EngineManager engine { std::make_unique<settings::OstrevanePropertyStorage> (false) };
    regions::EngineRegionHost host { engine };
    regions::RegionManager regionManager { host };
    RecordingManager recorder { engine };
    te::HeadlessAudioIODevice* device = nullptr;
    std::shared_ptr<te::MidiInputDevice> allMidi;
    double nowMs = 0.0;
    int liveChanges = 0;

    void SetUp() override
    {
        auto& devices = engine.getEngine().getDeviceManager();
        devices.getHeadlessDeviceType()->setClock (te::HeadlessAudioIODeviceType::Clock::stepped);
        ASSERT_TRUE (devices.openHeadlessDeviceIfNoneOpen (2, 2));
        device = dynamic_cast<te::HeadlessAudioIODevice*> (devices.deviceManager.getCurrentAudioDevice());
        ASSERT_NE (device, nullptr);
        devices.scanMidiDevicesNow();
        allMidi = devices.findMidiInputDeviceForID ("all_midi_in");
        ASSERT_NE (allMidi, nullptr);

        engine.replaceWithEmptyEdit();
        ASSERT_TRUE (engine.createTrack ("midi", "Keys", -1, "1700000000005", {}, {}, 1).isObject());
        ASSERT_TRUE (engine.setTrackArm ("1700000000005", true).isObject());

        recorder.regionManager = &regionManager;
        recorder.liveTickClockMs = [this] { return nowMs; };
        recorder.onLiveMidiChanged = [this] { ++liveChanges; };

        auto& transport = engine.getEdit()->getTransport();
        transport.setLoopRange ({ te::TimePosition::fromSeconds (2.0), te::TimePosition::fromSeconds (4.0) });
        transport.setLooping (true);
        transport.setPosition (te::TimePosition::fromSeconds (2.0));
    }

    void TearDown() override
    {
        recorder.stopRecording (true);
    }

    te::AudioTrack& track()       { return *engine.findTrackById ("1700000000005"); }
    te::EditPlaybackContext& context()   { return *engine.getEdit()->getTransport().getCurrentPlaybackContext(); }

    double unlooped()   { return (double) context().getUnloopedPosition() / context().getSampleRate(); }

    void stepUntilUnlooped (double seconds)
    {
        for (int i = 0; i < 1000000 && unlooped() < seconds; ++i)
            ASSERT_TRUE (device->step());
    }

    /** A note played into the engine's input at an unlooped time, a quarter second long. */
    void play (int pitch, double unloopedSeconds)
    {
        stepUntilUnlooped (unloopedSeconds);
        allMidi->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, pitch, (juce::uint8) 100));
        stepUntilUnlooped (unloopedSeconds + 0.25);
        allMidi->handleIncomingMidiMessage (juce::MidiMessage::noteOff (1, pitch));
        ASSERT_TRUE (device->step());
    }

    /** The pitches on the track's clips, clip by clip ("60 62|64"). */
    juce::String pitches()
    {
        juce::StringArray clips;
        for (auto* c : track().getClips())
        {
            juce::StringArray notes;
            if (auto* midi = dynamic_cast<te::MidiClip*> (c))
                for (auto* n : midi->getSequence().getNotes())
                    notes.add (juce::String (n->getNoteNumber()));
            clips.add (notes.joinIntoString (" "));
        }
        return clips.joinIntoString ("|");
    }

    void start (bool merge)
    {
        engine.getLiveMidi().getRecordSettings().merge = merge;
        ASSERT_TRUE (recorder.startRecording (20.0)) << engine.recordInputProblem;
        ASSERT_TRUE (recorder.isLiveMidiTickRunning());
        ASSERT_TRUE (device->step());
    }
};
} // namespace

TEST_F (LiveMidiLoopTick, ACompletedPassReachesItsRegionOnceThePlayheadLessTheLagHasLeftIt)
{
    start (true);
    play (60, 2.5);

    // The pass in progress is shown at once, then at most every 250 ms.
    EXPECT_TRUE (recorder.liveMidiTick());
    EXPECT_EQ (pitches(), "60");
    EXPECT_EQ (recorder.getLiveUpdateCount(), 1);
    EXPECT_EQ (liveChanges, 1);

    play (62, 3.0);
    nowMs = 249.0;
    EXPECT_FALSE (recorder.liveMidiTick()) << "too soon after the last update";
    nowMs = 250.0;
    EXPECT_TRUE (recorder.liveMidiTick());
    EXPECT_EQ (pitches(), "60 62");

    // An update that shows nothing new is refused and tried again 50 ms later.
    nowMs = 500.0;
    EXPECT_FALSE (recorder.liveMidiTick());
    play (64, 3.5);
    nowMs = 549.0;
    EXPECT_FALSE (recorder.liveMidiTick());
    nowMs = 550.0;
    EXPECT_TRUE (recorder.liveMidiTick());
    EXPECT_EQ (pitches(), "60 62 64");
    EXPECT_EQ (recorder.getLiveUpdateCount(), 3);

    // Over the loop end, but not yet by the input lag: pass 0 is not handed over.
    stepUntilUnlooped (4.005);
    nowMs = 2000.0;
    recorder.liveMidiTick();
    EXPECT_EQ (regionManager.findLoopMergePasses (track())->passesApplied, 0);

    stepUntilUnlooped (4.031);
    EXPECT_TRUE (recorder.liveMidiTick());
    EXPECT_EQ (regionManager.findLoopMergePasses (track())->passesApplied, 1);
    EXPECT_EQ (pitches(), "60 62 64") << "the pass merged once, where its preview was";

    // The second pass merges into the first pass's region.
    play (65, 5.6);    // clear of the first pass's notes by more than a block: input lands at its frame of the block
    stepUntilUnlooped (6.05);
    nowMs = 4000.0;
    EXPECT_TRUE (recorder.liveMidiTick());
    EXPECT_EQ (regionManager.findLoopMergePasses (track())->passesApplied, 2);
    EXPECT_EQ (pitches(), "60 62 64 65");
}

namespace
{
/** Takes whose passes are not merged while they record. */
struct NoLoopMerge
{
    const char* what;
    bool mergeAtStart;
    void (*during) (LiveMidiLoopTick&);
};

const NoLoopMerge noLoopMergeCases[] {
    { "merge switched on only during the take", false, [] (LiveMidiLoopTick& t) { t.engine.getLiveMidi().getRecordSettings().merge = true; } },
    { "the transport no longer looping", true, [] (LiveMidiLoopTick& t) { t.engine.getEdit()->getTransport().setLooping (false); } },
};

struct LiveMidiLoopTickWithoutMerge : LiveMidiLoopTick, testing::WithParamInterface<size_t> {};
} // namespace

TEST_P (LiveMidiLoopTickWithoutMerge, HandsNothingOver)
{
    const auto& c = noLoopMergeCases[GetParam()];
    SCOPED_TRACE (c.what);
    start (c.mergeAtStart);
    c.during (*this);
    play (60, 2.5);
    stepUntilUnlooped (4.5);
    nowMs = 1000.0;
    EXPECT_FALSE (recorder.liveMidiTick());
    EXPECT_EQ (pitches(), "");
    EXPECT_EQ (regionManager.findLoopMergePasses (track()), nullptr);
}

INSTANTIATE_TEST_SUITE_P (Cases, LiveMidiLoopTickWithoutMerge, testing::Range<size_t> (0, std::size (noLoopMergeCases)));

TEST_F (LiveMidiLoopTick, APlayheadBeforeTheLoopStartHandsNothingOver)
{
    engine.getEdit()->getTransport().setPosition (te::TimePosition::fromSeconds (0.5));
    start (true);
    play (60, 1.0);
    nowMs = 1000.0;
    EXPECT_FALSE (recorder.liveMidiTick());
    EXPECT_EQ (pitches(), "");

    EXPECT_EQ (regionManager.findLoopMergePasses (track()), nullptr);
}
