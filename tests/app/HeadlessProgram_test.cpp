#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <signal.h>

using namespace ostrevane::test;

namespace
{
    /** The workstation started headless in a scratch home and runtime folder of its own,
        driven through its page's lines. */
    struct HeadlessProgram
    {
        explicit HeadlessProgram (const juce::StringArray& extraEnvironment = {}) : runtime (home.scratch.file ("runtime"))
        {
            runtime.createDirectory();
            ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);

            auto environment = home.environment();
            environment.add ("XDG_RUNTIME_DIR=" + runtime.getFullPathName());
            environment.add ("DISPLAY=");
            environment.addArray (extraEnvironment);
            program = std::make_unique<RunningProgram> (workstationExecutable(), juce::StringArray { "--headless" }, environment);
        }

        void call (const juce::String& method, const juce::String& id, const juce::String& paramsJson = "{}")
        {
            const auto request = R"({"method":")" + method + R"(","id":")" + id + R"(","params":)" + paramsJson + "}";
            auto* line = new juce::DynamicObject();
            line->setProperty ("call", request);
            program->writeLine (juce::JSON::toString (juce::var (line), true));
        }

        /** The first complete protocol line that matches, once written (void after the
            time-out). */
        juce::var waitForLine (const std::function<bool (const juce::var&)>& matches, int timeoutMs = 60000)
        {
            const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

            for (;;)
            {
                // Only lines that have their line feed: a long one may arrive in pieces.
                const auto output = program->output();
                auto lines = juce::StringArray::fromLines (output.upToLastOccurrenceOf ("\n", false, false));

                for (auto& text : lines)
                    if (text.startsWithChar ('{'))
                        if (auto line = juce::JSON::parse (text); matches (line))
                            return line;

                if (juce::Time::getMillisecondCounterHiRes() > deadline)
                    return {};

                program->readMore (10);
            }
        }

        /** The result of the call with this id, once answered (void after the time-out). */
        juce::var result (const juce::String& id)
        {
            const auto line = waitForLine ([&id] (const juce::var& l)
            {
                return l.hasProperty ("reply") && juce::JSON::parse (l["reply"].toString())["id"].toString() == id;
            });

            return juce::JSON::parse (line["reply"].toString())["result"];
        }

        /** A fetched resource line. */
        juce::var fetch (const juce::String& path)
        {
            auto* line = new juce::DynamicObject();
            line->setProperty ("fetch", path);
            program->writeLine (juce::JSON::toString (juce::var (line), true));

            return waitForLine ([&path] (const juce::var& l) { return l["resource"].toString() == path; });
        }

        /** Starts the session view, as the page does when the user picks a session. */
        void enterSession()
        {
            call ("app.frontendReady", "ready");
            call ("app.enterDaw", "daw");
            ASSERT_TRUE (result ("daw").isBool()) << program->output();
        }

        ScopedScratchHome home;
        juce::File runtime;
        std::unique_ptr<RunningProgram> program;
    };

    bool tornDownInStages (const juce::String& output)
    {
        return output.contains ("[Ostrevane][shutdown] stage=complete")
            && output.contains ("[Ostrevane][shutdown] ending the process (exit code 0)");
    }
}

TEST (HeadlessProgram, CallsSentAtOnceAreAnsweredOnTheSessionStartUpMade)
{
    HeadlessProgram app;
    ASSERT_TRUE (app.program->started());

    // Everything is written before start-up has made its session.
    constexpr int numTracks = 100;
    app.call ("engine.getEditGeneration", "generation");
    app.call ("app.frontendReady", "ready");
    app.call ("transport.play", "play");
    for (int i = 0; i < numTracks; ++i)
        app.call ("tracks.create", "create" + juce::String (i), R"({"id":")" + juce::String (1700000000000 + i) + "\"}");
    app.call ("tracks.getAll", "all");
    app.call ("transport.getState", "state");

    // Start-up replaced the Edit once before the page could call.
    EXPECT_EQ (app.result ("generation")["generation"], juce::var (1)) << app.program->output();

    // Every track the page was told it made is there, and the snapshots it was handed
    // can still be read.
    const auto lastCreated = app.result ("create" + juce::String (numTracks - 1));
    ASSERT_TRUE (lastCreated.hasProperty ("resourcePath")) << app.program->output();
    EXPECT_EQ ((int) app.fetch (lastCreated["resourcePath"])["status"], 200);

    const auto all = app.result ("all");
    ASSERT_TRUE (all.hasProperty ("resourcePath")) << app.program->output();
    const auto listed = app.fetch (all["resourcePath"]);
    ASSERT_EQ ((int) listed["status"], 200);
    EXPECT_EQ (juce::JSON::parse (listed["body"].toString()).size(), numTracks + 1) << "the tracks and the master";

    // The transport the reply spoke of is the one that went on playing (an empty Edit:
    // nothing sounds).
    const auto played = app.result ("play"), later = app.result ("state");
    ASSERT_TRUE (played.isObject()) << app.program->output();
    EXPECT_EQ (played["isPlaying"], later["isPlaying"]);
    EXPECT_GE ((double) later["position"]["millis"], (double) played["position"]["millis"]);

    app.program->closeInput();
    EXPECT_EQ (app.program->waitForExit (60000), 0);
}

