/*
 * Drives the recording and input capture commands through the page's bridge and checks replies,
 * pushed events, files and clips. A test opens a simulated device, creates and arms tracks, calls
 * a command, then pumps the message loop until the engine or the finalisation has caught up.
 * Events collect in the bridge until clearLines(), so tests clear them just before the command
 * whose events they examine. The fixture at the end skips the engine's recording and inserts the
 * clips itself, which gives it control over when they arrive.
 */
#include "support/SessionBridge.h"
#include "engine/SessionAudio.h"
#include "engine/LiveMidi.h"
#include "engine/InputHealthWatch.h"
#include "support/VarKeys.h"

#include "analysis/WaveformPeaks.h"

#include "te/AudioTrack.h"
#include "te/MidiClip.h"
#include "te/WaveAudioClip.h"
#include "te/devices/EditInputDevices.h"
#include "te/devices/InputDeviceInstance.h"
#include "te/devices/WaveInputDevice.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

#include <cmath>
#include <csignal>
#include <sys/resource.h>

using ostrevane::test::BridgeHarness;
using ostrevane::test::SessionBridge;

namespace
{
// Shared by the simulated input and the assertions on recorded files, so the expected level and
// frequency follow the signal.
constexpr double sineHz = 440.0, sinePeak = 0.5;

juce::String keysOf (const juce::var& object)   { return ostrevane::test::joinedKeysOf (object); }

/** The recording commands through the page, on the engine's simulated device. */
struct RecordingCommands : SessionBridge
{
    ostrevane::engine::EngineManager& engine()     { return bridge.window().getWorkstation().getEngineManager(); }
    ostrevane::recording::RecordingManager& recorder() { return bridge.window().getWorkstation().getRecordingManager(); }
    // An Edit must be open, since the pointer is dereferenced here; track() likewise needs the id
    // of a track that exists.
    te::Edit& edit()                        { return *engine().getEdit(); }
    te::DeviceManager& devices()            { return engine().getEngine().getDeviceManager(); }

    /** Opens the simulated device with `inputs` inputs hearing a sine. */
    void openDevice (int inputs)
    {
        te::HeadlessAudioIODeviceType::DeviceSpec spec;
        spec.name = "Interface";
        spec.numInputs = inputs;
        spec.numOutputs = 2;
        spec.signal.kind = te::HeadlessAudioIODeviceType::Signal::Kind::sine;
        spec.signal.hz = sineHz;
        spec.signal.peak = sinePeak;
        devices().getHeadlessDeviceType()->setDevices ({ spec });
        ASSERT_TRUE (devices().openHeadlessDeviceIfNoneOpen (inputs, 2));
        // The wave inputs are listed some time after the device opens, and feedFromDeviceInput()
        // takes the first of them. An ASSERT in a helper only leaves the helper, so the calling
        // test runs on with a recorded failure.
        ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return devices().getNumWaveInDevices() > 0; }));
    }

    juce::String createTrack (const juce::String& id, const juce::String& type)
    {
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE (call ("tracks.create", json (R"({"id":")" + id + R"(","type":")" + type + R"("})")).isObject());
        return id;
    }

    te::AudioTrack& track (const juce::String& id)   { return *engine().findTrackById (id); }

    /** The stand-in for the input assignment: the device's first wave input records into
        the track. */
    void feedFromDeviceInput (const juce::String& id)
    {
        auto& transport = edit().getTransport();
        // The input instance belongs to the playback context, so the context has to exist before
        // it can be asked for one.
        transport.ensureContextAllocated();
        auto* context = transport.getCurrentPlaybackContext();
        ASSERT_NE (context, nullptr);
        auto* instance = context->getInputFor (*devices().getWaveInDevice (0));
        ASSERT_NE (instance, nullptr);
        ASSERT_TRUE (instance->setTarget (track (id).itemID, false, nullptr).wasOk());
        instance->setRecordingEnabled (track (id).itemID, true);
        // Comes last so that the graph is built with the target and the record enable already set.
        transport.rebuildGraphNow();
    }

    void arm (const juce::String& id)
    {
        ASSERT_TRUE (call ("tracks.setArm", json (R"({"trackId":")" + id + R"(","armed":true})")).isObject());
    }

    int countEvents (const juce::String& name) const
    {
        return eventNames().indexOf (name) < 0 ? 0 : static_cast<int> (std::count (eventNames().begin(), eventNames().end(), name));
    }

    /** A short mono WAV file for a clip's source. */
    juce::File writeWav (const juce::String& name, double seconds)
    {
        const auto file = home.scratch.file (name + ".wav");
        juce::AudioBuffer<float> audio (1, static_cast<int> (48000.0 * seconds));
        audio.clear();
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), 48000.0, 1, 24, {}, 0));
        // The writer owns the stream once it is created and deletes it, so the unique_ptr has to
        // let go to avoid a double delete. The writer is destroyed on return, which completes the
        // file before the caller uses it.
        stream.release();
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        return file;
    }

    // The source file is as long as the clip, for example 0.55 seconds for a clip from 0.5 to
    // 1.05. The returned pointer does not own the clip; the track keeps it alive.
    te::WaveAudioClip* addClip (const juce::String& trackId, const juce::String& name, double start, double end)
    {
        return track (trackId).insertWaveClip (name, writeWav (name, end - start),
                                               { { te::TimePosition::fromSeconds (start), te::TimePosition::fromSeconds (end) }, {} }).get();
    }
};

