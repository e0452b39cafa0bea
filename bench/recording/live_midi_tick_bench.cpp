// The loop-recording tick with 8 looping MIDI tracks when nothing is due: every track's
// pass in progress was shown less than its interval ago and no pass has ended, so the
// tick only finds out that it has nothing to do (aim: 0.5 ms). The engine runs on a
// stepped headless device; the tick's clock is the benchmark's own and stands still.

#include "engine/EngineManager.h"
#include "engine/LiveMidi.h"
#include "engine/OstrevanePropertyStorage.h"
#include "recording/RecordingManager.h"
#include "regions/EngineRegionHost.h"
#include "regions/RegionManager.h"
#include "te/DeviceManager.h"
#include "te/Edit.h"
#include "te/devices/HeadlessAudioIODeviceType.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace ostrevane;
using ostrevane::engine::EngineManager;
using namespace ostrevane::recording;

namespace
{
    constexpr int trackCount = 8;

    // Sets up a running loop recording and carries it to the point where the tick has nothing left
    // to show. Each step is joined to ok with a short-circuiting "and", so after the first failure
    // the later checked steps are skipped and the benchmark can report it.
    struct LoopingMidiTake
    {
        LoopingMidiTake()
        {
            // Both folders are redirected before the engine is created, so settings and data
            // looked up through these variables land in the temporary folder.
            home.createDirectory();
            ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);
            ::setenv ("XDG_DATA_HOME", home.getFullPathName().toRawUTF8(), 1);

            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            host = std::make_unique<regions::EngineRegionHost> (*engine);
            regionManager = std::make_unique<regions::RegionManager> (*host);
            recorder = std::make_unique<RecordingManager> (*engine);

            auto& devices = engine->getEngine().getDeviceManager();
            // Chosen before the device is opened. With this clock audio advances only through
            // step(), so the state reached here does not depend on the machine's speed.
            devices.getHeadlessDeviceType()->setClock (te::HeadlessAudioIODeviceType::Clock::stepped);
            ok = devices.openHeadlessDeviceIfNoneOpen (2, 2);
            // The cast gives null if no device is open or it is of another kind; the check below
            // catches both.
            device = dynamic_cast<te::HeadlessAudioIODevice*> (devices.deviceManager.getCurrentAudioDevice());
            devices.scanMidiDevicesNow();
            allMidi = devices.findMidiInputDeviceForID ("all_midi_in");
            ok = ok && device != nullptr && allMidi != nullptr;

            engine->replaceWithEmptyEdit();

            for (int i = 0; i < trackCount; ++i)
            {
                const auto id = juce::String (1700000000100 + i);
                ok = ok && engine->createTrack ("midi", "Keys " + juce::String (i + 1), -1, id, {}, {}, 1).isObject();
                ok = ok && engine->setTrackArm (id, true).isObject();
            }

            // The region manager and the clock are connected before recording starts, so the
            // recorder already has them at its first tick.
            recorder->regionManager = regionManager.get();
            recorder->liveTickClockMs = [this] { return nowMs; };

            auto& transport = engine->getEdit()->getTransport();
            // The loop runs from 2 to 4 seconds and the position is put at its start, so the first
            // pass begins at the loop's beginning.
            transport.setLoopRange ({ te::TimePosition::fromSeconds (2.0), te::TimePosition::fromSeconds (4.0) });
            transport.setLooping (true);
            transport.setPosition (te::TimePosition::fromSeconds (2.0));

            engine->getLiveMidi().getRecordSettings().merge = true;
            ok = ok && recorder->startRecording (20.0) && device->step();

            // A note on every track's pass in progress, shown once: from then on each
            // track's next showing waits for its interval.
            allMidi->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
            // The note is held while these 40 blocks pass, which gives it a length. The note-off
            // then gets one more block in which to be processed.
            for (int i = 0; ok && i < 40; ++i)
                ok = device->step();
            allMidi->handleIncomingMidiMessage (juce::MidiMessage::noteOff (1, 60));
            ok = ok && device->step();
            // This tick must report a change, as it is the one that shows the notes. The clock
            // stands still afterwards, so every later tick sees 0 ms since this showing.
            ok = ok && recorder->liveMidiTick();
        }

        // Recording ends while everything it uses is still there. Then the objects go in reverse
        // order of creation: the recorder points to the region manager, which was built on the
        // host, which was built on the engine.
        ~LoopingMidiTake()
        {
            recorder->stopRecording (true);
            recorder.reset();
            regionManager.reset();
            host.reset();
            engine.reset();
            home.deleteRecursively();
        }

        // The first member, so JUCE is running before the others are made and outlives them.
        juce::ScopedJuceInitialiser_GUI juceInit;
        juce::File home = juce::File::createTempFile ("ov-bench-home");
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<regions::EngineRegionHost> host;
        std::unique_ptr<regions::RegionManager> regionManager;
        std::unique_ptr<RecordingManager> recorder;
        te::HeadlessAudioIODevice* device = nullptr;
        std::shared_ptr<te::MidiInputDevice> allMidi;
        // The recorder's clock reads this through a captured this pointer, so the object has to
        // stay where it was constructed.
        double nowMs = 1000.0;
        bool ok = false;
    };

    void BM_LiveMidiLoopTick8TracksNothingDue (benchmark::State& state)
    {
        // Each call of the benchmark gets its own take, and building it stays outside the timed
        // loop.
        LoopingMidiTake take;

        if (! take.ok)
        {
            state.SkipWithError ("the looping take could not be set up");
            return;
        }

        // Counts the ticks that reported a change. It should stay 0; another value means that some
        // rounds did real work and the time is not that of an idle tick.
        int changed = 0;

        for (auto _ : state)
            changed += take.recorder->liveMidiTick() ? 1 : 0;

        state.counters["changedTicks"] = changed;
    }
} // namespace

BENCHMARK (BM_LiveMidiLoopTick8TracksNothingDue)->Unit (benchmark::kMicrosecond);
