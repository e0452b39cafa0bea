/*
 * Drives the program on simulated audio devices, from start to quit, and checks what it reports
 * when a device misbehaves. Each test passes a JSON device description at start, opens that device
 * and plays through page calls, then looks for the consequence in the program's answers, events
 * and output. A call carries an id, and its answer is fetched under that id. Both tests end by
 * asking for a quit and expecting exit code 0, so the fault must not take the program down.
 */
#include "support/HeadlessPageProgram.h"

#include <gtest/gtest.h>

using namespace ostrevane::test;

namespace
{
    /** The workstation on simulated devices described by `description`. */
    struct ProgramOnSimulatedDevices : HeadlessPageProgram
    {
        // The program starts in the constructor, so a test checks started() before its first call.
        explicit ProgramOnSimulatedDevices (const juce::String& description)   { start ({ "OSTREVANE_TEST_AUDIO=" + description }); }
    };
}

TEST (SimulatedDeviceFaults, ADeviceThatDropsBlocksWhilePlayingIsReportedWithItsOwnStatistics)
{
    // One device serves as input and output, because the checks below need both the c_ and the r_
    // counters to move.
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

    // Other kinds of report do not end the wait. After 600 queries without a match the loop gives
    // up and leaves `report` void.
    for (int attempt = 0; attempt < 600 && ! report.isObject(); ++attempt)
    {
        // A fresh id for each query keeps an earlier, still empty list from being taken for the
        // current answer.
        const auto id = "list" + juce::String (attempt);
        app.call ("diagnostics.getQueuedReports", id);
        const auto listed = app.result (id);

        for (const auto& entry : *listed.getArray())
            if (entry["incidentType"].toString() == "slow_audio_device")
                report = entry;

        if (! report.isObject())
            app.program->readMore (500);
    }

    // Stops here after a fruitless wait, before a missing reportId is used to ask for the details.
    ASSERT_TRUE (report.isObject()) << app.program->output();
    // The listed entry only supplies the id; the details checked below come from this second call.
    app.call ("diagnostics.getQueuedReport", "one", R"({"reportId":")" + report["reportId"].toString() + "\"}");
    const auto full = app.result ("one");
    const auto device = full["details"]["audioDevice"];

    EXPECT_EQ (full["details"]["summary"]["outcome"].toString(), "dropouts") << juce::JSON::toString (full);
    EXPECT_EQ (device["triggerKind"].toString(), "device_xrun");
    // A lower bound, since the number of losses seen depends on timing.
    EXPECT_GE ((int) device["triggerCount"], 5);
    EXPECT_EQ ((int) device["schema"], 3) << "the device's I/O statistics are in it";
    EXPECT_EQ (device["ioStatsFamily"].toString(), "sim");
    EXPECT_EQ (device["backend"].toString(), "Sim");
    EXPECT_EQ (device["transportState"].toString(), "playing");
    EXPECT_GT ((juce::int64) device["ioStats"]["c_packets"], 0);
    EXPECT_GT ((juce::int64) device["ioStats"]["r_starved_writes"], 0);
    EXPECT_GT ((juce::int64) device["ioStats"]["c_position_gaps"], 0);
    EXPECT_GT ((juce::int64) device["captureLostInWindow"], 0);

    EXPECT_EQ (app.quit(), 0) << app.program->output();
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
    // The answer is fetched but not judged; the warning below decides the test.
    app.result ("play");

    // Reopened while reopening may help, then let go of.
    const auto warning = app.waitForLine ([] (const juce::var& l)
    {
        return l["event"].toString().contains ("input-not-responding");
    });
    ASSERT_TRUE (warning.isObject()) << app.program->output();
    EXPECT_TRUE (warning["event"].toString().contains ("Speakers stopped responding, so Ostrevane Pro can't play or record with it."))
        << warning["event"].toString();
    // The empty quotes stand where an input's name would be, as only an output was opened.
    EXPECT_TRUE (app.program->output().contains ("Reopening '' + 'Speakers'")) << app.program->output();

    app.call ("devices.getReadiness", "readiness");
    EXPECT_FALSE ((bool) app.result ("readiness")["audioReady"]) << "the stalled device was closed";
    app.call ("transport.getState", "state");
    EXPECT_FALSE ((bool) app.result ("state")["isPlaying"]);

    EXPECT_EQ (app.quit(), 0) << app.program->output();
    EXPECT_FALSE (app.program->output().contains ("exit deadline reached"));
}
