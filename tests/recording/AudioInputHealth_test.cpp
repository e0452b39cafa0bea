/*
 * Feeds hand-made input blocks to the input health checks and compares the notices, log lines and
 * refusals that come out, word for word. Audio reaches the probe through feed(), time passes when
 * a test changes the clock variable, and a tick, a stall report or a check before recording then
 * makes the health object judge both. Audio and clock are independent, so a test must move them
 * together where a duration matters. The last two tests leave that object out and drive the signal
 * probe and the stall detector directly.
 */
#include "inputhealth/AudioInputHealth.h"
#include "inputhealth/InputStallDetector.h"

#include <gtest/gtest.h>

namespace
{
using ostrevane::inputhealth::AudioInputHealth;

// The next constant is a quarter of this rate, 48000 / 4 = 12000 frames. Change both together, or
// the audio fed per tick no longer matches the 250 ms added to the clock.
constexpr double rate = 48000.0;
constexpr int quarterSecond = 12000;

/** An input health whose probe is fed by hand, on an injected clock, with the context
    a test sets and the notices and log lines kept. */
struct Health
{
    // In milliseconds. The health object reads it through a lambda, so a test moves time simply by
    // adding to it.
    double now = 0.0;
    AudioInputHealth::Context context;
    std::vector<AudioInputHealth::Notice> notices;
    juce::StringArray log;
    // Declared after the clock, the context and the two lists because its callbacks refer to them:
    // it is built last and destroyed first, so a callback can't reach a member that is already
    // gone.
    AudioInputHealth health { [this] { return now; }, [this] (const juce::String& line) { log.add (line); } };

    Health()
    {
        // Returns the context as it stands at the moment of the call, so a test can change a field
        // between two ticks and the next check sees it.
        health.contextProvider = [this] { return context; };
        health.onNotice = [this] (const AudioInputHealth::Notice& n) { notices.push_back (n); };

        // The probe gets its sample rate here, before a test feeds its first block.
        startDevice();
    }

    void startDevice()
    {
        // A device that exists to answer questions about its format. The other overrides are there
        // because the base class is abstract. The object is gone when startDevice() returns, so
        // the probe may use the pointer during the call but not afterwards.
        struct RateOnly : juce::AudioIODevice
        {
            RateOnly() : juce::AudioIODevice ("d", "t") {}
            juce::StringArray getOutputChannelNames() override { return {}; }
            juce::StringArray getInputChannelNames() override { return {}; }
            juce::Array<double> getAvailableSampleRates() override { return { rate }; }
            juce::Array<int> getAvailableBufferSizes() override { return { 512 }; }
            int getDefaultBufferSize() override { return 512; }
            juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
            void close() override {}
            bool isOpen() override { return true; }
            void start (juce::AudioIODeviceCallback*) override {}
            void stop() override {}
            bool isPlaying() override { return true; }
            juce::String getLastError() override { return {}; }
            int getCurrentBufferSizeSamples() override { return 512; }
            double getCurrentSampleRate() override { return rate; }
            int getCurrentBitDepth() override { return 32; }
            juce::BigInteger getActiveOutputChannels() const override { return {}; }
            // The number becomes a bit mask with bit 0 set, which means one active input channel,
            // the same count that feed() passes.
            juce::BigInteger getActiveInputChannels() const override { return 1; }
            int getOutputLatencyInSamples() override { return 0; }
            int getInputLatencyInSamples() override { return 0; }
        } device;

        health.probe.audioDeviceAboutToStart (&device);
    }

    /** One block of `frames` frames of a constant on one input channel. */
    void feed (int frames, float value)
    {
        // The block is a local vector, so its samples are valid for the length of the callback and
        // no longer.
        std::vector<float> samples (static_cast<size_t> (frames), value);
        const float* inputs[] { samples.data() };
        health.probe.audioDeviceIOCallbackWithContext (inputs, 1, nullptr, 0, frames, {});
    }

    /** A quarter second of input, then a timer tick. */
    void tickAfter (float value)
    {
        // The order matters: the audio of the period comes first, then the clock moves to the end
        // of the period, and the tick judges the two together. Ticking before feeding would show
        // the health object a quarter second without any new input.
        feed (quarterSecond, value);
        now += 250.0;
        health.tick();
    }