TEST (HeadlessProgram, TheEndOfTheInputInASessionEndsTheProcess)
{
    // The page is gone: nobody is left to confirm the quit.
    HeadlessProgram app;
    app.enterSession();

    app.program->closeInput();
    EXPECT_EQ (app.program->waitForExit (60000), 0) << app.program->output();
    EXPECT_TRUE (tornDownInStages (app.program->output())) << app.program->output();
}

TEST (HeadlessProgram, QuitSignalsInASessionEndTheProcess)
{
    // A signal comes from the system or the user's terminal, not from the page.
    for (auto signal : { SIGTERM, SIGINT, SIGHUP })
    {
        HeadlessProgram app;
        app.enterSession();

        app.program->sendSignal (signal);
        EXPECT_EQ (app.program->waitForExit (60000), 0) << "signal " << signal << "\n" << app.program->output();
        EXPECT_TRUE (tornDownInStages (app.program->output())) << "signal " << signal << "\n" << app.program->output();
    }
}

TEST (HeadlessProgram, ThePageQueuesReadsAndAcknowledgesReportsAndAQuitIsRecordedClean)
{
    juce::File diagnostics;
    {
        HeadlessProgram app;
        diagnostics = app.home.config.getChildFile ("Ostrevane Pro/Diagnostics");
        app.call ("diagnostics.enqueueReport", "enqueue");
        EXPECT_EQ (app.fetch (app.result ("enqueue")["resourcePath"])["body"].toString(), "true");

        app.call ("diagnostics.getQueuedReports", "list");
        const auto listed = juce::JSON::parse (app.fetch (app.result ("list")["resourcePath"])["body"].toString());
        ASSERT_EQ (listed.size(), 1) << app.program->output();
        const auto id = listed[0]["reportId"].toString();
        EXPECT_EQ (listed[0]["incidentType"].toString(), "frontend_diagnostic");

        app.call ("diagnostics.getQueuedReport", "one", R"({"reportId":")" + id + "\"}");
        EXPECT_EQ (juce::JSON::parse (app.fetch (app.result ("one")["resourcePath"])["body"].toString())["reportId"].toString(), id);
        app.call ("diagnostics.acknowledgeQueuedReport", "ack", R"({"reportId":")" + id + "\"}");
        EXPECT_TRUE ((bool) app.result ("ack"));
        app.call ("diagnostics.acknowledgeQueuedReport", "again", R"({"reportId":")" + id + "\"}");
        EXPECT_FALSE ((bool) app.result ("again"));

        app.program->writeLine (R"({"quit": true})");
        EXPECT_EQ (app.program->waitForExit (60000), 0) << app.program->output();
        const auto record = juce::JSON::parse (diagnostics.getChildFile ("current-run.json").loadFileAsString());
        EXPECT_TRUE ((bool) record["cleanShutdown"]);
        EXPECT_EQ (record["appState"].toString(), "quitting");
    }
}

