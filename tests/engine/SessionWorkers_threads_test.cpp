/*
 * Drives the opening of session audio devices through a simulated engine and checks which thread
 * builds a device, what becomes of one finished too late, and what stays parked on a type's
 * wrapper. A case usually builds a Sim, starts a LockedCapture, issues a prepare and waits for its
 * answer before reading the result. Worker timing is steered by holdCreations, a static switch, so
 * a case that turns it on must turn it off before waiting for the workers to finish. The log text
 * is part of the expectations, because two paths can end in the same result and differ only in
 * what they logged.
 */
#include "engine/DeviceWorkerThreads.h"
#include "support/SimulatedEngine.h"
#include "engine/SessionAudio.h"
#include "engine/DriverChoice.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::DeviceInvalidation, ostrevane::engine::setDeviceWorkerStartFailureForTest;

using test::LockedCapture;
using test::Sim;

TEST (SessionWorkers, WorkerBuiltTypesOpenTheSessionOnAWorkerAndTheOthersAtOnce)
{
    // The flags differ only for the low latency type: a worker creates that device, but no line
    // saying it was opened on the worker is expected. For ASIO both are false, so the worker
    // messages must be absent.
    const struct { const char* type; bool onWorker, openedThere; } cases[] = {
        { "Windows Audio",                    true,  true },
        { "Windows Audio (Low Latency Mode)", true,  false },
        { "ASIO",                             false, false },
        { "JACK",                             true,  true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.type);
        Sim s (c.type);
        LockedCapture out;
        juce::var result;
        s.prepare (result);

        // This has to be read before answered(), after which every row holds an object. For ASIO
        // the object is already there when prepare returns; for the worker types the result is
        // still an empty var and readiness reports "preparing".
        EXPECT_EQ (result.isObject(), ! c.onWorker) << "only a worker creation leaves the request waiting";
        EXPECT_EQ ((bool) s.engine->getReadiness()["preparing"], c.onWorker);
        ASSERT_TRUE (s.answered (result));
        EXPECT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);
        EXPECT_EQ ((double) result["sampleRate"], 48000.0);

        const auto type = juce::String (c.type).toStdString();
        // Comparing contains() with the flag tests both directions: a worker type must log the
        // line, and ASIO must not.
        EXPECT_EQ (out.contains ("[session-audio] Creating 'In' / 'Out' (" + type + ") on a worker for session"), c.onWorker) << out.str();
        EXPECT_EQ (out.contains ("[session-audio] Device scan on the message thread took "), c.onWorker) << out.str();
        EXPECT_EQ (out.contains ("; opening on the message thread"), c.onWorker);
        EXPECT_EQ (out.contains ("pre-built devices claimed 1"), c.onWorker) << out.str();
        EXPECT_EQ (out.contains ("opened on the worker at 48000 Hz"), c.openedThere);
        EXPECT_FALSE (s.wrapper().holdsStandbyDevice()) << "what the worker built was taken or let go";

        // The same request again is served by the open device, without a scan or a worker.
        LockedCapture again;
        s.prepare (result);
        EXPECT_TRUE (result.isObject());
        EXPECT_TRUE ((bool) result["success"]);
        // For the worker-built types the first capture already holds these messages, so only a
        // capture started after the first open can show that the second prepare added none.
        EXPECT_FALSE (again.contains ("on a worker")) << again.str();
        EXPECT_FALSE (again.contains ("Device scan on the message thread")) << again.str();
    }
}

