#include "support/FakeMidiPorts.h"
#include "support/SessionBridge.h"

#include "engine/EngineManager.h"
#include "engine/LiveMidi.h"
#include "engine/HeldNoteRelease.h"
#include "processors/OstrevanePlugin.h"
#include "te/MidiMessageArray.h"
#include "te/devices/HeadlessAudioIODeviceType.h"

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::LiveMidi, ostrevane::engine::LiveMidiEvent, ostrevane::engine::liveMidiNowSeconds, ostrevane::engine::releaseHeldNotes;
using namespace ostrevane::test;
using ostrevane::processors::OstrevanePlugin;

namespace
{
    juce::String describe (const te::LiveMidiQueue::Message& m)
    {
        return juce::String::toHexString (m.data, m.size, 1);
    }
}

/** The "midi." family on a session with audio and MIDI tracks; no device runs, so what
    the tracks receive as live MIDI waits in their queues for the test to read. */
struct MidiCommands : SessionBridge
{
    EngineManager& engine()   { return bridge.window().getWorkstation().getEngineManager(); }

    MidiCommands()
    {
        EXPECT_EQ (engine().getEngine().getDeviceManager().getCurrentAudioDevice(), nullptr);
    }

    void create (const juce::String& type, const juce::String& id)
    {
        call ("tracks.create", json (R"({"type":")" + type + R"(","id":")" + id + R"(","name":"T)" + id + "\"}"));
        ASSERT_NE (engine().findTrackById (id), nullptr) << id;
    }

    /** The live MIDI the track received since the last read, as hex texts. */
    juce::StringArray takeLiveMidi (const juce::String& id)
    {
        juce::StringArray texts;
        te::LiveMidiQueue::Message m;
        auto* track = engine().findTrackById (id);

        while (track != nullptr && track->getLiveMidiQueue().pop (m))
            texts.add (describe (m));

        return texts;
    }

    std::vector<LiveMidiEvent> takeQueued()
    {
        std::vector<LiveMidiEvent> events;
        LiveMidiEvent e;
        while (engine().getLiveMidi().getQueue().pop (e))
            events.push_back (e);
        return events;
    }

    juce::var note (int pitch, int velocity)   { return json ("{\"pitch\":" + juce::String (pitch) + ",\"velocity\":" + juce::String (velocity) + "}"); }
};

TEST_F (MidiCommands, SetThruTrackAcceptsMidiTracksAndEmptyIdsOnly)
{
    create ("audio", "1");
    create ("midi", "2");

    const std::tuple<const char*, bool, const char*> cases[] = {
        { "1", false, "" },           // an audio track
        { "404", false, "" },         // no track
        { "2", true, "2" },
        { "1", false, "2" },          // a refusal changes nothing
        { "", true, "" },             // clears
    };

    for (auto& [id, accepted, thruAfter] : cases)
    {
        const auto result = call ("midi.setThruTrack", json (juce::String (R"({"trackId":")") + id + "\"}"));

        if (accepted)
            EXPECT_EQ (juce::JSON::toString (result, true), R"({"success": true})") << id;
        else
        {
            EXPECT_EQ (errorCode (result), "NOT_FOUND") << id;
            EXPECT_EQ (errorMessage (result), "Instrument track not found") << id;
        }

        EXPECT_EQ (engine().getLiveMidi().getThruTrackId(), juce::String (thruAfter)) << id;
    }

    EXPECT_EQ (juce::JSON::toString (call ("midi.setThruTrack"), true), R"({"success": true})") << "no params: the empty id";

    // A new Edit has no thru track.
    call ("midi.setThruTrack", json (R"({"trackId":"2"})"));
    engine().replaceWithEmptyEdit();
    EXPECT_EQ (engine().getLiveMidi().getThruTrackId(), "");
}