// Each refusal must leave the recorder idle and the transport stopped, not just return an error.
// The first one is checked before any track is armed; the table needs an armed track to get past
// that check.
TEST_F (RecordingCommands, RefusalsCarryTheirCodesAndTexts)
{
    openDevice (2);

    // Nothing armed.
    bridge.clearLines();
    auto refused = call ("recording.start");
    EXPECT_EQ (errorCode (refused), "INVALID_STATE");
    EXPECT_EQ (errorMessage (refused), "Cannot start recording: no active input is assigned to an armed track");
    EXPECT_TRUE (eventNames().contains ("transportState")) << "pushed before the reply";
    EXPECT_FALSE (recorder().isRecording());

    createTrack ("1700000000001", "midi");
    arm ("1700000000001");

    // before sets up the one obstacle and after removes it, so that the next case is not refused
    // for the previous reason. A null message means that only the code is compared.
    struct Case { const char* name; std::function<void()> before, after; const char* code; const char* message; };

    // The loop case sits just under the limit: 1918.08 ticks at 1920 ticks per second is 0.999
    // seconds. The last case reports four stalls in a row, since the first three still lead to a
    // reopen, and has nothing to undo because no case follows it.
    const Case cases[] {
        { "a loop shorter than a second",
          [this] { call ("transport.setLoop", json (R"({"startTicks":0,"endTicks":1918.08})")); },
          [this] { call ("transport.clearLoop"); },
          "LOOP_TOO_SHORT", "The loop is shorter than 1 second. Make the loop at least 1 second long to loop record." },
        { "a held sample-rate mismatch",
          [this] { engine().getSessionAudio().setSampleRateMismatch (ostrevane::engine::SampleRateMismatch { 44100, 48000, "Interface", false }); },
          [this] { engine().getSessionAudio().setSampleRateMismatch (std::nullopt); },
          "SAMPLE_RATE_MISMATCH", nullptr },
        { "a bounce still finishing",
          [this] { edit().addRenderInProgress (1); },
          [this] { edit().addRenderInProgress (-1); },
          "ENGINE_BUSY", "A bounce is still finishing. Try again in a moment." },
        { "an input capture running",
          [this] { EXPECT_TRUE (call ("inputCapture.begin")["success"]); },
          [this] { call ("inputCapture.cancel"); },
          "INVALID_STATE", "Finish the active Sylphane input capture before recording to the timeline" },
        { "an input that stopped responding",
          [this] { for (int i = 0; i < 4; ++i) engine().getInputHealthWatch().getInputHealth().onDeviceStoppedResponding ("Interface", false); },
          [] {},
          "AUDIO_INPUT_UNAVAILABLE",
          "Interface stopped responding, so this take would be silent. Choose another input in File > Session Settings, or "
          "disconnect and reconnect the device, then press Record again." },
    };

    for (const auto& c : cases)
    {
        c.before();
        refused = call ("recording.start");
        EXPECT_EQ (errorCode (refused), c.code) << c.name;

        if (c.message != nullptr)
        {
            EXPECT_EQ (errorMessage (refused), c.message) << c.name;
        }

        EXPECT_FALSE (recorder().isRecording()) << c.name;
        EXPECT_FALSE (edit().getTransport().isPlaying()) << c.name;
        c.after();
    }
}

// 1920 ticks at 120 bpm is exactly one second, so the limit itself is allowed. The start still
// fails, but with the input error instead of LOOP_TOO_SHORT, which shows that the loop check was
// passed.
TEST_F (RecordingCommands, ALoopOfExactlyOneSecondIsAcceptedAndTheEnginesRefusalIsAnInputProblem)
{
    openDevice (2);
    createTrack ("1700000000001", "midi");
    arm ("1700000000001");
    call ("transport.setLoop", json (R"({"startTicks":0,"endTicks":1920})"));

    // No input records into the MIDI track: the engine says so, and the page hears why.
    const auto refused = call ("recording.start");
    EXPECT_EQ (errorCode (refused), "AUDIO_INPUT_UNAVAILABLE");
    EXPECT_EQ (errorMessage (refused), "No armed track has an input to record from. Choose an input for the armed track in "
                                       "I/O Settings, then press Record again.");
    EXPECT_FALSE (recorder().isRecording());
}

