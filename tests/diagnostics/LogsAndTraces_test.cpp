/*
 * Tests the text files kept for diagnostics: the manager's log, the native trace with its ring
 * buffer, and the compressed session prepared for an upload. The log and the trace both move a
 * full file aside under a "previous" name, so the tests read across that change. Trace lines are
 * appended to memory first and reach the file when it is flushed or written out. The upload tests
 * prepare files on worker threads, since the message thread is refused.
 */
#include "diagnostics/CaseUpload.h"
#include "diagnostics/DiagnosticLog.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/NativeTraceLog.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <malloc.h>
#include <thread>

using namespace ostrevane::diagnostics;

namespace
{
    struct LogFixture : ::testing::Test
    {
        ostrevane::test::ScratchFolder scratch;
        juce::File folder = scratch.file ("Diagnostics");
        juce::File log = folder.getChildFile ("diagnostic.log");
        DiagnosticManager manager;

        // initialise writes a line of its own, so the log is deleted to let the tests count from
        // an empty file.
        LogFixture() { manager.initialise (folder); log.deleteFile(); }

        juce::StringArray lines() const { return juce::StringArray::fromLines (log.loadFileAsString().trimEnd()); }
    };

    void append (NativeTraceLog& trace, const std::string& text)
    {
        // This prefix is 26 characters long, a number the ring calculation below depends on.
        const std::string prefix = "[thread test] 00:00.000 - ";
        trace.append (prefix.data(), prefix.size(), text.data(), text.size());
    }
}

TEST_F (LogFixture, LinesAreCutCleanedAndRotated)
{
    manager.appendDiagnosticLine (juce::String::repeatedString ("y", 600));
    manager.appendDiagnosticLine ("a\r\nb");
    const auto all = lines();
    // Two lines from each call: the 500 characters that are kept and the marker, then a and b. The
    // time stands only before the first line of a call.
    ASSERT_EQ (all.size(), 4);
    EXPECT_EQ (all[0].fromFirstOccurrenceOf (" ", false, false), juce::String::repeatedString ("y", 500));
    EXPECT_EQ (all[1], "[truncated]");
    EXPECT_TRUE (all[2].endsWith (" a"));
    EXPECT_EQ (all[3], "b");
    EXPECT_FALSE (log.loadFileAsString().containsChar ('\r'));

    // One byte over 1 MiB (1048576). The next line finds the log too large, moves it aside whole
    // and becomes the first line of a new file.
    log.replaceWithText (juce::String::repeatedString ("z", 1048577), false, false, nullptr);
    manager.appendDiagnosticLine ("fresh");
    EXPECT_EQ (folder.getChildFile ("diagnostic.previous.log").getSize(), 1048577);
    EXPECT_TRUE (lines()[0].endsWith (" fresh"));
}

TEST_F (LogFixture, TailsEndWhereTheLogStoodAtTheIncident)
{
    log.replaceWithText ("old line\n" + juce::String::repeatedString ("o", 100), false, false, nullptr);
    // The log stands at 9 + 100 = 109 bytes here. A tail that ends at this offset cannot contain
    // what is appended later.
    const auto offset = log.getSize();
    manager.appendDiagnosticLine ("after the incident");
    EXPECT_FALSE (manager.diagnosticLog().diagnosticLogTail (offset).contains ("after the incident"));

    // A rotation between the incident and the report: the old generation is read.
    log.moveFileTo (folder.getChildFile ("diagnostic.previous.log"));
    // The new log holds one short line and does not reach byte 109, which is how the tail can tell
    // that the offset belongs to the previous file.
    manager.appendDiagnosticLine ("new");
    EXPECT_TRUE (manager.diagnosticLog().diagnosticLogTail (offset).startsWith ("old line"));

    folder.getChildFile ("diagnostic.previous.log").deleteFile();
    EXPECT_TRUE (manager.diagnosticLog().diagnosticLogTail (offset + 1000000).endsWith ("new\n")) << "beyond both files: the log's own end";

    const auto session = scratch.file ("logs/ostrevane_2026-01-02_00-00-00.log");
    session.create();
    manager.diagnosticLog().setSessionLogPath (session.getFullPathName());
    // With true the call asks for the session log before this run's, and there is none yet.
    EXPECT_EQ (manager.diagnosticLog().sessionLogTail (true, -1), "") << "only this run's log";
    scratch.file ("logs/ostrevane_2026-01-01_00-00-00.log").replaceWithText ("older run");
    scratch.file ("logs/ostrevane_2025-12-31_00-00-00.log").replaceWithText ("oldest run");
    // The newest of the older logs is chosen by the date in its name. The 2025 file was written
    // last and would win if the order of writing counted.
    EXPECT_EQ (manager.diagnosticLog().sessionLogTail (true, -1), "older run");
}