TEST_F (MidiCommands, VirtualNotesReachArmedMonitoredAndThruMidiTracksAndTheQueue)
{
    create ("midi", "101");
    create ("midi", "102");
    create ("midi", "103");
    create ("midi", "104");
    create ("audio", "105");
    ASSERT_TRUE (call ("tracks.setArm", json (R"({"trackId":"101","armed":true})")).isObject());
    call ("tracks.setInputMonitor", json (R"({"trackId":"102","enabled":true})"));
    call ("midi.setThruTrack", json (R"({"trackId":"103"})"));
    call ("tracks.setArm", json (R"({"trackId":"105","armed":true})"));

    const juce::StringArray receivers { "101", "102", "103" };
    const juce::StringArray others { "104", "105" };
    takeQueued();

    EXPECT_EQ (call ("midi.virtualNoteOn", note (200, 0)), juce::var (true));
    for (auto& id : receivers)
        EXPECT_EQ (takeLiveMidi (id).joinIntoString (","), "90 7f 01") << id << ": clamped to note 127, velocity 1";
    for (auto& id : others)
        EXPECT_TRUE (takeLiveMidi (id).isEmpty()) << id;

    EXPECT_EQ (engine().getLiveMidi().getVirtualNoteHolders (127).size(), 3u);

    auto queued = takeQueued();
    ASSERT_EQ (queued.size(), 1u);
    EXPECT_EQ (queued[0].kind, LiveMidiEvent::noteOn);
    EXPECT_EQ (queued[0].number, 127);
    EXPECT_EQ (queued[0].value, 1);
    EXPECT_EQ (queued[0].channel, 0);
    EXPECT_EQ (queued[0].source, LiveMidiEvent::virtualKeyboard);

    // The same note again releases the held one first.
    call ("midi.virtualNoteOn", note (127, 90));
    for (auto& id : receivers)
        EXPECT_EQ (takeLiveMidi (id).joinIntoString (","), "80 7f 00,90 7f 5a") << id;
    queued = takeQueued();
    ASSERT_EQ (queued.size(), 2u);
    EXPECT_EQ (queued[0].kind, LiveMidiEvent::noteOff);
    EXPECT_EQ (queued[1].kind, LiveMidiEvent::noteOn);

    call ("midi.virtualNoteOff", json (R"({"pitch":127})"));
    for (auto& id : receivers)
        EXPECT_EQ (takeLiveMidi (id).joinIntoString (","), "80 7f 00") << id;
    EXPECT_TRUE (engine().getLiveMidi().getVirtualNoteHolders (127).empty());

    // A note-off for a note nobody holds still reaches the queue, and no track.
    call ("midi.virtualNoteOff", json (R"({"pitch":-5})"));
    EXPECT_EQ (takeLiveMidi ("101").size(), 0);
    queued = takeQueued();
    ASSERT_EQ (queued.size(), 2u);
    EXPECT_EQ (queued[1].kind, LiveMidiEvent::noteOff);
    EXPECT_EQ (queued[1].number, 0);

    // All notes off: controller 123 once per listed track however many notes it holds.
    call ("midi.virtualNoteOn", note (60, 100));
    call ("midi.virtualNoteOn", note (64, 100));
    for (auto& id : receivers)
        takeLiveMidi (id);

    EXPECT_EQ (call ("midi.virtualAllNotesOff"), juce::var (true));
    for (auto& id : receivers)
        EXPECT_EQ (takeLiveMidi (id).joinIntoString (","), "b0 7b 00") << id;
    EXPECT_TRUE (engine().getLiveMidi().getVirtualNoteHolders (60).empty());
    EXPECT_TRUE (engine().getLiveMidi().getVirtualNoteHolders (64).empty());
}

TEST_F (MidiCommands, ANoteNoTrackHearsIsNotHeldAndATrackDeletedMeanwhileIsSkipped)
{
    create ("midi", "203");
    create ("midi", "204");
    call ("tracks.setArm", json (R"({"trackId":"203","armed":true})"));

    call ("midi.virtualNoteOn", note (60, 100));
    EXPECT_EQ (engine().getLiveMidi().getVirtualNoteHolders (60).size(), 1u);

    // Nobody listens once the track is disarmed: the entry is not kept.
    call ("tracks.setArm", json (R"({"trackId":"203","armed":false})"));
    call ("midi.virtualNoteOn", note (61, 100));
    EXPECT_TRUE (engine().getLiveMidi().getVirtualNoteHolders (61).empty());

    call ("tracks.delete", json (R"({"trackId":"203"})"));
    EXPECT_EQ (call ("midi.virtualNoteOff", json (R"({"pitch":60})")), juce::var (true));
    EXPECT_TRUE (engine().getLiveMidi().getVirtualNoteHolders (60).empty());
    EXPECT_TRUE (takeLiveMidi ("204").isEmpty());
}

