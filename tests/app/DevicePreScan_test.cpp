/*
 * Starts the real program headless with simulated audio devices and follows its start-up through
 * its output. The description in the environment decides how the device scan goes; commands are
 * then written as JSON lines and their effects are read back from the log and the replies. Each
 * test ends with a quit line and a check of the exit code.
 */
#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace ostrevane::test;

namespace
{
    // "Stuck" would take 600000 ms to scan, far beyond the 5000 ms allowed. It comes first, so a
    // scanned "Sim" shows that the scan went on past it.
    constexpr const char* stuckFirst = R"({"types": [{"name": "Stuck", "scanDelayMs": 600000, "devices": [{"name": "S", "outputs": 2}]},
                                                     {"name": "Sim", "devices": [{"name": "Out", "outputs": 2}]}]})";

    /** The workstation started headless with simulated audio devices. */
    struct ProgramWithDevices
    {
        // `runtime` is made from `home`, so `home` must stay declared before it. `program` is
        // declared last and is therefore destroyed first, while its folders still exist.
        explicit ProgramWithDevices (const juce::String& description) : runtime (home.scratch.file ("runtime"))
        {
            // The XDG rules ask for a runtime folder that its owner alone can access, hence mode
            // 0700.
            runtime.createDirectory();
            ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);

            auto environment = home.environment();
            environment.add ("XDG_RUNTIME_DIR=" + runtime.getFullPathName());
            environment.add ("DISPLAY=");
            environment.add ("OSTREVANE_TEST_AUDIO=" + description);
            program = std::make_unique<RunningProgram> (workstationExecutable(), juce::StringArray { "--headless" }, environment);
        }

        void call (const juce::String& method, const juce::String& id)
        {
            auto* line = new juce::DynamicObject();
            // The request is a text inside the JSON line, so it is encoded twice, and replies come
            // back the same way: that is why the tests look for \" in the output. `method` and
            // `id` are pasted in unescaped and must not hold quotes or backslashes.
            line->setProperty ("call", R"({"method":")" + method + R"(","id":")" + id + R"(","params":{}})");
            // The `true` puts the whole object on one line, as a line-based reader needs.
            program->writeLine (juce::JSON::toString (juce::var (line), true));
        }

        void quit()     { program->writeLine (R"({"quit": true})"); }

        ScopedScratchHome home;
        juce::File runtime;
        std::unique_ptr<RunningProgram> program;
    };

    // The exit code alone does not tell an ordinary shutdown from one cut off by the exit
    // deadline, which ends the process with a code chosen beforehand. The log does.
    bool endedCleanly (RunningProgram& program)
    {
        const auto output = program.output();
        return output.contains ("[Ostrevane][shutdown] ending the process (exit code 0)")
            && ! output.contains ("exit deadline reached");
    }
}

TEST (DevicePreScan, AStuckDriverTypeIsLeftOutAndStartUpGoesOn)
{
    ProgramWithDevices app (stuckFirst);
    ASSERT_TRUE (app.program->started());
    ASSERT_TRUE (app.program->waitForOutput ("[Ostrevane][lifecycle] waiting for frontend ready", 60000)) << app.program->output();

    const auto output = app.program->output();
    EXPECT_TRUE (output.contains ("[Ostrevane][lifecycle] WARNING: scanning 'Stuck' devices did not finish within 5000 ms; "
                                  "'Stuck' is left out for this run"));
    EXPECT_TRUE (output.contains ("[Ostrevane][startup] scanned 'Sim' devices in"));

    app.call ("devices.getDriverSettings", "settings");
    ASSERT_TRUE (app.program->waitForOutput (R"(\"id\": \"settings\")", 60000));
    ASSERT_TRUE (app.program->waitForOutput (R"(\"currentDriverType\": \"Sim\")", 60000)) << app.program->output();
    // Looks at the output from the first "settings" on, so that what start-up logged before it
    // does not count. The escaped quotes match a name inside a reply.
    EXPECT_FALSE (app.program->output().fromFirstOccurrenceOf ("settings", false, false).contains (R"(\"Stuck\")"));

    app.quit();
    EXPECT_EQ (app.program->waitForExit (60000), 0);
    EXPECT_TRUE (endedCleanly (*app.program)) << app.program->output();
}

TEST (DevicePreScan, AQuitDuringTheScanEndsStartUpThroughTheOrdinaryShutdown)
{
    ProgramWithDevices app (stuckFirst);
    // The quit has to arrive while the scan is held up by "Stuck", so the test waits for the scan
    // to begin and then has up to 5 seconds.
    ASSERT_TRUE (app.program->waitForOutput ("audio device scan starting", 60000)) << app.program->output();

    app.quit();
    EXPECT_EQ (app.program->waitForExit (60000), 0);

    const auto output = app.program->output();
    EXPECT_TRUE (output.contains ("[Ostrevane][lifecycle] quit requested during startup (audio device pre-scan); not opening the window")) << output;
    EXPECT_FALSE (output.contains ("waiting for frontend ready"));
    EXPECT_TRUE (endedCleanly (*app.program)) << output;
}

TEST (DevicePreScan, AnUnreadableDescriptionLeavesNoDeviceTypes)
{
    // One type without a name makes the whole description be ignored, and start-up goes on with an
    // empty list of driver types.
    ProgramWithDevices app (R"({"types": [{"devices": []}]})");
    ASSERT_TRUE (app.program->waitForOutput ("[Ostrevane][startup] OSTREVANE_TEST_AUDIO ignored: a type has no \"name\"", 60000))
        << app.program->output();

    app.call ("devices.getDriverSettings", "settings");
    ASSERT_TRUE (app.program->waitForOutput (R"(\"driverTypes\": [],)", 60000)) << app.program->output();

    app.quit();
    EXPECT_EQ (app.program->waitForExit (60000), 0);
}