TEST_F (LogFixture, WorkerLinesReachTheLogThroughTheMessageThread)
{
    // Makes this thread the message thread. A line from any other thread is posted to it and is
    // written only when the messages are pumped.
    juce::ScopedJuceInitialiser_GUI messages;
    std::thread ([&] { manager.appendDiagnosticLine ("from a worker"); }).join();
    EXPECT_FALSE (log.loadFileAsString().contains ("from a worker"));
    ASSERT_TRUE (ostrevane::test::pumpUntil ([&] { return log.loadFileAsString().contains ("from a worker"); }));
}

TEST (NativeTrace, LinesAreCutDroppedWhenFullAndRotated)
{
    ostrevane::test::ScratchFolder scratch;
    NativeTraceLog trace;
    trace.open (scratch.root, false);

    append (trace, std::string (10000, 'L'));
    trace.flushNow();
    const auto first = scratch.file ("native-trace.log").loadFileAsString();
    // The limit of 4096 applies to the text alone: the prefix comes on top, and the rest of the
    // line goes without a marker.
    EXPECT_EQ (first, "[thread test] 00:00.000 - " + juce::String::repeatedString ("L", 4096) + "\n");

    // 100 lines of about 4 KiB overfill the 256 KiB ring between two drains.
    for (int i = 0; i < 100; ++i)
        append (trace, std::string (4000, 'x'));

    trace.flushNow();
    const auto text = scratch.file ("native-trace.log").loadFileAsString();
    EXPECT_TRUE (text.trimEnd().endsWith ("trace line(s) dropped: trace buffer full"));
    // A line takes 26 + 4000 + 1 = 4027 bytes and the ring holds 262143, one less than its 256
    // KiB. So 65 lines fit (261755 bytes), and the other 35 are dropped and counted in a single
    // line.
    const auto fitted = (int) (262143 / (26 + 4000 + 1));
    EXPECT_TRUE (text.contains ("[native-trace] " + juce::String (100 - fitted) + " trace line(s) dropped")) << fitted;

    // A round of 20 lines is 80540 bytes and fits in the ring, so the flush after it loses
    // nothing. Twelve rounds add 966480 bytes, enough to make the file rotate.
    for (int i = 0; i < 12; ++i)
    {
        for (int j = 0; j < 20; ++j)
            append (trace, std::string (4000, 'r'));
        trace.flushNow();
    }

    EXPECT_TRUE (scratch.file ("native-trace.previous.log").existsAsFile());
    EXPECT_LE (scratch.file ("native-trace.log").getSize(), NativeTraceLog::fileLimitBytes);
    trace.close();

    NativeTraceLog next;
    // Opening renames both files of the run before to their last-run names and starts an empty
    // trace, so the older run can still be read.
    next.open (scratch.root, false);
    EXPECT_TRUE (scratch.file ("native-trace.last-run.log").existsAsFile());
    EXPECT_TRUE (scratch.file ("native-trace.last-run.previous.log").existsAsFile());
    EXPECT_EQ (scratch.file ("native-trace.log").getSize(), 0);
    next.close();
}

TEST (NativeTrace, LinesWrittenOutWithoutASyncAreInTheFileForItsReaders)
{
    ostrevane::test::ScratchFolder scratch;
    NativeTraceLog trace;
    trace.open (scratch.root, false);

    append (trace, "first");
    trace.writeOutNow();
    EXPECT_EQ (scratch.file ("native-trace.log").loadFileAsString(), "[thread test] 00:00.000 - first\n");

    append (trace, "second");
    // The second line is looked for through readTail, the way a report reads the trace while it is
    // still open.
    trace.writeOutNow();
    EXPECT_TRUE (NativeTraceLog::readTail (scratch.file ("native-trace.log"), scratch.file ("native-trace.previous.log"))
                     .endsWith ("second\n"));
    trace.close();
}