    // Counts over everything raised since construction; the list is not cleared between the phases
    // of a test, so the expected numbers add up.
    int count (const juce::String& id) const
    {
        return static_cast<int> (std::count_if (notices.begin(), notices.end(), [&] (const auto& n) { return n.id == id; }));
    }
};

TEST (AudioInputHealth, SilenceNoticeComesOnceAfterOneSecondOfExactZeros)
{
    // A ticksUntilNotice of -1 means no notice within the whole run, as raisedAt starts with that
    // value and is changed by the first notice.
    struct Case { const char* name; float value; int ticksUntilNotice; };

    const Case cases[] {
        { "exact zeros",          0.0f,    4 },   // the fourth tick after arming: 1.0 s
        { "a tiny constant",      1.0e-30f, -1 },
        { "a real signal",        0.25f,  -1 },
    };

    for (const auto& c : cases)
    {
        Health h;
        h.context.inputNeeded = true;
        h.context.inputDeviceName = "Interface";
        // Nothing is fed before this tick. It starts the one-second watch, so the loop below can
        // count its ticks from 1.
        h.health.tick();   // arming: the watch starts

        int raisedAt = -1;

        // Twelve ticks make 3 s, three times the delay, so a notice that repeated every second
        // would be caught by the count after the loop.
        for (int tick = 1; tick <= 12; ++tick)
        {
            h.tickAfter (c.value);

            // Keeps the first tick at which the notice is present; without the raisedAt test,
            // later ticks would overwrite it.
            if (raisedAt < 0 && h.count ("input-silent") > 0)
                raisedAt = tick;
        }

        EXPECT_EQ (raisedAt, c.ticksUntilNotice) << c.name;
        EXPECT_LE (h.count ("input-silent"), 1) << c.name << ": one notice for one silence";
    }
}

TEST (AudioInputHealth, SilenceNoticeComesAgainOnlyAfterSoundOrAnotherInput)
{
    Health h;
    h.context.inputNeeded = true;
    // With no device name the message falls back to "the audio input", as the expected text below
    // shows.
    h.context.inputDeviceName = "";
    h.health.tick();

    for (int i = 0; i < 4; ++i)
        h.tickAfter (0.0f);

    ASSERT_EQ (h.count ("input-silent"), 1);
    EXPECT_EQ (h.notices[0].title, "No sound from the audio input");
    EXPECT_EQ (h.notices[0].message, "Ostrevane Pro isn't receiving any sound from the audio input. If the system is muting the "
                                     "microphone, check its capture level in the sound settings; otherwise check that the "
                                     "device is connected.");
    EXPECT_TRUE (h.log.contains ("[input-health] input-silent: " + h.notices[0].message));

    // Two more seconds of zeros, enough for two further notices if the silence were not remembered
    // as already told.
    for (int i = 0; i < 8; ++i)
        h.tickAfter (0.0f);

    EXPECT_EQ (h.count ("input-silent"), 1) << "the same silence";

    // Another input: a new watch, a new notice a second later.
    h.context.inputDeviceName = "USB Mic";
    // This tick reads the new name and restarts the watch. It brings no audio, so the full second
    // comes from the four ticks after it.
    h.health.tick();

    for (int i = 0; i < 4; ++i)
        h.tickAfter (0.0f);

    EXPECT_EQ (h.count ("input-silent"), 2);

    // Sound, then silence again.
    h.tickAfter (0.5f);

    // The single tick with sound ended the old silence. Four ticks of zeros add up to 1.0 s again
    // and raise the third notice.
    for (int i = 0; i < 4; ++i)
        h.tickAfter (0.0f);

    EXPECT_EQ (h.count ("input-silent"), 3);
}

TEST (AudioInputHealth, SilentTakeNeedsAQuarterSecondOfAudioAndAKeptTake)
{
    // The seconds field sets both the amount of audio fed and the length given to the check. At 48
    // kHz, 0.3 s is 14400 frames, above the quarter second of 12000, and 0.2 s is 9600, below it.
    struct Case { const char* name; double seconds; bool discarded; bool needsAudio; float value; bool notice; };

    const Case cases[] {
        { "0.3 s of zeros",      0.3, false, true,  0.0f, true },
        { "0.2 s of zeros",      0.2, false, true,  0.0f, false },
        { "discarded",           0.3, true,  true,  0.0f, false },
        { "MIDI only",           0.3, false, false, 0.0f, false },
        { "sound",               0.3, false, true,  0.1f, false },
    };

    for (const auto& c : cases)
    {
        Health h;
        h.context.inputDeviceName = "Interface";
        // Must come before the audio, since the take's silence is judged on what arrives from here
        // on. The argument says whether the take records audio at all; a MIDI take is not expected
        // to bring any sound.
        h.health.noteTakeStarted (c.needsAudio);
        h.feed (static_cast<int> (c.seconds * rate), c.value);
        h.health.checkTakeNotSilent (c.discarded, c.seconds);

        EXPECT_EQ (h.count ("silent-take"), c.notice ? 1 : 0) << c.name;

        if (c.notice)
        {
            EXPECT_EQ (h.notices.back().title, "Silent recording");
            EXPECT_EQ (h.notices.back().message, "The take you just recorded is silent: Ostrevane Pro received no sound from "
                                                 "Interface. If the system is muting the microphone, check its capture level in "
                                                 "the sound settings; otherwise check that the device is connected.");
        }

        // The first check uses up the take whatever its outcome. This shows most clearly in the
        // discarded row: asking again with discarded as false still raises nothing.
        h.health.checkTakeNotSilent (false, c.seconds);
        EXPECT_EQ (h.count ("silent-take"), c.notice ? 1 : 0) << c.name << ": a take is checked once";
    }
}

TEST (AudioInputHealth, AStalledInputIsReopenedThreeTimesInThirtySecondsThenGivenUp)
{
    Health h;
    h.feed (512, 0.1f);

    for (int i = 0; i < 3; ++i)
    {
        // True means the device may be reopened. The second argument says whether a recording was
        // stopped by the stall; it is true just for the first report, hence one notice about a
        // stopped recording after three stalls.
        EXPECT_TRUE (h.health.onDeviceStoppedResponding ("", i == 0)) << i;
        h.now += 5000.0;
    }

    EXPECT_EQ (h.count ("recording-stopped-input-stalled"), 1);
    EXPECT_EQ (h.notices[0].message, "the audio input stopped responding, so recording stopped and the take was kept. Ostrevane "
                                     "Pro is reopening the device; if this keeps happening, choose another input in File > "
                                     "Session Settings, or disconnect and reconnect the device.");

    // The reports came at 0, 5000 and 10000 ms and this one comes at 15000 ms, so three earlier
    // stalls lie within thirty seconds and the answer turns to false. The notice changes too: it
    // no longer says that the device is being reopened.
    EXPECT_FALSE (h.health.onDeviceStoppedResponding ("Interface", true));
    EXPECT_EQ (h.count ("input-not-responding"), 1);
    EXPECT_EQ (h.notices.back().message, "Interface stopped responding, so Ostrevane Pro can't play or record with it. Recording "
                                         "stopped and the take was kept. Choose another input in File > Session Settings, or "
                                         "disconnect and reconnect the device.");
    EXPECT_TRUE (h.log.contains ("[input-health] 'Interface' still stalled after 3 reopens; not reopening again"));

    const auto refusal = h.health.checkBeforeRecording();
    ASSERT_TRUE (refusal.has_value());
    EXPECT_EQ (*refusal, "Interface stopped responding, so this take would be silent. Choose another input in File > Session "
                         "Settings, or disconnect and reconnect the device, then press Record again.");
    EXPECT_TRUE (h.log.contains ("[input-health] recording refused: " + *refusal));

    // After giving up, recording is allowed again once enough input has arrived: 48000 frames here
    // are too few, and the next 48000 bring the total to two seconds.
    h.feed (static_cast<int> (rate), 0.1f);
    EXPECT_TRUE (h.health.checkBeforeRecording().has_value()) << "one second of audio is not enough";

    h.feed (static_cast<int> (rate), 0.1f);
    EXPECT_FALSE (h.health.checkBeforeRecording().has_value()) << "two seconds are";
    EXPECT_TRUE (h.log.contains ("[input-health] 'Interface' delivers input again; recording allowed"));
}

TEST (AudioInputHealth, StallsOlderThanThirtySecondsDoNotCount)
{
    Health h;

    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (h.health.onDeviceStoppedResponding ("Interface", false));

    // One millisecond more than thirty seconds after the three stalls at 0 ms, so none of them
    // counts and this report is allowed a reopen again.
    h.now += 30001.0;
    EXPECT_TRUE (h.health.onDeviceStoppedResponding ("Interface", false));
    EXPECT_EQ (h.count ("recording-stopped-input-stalled"), 0) << "no recording was stopped";
}

TEST (AudioInputHealth, AnotherInputClearsAStall)
{
    Health h;

    // Four reports at the same clock time: three are granted a reopen and the fourth marks the
    // input as stalled.
    for (int i = 0; i < 4; ++i)
        h.health.onDeviceStoppedResponding ("Interface", false);

    ASSERT_TRUE (h.health.isInputStalled());
    h.context.inputDeviceName = "USB Mic";
    // The changed name alone lifts the stall. No audio is fed, so this path does not depend on the
    // two seconds of input needed by the same device.
    h.health.tick();
    EXPECT_FALSE (h.health.isInputStalled());
    EXPECT_TRUE (h.log.contains ("[input-health] another input was chosen; recording allowed"));
}

TEST (AudioInputHealth, NoInputDeviceIsToldOnceAndRefusesRecording)
{
    Health h;
    h.context.inputMissing = true;
    h.context.anyTrackNeedsInput = h.context.armedTracksNeedInput = true;

    h.health.checkArmedTracksHaveInput();
    // The repeated call raises nothing, because the missing input has been told already.
    h.health.checkArmedTracksHaveInput();
    ASSERT_EQ (h.count ("audio-no-input-device"), 1);
    EXPECT_EQ (h.notices[0].title, "No audio input");

    const auto refusal = h.health.checkBeforeRecording();
    ASSERT_TRUE (refusal.has_value());
    EXPECT_EQ (*refusal, "Ostrevane Pro has no audio input, so this take would be silent. Choose an input in File > Session "
                         "Settings > Audio Input, then press Record again.");

    // An input again, then missing again: told again.
    h.context.inputMissing = false;
    // Checking while an input is present resets the told-once state, so the next loss raises a
    // second notice.
    h.health.checkArmedTracksHaveInput();
    EXPECT_FALSE (h.health.checkBeforeRecording().has_value());
    h.context.inputMissing = true;
    h.health.checkArmedTracksHaveInput();
    EXPECT_EQ (h.count ("audio-no-input-device"), 2);
}

TEST (InputSignalProbe, CountsFramesAndOnlyExactZeroIsSilence)
{
    ostrevane::inputhealth::InputSignalProbe probe;
    float outputs[2][64];
    float* outs[] { outputs[0], outputs[1] };
    // Filled with ones so that an output the probe left untouched would differ from the zeros
    // expected afterwards.
    std::fill (&outputs[0][0], &outputs[0][0] + 128, 1.0f);

    std::vector<float> zeros (64, 0.0f), tiny (64, 0.0f);
    // The one sample that isn't zero is the last of the second channel, and negative. A probe that
    // looked at the first channel, stopped early or tested for values above zero would miss it.
    tiny[63] = -1.0e-30f;
    // A null channel pointer is allowed: it counts as silence, yet it is still included in the
    // number of input channels.
    const float* silent[] { zeros.data(), nullptr };
    const float* sound[] { zeros.data(), tiny.data() };

    probe.audioDeviceIOCallbackWithContext (silent, 2, outs, 2, 64, {});
    EXPECT_EQ (probe.snapshot().totalSamples, 64);
    // -1 stands for no sound heard so far, which keeps it apart from a real position in the
    // stream.
    EXPECT_EQ (probe.snapshot().lastSoundSample, -1);
    EXPECT_EQ (probe.snapshot().inputChannels, 2);
    EXPECT_EQ (outputs[1][10], 0.0f) << "the probe adds no sound";

    probe.audioDeviceIOCallbackWithContext (sound, 2, outs, 2, 64, {});
    // The position is on the probe's running count of frames: 64 from the silent block plus 64
    // from this one.
    EXPECT_EQ (probe.snapshot().lastSoundSample, 128);

    probe.audioDeviceIOCallbackWithContext (silent, 2, outs, 2, 0, {});
    EXPECT_EQ (probe.snapshot().totalSamples, 128) << "an empty block is not counted";
}

TEST (InputStallDetector, ReportsOnceWhenTheCountStandsForTwoSecondsWhileRunning)
{
    // One call of the detector: the clock in milliseconds, the running sample count, whether the
    // device runs, and the expected answer.
    struct Step { double ms; juce::int64 samples; bool running; bool stall; };

    const Step steps[] {
        { 0,    100, true,  false },
        { 1000, 200, true,  false },   // moving
        { 2999, 200, true,  false },   // 1999 ms standing
        { 3000, 200, true,  true },    // 2000 ms
        { 3250, 200, true,  false },   // reported once
        { 3500, 300, true,  false },   // moves again
        { 6000, 300, false, false },   // not running: no stall
        { 9000, 300, true,  false },   // running again: a new watch
        { 11000, 300, true, true },
    };

    // One detector takes all the steps, so each row depends on the rows before it and their order
    // can't be changed. The pause at 6000 drops the watch; the last row stalls because 11000 -
    // 9000 = 2000 ms, not because of the time since 3500.
    ostrevane::inputhealth::InputStallDetector detector;

    for (const auto& s : steps)
        EXPECT_EQ (detector.check (s.ms, s.samples, s.running), s.stall) << s.ms;
}

} // namespace
