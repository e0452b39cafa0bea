#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace ostrevane::test;

namespace
{
    /** The workstation started headless on simulated devices, in a scratch home and a
        runtime folder of its own, driven through its page's lines. */
    struct ProgramOnSimulatedDevices
    {
        explicit ProgramOnSimulatedDevices (const juce::String& description) : runtime (home.scratch.file ("runtime"))
        {
            runtime.createDirectory();
            ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);

            auto environment = home.environment();
            environment.add ("XDG_RUNTIME_DIR=" + runtime.getFullPathName());
            environment.add ("DISPLAY=");
            environment.add ("OSTREVANE_TEST_AUDIO=" + description);
            program = std::make_unique<RunningProgram> (workstationExecutable(), juce::StringArray { "--headless" }, environment);
        }

        void call (const juce::String& method, const juce::String& id, const juce::String& paramsJson = "{}")
        {
            auto* line = new juce::DynamicObject();
            line->setProperty ("call", R"({"method":")" + method + R"(","id":")" + id + R"(","params":)" + paramsJson + "}");
            program->writeLine (juce::JSON::toString (juce::var (line), true));
        }

        /** The first complete protocol line that matches (void after a generous time-out). */
        juce::var waitForLine (const std::function<bool (const juce::var&)>& matches, int timeoutMs = 120000)
        {
            const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

            for (;;)
            {
                for (auto& text : juce::StringArray::fromLines (program->output().upToLastOccurrenceOf ("\n", false, false)))
                    if (text.startsWithChar ('{'))
                        if (auto line = juce::JSON::parse (text); matches (line))
                            return line;

                if (juce::Time::getMillisecondCounterHiRes() > deadline)
                    return {};

                program->readMore (10);
            }
        }

        /** The call's result, read from its snapshot when it is one. */
        juce::var result (const juce::String& id)
        {
            const auto line = waitForLine ([&id] (const juce::var& l)
            {
                return l.hasProperty ("reply") && juce::JSON::parse (l["reply"].toString())["id"].toString() == id;
            });
            const auto value = juce::JSON::parse (line["reply"].toString())["result"];

            if (! value.hasProperty ("resourcePath"))
                return value;

            const auto path = value["resourcePath"].toString();
            auto* fetch = new juce::DynamicObject();
            fetch->setProperty ("fetch", path);
            program->writeLine (juce::JSON::toString (juce::var (fetch), true));
            return juce::JSON::parse (waitForLine ([&path] (const juce::var& l) { return l["resource"].toString() == path; })["body"].toString());
        }

        ScopedScratchHome home;
        juce::File runtime;
        std::unique_ptr<RunningProgram> program;
    };
}

TEST (SimulatedDeviceFaults, ADeviceThatDropsBlocksWhilePlayingIsReportedWithItsOwnStatistics)
{
    ProgramOnSimulatedDevices app (R"({"types": [{"name": "Sim", "devices": [
        {"name": "Box", "inputs": 2, "outputs": 2, "dropEveryBlocks": 16}]}]})");
    ASSERT_TRUE (app.program->started());

    app.call ("app.frontendReady", "ready");
    app.call ("devices.prepareSessionAudio", "open", R"({"inputDeviceId": "Box", "outputDeviceId": "Box", "sampleRate": 48000})");
    ASSERT_TRUE ((bool) app.result ("open")["success"]) << app.program->output();
    app.call ("transport.play", "play");
    ASSERT_TRUE (app.result ("play").isObject()) << app.program->output();

    // The monitor polls once a second and leaves the first seconds after a device start
    // out; the report is queued once enough counted seconds saw the losses.
    juce::var report;

    for (int attempt = 0; attempt < 600 && ! report.isObject(); ++attempt)
    {
        const auto id = "list" + juce::String (attempt);
        app.call ("diagnostics.getQueuedReports", id);
        const auto listed = app.result (id);

        for (const auto& entry : *listed.getArray())
            if (entry["incidentType"].toString() == "slow_audio_device")
                report = entry;

        if (! report.isObject())
            app.program->readMore (500);
    }

    ASSERT_TRUE (report.isObject()) << app.program->output();
    app.call ("diagnostics.getQueuedReport", "one", R"({"reportId":")" + report["reportId"].toString() + "\"}");
    const auto full = app.result ("one");
    const auto device = full["details"]["audioDevice"];

    EXPECT_EQ (full["details"]["summary"]["outcome"].toString(), "dropouts") << juce::JSON::toString (full);
    EXPECT_EQ (device["triggerKind"].toString(), "device_xrun");
    EXPECT_GE ((int) device["triggerCount"], 5);
    EXPECT_EQ ((int) device["schema"], 3) << "the device's I/O statistics are in it";
    EXPECT_EQ (device["ioStatsFamily"].toString(), "sim");
    EXPECT_EQ (device["backend"].toString(), "Sim");
    EXPECT_EQ (device["transportState"].toString(), "playing");
    EXPECT_GT ((juce::int64) device["ioStats"]["c_packets"], 0);
    EXPECT_GT ((juce::int64) device["ioStats"]["r_starved_writes"], 0);
    EXPECT_GT ((juce::int64) device["ioStats"]["c_position_gaps"], 0);
    EXPECT_GT ((juce::int64) device["captureLostInWindow"], 0);

    app.program->writeLine (R"({"quit": true})");
    EXPECT_EQ (app.program->waitForExit (60000), 0) << app.program->output();
}

TEST (SimulatedDeviceFaults, ADeviceThatStopsTakingDataIsReportedAndClosedAndTheProgramLives)
{
    // An output with no input: the page hears which device stopped, not of an input.
    ProgramOnSimulatedDevices app (R"({"types": [{"name": "Sim", "devices": [
        {"name": "Speakers", "outputs": 2, "stallAfterBlocks": 100}]}]})");
    ASSERT_TRUE (app.program->started());

    app.call ("app.frontendReady", "ready");
    app.call ("devices.prepareSessionAudio", "open", R"({"outputDeviceId": "Speakers", "sampleRate": 48000})");
    ASSERT_TRUE ((bool) app.result ("open")["success"]) << app.program->output();
    app.call ("transport.play", "play");
    app.result ("play");

    // Reopened while reopening may help, then let go of.
    const auto warning = app.waitForLine ([] (const juce::var& l)
    {
        return l["event"].toString().contains ("input-not-responding");
    });
    ASSERT_TRUE (warning.isObject()) << app.program->output();
    EXPECT_TRUE (warning["event"].toString().contains ("Speakers stopped responding, so Ostrevane Pro can't play or record with it."))
        << warning["event"].toString();
    EXPECT_TRUE (app.program->output().contains ("Reopening '' + 'Speakers'")) << app.program->output();

    app.call ("devices.getReadiness", "readiness");
    EXPECT_FALSE ((bool) app.result ("readiness")["audioReady"]) << "the stalled device was closed";
    app.call ("transport.getState", "state");
    EXPECT_FALSE ((bool) app.result ("state")["isPlaying"]);

    app.program->writeLine (R"({"quit": true})");
    EXPECT_EQ (app.program->waitForExit (60000), 0) << app.program->output();
    EXPECT_FALSE (app.program->output().contains ("exit deadline reached"));
}