// The start keeps the console's lines from the moment it begins, but rotates the previous
// run's files and opens its own later: until then the previous run's trace is read under
// its own names, and the lines kept meanwhile reach this run's file once it opens.
TEST (NativeTrace, ACaptureKeepsItsLinesUntilTheFileOpensAndThePreviousRunIsReadWhereItIs)
{
    ostrevane::test::ScratchFolder scratch;
    scratch.file ("native-trace.log").replaceWithText ("last words of the previous run\n", false, false, nullptr);
    NativeTraceLog trace;
    // Asks for the file names on every call, because they change from native-trace.log to the
    // last-run names once the files are rotated.
    const auto previousTail = [&] { const auto [newer, older] = trace.previousRunFiles(); return NativeTraceLog::readTail (newer, older); };

    // Comes before beginCapture, so it is not kept: the file checked below starts with "early".
    append (trace, "before the start");
    trace.beginCapture (scratch.root);
    append (trace, "early");
    EXPECT_FALSE (trace.isOpen());
    EXPECT_EQ (previousTail(), "last words of the previous run\n") << "not rotated yet";

    trace.openCaptured (false);
    append (trace, "later");
    trace.flushNow();
    EXPECT_EQ (scratch.file ("native-trace.last-run.log").loadFileAsString(), "last words of the previous run\n");
    EXPECT_EQ (previousTail(), "last words of the previous run\n") << "rotated";
    EXPECT_EQ (scratch.file ("native-trace.log").loadFileAsString(),
               "[thread test] 00:00.000 - early\n[thread test] 00:00.000 - later\n");
    trace.close();

    NativeTraceLog closedFirst;
    closedFirst.beginCapture (scratch.root);
    closedFirst.close();
    // close() ends the capture for good, so a late openCaptured must not open a file that nobody
    // would close.
    closedFirst.openCaptured (false);
    EXPECT_FALSE (closedFirst.isOpen()) << "a capture closed before its file opened opens nothing";
}

TEST (NativeTrace, TailsStartOnALineAndReadTheOlderFileOnlyWhenNeeded)
{
    ostrevane::test::ScratchFolder scratch;
    // Builds exactly the given number of bytes from lines of 100, cutting at the front. The text
    // therefore ends on a whole line but may begin in the middle of one: 32768 bytes are a piece
    // of 68 and 327 whole lines.
    const auto lines = [] (int bytes, char c)
    {
        juce::String text;
        while (text.length() < bytes)
            text << juce::String::repeatedString (juce::String::charToString (c), 99) << "\n";
        return text.substring (text.length() - bytes);
    };

    scratch.file ("newer").replaceWithText (lines (100000, 'n'), false, false, nullptr);
    scratch.file ("older").replaceWithText (lines (100000, 'o'), false, false, nullptr);
    auto tail = NativeTraceLog::readTail (scratch.file ("newer"), scratch.file ("older"));
    EXPECT_FALSE (tail.containsChar ('o'));
    // A tail covers the last 32768 bytes and drops the broken line at its start, which leaves 327
    // lines or 32700 bytes.
    EXPECT_EQ (tail, lines (32768, 'n').fromFirstOccurrenceOf ("\n", false, false));

    scratch.file ("newer").replaceWithText (lines (1000, 'n'), false, false, nullptr);
    tail = NativeTraceLog::readTail (scratch.file ("newer"), scratch.file ("older"));
    // The newer file gives 1000 bytes, so 32768 - 1000 = 31768 come from the older one. The broken
    // line is dropped there, and the newer file follows whole.
    EXPECT_EQ (tail, lines (31768, 'o').fromFirstOccurrenceOf ("\n", false, false) + lines (1000, 'n'));
}