// With waitForNote set, a start only arms the wait: the reply says so and the transport stays put.
// Both ways of ending the wait are run in turn on the same session, so the first must leave a
// state from which recording can start again.
TEST_F (RecordingCommands, AWaitingTakeStartsOnTheFirstNoteAndStopsOrDiscardsWithoutMoving)
{
    openDevice (2);
    createTrack ("1700000000001", "midi");
    arm ("1700000000001");
    engine().getLiveMidi().getRecordSettings().waitForNote = true;

    for (const auto* end : { "recording.discard", "recording.stop" })
    {
        const auto waiting = call ("recording.start");
        EXPECT_TRUE (waiting["isWaitingForNote"]) << end;
        EXPECT_TRUE (recorder().isWaitingForFirstNote());
        EXPECT_FALSE (edit().getTransport().isPlaying()) << "the transport waits too";

        // Drops the events of the start, so the ones checked below come from the discard or the
        // stop.
        bridge.clearLines();
        const auto stopped = call (end);
        EXPECT_FALSE (stopped.hasProperty ("isWaitingForNote")) << end;
        EXPECT_FALSE (recorder().isRecording());
        EXPECT_FALSE (events ("transportState").isEmpty()) << end;

        if (juce::String (end) == "recording.discard")
        {
            // No track or region fields are sent here, since a waiting take has no clip to name.
            EXPECT_EQ (juce::JSON::toString (lastEvent ("recordingComplete"), true), R"({"wasDiscarded": true})");
        }
        else
        {
            EXPECT_TRUE (events ("recordingComplete").isEmpty()) << "nothing was recorded (yet)";
        }
    }

    // A virtual note starts the waiting take at once.
    call ("recording.start");
    // The first note both starts the take and ends the wait, in the recorder and in the live MIDI
    // engine, which each keep their own flag.
    recorder().virtualNoteOn (60, 100);
    EXPECT_FALSE (recorder().isWaitingForFirstNote());
    EXPECT_FALSE (engine().getLiveMidi().isWaitingForNote());
    call ("recording.discard");
}

// Follows one audio take from the start to the file on disk. The stop answers before the take is
// finalised, so the announcement is waited for, and the file it names is then read back and
// compared with the sine the device played in.
TEST_F (RecordingCommands, AnAudioTakeOnASineInputHoldsTheSineAndIsAnnounced)
{
    openDevice (1);
    const auto id = createTrack ("1700000000002", "audio");
    arm (id);
    feedFromDeviceInput (id);

    bridge.clearLines();
    const auto started = call ("recording.start");
    ASSERT_TRUE (started["isRecording"] || started["isPlaying"]) << juce::JSON::toString (started);
    EXPECT_TRUE (recorder().isRecording());

    // A second of the device's own time.
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return edit().getTransport().getPosition().inSeconds() > 1.0; }));

    // Clearing here makes the indexes below refer to events of the stop alone. Their order matters
    // to the page, which gets the new transport state and region list before it hears that the
    // take is complete.
    bridge.clearLines();
    const auto stopped = call ("recording.stop");
    EXPECT_FALSE (stopped["isRecording"]);
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return ! events ("recordingComplete").isEmpty(); }));

    const auto names = eventNames();
    const auto firstTransport = names.indexOf ("transportState");
    const auto firstRegions = names.indexOf ("regionListV2");
    const auto complete = names.indexOf ("recordingComplete");
    EXPECT_GE (firstTransport, 0);
    EXPECT_LT (firstTransport, complete);
    EXPECT_LT (firstRegions, complete) << juce::JSON::toString (names);
    EXPECT_EQ (events ("recordingComplete").size(), 1);

    const auto done = events ("recordingComplete")[0];
    // The property order is part of the check: clipId has to be the first one in the event.
    EXPECT_EQ (juce::JSON::toString (done.getDynamicObject()->getProperties().getName (0).toString()), "\"clipId\"");
    // The id does not fit in 32 bits, so it is read as a 64-bit integer.
    EXPECT_EQ ((juce::int64) done["trackId"], 1700000000002);
    EXPECT_TRUE (done["isAudio"]);
    EXPECT_FALSE (done["wasDiscarded"]);

    const juce::File file (done["filePath"].toString());
    ASSERT_TRUE (file.existsAsFile());
    std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (file), true));
    ASSERT_NE (reader, nullptr);

    const auto length = static_cast<int> (reader->lengthInSamples);
    // The announced duration has to be the file's own length, frames divided by rate, and not the
    // time for which the transport ran.
    EXPECT_NEAR ((double) done["durationSec"], length / reader->sampleRate, 1.0e-9);
    EXPECT_GT (length / reader->sampleRate, 0.9) << "the take's length";

    juce::AudioBuffer<float> audio ((int) reader->numChannels, length);
    reader->read (&audio, 0, length, 0, true, true);

    // The sine: its peak, its RMS and its zero crossings.
    const auto skip = 2400;
    // The first 2400 samples, 50 ms at 48 kHz, are left out so that the start of the take does not
    // affect the measurements.
    EXPECT_NEAR (audio.getMagnitude (0, skip, length - skip), sinePeak, 0.01);
    // The RMS of a sine is its peak divided by the square root of 2, here about 0.354. Gaps of
    // silence would lower it while leaving the peak unchanged.
    EXPECT_NEAR (audio.getRMSLevel (0, skip, length - skip), sinePeak / std::sqrt (2.0), 0.01);

    // Counts sign changes between neighbouring samples. A dropped or repeated block would shift
    // the count even if peak and RMS still looked right.
    int crossings = 0;
    for (int i = skip + 1; i < length; ++i)
        if ((audio.getSample (0, i - 1) < 0.0f) != (audio.getSample (0, i) < 0.0f))
            ++crossings;

    // A sine crosses zero twice per period, so 440 Hz gives 880 crossings a second. The count
    // covers length - skip - 1 pairs of samples; the tolerance of 3 allows for where the range
    // starts and ends within a period.
    const auto expectedCrossings = 2.0 * sineHz * (length - skip - 1) / reader->sampleRate;
    EXPECT_NEAR (crossings, expectedCrossings, 3.0);

    // The final peaks replace the live ones in the clip's cache file: the file's own
    // peaks carry its length and rate, which live bins do not.
    const auto cacheFile = ostrevane::analysis::peaksCacheFolder().getChildFile (
        ostrevane::analysis::peaksCacheFileName (done["clipId"].toString()));
    EXPECT_TRUE (BridgeHarness::pumpUntil ([&] { return juce::JSON::parse (cacheFile).hasProperty ("durationMs"); }));
}

