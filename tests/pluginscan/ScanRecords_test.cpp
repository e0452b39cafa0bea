/*
 * Tests what a scan remembers about plug-in files: compatible class ids, failures carried over
 * between runs, and a scan log of limited size. The file-backed memories are filled, saved and
 * loaded again in a scratch folder, with a dirty flag that tells whether memory and file differ.
 * Failure records belong to one file and one host and count at most once per run. Hand-written XML
 * supplies odd counts, a missing host and duplicates.
 */
#include "pluginscan/CompatibilityMemory.h"
#include "pluginscan/FailureMemory.h"
#include "pluginscan/ScanLogBuffer.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using namespace ostrevane::pluginscan;
using ostrevane::test::ScratchFolder;

TEST (ScanRecords, DescribesEverySkipReason)
{
    // Codes are matched with their case, so "Timeout" gives nothing. A cancelled scan and an
    // unknown code have no text either, so callers have to expect an empty result.
    const struct { const char* code; const char* text; } cases[] {
        { "32_bit", "32-bit plug-in" }, { "timeout", "scan timed out" }, { "crashed", "crashed the scan" },
        { "no_types", "no usable plug-in found" }, { "other_processor", "built for ARM processors only" },
        { "intel_only", "built for Intel Macs only" }, { "apple_silicon_only", "built for Apple silicon Macs only" },
        { "cancelled", "" }, { "", "" }, { "Timeout", "" },
    };
    for (auto& c : cases)
        EXPECT_EQ (describeSkipReason (c.code), c.text) << c.code;
}

TEST (ScanRecords, VstCompatibleClassIdFollowsTheVst2Layout)
{
    // The id is 16 bytes written as hex: "VST" (565354), the four bytes of the number with the
    // highest first (44656C79), then nine characters of the name in lower case. "tape echo" fills
    // those nine, so "Deluxe" is cut off; "AB" fills two and zeros fill the rest.
    EXPECT_EQ (vst2CompatibleClassId (0x44656C79, "Tape Echo Deluxe"), "56535444656C7974617065206563686F");
    EXPECT_EQ (vst2CompatibleClassId (1, "AB"), "56535400000001616200000000000000");
}

TEST (ScanRecords, ReadsModuleInfoWithCommentsAndTrailingCommas)
{
    // Of the four classes only the second counts: the first id has 34 digits instead of 32, the
    // third has another category, and the fourth does not begin with 565354. The two old ids
    // differ only in case, so they become one, in upper case.
    const juce::String text = R"({
        // a comment
        "Name": "x // not a comment",
        "Classes": [
            { "CID": "565354aabbccdd00112233445566778899", "Category": "Audio Module Class" },
            { "CID": "56535444656C7974617065206563686F", "Category": "Audio Module Class", },
            { "CID": "56535444656C7974617065206563686E", "Category": "Component Controller Class" },
            { "CID": "00000044656C7974617065206563686F", "Category": "Audio Module Class" },
        ],
        /* block */ "Compatibility": [ { "New": "X", "Old": [ "abcdefabcdefabcdefabcdefabcdefab", "ABCDEFABCDEFABCDEFABCDEFABCDEFAB", ], }, ],
    })";

    EXPECT_EQ (readModuleInfoCompatibleIds (text),
               juce::StringArray ({ "56535444656C7974617065206563686F", "ABCDEFABCDEFABCDEFABCDEFABCDEFAB" }));
    // The comma counts as trailing although a comment stands between it and the bracket. The
    // spaces on both sides of the comment stay, which gives the two in the result.
    EXPECT_EQ (stripJsonCommentsAndTrailingCommas ("[1, /* x */ ]"), "[1  ]");
    // Valid JSON that is not an object, and text that does not parse, both give an empty list
    // rather than an error.
    EXPECT_TRUE (readModuleInfoCompatibleIds ("[1, 2]").isEmpty());
    EXPECT_TRUE (readModuleInfoCompatibleIds ("{ broken").isEmpty());
}

TEST (ScanRecords, CompatibilityRecordsSurviveASaveAndLoad)
{
    ScratchFolder scratch;
    const auto file = scratch.file ("plugin-compat.xml");
    CompatibilityMemory memory (file);
    memory.records["/a/A.vst3"] = { "ABCDEFABCDEFABCDEFABCDEFABCDEFAB" };
    // An empty list has to survive as well: a record without ids is not the same as no record.
    memory.records["/a/B.vst3"] = {};
    // The map is filled directly here, so the flag is set by hand; save clears it.
    memory.dirty = true;
    ASSERT_TRUE (memory.save());
    EXPECT_FALSE (memory.dirty);

    // A second object on the same file, so that the comparison sees what was written to disk and
    // not what the first one still holds.
    CompatibilityMemory again (file);
    again.load();
    EXPECT_EQ (again.records, memory.records);
}