TEST (CaseUpload, RequestsAreCheckedAndTheSessionIsCompressedWithinItsLimit)
{
    ostrevane::test::ScratchFolder scratch;
    const auto uploads = scratch.file ("case-uploads");
    const auto session = scratch.file ("s.ovs");
    // A fixed seed gives the same session in every run. Four random letters compress well, but
    // nowhere near the 10 bytes allowed further down.
    juce::Random random (7);
    juce::MemoryBlock bytes;
    for (int i = 0; i < 100000; ++i)
        bytes.append (juce::String::charToString ((juce::juce_wchar) ('a' + random.nextInt (4))).toRawUTF8(), 1);
    session.replaceWithData (bytes.getData(), bytes.getSize());
    const juce::var crumbs (juce::JSON::parse (R"({"schema": 2, "note": "a\r\nb"})"));

    // The two names must be accepted and the empty one refused. The dot and the 129 characters
    // below must be refused too.
    for (auto* stem : { "c1", "a_b-C9", "" })
        EXPECT_EQ (isValidCaseStem (stem), juce::String (stem).isNotEmpty());
    EXPECT_FALSE (isValidCaseStem ("a.b"));
    EXPECT_FALSE (isValidCaseStem (juce::String::repeatedString ("a", 129)));

    juce::var result;
    // Run on another thread and joined at once, so the result can be read here without a lock.
    std::thread ([&] { result = prepareCaseUpload (session, uploads, "case-c1", 0, crumbs); }).join();
    EXPECT_EQ (result["error"].toString(), "invalid_max_bytes");
    std::thread ([&] { result = prepareCaseUpload (scratch.file ("missing.ovs"), uploads, "case-c1", 1000000, crumbs); }).join();
    EXPECT_EQ (result["error"].toString(), "project_not_found");

    std::thread ([&] { result = prepareCaseUpload (session, uploads, "case-c1", 1000000, crumbs); }).join();
    ASSERT_EQ (result["status"].toString(), "ready");
    const juce::File gz (result["ovsPath"].toString());
    EXPECT_EQ (gz, uploads.getChildFile ("case-c1.ovs.gz"));
    juce::FileInputStream in (gz);
    // The false leaves the source stream with this function, where it is a local.
    juce::GZIPDecompressorInputStream gunzip (&in, false, juce::GZIPDecompressorInputStream::gzipFormat);
    juce::MemoryBlock back;
    gunzip.readIntoMemoryBlock (back);
    EXPECT_EQ (back, bytes);
    // The note holds a real carriage return once parsed, and it must not reach the file as a raw
    // character.
    EXPECT_FALSE (juce::File (result["breadcrumbsPath"].toString()).loadFileAsString().containsChar ('\r'));

    std::thread ([&] { result = prepareCaseUpload (session, uploads, "case-c1", 10, crumbs); }).join();
    EXPECT_EQ (result["status"].toString(), "too_large");
    EXPECT_GT ((int) result["ovsBytes"], 10);
    // A result over the limit leaves no file behind, not even the one from the successful call
    // before it.
    EXPECT_FALSE (gz.exists());

    // Prepared again, because the failed call removed the file that the discard below needs.
    std::thread ([&] { result = prepareCaseUpload (session, uploads, "case-c1", 1000000, crumbs); }).join();
    scratch.file ("elsewhere.txt").replaceWithText ("x");
    // Only the first path counts: the second is relative and the third lies outside the uploads
    // folder, so both are skipped and the answer is 1.
    EXPECT_EQ (discardCaseUploadFiles (uploads, { gz.getFullPathName(), "rel.txt", scratch.file ("elsewhere.txt").getFullPathName() }), 1);
    EXPECT_FALSE (gz.exists());
    EXPECT_TRUE (scratch.file ("elsewhere.txt").exists());

    juce::ScopedJuceInitialiser_GUI messages;
    EXPECT_EQ (prepareCaseUpload (session, uploads, "case-c1", 1000000, crumbs)["error"].toString(), "message_thread");
}

TEST (NativeTrace, TheConsoleHookAllocatesNothing)
{
    ostrevane::test::ScratchFolder scratch;
    NativeTraceLog trace;
    trace.open (scratch.root, false);
    const std::string prefix = "[thread message] 00:00.000 - ", text (74, 'x');
    // One line goes in before the first measurement, so anything set up by a first call is not
    // counted.
    trace.append (prefix.data(), prefix.size(), text.data(), text.size());

    // What the heap holds is unchanged by a thousand lines (full ring included).
    const auto before = ::mallinfo2();
    // A line takes 29 + 74 + 1 = 104 bytes, so 4000 of them come to 416000, more than the ring can
    // hold at once.
    for (int i = 0; i < 4000; ++i)
        trace.append (prefix.data(), prefix.size(), text.data(), text.size());
    const auto after = ::mallinfo2();

    // The first figure is the memory in use from the ordinary heap, the second that of large
    // blocks mapped on their own. Both are compared, so that an allocation of either kind shows
    // up.
    EXPECT_EQ (after.uordblks, before.uordblks);
    EXPECT_EQ (after.hblkhd, before.hblkhd);
    trace.close();
}