TEST (SessionWorkers, ASlowCreationFailsAtTheDeadlineAndAnIdenticalRetryUsesWhatItBuilt)
{
    Sim s ("Windows Audio");
    LockedCapture out;
    te::HeadlessAudioIODeviceType::holdCreations (true);
    // With creations held, the worker cannot finish inside the 1 ms deadline, so the prepare fails
    // every time instead of racing a fast machine. Both settings must be in place before the
    // prepare starts.
    s.engine->getSessionAudio().setSessionPrepareDeadlineMs (1);

    juce::var result;
    s.prepare (result);
    ASSERT_TRUE (s.answered (result));
    // The whole answer is compared as one line of JSON, so an added, missing or reordered property
    // fails here as well as a changed message.
    EXPECT_EQ (juce::JSON::toString (result, true),
               R"({"success": false, "cancelled": false, "error": "the audio device \"Out\" is taking unusually long to start. Try opening the session again."})");
    EXPECT_TRUE (out.contains ("; failing this prepare (the worker is left to finish; what it builds is kept for a retry)")) << out.str();
    EXPECT_TRUE (s.engine->getSessionAudio().holdsLateCreation());
    EXPECT_FALSE ((bool) s.engine->getReadiness()["preparing"]);

    // The long deadline comes back before the retry, which would otherwise run under 1 ms too.
    // Only then is the worker released, and the log line is awaited because the device is parked
    // some time after the switch is turned.
    s.engine->getSessionAudio().setSessionPrepareDeadlineMs (60000);
    te::HeadlessAudioIODeviceType::holdCreations (false);
    ASSERT_TRUE (test::pumpUntil ([&] { return out.contains ("ms; kept for the next open of 'Out'"); })) << out.str();
    EXPECT_TRUE (s.wrapper().holdsStandbyDevice());

    // Ownership moves in steps: the session holds a late creation after the failure, the wrapper
    // holds a standby device once the worker is done, and after this retry neither holds anything
    // because the open session has taken the device.
    s.prepare (result);
    EXPECT_TRUE (result.isObject()) << "the late device is used at once";
    EXPECT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);
    EXPECT_TRUE (out.contains ("[session-audio] Opening 'Out' again: using the device the late creation built")) << out.str();
    EXPECT_FALSE (s.engine->getSessionAudio().holdsLateCreation());
    EXPECT_FALSE (s.wrapper().holdsStandbyDevice());
}

TEST (SessionWorkers, ARetryWhileTheLateCreationRunsWaitsForItAndAnotherRequestReleasesIt)
{
    // The two rounds differ only in the rate of the retry, 48000 or 44100. With the same device
    // names, a different rate is enough to make it another request.
    for (const bool identical : { true, false })
    {
        SCOPED_TRACE (identical ? "identical retry" : "another rate");
        Sim s ("Windows Audio");
        LockedCapture out;
        te::HeadlessAudioIODeviceType::holdCreations (true);
        s.engine->getSessionAudio().setSessionPrepareDeadlineMs (1);

        juce::var first, retry;
        s.prepare (first);
        ASSERT_TRUE (s.answered (first));
        EXPECT_FALSE ((bool) first["success"]);

        s.engine->getSessionAudio().setSessionPrepareDeadlineMs (60000);
        // Creations are still held here, so the first worker is certainly running when the retry
        // arrives. That is the state both branches depend on.
        s.prepare (retry, "In", "Out", identical ? 48000 : 44100);

        if (identical)
        {
            EXPECT_TRUE (out.contains ("[session-audio] Opening 'Out' again: waiting for the device creation that is still running")) << out.str();
            EXPECT_FALSE (retry.isObject()) << "the running worker's report completes the retry";
            // The hold ends only after the retry was seen to be unanswered; released earlier, the
            // worker could finish and the waiting state would no longer be certain.
            te::HeadlessAudioIODeviceType::holdCreations (false);
            ASSERT_TRUE (s.answered (retry));
            EXPECT_TRUE ((bool) retry["success"]) << juce::JSON::toString (retry);
            EXPECT_EQ ((double) retry["sampleRate"], 48000.0);
        }
        else
        {
            // "again:" occurs both in the message about waiting for a running creation and in the
            // one about using a late device, so its absence rules out both kinds of reuse.
            EXPECT_FALSE (out.contains ("again:")) << out.str();
            EXPECT_FALSE (s.engine->getSessionAudio().holdsLateCreation()) << "a different request lets the late creation go";
            te::HeadlessAudioIODeviceType::holdCreations (false);
            ASSERT_TRUE (s.answered (retry));
            EXPECT_TRUE ((bool) retry["success"]) << juce::JSON::toString (retry);
            EXPECT_EQ ((double) retry["sampleRate"], 44100.0);
        }

        ASSERT_TRUE (s.workersDone());
        // Finished workers may still have reports queued for the message thread. Those have to be
        // delivered before the standby check, or it could look at the wrapper too early.
        test::pumpMessagesPostedSoFar();
        EXPECT_FALSE (s.wrapper().holdsStandbyDevice()) << "nothing stays parked once every worker reported";
    }
}

