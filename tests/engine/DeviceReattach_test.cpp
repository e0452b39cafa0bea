/*
 * Puts an EngineManager through device loss, reopening, dropout advice and shutdown on simulated
 * audio devices. The fixture describes one device type, builds the manager and gives it an empty
 * Edit; each test then opens the session audio through open() when it needs it. Timer passes and
 * device broadcasts are plain calls to timerCallback() and changeListenerCallback(), so a test
 * decides when each happens and then reads the ready flag, the timer's state and its interval. The
 * described types are shared beyond the fixture, which is why the destructor withdraws them.
 */
#include "engine/EngineManager.h"
#include "engine/SessionAudio.h"
#include "engine/OstrevanePropertyStorage.h"
#include "support/CapturedStdout.h"
#include "support/ScratchFolder.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::makeDropoutAdviceMessage;

namespace
{
    using test::CapturedStdout;

    /** An engine manager on one simulated type, its session audio open. */
    struct OpenSession : ::testing::Test
    {
        // Members are destroyed in reverse order, so JUCE and the scratch home outlive the engine
        // that uses them.
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        std::unique_ptr<EngineManager> engine;

        OpenSession()
        {
            // Output and input are two separate devices, one without inputs and the other without
            // outputs, so a session needs both names.
            auto parsed = te::parseSimulatedAudioDescription (R"({"types": [{"name": "Sim", "devices": [
                {"name": "Out", "outputs": 2}, {"name": "In", "inputs": 2}]}]})");
            // Set before the manager is built, so that "Sim" is already described when the manager
            // looks for device types.
            te::setDescribedAudioTypes (parsed.types);
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
        }

        ~OpenSession() override
        {
            // Reset by hand because members are destroyed only after this body has run, and the
            // described types must stay in place until the engine is gone.
            engine.reset();
            te::setDescribedAudioTypes (std::nullopt);
        }

        juce::var open()
        {
            juce::var result;
            // The callback writes to a local by reference, so the answer has to come before open()
            // returns. The tests rely on this when they read "success" straight away.
            engine->prepareSessionAudioDevicesAsync ("In", "Out", 48000, [&] (const juce::var& r) { result = r; });
            return result;
        }

        double position() const { return engine->getEdit()->getTransport().getPosition().inSeconds(); }
    };
}

TEST_F (OpenSession, AReattachWaitsForAMidiInputEvery25MsThenRestoresThePosition)
{
    ASSERT_TRUE ((bool) open()["success"]);
    int midiInputs = 0;
    // Replaces the count of MIDI inputs with the local variable, held by reference, so changing
    // midiInputs changes what the next timer pass sees.
    engine->getSessionAudio().setMidiInputCounter ([&] { return midiInputs; });

    engine->scheduleDeviceReattach (2.5);
    EXPECT_DOUBLE_EQ (position(), 2.5) << "set at once";
    EXPECT_FALSE (engine->getSessionAudio().isSessionReady());
    EXPECT_TRUE (engine->isReattachTimerRunning());
    EXPECT_EQ (engine->getReattachTimerIntervalMs(), 100);

    // The first wait is 100 ms. Each pass that counts 0 inputs leaves the session not ready and
    // the timer at 25 ms, however often it repeats.
    for (int pass = 0; pass < 3; ++pass)
    {
        engine->timerCallback();
        EXPECT_FALSE (engine->getSessionAudio().isSessionReady());
        EXPECT_EQ (engine->getReattachTimerIntervalMs(), 25) << "retries while no MIDI input is listed";
    }

    // Moves the transport away from 2.5, so that the value checked at the end can come only from
    // the position remembered by the reattachment.
    engine->getEdit()->getTransport().setPosition (te::TimePosition::fromSeconds (0.0));
    midiInputs = 1;
    engine->timerCallback();
    EXPECT_TRUE (engine->getSessionAudio().isSessionReady());
    EXPECT_FALSE (engine->isReattachTimerRunning());
    EXPECT_DOUBLE_EQ (position(), 2.5) << "the remembered position comes back with the inputs";
}

TEST_F (OpenSession, ADeviceChangeBroadcastReattachesOnlyWithSessionAudio)
{
    // The callback gets no broadcaster, so what it does here depends on the session audio alone:
    // nothing before open(), a 100 ms timer after it.
    engine->changeListenerCallback (nullptr);
    EXPECT_FALSE (engine->isReattachTimerRunning()) << "no session audio yet";

    ASSERT_TRUE ((bool) open()["success"]);
    engine->changeListenerCallback (nullptr);
    EXPECT_TRUE (engine->isReattachTimerRunning());
    EXPECT_EQ (engine->getReattachTimerIntervalMs(), 100);

    // Closes the session between the scheduling and the timer pass. That pass has to end with the
    // timer stopped rather than go on retrying every 25 ms.
    engine->closeSessionAudio();
    engine->timerCallback();
    EXPECT_FALSE (engine->isReattachTimerRunning()) << "nothing to reattach once the session audio closed";
    EXPECT_FALSE (engine->getSessionAudio().isSessionReady());
}