TEST (HeadlessProgram, AKilledRunIsClassifiedAtTheNextStart)
{
    HeadlessProgram first;
    first.call ("app.frontendReady", "ready");
    first.result ("ready");
    // Start-up is over and on record, and the trace writer has had its turn.
    const auto folder = first.home.config.getChildFile ("Ostrevane Pro/Diagnostics");
    first.waitForLine ([&] (const juce::var&)
    {
        return juce::JSON::parse (folder.getChildFile ("current-run.json").loadFileAsString())["appState"].toString() == "idle"
            && folder.getChildFile ("native-trace.log").getSize() > 0;
    });
    first.program->sendSignal (SIGKILL);
    first.program->waitForExit (60000);

    // The same home, a second start.
    auto environment = first.home.environment();
    environment.add ("XDG_RUNTIME_DIR=" + first.runtime.getFullPathName());
    environment.add ("DISPLAY=");
    first.program = std::make_unique<RunningProgram> (workstationExecutable(), juce::StringArray { "--headless" }, environment);
    first.call ("diagnostics.getQueuedReports", "list");
    const auto listed = juce::JSON::parse (first.fetch (first.result ("list")["resourcePath"])["body"].toString());
    ASSERT_EQ (listed.size(), 1) << first.program->output();
    EXPECT_EQ (listed[0]["incidentType"].toString(), "abnormal_process_exit");
    EXPECT_EQ (listed[0]["details"]["exitClassification"].toString(), "died_while_running");
    EXPECT_TRUE (listed[0]["nativeTraceTail"].toString().contains ("[thread message] "));
    EXPECT_TRUE (listed[0]["nativeTraceTail"].toString().contains ("[profile] begin type=app_boot at="));
    EXPECT_TRUE (first.home.config.getChildFile ("Ostrevane Pro/Diagnostics/native-trace.last-run.log").existsAsFile());
}

// A quit that leaves a worker busy (here a device still being made) ends the process at
// once, and still as the clean end of a run the user chose: the next start does not read
// it as a crash.
TEST (HeadlessProgram, AQuitThatLeavesWorkersBusyStillEndsTheRunCleanly)
{
    HeadlessProgram app ({ R"(OSTREVANE_TEST_AUDIO={"types": [{"name": "Windows Audio", "devices": [)"
                           R"({"name": "Slow", "outputs": 2, "createDelayMs": 120000}]}]})" });
    ASSERT_TRUE (app.program->started());

    app.call ("app.frontendReady", "ready");
    app.call ("devices.prepareSessionAudio", "open", R"({"outputDeviceId": "Slow"})");
    ASSERT_TRUE (app.program->waitForOutput ("Slow", 60000)) << app.program->output();

    app.program->closeInput();
    EXPECT_EQ (app.program->waitForExit (60000), 0) << app.program->output();
    EXPECT_TRUE (app.program->output().contains ("[Ostrevane][shutdown] exiting with busy workers")) << app.program->output();

    const auto record = juce::JSON::parse (app.home.config.getChildFile ("Ostrevane Pro/Diagnostics/current-run.json").loadFileAsString());
    EXPECT_TRUE ((bool) record["cleanShutdown"]) << juce::JSON::toString (record);
    EXPECT_EQ (record["lastAction"].toString(), "app.clean_shutdown");
}

// The web view's and GTK's libraries and the hundred they need are opened by a windowed
// start only, the codecs' by the first stream to decode, the keyring's by the first
// sign-in key, GLib's (and the five behind it) by the first of these, Xlib's by a start
// with a display; JUCE's audio codecs and image and font libraries are linked in, not
// loaded.
TEST (HeadlessProgram, AHeadlessStartMapsNoWebKit)
{
    HeadlessProgram app;
    ASSERT_TRUE (app.program->started());
    app.call ("app.frontendReady", "ready");
    ASSERT_FALSE (app.result ("ready").isVoid()) << app.program->output();

    const auto maps = juce::File ("/proc/" + juce::String ((int) app.program->processId()) + "/maps").loadFileAsString();
    ASSERT_TRUE (maps.contains ("libjuce") || maps.contains ("ostrevane")) << "the maps of the running program";

    for (auto* library : { "libwebkit2gtk", "libjavascriptcoregtk", "libavcodec", "libavutil", "libx264", "libhwy", "libsecret", "libgtk-3", "libgdk-3", "libpango", "libcairo", "libsuil",
                           "libglib-2.0", "libgobject-2.0", "libgio-2.0", "libmount", "libselinux", "libpcre2",
                           "libX11", "libxcb", "libXi", "libXext",
                           "libFLAC", "libvorbis", "libogg", "libfreetype", "libpng16", "libjpeg" })
        EXPECT_FALSE (maps.contains (library)) << library << " is mapped:\n" << maps;

    app.program->closeInput();
    EXPECT_EQ (app.program->waitForExit (60000), 0);
}