TEST (SessionWorkers, ClosingTheSessionOrCancellingDeviceWorkLetsGoOfASlowCreation)
{
    for (const bool teardown : { false, true })
    {
        SCOPED_TRACE (teardown ? "cancelDeviceWork" : "the picker");
        Sim s ("Windows Audio");
        LockedCapture out;
        te::HeadlessAudioIODeviceType::holdCreations (true);

        juce::var result;
        int answers = 0;
        // The callback counts its calls because the number is what matters: closing the session
        // must answer exactly once, while cancelling device work must not answer at all.
        s.engine->prepareSessionAudioDevicesAsync ("In", "Out", 48000, [&] (const juce::var& r) { result = r; ++answers; });
        juce::var queuedResult;
        // This action queues behind the held prepare and does not belong to the session.
        // closeSessionAudio therefore lets it run afterwards and deliver true, while
        // cancelDeviceWork drops it together with the prepare.
        s.engine->queueDeviceAction ("autoLowLatency", {}, [] { return juce::var (true); }, [&] (const juce::var& r) { queuedResult = r; });

        if (teardown)
            s.engine->cancelDeviceWork();
        else
            s.engine->closeSessionAudio();

        // The creation is released only after the close or cancel, so in both rounds the request
        // is given up while its worker is still busy.
        te::HeadlessAudioIODeviceType::holdCreations (false);
        ASSERT_TRUE (s.workersDone());
        test::pumpMessagesPostedSoFar();

        if (teardown)
        {
            EXPECT_EQ (answers, 0) << "work dropped at teardown is never answered";
            // An untouched var is neither an object nor a bool, so this shows that the queued
            // action delivered neither its true nor an error object.
            EXPECT_FALSE (queuedResult.isObject() || queuedResult.isBool());
        }
        else
        {
            EXPECT_EQ (answers, 1);
            EXPECT_EQ (juce::JSON::toString (result, true),
                       R"({"success": false, "cancelled": true, "error": "The session was closed before its audio devices opened."})");
            EXPECT_TRUE ((bool) queuedResult) << "the action that did not belong to the session ran after it";
        }

        EXPECT_FALSE (s.wrapper().holdsStandbyDevice()) << "the worker's device was released";
        EXPECT_FALSE (s.engine->getSessionAudio().isSessionDeviceOpen());
        EXPECT_FALSE (out.contains ("; opening on the message thread")) << out.str();
    }
}

TEST (SessionWorkers, AnExclusiveTypeWithADeviceOpenBuildsTheNextOnTheMessageThread)
{
    // The second output exists so that the next prepare needs a new device while "Out" is still
    // open; asking for "Out" again could be served by the open one.
    Sim s ("Windows Audio (Exclusive Mode)", R"({"name": "Out", "outputs": 2}, {"name": "Out 2", "outputs": 2}, {"name": "In", "inputs": 2})");
    juce::var result;
    s.prepare (result);
    ASSERT_TRUE (s.answered (result));
    ASSERT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);

    LockedCapture out;
    s.prepare (result, "In", "Out 2");
    // No answered() comes first: the object must be there as soon as prepare returns, which shows
    // that no worker was involved even though the earlier open was allowed to wait.
    EXPECT_TRUE (result.isObject()) << "applied at once";
    EXPECT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);
    EXPECT_EQ (result["outputDeviceId"].toString(), "Out 2");
    EXPECT_TRUE (out.contains ("[session-audio] 'Windows Audio (Exclusive Mode)' holds its endpoints exclusively and a device is open: "
                               "the new device is created on the message thread, after the open one is closed")) << out.str();
}