//==============================================================================
TEST (ScanRecords, ScanLogKeepsItsHeadItsTailAndCountsTheRest)
{
    ScanLogBuffer log;
    for (int i = 1; i <= 2500; ++i)
        log.add ("line " + juce::String (i), false);

    const auto lines = log.render();
    ASSERT_EQ (lines.size(), 500 + 2 + 1500);
    EXPECT_EQ (lines[0], "line 1");
    EXPECT_EQ (lines[499], "line 500");
    EXPECT_EQ (lines[500], "linesDropped=500");
    EXPECT_EQ (lines[501], "failureLinesKept=0 failureLinesDropped=0");
    EXPECT_EQ (lines[502], "line 1001");
    EXPECT_EQ (lines[lines.size() - 1], "line 2500");
}

TEST (ScanRecords, ScanLogKeepsFailureLinesPushedOutOfItsTail)
{
    ScanLogBuffer log;
    for (int i = 0; i < 500; ++i)
        log.add ("head", false);
    // The head is full, so these 2001 failures and the plain line compete for 1500 places in the
    // tail. The oldest 502 are pushed out, failures 0 to 501. Of these, 500 are kept apart and two
    // are lost.
    for (int i = 0; i < 1500 + 501; ++i)
        log.add ("failure " + juce::String (i), true);
    log.add ("plain", false);

    const auto lines = log.render();
    // Failure lines that were pushed out of the tail but kept apart do not count as dropped.
    EXPECT_EQ (lines[500], "linesDropped=2");
    EXPECT_EQ (lines[501], "failureLinesKept=500 failureLinesDropped=2");
    EXPECT_EQ (lines[502], "failure 0");
}

TEST (ScanRecords, ScanLogCutsLongLinesAtACharacterBoundary)
{
    juce::String line;
    for (int i = 0; i < 1000; ++i)
        line << juce::String::fromUTF8 ("\xe2\x82\xac");    // three bytes each

    ScanLogBuffer log;
    log.add (line, false);
    const auto kept = log.render()[0];
    const auto head = kept.upToFirstOccurrenceOf (" ...truncatedBytes=", false, false);
    // 341 whole characters make 1023 bytes, and one more would make 1026. A cut at exactly 1024
    // would split a character. The line has 3000 bytes, so 1977 are reported as cut.
    EXPECT_EQ (head.getNumBytesAsUTF8(), 1023u);
    EXPECT_EQ (kept.fromFirstOccurrenceOf ("truncatedBytes=", false, false), "1977");
}

TEST (ScanRecords, ClassifiesFailureLines)
{
    // One sign of trouble is enough: exception=1 makes a failure even with outcome=ok, and so does
    // a bad outcome with both flags at 0. Lines about cleared blocks and skipped known failures
    // count too.
    const struct { const char* line; bool failure; } cases[] {
        { "pluginAttemptFinished index=1 exception=0 scanFailed=0 outcome=ok id=/a", false },
        { "pluginAttemptFinished index=1 exception=1 scanFailed=0 outcome=ok id=/a", true },
        { "pluginAttemptFinished index=1 exception=0 scanFailed=0 outcome=timeout id=/a", true },
        { "clearedScanBlock=/a", true }, { "skipKnownFailed=VST3 /a", true }, { "candidate=VST3 /a", false },
    };
    for (auto& c : cases)
        EXPECT_EQ (isScanFailureLine (c.line), c.failure) << c.line;
}

//==============================================================================
namespace
{
    // An empty runs leaves the failedRuns attribute out, which is a different case from "0".
    // Nothing is escaped, so the arguments must not contain characters that are special in XML.
    juce::String failedElement (const juce::String& file, const juce::String& reason, const juce::String& runs)
    {
        return "<FAILED format=\"VST3\" file=\"" + file + "\" reason=\"" + reason + "\" reasonCode=\"" + reason + "\""
             + (runs.isEmpty() ? juce::String() : " failedRuns=\"" + runs + "\"")
             + " lastFailedRunId=\"r\"><PLUGIN name=\"\" format=\"VST3\" category=\"\" manufacturer=\"\" version=\"\" file=\""
             + file + "\" uniqueId=\"0\" isInstrument=\"0\" fileTime=\"0\" infoUpdateTime=\"0\" numInputs=\"0\" numOutputs=\"0\""
             + " isShell=\"0\" hasARAExtension=\"0\" uid=\"0\"/></FAILED>";
    }

    // host is a whole attribute with its leading space, or empty to leave it out. Each call
    // replaces the entire file.
    void writeFailures (const juce::File& f, const juce::String& host, const juce::String& children)
    {
        f.replaceWithText ("<?xml version=\"1.0\"?><PLUGIN_SCAN_FAILURES version=\"1\"" + host + ">" + children + "</PLUGIN_SCAN_FAILURES>");
    }
} // namespace

