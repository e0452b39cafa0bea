/*
 * Drives the run record writer against a file in a scratch folder and reads the JSON back from
 * disk to see which record survived. The first submission is written on the caller's thread, later
 * ones go to a background thread, and once the writer is closed submit writes in the caller again.
 * A write hook lets a test hold the background thread inside a write, so that replaced records and
 * the bounded wait in close can be checked without guessing at timing.
 */
#include "diagnostics/RunRecordWriter.h"
#include "diagnostics/PrivateFiles.h"
#include "support/ScratchFolder.h"
#include "support/VarKeys.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using ostrevane::diagnostics::RunRecordWriter;

namespace
{
    struct RunRecordWriterTest : ::testing::Test
    {
        // The order of these members matters: runFile is built from scratch, and the writer,
        // declared last, is destroyed first, while its folder still exists.
        ostrevane::test::ScratchFolder scratch;
        juce::File runFile = scratch.file ("current-run.json");
        RunRecordWriter writer;

        RunRecordWriterTest() { writer.setFile (runFile); }

        static juce::var record (const juce::String& state)
        {
            return juce::JSON::parse ("{\"runId\": \"r\", \"appState\": \"" + state + "\", \"memorySamples\": [1, 2]}");
        }

        // A file that is missing or does not parse gives an empty string here, so waitUntil can
        // poll this freely while a write is under way.
        juce::String stateOnDisk() const { return juce::JSON::parse (runFile.loadFileAsString())["appState"].toString(); }
    };
}

TEST_F (RunRecordWriterTest, TheFirstRecordIsOnDiskAtOnceAndABusyWriterKeepsOnlyTheNewest)
{
    writer.submit (record ("first"), false);
    EXPECT_EQ (stateOnDisk(), "first") << "the first submission is written on the caller's thread";
    EXPECT_FALSE (runFile.loadFileAsString().containsAnyOf ("\r\n")) << "one line";

    std::atomic<bool> release { false };
    std::atomic<int> entered { 0 };
    writer.setWriteHook ([&] { ++entered; while (! release.load()) std::this_thread::yield(); });
    // Taken after the synchronous first write, so that one stays out of the difference checked at
    // the end.
    const auto before = writer.writeCount();

    writer.submit (record ("busy"), false);
    // The thread must be inside the "busy" write before the burst starts. Otherwise a burst record
    // could replace "busy" while it still waits, and the difference would be 1, not 2.
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return entered.load() == 1; }));

    // With the thread held, burst-0 to burst-8 are each replaced by the next one, and only burst-9
    // is left to write.
    for (int i = 0; i < 10; ++i)
        writer.submit (record ("burst-" + juce::String (i)), false);

    release = true;
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return stateOnDisk() == "burst-9"; }));
    EXPECT_TRUE (writer.close (false));
    EXPECT_EQ (writer.writeCount() - before, 2) << "the one in progress and the newest of the burst";
}

TEST_F (RunRecordWriterTest, AfterClosingEveryRecordIsWrittenBeforeSubmitReturns)
{
    writer.submit (record ("first"), false);
    writer.submit (record ("on the thread"), false);
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return stateOnDisk() == "on the thread"; }));

    EXPECT_TRUE (writer.close (true)) << "an idle thread ends at once";
    EXPECT_TRUE (writer.close (true)) << "closing twice is harmless";

    for (auto* state : { "after close", "and again" })
    {
        // The file is read with no wait, so this passes only if submit has finished the write
        // itself.
        writer.submit (record (state), false);
        EXPECT_EQ (stateOnDisk(), state);
    }
}

TEST_F (RunRecordWriterTest, ADeletedFolderIsNotCreatedAgain)
{
    // A folder below the scratch folder, so that it can be deleted on its own.
    const auto inner = scratch.file ("Diagnostics/current-run.json");
    inner.getParentDirectory().createDirectory();
    writer.setFile (inner);
    writer.submit (record ("first"), true);
    ASSERT_TRUE (inner.existsAsFile());

    inner.getParentDirectory().deleteRecursively();
    // Neither this record nor the clean end may bring the folder back; the count stays at 1, for
    // "first" alone.
    writer.submit (record ("gone"), true);
    writer.close (true);
    writer.writeCleanShutdownRecord (juce::Array<juce::var> { "e" });
    EXPECT_FALSE (inner.getParentDirectory().exists());
    EXPECT_EQ (writer.writeCount(), 1);
}