TEST (SessionWorkers, AWorkerThatCannotStartLeavesTheOpenToTheMessageThread)
{
    Sim s ("Windows Audio");
    LockedCapture out;
    setDeviceWorkerStartFailureForTest ("no threads left");
    juce::var result;
    s.prepare (result);
    // The failure is set through a free function and not on the Sim, so it would outlast this
    // case. It is cleared straight after the prepare, before any expectation is checked.
    setDeviceWorkerStartFailureForTest ({});

    // This type normally leaves the request waiting for a worker. When the thread cannot start,
    // the same prepare call completes the open itself and still succeeds.
    EXPECT_TRUE (result.isObject());
    EXPECT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);
    EXPECT_TRUE (out.contains ("[session-audio] Could not start a device worker: no threads left")) << out.str();
    EXPECT_FALSE (s.engine->hasDeviceWorkerRunning());
}

TEST (SessionWorkers, TheAsioDefaultDeviceSharesAWordWithThePlatformDefaultOutput)
{
    // "Speakers (Acme Usb Audio)" shares "Acme" with "Acme USB ASIO", the second ASIO device,
    // hence index 1. The Realtek name shares no word with either driver, so index 0 remains.
    const struct { const char* platformOutput; int asioDefault; } cases[] = {
        { "Speakers (Acme Usb Audio)",                1 },
        { "Speakers (Realtek High Definition Audio)", 0 },   // no match: the driver list's own default
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.platformOutput);
        // The order of the types in this description gives the wrapper indices used below: 0 is
        // Windows Audio and 1 is ASIO. The platform output's name is spliced in from the current
        // row.
        Sim s (Sim::WholeDescription {}, R"({"types": [{"name": "Windows Audio", "devices": [{"name": ")" + juce::String (c.platformOutput) + R"(", "outputs": 2}]},
                             {"name": "ASIO", "separateInputsAndOutputs": false,
                              "devices": [{"name": "Generic Low Latency ASIO Driver", "inputs": 2, "outputs": 2},
                                          {"name": "Acme USB ASIO", "inputs": 2, "outputs": 2}]}]})");

        auto& platform = s.wrapper (0);
        auto& asio = s.wrapper (1);
        ASSERT_EQ (asio.getTypeName(), "ASIO");
        EXPECT_EQ (asio.getDefaultDeviceIndex (false), c.asioDefault);
        EXPECT_EQ (asio.getDefaultDeviceIndex (true), c.asioDefault) << "inputs and outputs alike";
        // -1 means that the chooser leaves the decision to the type itself, which is why the
        // platform wrapper still answers its own index 0 below.
        EXPECT_EQ (s.engine->getSessionAudio().getDriverChoice().asioDefaultDeviceIndex (platform), -1) << "no opinion on any other type";
        EXPECT_EQ (platform.getDefaultDeviceIndex (false), 0);
    }
}

TEST (SessionWorkers, ADeviceThatAsksForARestartOrHadItsRateChangedElsewhereIsHandled)
{
    Sim s ("Sim", R"({"name": "Out", "outputs": 2}, {"name": "In", "inputs": 2})");
    juce::var result;
    s.prepare (result);
    ASSERT_TRUE (s.answered (result));
    ASSERT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);

    LockedCapture out;
    // The restart must reopen the same pair at the same rate, so the log is checked for both names
    // and 48000 before the session is checked for being open.
    s.engine->restartAfterDeviceInvalidation (DeviceInvalidation::restartRequested, "the driver was reset");
    EXPECT_TRUE (out.contains ("[wake-recovery] The audio device asked for a restart: the driver was reset")) << out.str();
    EXPECT_TRUE (out.contains ("[wake-recovery] Reopening 'In' + 'Out' at 48000")) << out.str();
    EXPECT_TRUE (s.engine->getSessionAudio().isSessionDeviceOpen());

    // Another program moves the device to 44100 Hz behind the session's back.
    auto* device = s.engine->getEngine().getDeviceManager().deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    // open() returns an empty string on success. Called directly on the device, it keeps the
    // channels and buffer size and changes only the rate, and the session reports no mismatch
    // until the notification below arrives.
    ASSERT_EQ (device->open (device->getActiveInputChannels(), device->getActiveOutputChannels(), 44100, device->getCurrentBufferSizeSamples()), "");
    EXPECT_TRUE (s.engine->sampleRateMismatchToVar().isVoid());

    s.engine->onDeviceRateChangedByAnotherApp (44100, "Out");
    const auto mismatch = s.engine->sampleRateMismatchToVar();
    ASSERT_TRUE (mismatch.isObject());
    EXPECT_EQ ((double) mismatch["sessionSampleRate"], 48000.0);
    EXPECT_EQ ((double) mismatch["deviceSampleRate"], 44100.0);
    EXPECT_FALSE (s.engine->play()) << "play is refused while the rates differ";
}

