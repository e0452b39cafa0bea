#include "support/HeadlessPageProgram.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrevane::test;

namespace
{
    juce::String findExecutable (const juce::String& name)
    {
        for (const auto& folder : { "/usr/bin", "/usr/local/bin", "/bin" })
            if (const juce::File candidate (juce::String (folder) + "/" + name); candidate.existsAsFile())
                return candidate.getFullPathName();

        return {};
    }

    /** Starts the program on ALSA with only `alsaConfig` to read (and no JACK server to
        find), and opens a session; the open's answer. */
    juce::var openOnPrivateAlsa (HeadlessPageProgram& app, const juce::File& alsaConfig, const juce::String& prepareParams)
    {
        app.start ({ "OSTREVANE_AUDIO_HEADLESS_ONLY=0", "ALSA_CONFIG_PATH=" + alsaConfig.getFullPathName(),
                     "JACK_DEFAULT_SERVER=ostrevane-absent-" + juce::String ((int) ::getpid()), "JACK_NO_AUDIO_RESERVATION=1" });
        app.call ("app.frontendReady", "ready");
        app.call ("devices.setDriverType", "type", R"({"driverType": "ALSA"})");
        app.result ("type");
        app.call ("devices.prepareSessionAudio", "open", prepareParams);
        return app.result ("open");
    }

    /** A JACK server of the test's own, on the dummy driver and under a private name, so
        that nothing reaches the machine's sound set-up or another user's server. */
    struct PrivateJackServer
    {
        /** A JACK client or server killed outright can leave libjack's shared database
            locked for every later client of the user: both end through their own quit. */
        ~PrivateJackServer()
        {
            if (server != nullptr && ! ended)
            {
                server->sendSignal (SIGTERM);
                server->waitForExit (30000);
            }

            server.reset();

            if (lockFd >= 0)
                ::close (lockFd);
        }

        PrivateJackServer() : name ("ostrevane-test-" + juce::String ((int) ::getpid()))
        {
            // Every JACK server of a user shares libjack's registry, and clients of one
            // server are refused while another starts or ends beside it: the tests' servers
            // take turns. The lock goes with the descriptor, whatever ends the process.
            lockFd = ::open ("/tmp/ostrevane-test-jack-servers.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (lockFd >= 0)
                ::flock (lockFd, LOCK_EX);
        }

        void start (const juce::StringArray& environment)
        {
            env = environment;
            env.add ("JACK_NO_AUDIO_RESERVATION=1");
            server = std::make_unique<RunningProgram> (findExecutable ("jackd"),
                                                       juce::StringArray { "-n", name, "-r", "-d", "dummy", "-r", "48000", "-p", "256" }, env);
        }

        /** The server's ports as jack_lsp lists them; empty when it does not answer in
            time (a wedged client library never hangs the test). */
        juce::String ports()
        {
            auto withServer = env;
            withServer.add ("JACK_DEFAULT_SERVER=" + name);
            RunningProgram lsp (findExecutable ("jack_lsp"), {}, withServer);

            if (lsp.waitForExit (20000) != 0)
                return {};

            return lsp.output();
        }

        bool answers()
        {
            for (int attempt = 0; attempt < 200; ++attempt)
            {
                if (ports().contains ("system:playback_1"))
                    return true;

                server->readMore (100);
            }

            return false;
        }

        /** Ends the server through its own quit; its exit code, -1 when it did not end. */
        int stop()
        {
            server->sendSignal (SIGTERM);
            const auto code = server->waitForExit (60000);
            ended = code != -1;
            return code;
        }

        juce::String name;
        juce::StringArray env;
        std::unique_ptr<RunningProgram> server;
        bool ended = false;
        int lockFd = -1;
    };