// An armed track with input monitoring on is heard whether the transport is stopped or
// the take records: the input monitoring switch is the musician's, not the transport's.
TEST_F (RecordingCommands, AMonitoredArmedInputStaysHeardWhileTheTakeRecords)
{
    openDevice (1);
    const auto id = createTrack ("1700000000005", "audio");
    feedFromDeviceInput (id);
    arm (id);
    ASSERT_TRUE (call ("tracks.setInputMonitor", json (R"({"trackId":")" + id + R"(","enabled":true})")).isObject());

    // The output level and block count are only offered by the simulated device's own class, hence
    // the cast from the current device.
    auto* device = dynamic_cast<te::HeadlessAudioIODevice*> (devices().deviceManager.getCurrentAudioDevice());
    ASSERT_NE (device, nullptr);

    // Heard means a block of the output carries the sine (at the centre pan's -3 dB).
    const auto heard = [device]
    {
        // The threshold is 0.25. At -3 dB the sine peaks at about 0.354, so it passes with room to
        // spare, while silence does not. Polling is needed because the level belongs to the last
        // block processed.
        return BridgeHarness::pumpUntil ([device] { return device->getLastOutputPeak() > 0.5f * (float) sinePeak; });
    };

    EXPECT_TRUE (heard()) << "stopped";

    // An empty error code means that the start was accepted.
    ASSERT_FALSE (errorCode (call ("recording.start")).isNotEmpty());
    ASSERT_TRUE (recorder().isRecording());
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return edit().getTransport().getPosition().inSeconds() > 0.3; }));

    // Every block from now on is a block of the take.
    const auto blocks = device->getNumBlocksProcessed();
    // Waits for at least three more blocks, so the level read next cannot come from a block played
    // before the take was running.
    ASSERT_TRUE (BridgeHarness::pumpUntil ([&] { return device->getNumBlocksProcessed() > blocks + 2; }));
    EXPECT_TRUE (heard()) << "recording";
    // The recorder's state was checked above; this asks the engine's transport, which must be
    // recording as well.
    EXPECT_TRUE (edit().getTransport().isRecording());

    call ("recording.discard");
}

/** Makes every file of the process end at `bytes`, as a full disk would: writes beyond
    fail (with EFBIG rather than ENOSPC, through the same calls). */
struct FileSizeLimit
{
    explicit FileSizeLimit (rlim_t bytes)
    {
        // By default SIGXFSZ ends the process when a write crosses the limit. Ignoring it turns
        // the crossing into a failed write, so this has to happen before the limit is lowered.
        previousHandler = std::signal (SIGXFSZ, SIG_IGN);
        ::getrlimit (RLIMIT_FSIZE, &previous);
        // Starts from the previous limits and lowers only the soft one. The hard limit stays as it
        // was, which lets an unprivileged process raise the soft limit again in the destructor.
        rlimit limited = previous;
        limited.rlim_cur = bytes;
        ::setrlimit (RLIMIT_FSIZE, &limited);
    }

    // Undoes the constructor in reverse: the limit goes back up before the old signal handler
    // returns, so there is no moment in which a large write could end the process.
    ~FileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &previous);
        std::signal (SIGXFSZ, previousHandler);
    }

    rlimit previous {};
    void (*previousHandler) (int) = nullptr;
};