TEST (SessionWorkers, TheLaunchWorkersKeepOnlyWhatNobodyReleased)
{
    // A release while the launch build creates: the finished device is dropped.
    {
        Sim s ("Windows Audio");
        LockedCapture out;
        te::HeadlessAudioIODeviceType::holdCreations (true);
        ASSERT_TRUE (s.engine->prebuildSessionDeviceAtLaunch());
        // Waiting for the count places the release inside the build, and the hold keeps the build
        // from finishing first. Without both, the discard could come before there was anything to
        // drop.
        ASSERT_TRUE (test::waitUntil ([&] { return s.wrapper().getNumRunningWorkers() == 1; })) << "the build has begun";
        s.wrapper().discardStandbyDevice();
        te::HeadlessAudioIODeviceType::holdCreations (false);
        ASSERT_TRUE (s.workersDone());
        EXPECT_TRUE (out.contains ("[Ostrevane][startup] standby 'Windows Audio' device (out='Out' in='In') built but dropped (released meanwhile)")) << out.str();
        EXPECT_FALSE (s.wrapper().holdsStandbyDevice());
    }

    // Opened at "app.enterDaw", then closed on a worker by the picker: a later open finds
    // nothing built ahead and opens nothing.
    {
        Sim s ("Windows Audio");
        ASSERT_TRUE (s.engine->prebuildSessionDeviceAtLaunch());
        ASSERT_TRUE (s.workersDone());
        LockedCapture out;
        EXPECT_TRUE (s.engine->openSessionDeviceOnWorker());
        ASSERT_TRUE (s.workersDone());
        EXPECT_TRUE (out.contains ("[Ostrevane][startup] standby 'Windows Audio' device opened at ")) << out.str();
        EXPECT_TRUE (out.contains (" Hz on a worker in ")) << out.str();
        EXPECT_TRUE (s.wrapper().holdsStandbyDevice (0));

        s.engine->closeSessionAudio();
        EXPECT_TRUE (out.contains ("[session-audio] Closing the 'Windows Audio' device opened for a session that did not open it (on a worker)")) << out.str();
        // True here means that a worker was started, not that a device was opened: the close
        // already let the standby device go, so this worker only logs that it found none.
        EXPECT_TRUE (s.engine->openSessionDeviceOnWorker()) << "the picker allows a new open";
        ASSERT_TRUE (s.workersDone());
        EXPECT_TRUE (out.contains ("[Ostrevane][startup] no standby 'Windows Audio' device to open (released or taken)")) << out.str();
    }
}

TEST (SessionWorkers, GoingBackToTheSessionListWhileTheLaunchBuildRunsCallsTheOpenOff)
{
    Sim s ("Windows Audio");
    LockedCapture out;
    te::HeadlessAudioIODeviceType::holdCreations (true);
    ASSERT_TRUE (s.engine->prebuildSessionDeviceAtLaunch());

    // The build counts itself under the same lock in which it claims its endpoints: once it
    // is counted, an open of those endpoints waits for it.
    ASSERT_TRUE (test::waitUntil ([&] { return s.wrapper().getNumRunningWorkers() == 1; }));
    ASSERT_TRUE (s.engine->openSessionDeviceOnWorker());

    // The open waits for the launch build of the same endpoints.
    ASSERT_TRUE (test::waitUntil ([&] { return s.wrapper().getNumRunningWorkers() == 2; }));
    // Both workers are counted and still blocked at this point. Closing before the hold is lifted
    // makes the outcome certain: the launch build finishes for nobody, and the waiting open finds
    // no device.
    s.engine->closeSessionAudio();
    te::HeadlessAudioIODeviceType::holdCreations (false);
    ASSERT_TRUE (s.workersDone());

    EXPECT_TRUE (out.contains ("[Ostrevane][startup] no standby 'Windows Audio' device to open (released or taken)")) << out.str();
    EXPECT_FALSE (out.contains ("opened at")) << out.str();
    EXPECT_FALSE (s.wrapper().holdsStandbyDevice()) << "nothing is left open for a session that was left";
}