TEST_F (RunRecordWriterTest, TheCleanEndMarksTheLastRecordOrStartsAFreshOne)
{
    // The keys are compared in order: those already on disk keep their places, with appState
    // overwritten where it stands, and new ones follow. Text that does not parse is replaced by a
    // fresh object, where appState comes after lastAction.
    struct Case { const char* onDisk; const char* keys; bool samplesKept; };

    for (const auto& c : { Case { R"({"runId": "r", "appState": "playing", "memorySamples": [1, 2]})",
                                  "runId,appState,memorySamples,cleanShutdown,lastAction,recentEvents,lastUpdatedAt", true },
                           Case { "not json", "cleanShutdown,lastAction,appState,recentEvents,lastUpdatedAt", false } })
    {
        runFile.replaceWithText (c.onDisk);
        writer.writeCleanShutdownRecord (juce::Array<juce::var> { "a", "b" });

        const auto text = runFile.loadFileAsString();
        const auto onDisk = juce::JSON::parse (text);
        EXPECT_EQ (ostrevane::test::joinedKeysOf (onDisk), c.keys) << c.onDisk;
        EXPECT_TRUE ((bool) onDisk["cleanShutdown"]);
        EXPECT_EQ (onDisk["lastAction"].toString(), "app.clean_shutdown");
        EXPECT_EQ (onDisk["appState"].toString(), "quitting");
        EXPECT_EQ (juce::JSON::toString (onDisk["recentEvents"], true), R"(["a", "b"])");
        EXPECT_EQ (onDisk.hasProperty ("memorySamples"), c.samplesKept);
        EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    }
}

// A thread stuck in a write past close()'s bounded wait is not left running over the
// writer: the writer's end waits for it, so its write is done before the memory goes.
TEST (RunRecordWriterLifetime, AThreadStuckPastCloseIsWaitedForByTheWritersEnd)
{
    ostrevane::test::ScratchFolder scratch;
    const auto runFile = scratch.file ("current-run.json");
    auto writer = std::make_unique<RunRecordWriter>();
    writer->setFile (runFile);
    writer->submit (juce::JSON::parse (R"({"appState": "first"})"), false);

    std::atomic<bool> entered { false }, release { false };
    writer->setWriteHook ([&] { entered = true; ostrevane::test::waitUntil ([&] { return release.load(); }); });
    writer->submit (juce::JSON::parse (R"({"appState": "stuck"})"), false);
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return entered.load(); }));

    EXPECT_FALSE (writer->close (false)) << "the bounded wait runs out";
    EXPECT_FALSE (writer->close (false)) << "and is not waited out again";

    // Must come before the reset, whose destructor waits for the thread that the hook is holding.
    release = true;
    writer.reset();
    EXPECT_EQ (juce::JSON::parse (runFile.loadFileAsString())["appState"].toString(), "stuck");
}

// The start's first record takes the place of the one an earlier run left (read already),
// written in place rather than moved over it, and is private to the owner like every other.
TEST_F (RunRecordWriterTest, TheFirstRecordTakesThePlaceOfAnEarlierRunsPrivately)
{
    // The earlier file is opened up to 0644, so the 0600 found below must be the writer's doing.
    runFile.replaceWithText (R"({"runId": "earlier", "appState": "idle"})");
    ::chmod (runFile.getFullPathName().toRawUTF8(), 0644);

    writer.submit (record ("first"), false);
    EXPECT_EQ (stateOnDisk(), "first");
    struct stat info {};
    ASSERT_EQ (::stat (runFile.getFullPathName().toRawUTF8(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    EXPECT_FALSE (ostrevane::diagnostics::writeNewPrivateText (runFile, "{}")) << "never over an existing file";
    EXPECT_EQ (stateOnDisk(), "first");
}