// The take has to end without a stop command, warn the page, and still become a clip made of the
// frames that reached the disk. File, clip and announced duration must agree on that shorter
// length.
TEST_F (RecordingCommands, AFullDiskStopsTheTakeAtOnceKeepsWhatWasWrittenAndSaysSo)
{
    openDevice (2);
    const auto id = createTrack ("1700000000004", "audio");
    arm (id);
    feedFromDeviceInput (id);
    bridge.clearLines();

    {
        // About two thirds of a second of 24-bit stereo at 48 kHz.
        const FileSizeLimit full (200000);
        // At 6 bytes a frame, 200000 bytes hold about 33333 frames, or 0.69 seconds. The limit
        // applies to the whole process, so the enclosing block ends, and lifts it, before the
        // announcement is waited for.
        ASSERT_FALSE (errorCode (call ("recording.start")).isNotEmpty());
        ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return ! recorder().isRecording(); })) << "the take stops by itself";
    }

    const auto warning = lastEvent ("recordingWarning");
    EXPECT_EQ (warning["code"].toString(), "recording-stopped-disk-write-failed") << juce::JSON::toString (warning);
    EXPECT_EQ (warning["title"].toString(), "Recording stopped");
    EXPECT_TRUE (warning["message"].toString().contains ("could not be written"));

    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return ! events ("recordingComplete").isEmpty(); }));
    const auto done = events ("recordingComplete")[0];
    ASSERT_TRUE (done["isAudio"]) << juce::JSON::toString (done);

    // The file holds whole frames up to the limit, and says how many.
    const juce::File file (done["filePath"].toString());
    EXPECT_LE (file.getSize(), 200000);
    std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (file), true));
    ASSERT_NE (reader, nullptr);
    const auto length = reader->lengthInSamples;
    // More than half a second must survive, which rules out a file cut back to far less than the
    // limit allowed.
    EXPECT_GT (length, reader->sampleRate / 2);
    // A frame is 2 channels of 3 bytes, hence the 6. If the header gave too short a length, the
    // frames it left out would show up here as extra bytes.
    EXPECT_LE (file.getSize() - length * 6, 128) << "only a header besides the frames";

    juce::AudioBuffer<float> audio (2, (int) length);
    reader->read (&audio, 0, (int) length, 0, true, true);
    EXPECT_NEAR (audio.getMagnitude (0, 2400, (int) length - 2400), sinePeak, 0.01) << "the sine to the last frame";

    // The region is as long as the file.
    ASSERT_EQ (track (id).getClips().size(), 1);
    // Converts the clip's length back to samples and rounds, so the comparison is exact to the
    // sample despite the time being held in seconds.
    EXPECT_EQ (std::llround (track (id).getClips().getFirst()->getPosition().getLength().inSeconds() * reader->sampleRate), length);
    EXPECT_NEAR ((double) done["durationSec"], length / reader->sampleRate, 1.0e-9);
}

// The stop waits only a few device periods for the engine to end the take: a device that
// has stopped calling back is not waited for, and the take still becomes its clip
// (through the engine's own timer and the finalisation's retries) and is announced.
TEST_F (RecordingCommands, AStopWhileTheDeviceDoesNotCallBackStillAnnouncesTheTake)
{
    openDevice (1);
    const auto id = createTrack ("1700000000003", "audio");
    arm (id);
    feedFromDeviceInput (id);

    ASSERT_FALSE (errorCode (call ("recording.start")).isNotEmpty());
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return edit().getTransport().getPosition().inSeconds() > 0.5; }));

    auto* device = dynamic_cast<te::HeadlessAudioIODevice*> (devices().deviceManager.getCurrentAudioDevice());
    ASSERT_NE (device, nullptr);
    // From here on no audio callback arrives, so nothing that depends on a further block can
    // complete the take.
    device->setStalled (true);

    bridge.clearLines();
    // The reply must already report the recording as over, although the engine has not yet
    // delivered the clip.
    EXPECT_FALSE (call ("recording.stop")["isRecording"]);
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return ! events ("recordingComplete").isEmpty(); }));
    // The device resumes only after the announcement, so the take demonstrably completed without
    // it.
    device->setStalled (false);

    const auto done = events ("recordingComplete");
    // Several paths can finish this take, so exactly one announcement and one clip are required.
    ASSERT_EQ (done.size(), 1);
    EXPECT_TRUE (done[0]["isAudio"]) << juce::JSON::toString (done[0]) << ": the clip, not the placeholder";
    EXPECT_TRUE (juce::File (done[0]["filePath"].toString()).existsAsFile());
    EXPECT_EQ (track (id).getClips().size(), 1);
}