    /** The workstation on the test's JACK server. ALSA sees a configuration with nothing
        in it, so only the test's server is met. */
    struct ProgramOnJack
    {
        ProgramOnJack()
        {
            jack.start (app.home.environment());

            const auto alsaConfig = app.home.scratch.file ("alsa.conf");
            alsaConfig.replaceWithText ("# nothing\n");
            environment = { "OSTREVANE_AUDIO_HEADLESS_ONLY=0", "ALSA_CONFIG_PATH=" + alsaConfig.getFullPathName(),
                            "JACK_DEFAULT_SERVER=" + jack.name, "JACK_NO_AUDIO_RESERVATION=1" };
        }

        /** Starts the program on the server and opens a session on JACK; the open's answer. */
        juce::var openSession()
        {
            app.start (environment);
            app.call ("app.frontendReady", "ready");
            app.call ("devices.setDriverType", "type", R"({"driverType": "JACK"})");
            app.result ("type");
            app.call ("devices.prepareSessionAudio", "open", R"({"sampleRate": 48000})");
            return app.result ("open");
        }

        // The program ends before its server does.
        PrivateJackServer jack;
        HeadlessPageProgram app;
        juce::StringArray environment;
    };
}

TEST (JackServer, TheClientIsTheWorkstationAndAServerThatGoesAwayIsReportedWhileTheProgramLives)
{
    if (findExecutable ("jackd").isEmpty() || findExecutable ("jack_lsp").isEmpty())
        GTEST_SKIP() << "jackd and jack_lsp (Debian's jackd2, see scripts/install-deps) are not installed: "
                        "the JACK tests run on a private server with the dummy driver";

    ProgramOnJack run;
    auto& app = run.app;
    ASSERT_TRUE (run.jack.server->started());
    ASSERT_TRUE (run.jack.answers()) << run.jack.server->output();

    const auto opened = run.openSession();
    ASSERT_TRUE ((bool) opened["success"]) << juce::JSON::toString (opened) << "\n" << app.program->output();

    // Creating the client waits on the server: it is never done on the message thread.
    EXPECT_TRUE (app.program->output().contains ("(JACK) on a worker")) << app.program->output();

    const auto ports = run.jack.ports();
    EXPECT_TRUE (ports.contains ("Ostrevane Pro:")) << ports;
    EXPECT_FALSE (ports.contains ("JUCEJack")) << ports;

    // Its ports say what they carry: the system's channels they are wired to.
    EXPECT_TRUE (ports.contains ("Ostrevane Pro:playback_1")) << ports;
    EXPECT_TRUE (ports.contains ("Ostrevane Pro:playback_2")) << ports;
    EXPECT_FALSE (ports.contains ("Ostrevane Pro:out_1")) << ports;

    app.call ("transport.play", "play");
    app.result ("play");

    EXPECT_NE (run.jack.stop(), -1) << "the test's server ended";

    const auto warning = app.waitForLine ([] (const juce::var& l) { return l["event"].toString().contains ("input-not-responding"); });
    ASSERT_TRUE (warning.isObject()) << app.program->output();
    EXPECT_TRUE (warning["event"].toString().contains ("stopped responding, so Ostrevane Pro can't play or record with it.")) << warning["event"].toString();

    app.call ("transport.getState", "state");
    EXPECT_FALSE ((bool) app.result ("state")["isPlaying"]) << "the transport no longer says it plays";

    EXPECT_EQ (app.quit(), 0) << app.program->output();
}

TEST (JackServer, AServerThatHangsNeverHoldsTheMessageThreadAndItsClientIsClosedOnceItWakes)
{
    if (findExecutable ("jackd").isEmpty() || findExecutable ("jack_lsp").isEmpty())
        GTEST_SKIP() << "jackd and jack_lsp (Debian's jackd2, see scripts/install-deps) are not installed";

    ProgramOnJack run;
    auto& app = run.app;
    ASSERT_TRUE (run.jack.server->started());
    ASSERT_TRUE (run.jack.answers()) << run.jack.server->output();

    ASSERT_TRUE ((bool) run.openSession()["success"]) << app.program->output();

    // Activating the client and connecting its ports wait on the server: done by the
    // worker that built it, and the device manager's own open reopens nothing.
    EXPECT_TRUE (app.program->output().contains ("opened on the worker")) << app.program->output();

    app.call ("transport.play", "play");
    app.result ("play");

    // The server hangs: its client's thread waits in libjack, and so would closing it
    // or opening a new one.
    run.jack.server->sendSignal (SIGSTOP);
    const auto letGo = app.program->waitForOutput ("let go of without closing it", 120000);
    EXPECT_TRUE (letGo) << app.program->output();
    EXPECT_TRUE (app.program->waitForOutput ("(JACK) on a worker for recovery", 120000)) << app.program->output();

    // The reopen waits on the server on its worker; the page is answered meanwhile.
    app.call ("transport.getState", "whileHung");
    const auto state = app.result ("whileHung");
    EXPECT_TRUE (state.isObject()) << app.program->output();
    EXPECT_FALSE ((bool) state["isPlaying"]);

    run.jack.server->sendSignal (SIGCONT);

    // The server wakes: the client let go of runs again and is closed, never killed.
    EXPECT_TRUE (app.program->waitForOutput ("came back after it was let go of: closed and released", 120000)) << app.program->output();

    EXPECT_TRUE (app.program->waitForOutput ("Device action recovery finished", 120000)) << app.program->output();
    app.call ("transport.getState", "after");
    EXPECT_TRUE ((bool) app.result ("after")["isPlaying"]) << "the reopened device plays on\n" << app.program->output();

    // The client made while the first was still registered has another name; its ports
    // are named after their channels all the same.
    const auto ports = run.jack.ports();
    EXPECT_TRUE (ports.contains ("playback_1")) << ports;
    EXPECT_FALSE (ports.contains (":out_1")) << ports;
    EXPECT_EQ (app.quit(), 0) << app.program->output();
}

/** A PipeWire daemon of the test's own, in the program's runtime folder, with no session
    manager: nothing configures its nodes, so its ALSA emulation takes no data. */
struct PrivatePipeWire
{
    explicit PrivatePipeWire (HeadlessPageProgram& app)
        : daemon (findExecutable ("pipewire"), {}, [&]
          {
              auto env = app.home.environment();
              env.add ("XDG_RUNTIME_DIR=" + app.runtime.getFullPathName());
              return env;
          }()),
          socket (app.runtime.getChildFile ("pipewire-0"))
    {
    }