TEST (SessionWorkers, GoingBackToTheSessionListBeforeTheOpenWorkerRunsLeavesNothingOpen)
{
    Sim s ("Windows Audio");
    ASSERT_TRUE (s.engine->prebuildSessionDeviceAtLaunch());
    ASSERT_TRUE (s.workersDone());
    ASSERT_TRUE (s.wrapper().holdsStandbyDevice()) << "the launch build parked its device";

    // The session list comes back while the open's thread may not have run at all yet.
    LockedCapture out;
    ASSERT_TRUE (s.engine->openSessionDeviceOnWorker());
    // Nothing is awaited between the two calls, so the open may not have begun, may be under way
    // or may be done. The final state must be the same whichever way the threads fall.
    s.engine->closeSessionAudio();
    ASSERT_TRUE (s.workersDone());
    test::pumpMessagesPostedSoFar();

    EXPECT_FALSE (s.wrapper().holdsStandbyDevice()) << "nothing is left open for a session that was left: " << out.str();

    // Which messages appear depends on that race, so the log is checked only if the device did
    // open. Then either the worker closed it itself or closeSessionAudio did.
    if (out.contains ("device opened at "))
    {
        EXPECT_TRUE (out.contains ("(released meanwhile: closed)") || out.contains ("[session-audio] Closing the 'Windows Audio' device opened for a session"))
            << "an open that got under way is closed again: " << out.str();
    }
}

TEST (SessionWorkers, AnInputThatRefusesToOpenLeavesTheOutputOpenAloneAndSaysWhy)
{
    // A worker-built type goes back through the queue for the output alone, so that its
    // worker builds it; the others open the output alone in place.
    const struct { const char* type; bool throughQueue; } cases[] = {
        { "Windows Audio", true },
        { "ASIO",          false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.type);
        // "Interface" can serve both directions and opens first, so the failing request starts
        // from a working session. "Busy Mic" exists but returns its openError when opened, which
        // is the text expected in the answer.
        Sim s (c.type, R"({"name": "Interface", "inputs": 2, "outputs": 2},
                          {"name": "Busy Mic", "inputs": 1, "openError": "Device is in use"})");
        juce::var result;
        s.prepare (result, "Interface", "Interface");
        ASSERT_TRUE (s.answered (result));
        ASSERT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);

        LockedCapture out;
        s.prepare (result, "Busy Mic", "Interface");
        ASSERT_TRUE (s.answered (result));

        EXPECT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);
        EXPECT_FALSE (result.hasProperty ("retryWithoutInput")) << "the retry's answer is the one the caller gets";
        // The request counts as a success with an empty input id; the refusal is reported beside
        // it under inputUnavailable, with the name of the device that was asked for.
        EXPECT_EQ (result["inputDeviceId"].toString(), "");
        EXPECT_EQ (result["outputDeviceId"].toString(), "Interface");
        EXPECT_EQ (result["inputUnavailable"]["deviceName"].toString(), "Busy Mic");
        EXPECT_EQ (result["inputUnavailable"]["error"].toString(), "Device is in use");
        EXPECT_EQ (result["inputUnavailable"]["title"].toString(), "Audio input unavailable");

        EXPECT_EQ (out.contains ("without an audio input through the device queue"), c.throughQueue) << out.str();
        // The empty first name shows that this worker creation is the second attempt, for the
        // output alone, and not the one that included the microphone.
        EXPECT_EQ (out.contains ("[session-audio] Creating '' / 'Interface' (" + juce::String (c.type).toStdString() + ") on a worker"),
                   c.throughQueue) << out.str();
        EXPECT_EQ (out.contains ("output-only "), ! c.throughQueue) << "the in-place step runs only where workers build nothing";
        EXPECT_TRUE (out.contains ("[session-audio] Opened 'Interface' without an audio input after ")) << out.str();
        EXPECT_TRUE (out.contains ("('Busy Mic' refused to open: Device is in use)")) << out.str();
    }
}