// Plays one note through the page's virtual keyboard commands during a running take. The result
// must be a single region holding that note, announced once with the region fields that a MIDI
// take carries.
TEST_F (RecordingCommands, AMidiTakeOfKeyboardNotesBecomesOneRegionAndIsAnnounced)
{
    openDevice (2);
    devices().scanMidiDevicesNow();   // "all_midi_in", which a started program always lists
    const auto id = createTrack ("1700000000003", "midi");
    arm (id);

    const auto started = call ("recording.start");
    ASSERT_TRUE (recorder().isRecording()) << juce::JSON::toString (started);
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return edit().getTransport().getPosition().inSeconds() > 0.3; }));

    call ("midi.virtualNoteOn", json (R"({"pitch":64,"velocity":90})"));
    // The position at the key press is the reference for the wait below, which holds the key for
    // 0.3 seconds of transport time before letting go.
    const auto pressed = edit().getTransport().getPosition().inSeconds();
    ASSERT_TRUE (BridgeHarness::pumpUntil ([&] { return edit().getTransport().getPosition().inSeconds() > pressed + 0.3; }));
    call ("midi.virtualNoteOff", json (R"({"pitch":64})"));

    bridge.clearLines();
    call ("recording.stop");
    // The announcement and the committed region both come from the finalisation; once both are
    // there, a repeated announcement would already have been sent.
    ASSERT_TRUE (BridgeHarness::pumpUntil ([&] { return ! events ("recordingComplete").isEmpty() && track (id).getClips().size() > 0; }));
    ASSERT_EQ (events ("recordingComplete").size(), 1) << "one event per recorded track";

    const auto done = events ("recordingComplete")[0];
    // Compares the whole list of keys in order, so an added, missing or moved field fails. There
    // is no clipId or filePath as in an audio take.
    EXPECT_EQ (keysOf (done), "createdRegionIds,changedRegionIds,regionId,trackId,durationSec,isAudio,wasDiscarded");
    ASSERT_EQ (done["createdRegionIds"].size(), 1);
    EXPECT_EQ (done["changedRegionIds"].size(), 0);
    // With one new region, regionId repeats the only entry of createdRegionIds.
    EXPECT_EQ (done["regionId"], done["createdRegionIds"][0]);
    EXPECT_EQ ((juce::int64) done["trackId"], 1700000000003);
    EXPECT_FALSE (done["isAudio"]);

    // The region holds the note, and nothing the engine recorded beside it.
    ASSERT_EQ (track (id).getClips().size(), 1);
    auto* clip = dynamic_cast<te::MidiClip*> (track (id).getClips().getFirst());
    ASSERT_NE (clip, nullptr);
    EXPECT_EQ (clip->getName(), "MIDI Recording");
    ASSERT_EQ (clip->getSequence().getNotes().size(), 1);
    EXPECT_EQ (clip->getSequence().getNotes()[0]->getNoteNumber(), 64);
    EXPECT_EQ (clip->getSequence().getNotes()[0]->getVelocity(), 90);

    // The page's region list names it.
    EXPECT_TRUE (juce::JSON::toString (call ("regions.getAll")).contains (done["regionId"].toString()));
}

// While the count-in plays, two positions exist: the playhead, which runs before the take, and the
// take start, which is what the page is told. The test checks both after a start, a discard and a
// seek.
TEST_F (RecordingCommands, ACountInPlaysFromBeforeTheTakeAndReportsTheTakeStart)
{
    openDevice (1);
    const auto id = createTrack ("1700000000002", "audio");
    arm (id);
    feedFromDeviceInput (id);
    call ("transport.setCountIn", json (R"({"enabled":true})"));
    call ("transport.seek", json (R"({"ticks":7680})"));   // 4 s at 120 bpm

    // One bar of 4 beats and half a beat before 4 s: 2.25 s of pre-roll, which the live
    // bins never hold (they begin with the take), so no reader drops any.
    auto state = call ("recording.start");
    // The reply gives the take start of 7680 ticks, although the playhead is already earlier than
    // that.
    EXPECT_DOUBLE_EQ ((double) state["position"]["ticks"], 7680.0);
    EXPECT_TRUE (recorder().isCountInWatchActive());
    // 4.5 beats at half a second each are 2.25 seconds, and 4 - 2.25 is 1.75.
    EXPECT_DOUBLE_EQ (recorder().getPrerollStartSeconds(), 1.75);
    EXPECT_EQ (recorder().expectedPeakBinCount ((juce::int64) track (id).itemID.getRawID()), 0);
    EXPECT_LT (edit().getTransport().getPosition().inSeconds(), 4.0) << "the transport plays from before the take";
    EXPECT_DOUBLE_EQ ((double) call ("transport.getState")["position"]["ticks"], 7680.0) << "the state reports the take start";

    // A stop during the count-in returns to the take start.
    call ("recording.discard");
    EXPECT_DOUBLE_EQ (edit().getTransport().getPosition().inSeconds(), 4.0);
    // The engine ends its recording a little after the discard returns. The next start has to wait
    // for that, or it would meet a take still under way.
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return ! edit().getTransport().isRecording(); })) << "the engine let go of the take";

    // A seek during the count-in: the playhead plays on, and the take restarts at the
    // target without a count-in once the count-in nears the take start.
    call ("recording.start");
    ASSERT_TRUE (recorder().isCountInWatchActive());
    call ("transport.seek", json (R"({"ticks":11520})"));   // 6 s
    EXPECT_LT (edit().getTransport().getPosition().inSeconds(), 4.0) << "not moved at once";
    // 11520 ticks at 1920 a second is 6 seconds: the reported position follows the seek at once,
    // while the playhead stays in the count-in.
    EXPECT_DOUBLE_EQ ((double) call ("transport.getState")["position"]["ticks"], 11520.0);

    // The exact comparison works because 6 seconds is a whole number of ticks and is represented
    // exactly in a double.
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return recorder().getTakeStartSeconds() == 6.0; }));
    EXPECT_TRUE (recorder().isRecording());
    EXPECT_FALSE (recorder().isCountInWatchActive()) << "no second count-in";
    EXPECT_GE (edit().getTransport().getPosition().inSeconds(), 6.0);
    call ("recording.discard");
}

//==============================================================================
/** The finalisation with clips the test makes itself: the engine writes a recorded
    clip into the Edit a little after the stop, or never. */