    ~PrivatePipeWire()
    {
        daemon.sendSignal (SIGTERM);
        daemon.waitForExit (30000);
    }

    bool listens()
    {
        for (int step = 0; step < 600 && ! socket.exists(); ++step)
            daemon.readMore (100);

        return socket.exists();
    }

    RunningProgram daemon;
    juce::File socket;
};

TEST (PipeWireAlsa, TheEmulationWithNoSessionManagerIsReportedWithoutHoldingTheMessageThreadAndTheProgramLives)
{
    const juce::File plugin ("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pipewire.so");
    const juce::File pipewireConf ("/usr/share/alsa/alsa.conf.d/50-pipewire.conf");

    if (findExecutable ("pipewire").isEmpty() || ! plugin.existsAsFile() || ! pipewireConf.existsAsFile())
        GTEST_SKIP() << "PipeWire and its ALSA plug-in (Debian's pipewire, pipewire-alsa) are not installed";

    HeadlessPageProgram app;
    PrivatePipeWire pipewire (app);
    ASSERT_TRUE (pipewire.listens()) << pipewire.daemon.output();

    // PipeWire's PCM as ALSA's default, read from a private configuration only.
    const auto alsaConfig = app.home.scratch.file ("alsa.conf");
    ASSERT_TRUE (alsaConfig.replaceWithText ("</usr/share/alsa/alsa.conf>\n<" + pipewireConf.getFullPathName() + ">\n"
                                             "pcm.!default { type pipewire playback_node \"-1\" capture_node \"-1\"\n"
                                             "    hint { show on description \"PipeWire Default\" } }\n"));
    const auto opened = openOnPrivateAlsa (app, alsaConfig, R"({"sampleRate": 48000})");
    ASSERT_TRUE (opened.isObject()) << app.program->output();

    // The worker waited for a first block in vain; the device it left inside the driver
    // is let go of, and nothing opens it again on the message thread.
    auto output = app.program->output();
    EXPECT_TRUE (output.contains ("did not start after")) << output;
    EXPECT_TRUE (output.contains ("not opened again on the message thread")) << output;
    EXPECT_FALSE (output.contains ("devices] created 'ALSA' device")) << "no ALSA device is made on the message thread\n" << output;

    // What opened (the output alone) takes no data either: reported as lost.
    if ((bool) opened["success"])
    {
        app.call ("transport.play", "play");
        app.result ("play");
        const auto lost = app.waitForLine ([] (const juce::var& l) { return l["event"].toString().contains ("input-not-responding"); });
        EXPECT_TRUE (lost.isObject()) << app.program->output();
    }

    app.call ("transport.getState", "state");
    EXPECT_FALSE ((bool) app.result ("state")["isPlaying"]) << app.program->output();
    EXPECT_EQ (app.quit(), 0) << app.program->output();
    EXPECT_FALSE (app.program->output().contains ("killing thread by force"));
}

/** The highest meter frame sequence so far in which the track's meter read above `peak`
    (0 when none did). */
int lastFrameAbove (HeadlessPageProgram& app, const juce::String& trackId, double peak)
{
    int seq = 0;

    app.waitForLine ([&] (const juce::var& line)
    {
        const auto event = juce::JSON::parse (line["event"].toString());

        if (event["event"].toString() == "meterFrame")
            if (auto* tracks = event["data"]["tracks"].getArray())
                for (const auto& t : *tracks)
                    if (t["trackId"].toString() == trackId && (double) t["peakL"] > peak)
                        seq = std::max (seq, (int) event["data"]["seq"]);

        return false;
    }, 0);

    return seq;
}

TEST (PipeWireJack, AMonitoredInputIsHeardStoppedAndWhileRecordingAndAServerThatGoesAwayIsReported)
{
    const juce::File pipewireJack ("/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack/libjack.so.0");

    for (const auto* tool : { "pipewire", "wireplumber", "pw-cli", "dbus-run-session", "jack_metro", "jack_lsp" })
        if (findExecutable (tool).isEmpty() || ! pipewireJack.existsAsFile())
            GTEST_SKIP() << "PipeWire with its JACK emulation and WirePlumber (Debian's pipewire, pipewire-jack, wireplumber) "
                            "and jackd2's tools are not installed";

    HeadlessPageProgram app;
    PrivatePipeWire pipewire (app);
    ASSERT_TRUE (pipewire.listens()) << pipewire.daemon.output();

    auto env = app.home.environment();
    env.add ("XDG_RUNTIME_DIR=" + app.runtime.getFullPathName());
    env.add ("LD_LIBRARY_PATH=" + pipewireJack.getParentDirectory().getFullPathName());

    // WirePlumber on a bus of its own configures the nodes; a null sink is the output.
    RunningProgram manager (findExecutable ("dbus-run-session"), { "--", findExecutable ("wireplumber") }, env);
    const auto lists = [&env] (const juce::String& port)
    {
        RunningProgram lsp (findExecutable ("jack_lsp"), {}, env);
        return lsp.waitForExit (20000) == 0 && lsp.output().contains (port);
    };

    bool sinkReady = false;

    for (int attempt = 0; attempt < 100 && ! sinkReady; ++attempt)
    {
        RunningProgram create (findExecutable ("pw-cli"), { "create-node", "adapter",
                                   "{ factory.name=support.null-audio-sink node.name=ostrevane-test-sink "
                                   "node.description=\"Test Sink\" media.class=Audio/Sink object.linger=true audio.position=[FL FR] }" }, env);
        create.waitForExit (20000);

        for (int look = 0; look < 20 && ! sinkReady; ++look)
        {
            sinkReady = lists ("Test Sink:playback_FL");
            manager.readMore (100);
        }
    }

    ASSERT_TRUE (sinkReady) << manager.output();

    // A metronome client is the input that is monitored.
    RunningProgram metronome (findExecutable ("jack_metro"), { "-b", "1200", "-D", "20", "-n", "ostrevane-metro" }, env);
    bool metroReady = false;

    for (int look = 0; look < 200 && ! metroReady; ++look)
    {
        metroReady = lists ("ostrevane-metro:");
        metronome.readMore (100);
    }

    ASSERT_TRUE (metroReady) << metronome.output();

    const auto alsaConfig = app.home.scratch.file ("alsa.conf");
    ASSERT_TRUE (alsaConfig.replaceWithText ("# nothing\n"));
    app.start ({ "OSTREVANE_AUDIO_HEADLESS_ONLY=0", "ALSA_CONFIG_PATH=" + alsaConfig.getFullPathName(),
                 "LD_LIBRARY_PATH=" + pipewireJack.getParentDirectory().getFullPathName() });
    app.call ("app.frontendReady", "ready");
    app.call ("devices.setDriverType", "type", R"({"driverType": "JACK"})");
    app.result ("type");
    app.call ("devices.prepareSessionAudio", "open",
              R"({"inputDeviceId": "ostrevane-metro", "outputDeviceId": "Test Sink", "sampleRate": 48000})");
    const auto opened = app.result ("open");
    ASSERT_TRUE ((bool) opened["success"]) << juce::JSON::toString (opened) << "\n" << app.program->output();
    ASSERT_EQ (opened["inputDeviceId"].toString(), "ostrevane-metro") << "its inputs connect after the open returns\n"
                                                                       << app.program->output();

    const juce::String track ("1700000000005");
    app.call ("tracks.create", "create", R"({"id": "1700000000005", "type": "audio"})");
    app.result ("create");
    app.call ("tracks.setArm", "arm", R"({"trackId": "1700000000005", "armed": true})");
    app.result ("arm");
    app.call ("tracks.setInputMonitor", "monitor", R"({"trackId": "1700000000005", "enabled": true})");
    app.result ("monitor");

    // Heard: the track's meter reads the clicks, stopped and then while the take records.
    const auto heardAfter = [&] (int seq)
    {
        for (int step = 0; step < 600; ++step)
        {
            if (lastFrameAbove (app, track, 0.1) > seq)
                return true;

            app.program->readMore (100);
        }

        return false;
    };

    EXPECT_TRUE (heardAfter (0)) << "stopped\n" << app.program->output();

    app.call ("recording.start", "record");
    EXPECT_TRUE ((bool) app.result ("record")["isRecording"]) << app.program->output();
    const auto beforeTake = std::max (lastFrameAbove (app, track, -1.0), 1);
    EXPECT_TRUE (heardAfter (beforeTake)) << "recording\n" << app.program->output();
    app.call ("recording.stop", "stop");
    app.result ("stop");

    app.call ("transport.play", "play");
    app.result ("play");

    // PipeWire goes away: the device's loss is reported and the transport stops.
    pipewire.daemon.sendSignal (SIGTERM);
    const auto lost = app.waitForLine ([] (const juce::var& l) { return l["event"].toString().contains ("input-not-responding"); });
    EXPECT_TRUE (lost.isObject()) << app.program->output();

    app.call ("transport.getState", "state");
    EXPECT_FALSE ((bool) app.result ("state")["isPlaying"]) << app.program->output();
    EXPECT_EQ (app.quit(), 0) << app.program->output();

    metronome.sendSignal (SIGTERM);
    metronome.waitForExit (30000);
    manager.sendSignal (SIGTERM);
    manager.waitForExit (30000);
}

TEST (NoSoundDevice, AMachineWithNoDeviceAtAllIsToldOnceThatItsSessionsAreSilent)
{
    // The machine's own drivers, with nothing behind them: ALSA reads an empty private
    // configuration and JACK looks for a server nobody started.
    HeadlessPageProgram app;
    const auto alsaConfig = app.home.scratch.file ("alsa.conf");
    ASSERT_TRUE (alsaConfig.replaceWithText ("# nothing\n"));
    app.start ({ "OSTREVANE_AUDIO_HEADLESS_ONLY=0", "ALSA_CONFIG_PATH=" + alsaConfig.getFullPathName(),
                 "JACK_DEFAULT_SERVER=ostrevane-absent-" + juce::String ((int) ::getpid()), "JACK_NO_AUDIO_RESERVATION=1" });

    app.call ("app.frontendReady", "ready");
    app.call ("devices.prepareSessionAudio", "open", "{}");
    ASSERT_TRUE ((bool) app.result ("open")["success"]) << app.program->output();

    const auto notice = app.waitForLine ([] (const juce::var& l) { return l["event"].toString().contains ("audio-driver-unavailable"); });
    ASSERT_TRUE (notice.isObject()) << app.program->output();
    EXPECT_TRUE (notice["event"].toString().contains ("Ostrevane Pro uses \\\"Headless\\\" instead.")) << notice["event"].toString();

    // The next session of the run says nothing more.
    app.call ("app.enterPicker", "picker");
    app.result ("picker");
    app.call ("devices.prepareSessionAudio", "again", "{}");
    ASSERT_TRUE ((bool) app.result ("again")["success"]);
    const auto output = app.program->output();
    EXPECT_EQ (output.indexOf ("audio-driver-unavailable"), output.lastIndexOf ("audio-driver-unavailable")) << "one notice a run";

    EXPECT_EQ (app.quit(), 0) << app.program->output();
}

TEST (AlsaStall, AnOutputThatStopsTakingDataIsReportedAndLetGoOfWhileTheProgramLives)
{
    // A user-space PCM of the test's own: a "file" PCM whose copy goes into a FIFO the
    // test holds open and never reads, so its writes block inside the driver once the
    // pipe is full, as a suspended sound server's do.
    HeadlessPageProgram app;
    const auto fifo = app.home.scratch.file ("stalled-output");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto reader = ::open (fifo.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE (reader, 0);

    const auto alsaConfig = app.home.scratch.file ("alsa.conf");
    ASSERT_TRUE (alsaConfig.replaceWithText ("pcm.stalling {\n"
                                             "    type file\n"
                                             "    slave.pcm \"paced\"\n"
                                             "    file \"" + fifo.getFullPathName() + "\"\n"
                                             "    format \"raw\"\n"
                                             "    hint { show on description \"Stalling Output\" }\n"
                                             "}\n"
                                             "pcm.paced { type null }\n"));
    const auto opened = openOnPrivateAlsa (app, alsaConfig, R"({"outputDeviceId": "Stalling Output", "sampleRate": 48000})");
    ASSERT_TRUE ((bool) opened["success"]) << juce::JSON::toString (opened) << "\n" << app.program->output();

    app.call ("transport.play", "play");
    app.result ("play");

    const auto lost = app.waitForLine ([] (const juce::var& l) { return l["event"].toString().contains ("input-not-responding"); });
    ASSERT_TRUE (lost.isObject()) << app.program->output();
    EXPECT_TRUE (lost["event"].toString().contains ("Stalling Output")) << lost["event"].toString();
    EXPECT_TRUE (app.program->waitForOutput ("let go of without closing it", 120000)) << app.program->output();

    // The program still answers, and holds no device it cannot use.
    app.call ("transport.getState", "state");
    EXPECT_FALSE ((bool) app.result ("state")["isPlaying"]);

    // The server wakes up: the pipe is read again, the write returns, and the device let
    // go of is closed off the message thread instead of being held until quit.
    char sink[65536];
    const auto reaped = [&]
    {
        for (int step = 0; step < 1200; ++step)
        {
            while (::read (reader, sink, sizeof (sink)) > 0) {}

            if (app.program->output().contains ("came back after it was let go of: closed and released"))
                return true;

            app.program->readMore (100);
        }

        return false;
    }();
    EXPECT_TRUE (reaped) << app.program->output();

    app.call ("transport.getState", "again");
    EXPECT_FALSE ((bool) app.result ("again")["isPlaying"]);

    EXPECT_EQ (app.quit(), 0) << app.program->output();
    ::close (reader);
}