TEST_F (MidiCommands, PreviewNotesUseTheSynthWithoutAnInstrumentAndOneSoundsAtATime)
{
    create ("midi", "201");
    create ("midi", "202");
    create ("audio", "203");
    auto& synth = engine().getLiveMidi().getPreviewSynth();

    // A non-MIDI track, an unknown one: nothing, and still true.
    EXPECT_EQ (call ("midi.previewNoteOn", json (R"({"trackId":"203","pitch":60})")), juce::var (true));
    EXPECT_EQ (call ("midi.previewNoteOn", json (R"({"trackId":"nope"})")), juce::var (true));
    EXPECT_FALSE (synth.isOn());
    EXPECT_EQ (engine().getLiveMidi().getHeldPreviewNote().note, -1);

    const auto generation = synth.getGeneration();
    EXPECT_EQ (call ("midi.previewNoteOn", json (R"({"trackId":"201","pitch":200,"velocity":0})")), juce::var (true));
    EXPECT_TRUE (synth.isOn());
    EXPECT_EQ (synth.getNote(), 127);
    EXPECT_FLOAT_EQ (synth.getGain(), 1.0f / 127.0f);
    EXPECT_EQ (synth.getGeneration(), generation + 1);
    EXPECT_EQ (engine().getLiveMidi().getHeldPreviewNote().trackId, "201");
    EXPECT_TRUE (engine().getLiveMidi().getHeldPreviewNote().usesSynth);

    // Defaults: pitch 60, velocity 100; the second note replaces the first.
    call ("midi.previewNoteOn", json (R"({"trackId":"201"})"));
    EXPECT_EQ (synth.getNote(), 60);
    EXPECT_FLOAT_EQ (synth.getGain(), 100.0f / 127.0f);
    EXPECT_EQ (synth.getGeneration(), generation + 2);

    // A note-off for another note or another track leaves it sounding.
    const std::pair<const char*, const char*> misses[] = { { "201", "61" }, { "202", "60" }, { "", "60" } };
    for (auto& [track, pitch] : misses)
    {
        EXPECT_EQ (call ("midi.previewNoteOff", json (juce::String (R"({"trackId":")") + track + R"(","pitch":)" + pitch + "}")), juce::var (true));
        EXPECT_TRUE (synth.isOn()) << track << " " << pitch;
    }

    EXPECT_EQ (call ("midi.previewNoteOff", json (R"({"trackId":"201"})")), juce::var (true));
    EXPECT_FALSE (synth.isOn());
    EXPECT_EQ (engine().getLiveMidi().getHeldPreviewNote().note, -1);
    EXPECT_TRUE (takeLiveMidi ("201").isEmpty()) << "the synth played it, not the track";
}

TEST_F (MidiCommands, APreviewOnATrackWithAnInstrumentGoesToTheTrack)
{
    create ("midi", "201");
    auto* track = engine().findTrackById ("201");
    track->getPluginList().insertPlugin (engine().getEdit()->getPluginCache().createNewPlugin ("SYNTH", {}), 0);
    ASSERT_TRUE (LiveMidi::hasPlayableInstrument (*track));

    call ("midi.previewNoteOn", json (R"({"trackId":"201","pitch":62,"velocity":300})"));
    EXPECT_FALSE (engine().getLiveMidi().getPreviewSynth().isOn());
    EXPECT_FALSE (engine().getLiveMidi().getHeldPreviewNote().usesSynth);
    EXPECT_EQ (takeLiveMidi ("201").joinIntoString (","), "90 3e 7f");

    // The next preview releases this one on the track.
    call ("midi.previewNoteOn", json (R"({"trackId":"201","pitch":63})"));
    EXPECT_EQ (takeLiveMidi ("201").joinIntoString (","), "80 3e 00,90 3f 64");
    call ("midi.previewNoteOff", json (R"({"trackId":"201","pitch":63})"));
    EXPECT_EQ (takeLiveMidi ("201").joinIntoString (","), "80 3f 00");

    // A disabled instrument is no instrument.
    track->getAllPlugins()[0]->setEnabled (false);
    EXPECT_FALSE (LiveMidi::hasPlayableInstrument (*track));
}

TEST_F (MidiCommands, PreviewNoteSendsTheNoteToBuiltInInstrumentsAndReleasesItLater)
{
    create ("midi", "201");
    auto* track = engine().findTrackById ("201");
    auto& cache = engine().getEdit()->getPluginCache();
    track->getPluginList().insertPlugin (cache.createNewPlugin ("SYNTH", {}), 0);
    track->getPluginList().insertPlugin (cache.createNewPlugin ("DRUM_MACHINE", {}), 1);

    std::vector<OstrevanePlugin*> instruments;
    for (auto* plugin : track->getAllPlugins())
        if (auto* builtIn = dynamic_cast<OstrevanePlugin*> (plugin); builtIn != nullptr && builtIn->takesMidiInput())
            instruments.push_back (builtIn);
    ASSERT_EQ (instruments.size(), 2u);

    te::MidiMessageArray none;
    auto queuedOn = [&] (OstrevanePlugin& p)
    {
        te::PluginRenderContext rc;
        rc.bufferForMidiMessages = &none;
        rc.bufferNumSamples = 64;
        juce::StringArray texts;
        for (auto& e : p.gatherBlockMidi (rc, 64))
            texts.add (juce::String::toHexString (e.message.getRawData(), e.message.getRawDataSize(), 1));
        return texts.joinIntoString (",");
    };

    // Note 200 travels as 72 (its low seven bits), velocity 0 as 1.
    EXPECT_EQ (call ("midi.previewNote", json (R"({"trackId":"201","pitch":200,"velocity":0,"durationMs":0})")), juce::var (true));
    for (auto* p : instruments)
        EXPECT_EQ (queuedOn (*p), "90 48 01");

    // An instrument deleted before the release gets nothing; the other its note-off.
    instruments[1]->deleteFromParent();
    ASSERT_TRUE (BridgeHarness::pumpUntil ([&] { return queuedOn (*instruments[0]) == "80 48 00"; }));

    // An unknown track: nothing at all.
    EXPECT_EQ (call ("midi.previewNote"), juce::var (true)) << "no params: the empty track id";
}

TEST_F (MidiCommands, HardwareInputReachesTheQueueFromThePortsThread)
{
    FakeMidiPorts ports (engine().getEngine().getDeviceManager().getInputFeed().getEpoch());
    auto& keys = ports.add ("Keys", "alsa:20:0");
    auto& pads = ports.add ("Pads", "alsa:24:0");

    engine().getLiveMidi().attachHardwareListenerTo (keys);
    engine().getLiveMidi().attachHardwareListenerTo (keys);   // once is enough
    engine().getLiveMidi().attachHardwareListenerTo (pads);
    takeQueued();

    ASSERT_TRUE (ports.deliver ("alsa:20:0", juce::MidiMessage::noteOn (2, 64, (juce::uint8) 90)));
    ASSERT_TRUE (ports.deliver ("alsa:24:0", juce::MidiMessage::createSysExMessage ("\x7e\x01", 2)));
    ASSERT_TRUE (ports.deliver ("alsa:24:0", juce::MidiMessage::pitchWheel (1, 16383)));

    const auto before = liveMidiNowSeconds();
    const auto queued = takeQueued();
    ASSERT_EQ (queued.size(), 2u) << "one event per message, SysEx dropped";
    EXPECT_EQ (queued[0].kind, LiveMidiEvent::noteOn);
    EXPECT_EQ (queued[0].channel, 1);
    EXPECT_EQ (queued[0].source, LiveMidiEvent::hardwareInput);
    EXPECT_LE (queued[0].time, before);
    EXPECT_GT (queued[0].time, 0.0);
    EXPECT_EQ (queued[1].kind, LiveMidiEvent::pitchBend);
    EXPECT_EQ (queued[1].bend, 8191);

}

TEST_F (MidiCommands, APreviewNoteWithoutAnInstrumentIsHeardOnTheDeviceUntilItsNoteOff)
{
    const auto capture = home.scratch.file ("capture.wav");
    te::HeadlessAudioIODeviceType::setCaptureFile (capture.getFullPathName());
    auto& devices = engine().getEngine().getDeviceManager();
    ASSERT_TRUE (devices.openHeadlessDeviceIfNoneOpen());
    auto* device = dynamic_cast<te::HeadlessAudioIODevice*> (devices.getCurrentAudioDevice());
    ASSERT_NE (device, nullptr);
    create ("midi", "201");

    call ("midi.previewNoteOn", json (R"({"trackId":"201","pitch":69,"velocity":127})"));
    EXPECT_TRUE (BridgeHarness::pumpUntil ([&] { return device->getLastOutputPeak() > 0.05f; }));

    call ("midi.previewNoteOff", json (R"({"trackId":"201","pitch":69})"));
    const auto blocks = device->getNumBlocksProcessed();
    EXPECT_TRUE (BridgeHarness::pumpUntil ([&] { return device->getNumBlocksProcessed() > blocks + 2 && device->getLastOutputPeak() == 0.0f; }));

    devices.closeDevices();
    te::HeadlessAudioIODeviceType::setCaptureFile ({});

    // The captured output holds the note, then silence to its end.
    std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (capture), true));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    ASSERT_GT (audio.getNumSamples(), 256);
    EXPECT_GT (audio.getMagnitude (0, 0, audio.getNumSamples()), 0.05f);
    EXPECT_EQ (audio.getMagnitude (0, audio.getNumSamples() - 256, 256), 0.0f);
}