struct Finalisation : RecordingCommands
{
    // Opens a take on two armed audio tracks without starting the engine's recording, so the only
    // clips to arrive are those a test adds. The manual latency adjustment of 20 ms moves recorded
    // clips earlier. A failed assertion in here keeps the test body from running.
    void SetUp() override
    {
        openDevice (2);
        createTrack ("1700000000011", "audio");
        createTrack ("1700000000012", "audio");
        arm ("1700000000011");
        arm ("1700000000012");
        call ("latency.setManualAdjust", json (R"({"ms":20})"));
        call ("latency.setManualRegionShiftEnabled", json (R"({"enabled":true})"));

        // A clip that was there before the take, overlapping where the take lands.
        neighbour = addClip ("1700000000011", "before", 0.5, 1.05);
        edit().getTransport().setPosition (te::TimePosition::fromSeconds (1.0));
        // Called with the transport at 1.0 seconds, where the tests then place their clips.
        ASSERT_TRUE (recorder().setUpTake (20.0));
    }

    te::WaveAudioClip* neighbour = nullptr;

    /** The page ids of the two tracks in the Edit's order. */
    juce::StringArray editOrder()
    {
        juce::StringArray ids;
        for (auto* t : te::getAudioTracks (edit()))
            ids.add (engine().getAppTrackId (*t));
        return ids;
    }
};

// One clip is there at the stop and the other arrives 250 ms later. Nothing may be announced until
// both are present, and the retries in between must not shift or trim the first clip again.
TEST_F (Finalisation, ALateClipIsWaitedForAndEveryClipIsShiftedOnce)
{
    auto* first = addClip ("1700000000011", "take-a", 1.0, 2.0);
    bool lateAdded = false;
    // The callback writes to a local variable, so the test must not end before it has run. The
    // wait for two announcements below sees to that in the normal course.
    juce::Timer::callAfterDelay (250, [this, &lateAdded] { addClip ("1700000000012", "take-b", 1.0, 2.0); lateAdded = true; });

    bridge.clearLines();
    call ("recording.stop");
    EXPECT_TRUE (events ("recordingComplete").isEmpty()) << "the second clip is not there yet";

    // A second stop while retrying only answers the transport state.
    EXPECT_TRUE (call ("recording.stop").hasProperty ("isPlaying"));

    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return events ("recordingComplete").size() == 2; }));
    EXPECT_TRUE (lateAdded);

    const auto done = events ("recordingComplete");
    const auto order = editOrder();
    EXPECT_EQ (done[0]["trackId"].toString(), order[0]) << "in track order";
    EXPECT_EQ (done[1]["trackId"].toString(), order[1]);

    // 1.0 minus 0.02 is 0.98. A shift repeated on a retry would give 0.96 or less.
    EXPECT_NEAR (first->getPosition().getStart().inSeconds(), 0.98, 1.0e-9) << "20 ms earlier, once";
    // The neighbour ended at 1.05, inside the new clip, and is cut back to the clip's shifted
    // start rather than to its original one.
    EXPECT_NEAR (neighbour->getPosition().getEnd().inSeconds(), 0.98, 1.0e-9) << "the neighbour trimmed once";

    // The late clip was added inside a callback and its pointer was not kept, so it is looked up
    // as the last clip on its track.
    auto* late = dynamic_cast<te::WaveAudioClip*> (track ("1700000000012").getClips().getLast());
    ASSERT_NE (late, nullptr);
    EXPECT_NEAR (late->getPosition().getStart().inSeconds(), 0.98, 1.0e-9);

    // Gives any retry still scheduled time to run, so that a duplicate announcement would be seen.
    BridgeHarness::pump (300);
    EXPECT_EQ (events ("recordingComplete").size(), 2) << "nothing more";
}

// The second track never receives a clip. The finalisation must give up waiting in the end and
// still send one event per armed track, so that the page is not left expecting a result.
TEST_F (Finalisation, AClipThatNeverComesIsReportedWithEmptyRegionLists)
{
    addClip ("1700000000011", "take-a", 1.0, 2.0);

    bridge.clearLines();
    call ("recording.stop");
    ASSERT_TRUE (BridgeHarness::pumpUntil ([this] { return events ("recordingComplete").size() == 2; }));

    // The track whose clip came is announced with it, the other with the placeholder.
    const auto done = events ("recordingComplete");
    // Picks the event by track id, since this test makes no assumption about the order in which
    // the two are sent.
    const auto placeholder = done[0]["trackId"].toString() == "1700000000012" ? done[0] : done[1];
    // The exact text shows that the placeholder has neither isAudio nor a clip or file, which is
    // how it differs from the event of a real take.
    EXPECT_EQ (juce::JSON::toString (placeholder, true),
               R"({"wasDiscarded": false, "trackId": 1700000000012, "createdRegionIds": [], "changedRegionIds": []})");
    EXPECT_EQ ((done[0]["trackId"].toString() == "1700000000011" ? done[0] : done[1])["isAudio"], juce::var (true));
}