TEST (ScanRecords, FailureMemoryReadsCountsAndDropsBadRecords)
{
    ScratchFolder scratch;
    const auto file = scratch.file ("plugin-scan-failures.xml");
    const auto host = " host=\"" + hostIdentity() + "\"";
    // Counts of 0 and -3 and a missing count are all read as 1. The last record is dropped because
    // "Crashed" does not match its reason code in case.
    writeFailures (file, host, failedElement ("/a.so", "timeout", "0") + failedElement ("/b.so", "crashed", "-3")
                                   + failedElement ("/c.so", "no_types", "") + failedElement ("/d.so", "Crashed", "5"));

    FailureMemory memory (file);
    memory.load();
    const auto all = memory.getAll();
    ASSERT_EQ (all.size(), 3);
    for (auto& r : all)
        EXPECT_EQ (r.failedRuns, 1) << r.file;
    EXPECT_EQ (memory.find ("/d.so"), nullptr);
    // Correcting counts and dropping a bad record on load does not ask for a save.
    EXPECT_FALSE (memory.isDirty());

    // Without the host every record goes, and the next save writes this build's host.
    writeFailures (file, "", failedElement ("/a.so", "timeout", "4"));
    // Loading again replaces what was in memory, so the three earlier records must not remain.
    memory.load();
    EXPECT_TRUE (memory.getAll().isEmpty());
    ASSERT_TRUE (memory.save());
    const auto root = juce::parseXML (file);
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (root->getStringAttribute ("host"), hostIdentity());
    EXPECT_EQ (root->getNumChildElements(), 0);
}

TEST (ScanRecords, FailuresCountOncePerRun)
{
    ScratchFolder scratch;
    const auto plugin = scratch.file ("P.so");
    plugin.replaceWithText ("x");

    FailureMemory memory (scratch.file ("f.xml"));
    memory.recordFailure ("VST3", plugin.getFullPathName(), FailureReason::timeout, "P");
    // A second failure in the same run replaces the reason but leaves the count at 1. The empty
    // name does not overwrite "P".
    memory.recordFailure ("VST3", plugin.getFullPathName(), FailureReason::crashed, {});
    auto record = memory.find (plugin.getFullPathName());
    ASSERT_NE (record, nullptr);
    EXPECT_EQ (record->failedRuns, 1);
    EXPECT_EQ (record->reasonCode, "crashed");
    EXPECT_EQ (record->name, "P");
    EXPECT_TRUE (record->stillMatchesFile());

    // A record saved by an earlier run counts that run too.
    ASSERT_TRUE (memory.save());
    // Swapping the run id in the saved file makes the record look like one from another run. After
    // the load the next failure belongs to a new run, so the count goes from 1 to 2.
    auto text = memory.getAll()[0].lastFailedRunId;
    scratch.file ("f.xml").replaceWithText (scratch.file ("f.xml").loadFileAsString().replace (text, "an-earlier-run"));
    memory.load();
    memory.recordFailure ("VST3", plugin.getFullPathName(), FailureReason::timeout, {});
    EXPECT_EQ (memory.find (plugin.getFullPathName())->failedRuns, 2);

    EXPECT_TRUE (memory.forget (plugin.getFullPathName()));
    EXPECT_EQ (memory.find (plugin.getFullPathName()), nullptr);
}

// Two records of one file: the first read stands, so forgetting the file really
// unblocks it, and the saved file no longer names it.
TEST (ScanRecords, DuplicateFailureRecordsCollapseSoForgetUnblocks)
{
    ScratchFolder scratch;
    const auto file = scratch.file ("plugin-scan-failures.xml");
    writeFailures (file, " host=\"" + hostIdentity() + "\"",
                   failedElement ("/x.vst3", "timeout", "3") + failedElement ("/x.vst3", "crashed", "3"));

    FailureMemory memory (file);
    memory.load();
    EXPECT_EQ (memory.getAll().size(), 1);
    EXPECT_EQ (memory.find ("/x.vst3")->reasonCode, "timeout");
    // The file on disk still holds both records, so collapsing them has to mark the memory as
    // changed.
    EXPECT_TRUE (memory.isDirty());

    EXPECT_TRUE (memory.forget ("/x.vst3"));
    EXPECT_EQ (memory.find ("/x.vst3"), nullptr);
    ASSERT_TRUE (memory.save());
    EXPECT_FALSE (file.loadFileAsString().contains ("/x.vst3"));
}

TEST (ScanRecords, FailureChecksAnswerFromMemory)
{
    ScratchFolder scratch;
    FailureMemory memory (scratch.file ("f.xml"));
    FailureRecord gone;
    gone.file = scratch / "Gone.vst3";
    gone.format = "VST3";
    gone.failedRuns = 2;

    FailureCheckSnapshot checks;
    // The file was never created, yet the record still applies: a snapshot that has checked
    // nothing lets the failure stand.
    EXPECT_TRUE (checks.stillApplies (gone));    // before any check
}