TEST_F (OpenSession, RecoveryAnswersItsTextsAndLogsTheReopen)
{
    // The answer is an error text, and an empty one means success, as the calls in the loop below
    // show.
    EXPECT_EQ (engine->recoverAudioDevice (0, "x"), "No active session audio device to recover");

    ASSERT_TRUE ((bool) open()["success"]);

    // The reason is copied into the log line, and an empty one is logged as "unspecified". The
    // empty Edit counts as 0 tracks and 0 regions.
    const struct { const char* reason; const char* logged; } cases[] = {
        { "session sample rate set to 44100 Hz", "(reason: session sample rate set to 44100 Hz; 0 tracks, 0 regions)" },
        { "",                                    "(reason: unspecified; 0 tracks, 0 regions)" },
    };

    for (const auto& c : cases)
    {
        // A fresh capture for each case, so the second cannot pass on lines logged by the first.
        CapturedStdout out;
        // The session was opened at 48000 Hz, so the first case changes the rate. The second finds
        // the device at 44100 Hz already and must still log a reopen.
        EXPECT_EQ (engine->recoverAudioDevice (44100, c.reason), "");
        EXPECT_TRUE (out.text.str().find ("[wake-recovery] Reopening 'In' + 'Out' at 44100 Hz, buffer ") != std::string::npos) << out.text.str();
        EXPECT_TRUE (out.text.str().find (c.logged) != std::string::npos) << out.text.str();
        EXPECT_FALSE (engine->getSessionAudio().isSessionReady()) << "until the reattach timer finds the inputs";
        EXPECT_TRUE (engine->isReattachTimerRunning());
        EXPECT_EQ (engine->getEngine().getDeviceManager().deviceManager.getCurrentAudioDevice()->getCurrentSampleRate(), 44100.0);
    }

    engine->timerCallback();
    EXPECT_TRUE (engine->getSessionAudio().isSessionReady());
}

TEST_F (OpenSession, ShutdownRunsOnceAndRefusesLaterDeviceActions)
{
    ASSERT_TRUE ((bool) open()["success"]);
    // Starts the reattach timer, and the bulk edit below is begun for the same purpose: shutdown()
    // must have something to stop and something to let go.
    engine->changeListenerCallback (nullptr);
    ASSERT_TRUE (engine->hasEdit());
    engine->beginBulkEdit (0);

    EXPECT_TRUE (engine->shutdown());
    EXPECT_FALSE (engine->hasEdit()) << "the Edit goes with the engine's shutdown, before the devices close";
    EXPECT_FALSE (engine->getBulkEdit().isHeld());
    EXPECT_FALSE (engine->shutdown()) << "the second call does nothing";
    EXPECT_FALSE (engine->isReattachTimerRunning());
    EXPECT_FALSE (engine->getSessionAudio().isSessionDeviceOpen());
    EXPECT_EQ (engine->getEngine().getDeviceManager().deviceManager.getCurrentAudioDevice(), nullptr);

    // A refused open still answers through its callback, with "success" false and a text in
    // "error".
    const auto refused = open();
    EXPECT_FALSE ((bool) refused["success"]);
    EXPECT_EQ (refused["error"].toString(), "The application is shutting down.");

    engine->changeListenerCallback (nullptr);
    EXPECT_FALSE (engine->isReattachTimerRunning());
}

TEST_F (OpenSession, WorkerRunningFlagsAreForgottenOnceFinished)
{
    EXPECT_FALSE (engine->hasDeviceWorkerRunning());

    // The flag starts out true and is shared between the test and the session audio, so storing
    // false through this pointer is what reports the worker as finished.
    auto first = engine->getSessionAudio().addWorkerRunningFlag();
    EXPECT_TRUE (engine->hasDeviceWorkerRunning());

    first->store (false);
    EXPECT_FALSE (engine->hasDeviceWorkerRunning());

    auto second = engine->getSessionAudio().addWorkerRunningFlag();
    // A count of 1 means the test holds the last reference. Finished flags are let go when another
    // is added.
    EXPECT_EQ (first.use_count(), 1) << "the finished flag was dropped when the next came";
    second->store (false);
}

TEST_F (OpenSession, DropoutAdviceComesOncePerSessionAndNeverWhileRecording)
{
    std::vector<juce::StringArray> notices;
    engine->onNotice = [&] (const juce::String& code, const juce::String& title, const juce::String& message)
    {
        notices.push_back ({ code, title, message });
    };

    // The argument says whether a recording is running. Neither this call nor the one made while
    // recording may use up the session's single notice, which is still expected below.
    engine->suggestLargerBufferAfterDropouts (false);
    EXPECT_TRUE (notices.empty()) << "no session audio";

    ASSERT_TRUE ((bool) open()["success"]);
    engine->suggestLargerBufferAfterDropouts (true);
    EXPECT_TRUE (notices.empty()) << "never while recording";

    CapturedStdout out;
    engine->suggestLargerBufferAfterDropouts (false);
    engine->suggestLargerBufferAfterDropouts (false);
    ASSERT_EQ (notices.size(), 1u);
    EXPECT_EQ (notices[0][0], "audio-dropouts");
    EXPECT_EQ (notices[0][1], "Audio is breaking up");
    EXPECT_EQ (notices[0][2], makeDropoutAdviceMessage (256, 48000));
    EXPECT_TRUE (out.text.str().find ("[dropouts] Repeated dropouts at a 256-sample buffer: suggesting a larger one") != std::string::npos);

    engine->closeSessionAudio();
    ASSERT_TRUE ((bool) open()["success"]);
    engine->suggestLargerBufferAfterDropouts (false);
    EXPECT_EQ (notices.size(), 2u) << "again in the next session";

    // 128 / 48000 s is 2.67 ms, shown as 2.7. With a rate of 0 there is no duration to work out,
    // and the bracket is left out.
    EXPECT_EQ (makeDropoutAdviceMessage (128, 48000),
               "Ostrevane Pro can't keep up with the audio device at a buffer of 128 samples (2.7 ms), so playback and recording are "
               "dropping out. Choose a larger Buffer Size in File > Session Settings > Audio Driver or in Settings > Audio (256 or 512 "
               "samples is a good start), or turn off plug-ins you don't need while you record.");
    EXPECT_TRUE (makeDropoutAdviceMessage (128, 0).startsWith ("Ostrevane Pro can't keep up with the audio device at a buffer of 128 samples, so"));
}