TEST_F (Finalisation, NoArmedTrackPushesStateAndRegionsOnly)
{
    // Ends the take that SetUp opened, so that the tracks can be disarmed and a new setup tried
    // from an idle recorder.
    recorder().stopRecording (true);
    call ("tracks.setArm", json (R"({"trackId":"1700000000011","armed":false})"));
    call ("tracks.setArm", json (R"({"trackId":"1700000000012","armed":false})"));
    // Without an armed track there is nothing to set up, and the call says so by returning false.
    EXPECT_FALSE (recorder().setUpTake (20.0));

    bridge.clearLines();
    call ("recording.stop");
    // An absence cannot be waited for, so the loop runs for a fixed time before the events are
    // checked.
    BridgeHarness::pump (300);
    EXPECT_TRUE (events ("recordingComplete").isEmpty());
}

//==============================================================================
TEST_F (RecordingCommands, InputCaptureAnswersThroughTheBridge)
{
    auto finish = call ("inputCapture.finish");
    EXPECT_EQ (errorCode (finish), "INVALID_STATE");
    EXPECT_EQ (errorMessage (finish), "No native input capture is active");
    // Cancelling with nothing active still succeeds, whereas finishing is an error. The page can
    // therefore cancel without knowing the state.
    EXPECT_TRUE (call ("inputCapture.cancel")["success"]);

    openDevice (2);
    EXPECT_TRUE (call ("inputCapture.begin")["success"]);
    const auto second = call ("inputCapture.begin");
    EXPECT_EQ (errorCode (second), "INVALID_STATE");
    EXPECT_EQ (errorMessage (second), "An input capture is already active");

    auto* device = dynamic_cast<te::HeadlessAudioIODevice*> (devices().deviceManager.getCurrentAudioDevice());
    ASSERT_NE (device, nullptr);
    const auto blocks = device->getNumBlocksProcessed();
    // Lets more than 40 blocks pass so that the capture holds audio when it is finished; the
    // duration check below depends on it.
    ASSERT_TRUE (BridgeHarness::pumpUntil ([&] { return device->getNumBlocksProcessed() > blocks + 40; }));

    finish = call ("inputCapture.finish");
    ASSERT_TRUE (finish.isObject());
    // Both inputs of the device opened above are captured.
    EXPECT_EQ ((int) finish["channelCount"], 2);
    EXPECT_EQ ((double) finish["sampleRate"], device->getCurrentSampleRate());
    EXPECT_GT ((double) finish["durationMs"], 0.0);
    EXPECT_TRUE (juce::File (finish["filePath"].toString()).getParentDirectory().getFullPathName().endsWith ("Ostrevane Pro/Input Captures"));

    // During a timeline take the capture is refused.
    createTrack ("1700000000001", "midi");
    arm ("1700000000001");
    // A take that is still waiting for its first note already blocks the capture, so no transport
    // needs to run for this check.
    engine().getLiveMidi().getRecordSettings().waitForNote = true;
    call ("recording.start");
    const auto refused = call ("inputCapture.begin");
    EXPECT_EQ (errorCode (refused), "INVALID_STATE");
    EXPECT_EQ (errorMessage (refused), "Stop timeline recording before capturing an Sylphane sample");
    call ("recording.discard");
}

// A lost device must end even a waiting take, warn the page and be reopened. Reopening is limited,
// though, and the last part checks that repeated stalls lead to a different warning.
TEST_F (RecordingCommands, AStalledInputStopsTheTakeTellsThePageAndReopensTheDevice)
{
    openDevice (2);
    createTrack ("1700000000001", "midi");
    arm ("1700000000001");
    engine().getLiveMidi().getRecordSettings().waitForNote = true;
    ASSERT_FALSE (errorCode (call ("recording.start")).isNotEmpty());

    auto* device = dynamic_cast<te::HeadlessAudioIODevice*> (devices().deviceManager.getCurrentAudioDevice());
    ASSERT_NE (device, nullptr);

    bridge.clearLines();
    device->reportError ("device lost");
    // Calls the check directly instead of waiting for the watch to notice the error by itself, so
    // its effects can be examined on the next line.
    engine().getInputHealthWatch().checkInputStall();

    EXPECT_FALSE (recorder().isRecording()) << "the take was finalised";
    const auto warning = lastEvent ("recordingWarning");
    EXPECT_EQ (warning["code"].toString(), "recording-stopped-input-stalled");
    // The track id is 0 because the warning concerns the input device and not one particular
    // track.
    EXPECT_EQ ((int) warning["trackId"], 0);
    EXPECT_EQ (warning["title"].toString(), "Recording stopped");

    // The device is fetched again because reopening may replace the object; the earlier pointer is
    // not used after this point.
    auto* reopened = devices().deviceManager.getCurrentAudioDevice();
    ASSERT_NE (reopened, nullptr);
    EXPECT_TRUE (reopened->isOpen()) << "the device was reopened";

    // Three more stalls within 30 s: the fourth is not reopened.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE (engine().getInputHealthWatch().getInputHealth().onDeviceStoppedResponding ("Interface", false));

    bridge.clearLines();
    // The stall above counted as the first and the loop added the second and third. This fourth
    // one goes through the engine's own handler, and the warning now says that the input is not
    // responding.
    engine().onInputDeviceStalled();
    EXPECT_EQ (lastEvent ("recordingWarning")["code"].toString(), "input-not-responding");
}

} // namespace