TEST_F (MidiCommands, TheHeartbeatDrainsTheQueueAndPushesEachNoteAsMidiInput)
{
    bridge.window().getWorkstation().startHeartbeat();
    call ("app.frontendReady");
    bridge.clearLines();

    call ("midi.virtualNoteOn", note (61, 99));
    call ("midi.virtualNoteOff", json (R"({"pitch":61})"));
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return eventNames().indexOf ("midiInput") >= 0 && lastEvent ("midiInput")["type"] == juce::var ("noteOff"); }));

    juce::StringArray notes;
    for (const auto& line : bridge.lines)
        if (line.hasProperty ("event"))
            if (const auto envelope = juce::JSON::parse (line["event"].toString()); envelope["event"] == juce::var ("midiInput"))
                notes.add (juce::JSON::toString (envelope["data"], true));

    EXPECT_EQ (notes.joinIntoString ("\n"),
               R"({"type": "noteOn", "pitch": 61, "velocity": 99, "channel": 0})" "\n"
               R"({"type": "noteOff", "pitch": 61, "velocity": 0, "channel": 0})");
    EXPECT_FALSE (engine().getLiveMidi().getQueue().getNumReady() > 0);
}

TEST_F (MidiCommands, NotesStillHeldAreReleasedWhenTheyMustEnd)
{
    create ("midi", "401");
    create ("midi", "402");
    ASSERT_TRUE (call ("tracks.setArm", json (R"({"trackId":"401","armed":true})")).isObject());
    auto& synth = engine().getLiveMidi().getPreviewSynth();

    call ("midi.virtualNoteOn", note (60, 100));
    call ("midi.virtualNoteOn", note (64, 100));
    call ("midi.previewNoteOn", json (R"({"trackId":"402","pitch":67})"));
    takeLiveMidi ("401");
    ASSERT_TRUE (synth.isOn());

    // What the quitting window does before anything else goes.
    releaseHeldNotes (engine());

    EXPECT_EQ (takeLiveMidi ("401").joinIntoString (","), "b0 7b 00") << "all notes off, once for the track";
    EXPECT_TRUE (engine().getLiveMidi().getVirtualNoteHolders (60).empty());
    EXPECT_TRUE (engine().getLiveMidi().getVirtualNoteHolders (64).empty());
    EXPECT_FALSE (synth.isOn());
    EXPECT_EQ (engine().getLiveMidi().getHeldPreviewNote().note, -1);

    releaseHeldNotes (engine());
    EXPECT_TRUE (takeLiveMidi ("401").isEmpty()) << "nothing left to end";
}
