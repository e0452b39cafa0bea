/*
 * Tests how a file service replaces a file so that a reader finds the old bytes or the new ones. A
 * chunked write begins with the size and SHA-256 of the content, which yields an id; chunks are
 * appended under it in order, and a commit verifies them before the target changes. A one-shot
 * write does the same in a single call. The tests compare the exact JSON answers and list folders
 * to find leftover temporary files. The last test runs the writer in a child process that kills
 * itself at a chosen step, then inspects the target.
 */
#include "services/FileServiceFixture.h"

#include "base/JsonWriter.h"
#include "services/Base64Text.h"
#include "services/Sha256.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

using ostrevane::services::Sha256;
using ostrevane::services::FileService;
using ostrevane::services::AtomicWriteTransactions;
using ostrevane::test::FileServiceFixture;
using ostrevane::test::json;

namespace
{
    // The text goes in without escaping, so it suits messages that hold no quotes or backslashes.
    juce::String failure (const juce::String& text)
    {
        return R"({"success":false,"error":")" + text + "\"}";
    }

    juce::String sha (const std::string& bytes)  { return Sha256::ofBytes (bytes.data(), bytes.size()); }
    juce::String b64 (const std::string& bytes)  { return ostrevane::services::base64::encodeRfc4648 (bytes.data(), bytes.size()); }

    // Lists whatever the folder holds, subfolders and temporary files included, so an exact
    // comparison also proves that nothing was left behind.
    juce::StringArray atomicNamesIn (const juce::File& folder)
    {
        juce::StringArray names;

        for (auto& entry : std::filesystem::directory_iterator (folder.getFullPathName().toStdString()))
            names.add (juce::String (entry.path().filename().string()));

        // Directory order is unspecified, so the names are sorted. The sort is case-sensitive,
        // which puts "Sessions" before "doc.json" as the expected lists have it.
        names.sort (false);
        return names;
    }

    /** A service with a hand-driven wall clock. */
    struct ClockedFixture
    {
        ClockedFixture() : f (hooks()) {}

        FileService::Hooks hooks()
        {
            FileService::Hooks h;
            // The hook captures this, so the fixture must stay where it was built; a copy would
            // read the clock of the first one.
            h.atomicWrites.wallClockMs = [this] { return nowMs; };
            return h;
        }

        // Announces the hash of content without sending any of it. A refused begin has no writeId,
        // so the result is then an empty string.
        juce::String begin (const juce::String& name, juce::int64 size, const std::string& content = {})
        {
            return f.service->beginAtomicWrite (f.inDocuments (name), size, sha (content))["writeId"].toString();
        }

        // Declared before f so that the clock has its value when the service is constructed with
        // the hook.
        juce::int64 nowMs = 1'700'000'000'000;
        FileServiceFixture f;
    };

    const std::string oldContent = "old session content";
    // 24676 bytes: three full chunks and a last one of 100, so both full and short chunks occur.
    const std::string newContent (3 * 8192 + 100, 'n');
} // namespace

TEST (AtomicWrites, ChunksThenCommitReplaceTheTargetExactly)
{
    FileServiceFixture f;
    auto& s = *f.service;
    const auto target = s.getSessionsDir().getChildFile ("Song/song.ovs");
    ASSERT_TRUE (target.getParentDirectory().createDirectory());
    ASSERT_TRUE (target.replaceWithText (oldContent));

    // The hash arrives in upper case with white space around it and is accepted all the same.
    const auto begun = s.beginAtomicWrite (target.getFullPathName(), (juce::int64) newContent.size(),
                                           "  " + sha (newContent).toUpperCase() + "\n");
    const auto id = begun["writeId"].toString();
    EXPECT_EQ (json (begun), R"({"success":true,"writeId":")" + id + R"(","maxChunkBytes":8192})");
    EXPECT_EQ (id.length(), 32);
    EXPECT_TRUE (id.containsOnly ("0123456789abcdef"));
    // Neither begin nor the chunks may alter the target; it is read again after the last chunk,
    // just before the commit.
    EXPECT_EQ (target.loadFileAsString(), juce::String (oldContent));

    for (size_t offset = 0; offset < newContent.size(); offset += 8192)
    {
        const auto chunk = newContent.substr (offset, 8192);
        // nextOffset is the total received so far: 8192, 16384, 24576 and finally 24676.
        EXPECT_EQ (json (s.appendAtomicWriteChunk (id, (juce::int64) offset, b64 (chunk))),
                   R"({"success":true,"nextOffset":)" + juce::String ((juce::int64) (offset + chunk.size())) + "}");
    }

    EXPECT_EQ (target.loadFileAsString(), juce::String (oldContent));
    EXPECT_EQ (json (s.commitAtomicWrite (id)),
               R"({"success":true,"path":")" + target.getFullPathName() + R"(","size":)" + juce::String ((int) newContent.size()) + "}");
    EXPECT_EQ (target.loadFileAsString().toStdString(), newContent);
    EXPECT_EQ (atomicNamesIn (target.getParentDirectory()), juce::StringArray ("song.ovs"));
    // A commit uses up its id, so repeating it answers as for an unknown one.
    EXPECT_EQ (json (s.commitAtomicWrite (id)), failure (AtomicWriteTransactions::notFound));

    // Zero bytes: begin and commit at once leave an empty file.
    const auto empty = s.beginAtomicWrite (target.getFullPathName(), 0, sha (""))["writeId"].toString();
    EXPECT_TRUE (s.commitAtomicWrite (empty)["success"]);
    EXPECT_EQ (target.getSize(), 0);
}

TEST (AtomicWrites, BeginValidatesSizeAndHash)
{
    FileServiceFixture f;
    auto& s = *f.service;
    const auto target = f.inDocuments ("a.json");
    const auto good = sha ("");

    // Begin checks only the form of the hash, so the hash of empty content can go with any size.
    // The largest size allowed is 268435456 bytes (256 MiB) itself.
    const struct { juce::int64 size; juce::String hash; bool accepted; } cases[] = {
        { 0,         good,                               true },
        { 268435456, good,                               true },
        { 268435457, good,                               false },
        { -1,        good,                               false },    // "expectedBytes" missing
        { 0,         " " + good.toUpperCase() + "\t",    true },
        { 0,         good.dropLastCharacters (1),        false },
        { 0,         good + "0",                         false },
        { 0,         good.replaceSection (10, 1, "g"),   false },
        { 0,         "",                                 false },
    };

    for (auto& c : cases)
    {
        const auto answer = s.beginAtomicWrite (target, c.size, c.hash);

        // Each accepted write is aborted at once. Left open, the 256 MiB case would count towards
        // the limits on open writes, and its temporary file would show up in the listing at the
        // end.
        if (c.accepted)
            EXPECT_TRUE (s.abortAtomicWrite (answer["writeId"].toString())["success"]) << c.size << " " << c.hash;
        else
            EXPECT_EQ (json (answer), failure (AtomicWriteTransactions::invalidSizeOrHash)) << c.size << " " << c.hash;
    }

    EXPECT_EQ (atomicNamesIn (s.getDocumentsRoot()), juce::StringArray ("Sessions"));
}

TEST (AtomicWrites, OpenTransactionsAreBoundedByCountAndAnnouncedBytes)
{
    ClockedFixture c;
    auto& s = *c.f.service;
    juce::StringArray ids;

    // Zero-byte writes reach the limit on the count without using the byte budget. The names
    // differ because a second begin for the same target would replace the first.
    for (int i = 0; i < 16; ++i)
        ids.add (c.begin ("t" + juce::String (i), 0));

    EXPECT_FALSE (ids.contains ({}));
    EXPECT_EQ (json (s.beginAtomicWrite (c.f.inDocuments ("t16"), 0, sha (""))), failure (AtomicWriteTransactions::capacityBusy));
    // One commit frees one slot, which the next begin takes.
    EXPECT_TRUE (s.commitAtomicWrite (ids[0])["success"]);
    EXPECT_TRUE (c.begin ("t16", 0).isNotEmpty());

    // The first id was already committed, so its abort finds nothing. The second "t16" is not in
    // the list and stays open, but it announced 0 bytes and takes nothing from the budget tested
    // next.
    for (auto& id : ids)
        s.abortAtomicWrite (id);

    // Two 256 MiB announcements fill the budget; one of them leaves room for another.
    const auto big = (juce::int64) 268435456;
    const auto first = c.begin ("big1", big);
    EXPECT_TRUE (first.isNotEmpty());
    EXPECT_TRUE (c.begin ("big2", big).isNotEmpty());
    // The two open writes announced 536870912 bytes together, so even a single further byte is
    // refused, although only three of the sixteen slots are in use.
    EXPECT_EQ (json (s.beginAtomicWrite (c.f.inDocuments ("small"), 1, sha ("x"))), failure (AtomicWriteTransactions::capacityBusy));

    // A refused begin leaves no temporary file behind.
    EXPECT_FALSE (atomicNamesIn (s.getDocumentsRoot()).joinIntoString (" ").contains ("small"));
}

TEST (AtomicWrites, ANewBeginDropsIdleAndSupersededTransactions)
{
    ClockedFixture c;
    auto& s = *c.f.service;

    const auto superseded = c.begin ("same.ovs", 1, "x");
    const auto current = c.begin ("same.ovs", 1, "x");
    // The second begin for the same target ended the first write, whose id is now unknown.
    EXPECT_EQ (json (s.appendAtomicWriteChunk (superseded, 0, b64 ("x"))), failure (AtomicWriteTransactions::notFound));
    EXPECT_TRUE (s.appendAtomicWriteChunk (current, 0, b64 ("x"))["success"]);

    // Exactly the limit is kept; one millisecond more is dropped by the next begin.
    const auto kept = c.begin ("kept", 1, "k");
    const auto dropped = c.begin ("dropped", 1, "d");
    c.nowMs += 1;
    // An empty chunk is valid: it renews the time of last use without moving the offset, so the
    // real chunk below still starts at 0.
    EXPECT_TRUE (s.appendAtomicWriteChunk (kept, 0, b64 ("")) ["success"]);      // refreshes only "kept"
    c.nowMs += 120000;
    // Idle writes are removed during a begin, not by the clock alone. By now "kept" has been idle
    // for exactly 120000 ms and "dropped" for 120001.
    c.begin ("trigger", 0);

    EXPECT_TRUE (s.appendAtomicWriteChunk (kept, 0, b64 ("k"))["success"]);
    EXPECT_EQ (json (s.appendAtomicWriteChunk (dropped, 0, b64 ("d"))), failure (AtomicWriteTransactions::notFound));
    // This write had received its only byte, but it was last used before the clock moved, so it
    // was dropped as well: complete content does not protect an idle write.
    EXPECT_EQ (json (s.commitAtomicWrite (current)), failure (AtomicWriteTransactions::notFound));
    EXPECT_FALSE (atomicNamesIn (s.getDocumentsRoot()).joinIntoString (" ").contains ("dropped_temp"));
}

TEST (AtomicWrites, AppendChecksChunkOffsetAndSize)
{
    FileServiceFixture f;
    auto& s = *f.service;
    // 16385 bytes, one more than two full chunks hold.
    const std::string content (8192 + 8193, 'c');
    const auto id = s.beginAtomicWrite (f.inDocuments ("c.bin"), (juce::int64) content.size(), sha (content))["writeId"].toString();

    // Refused before the id is looked up: an unknown id still answers the chunk text.
    EXPECT_EQ (json (s.appendAtomicWriteChunk ("unknown", 0, b64 (std::string (8193, 'c')))), failure (AtomicWriteTransactions::invalidChunk));
    EXPECT_EQ (json (s.appendAtomicWriteChunk (id, 0, "not base64!")), failure (AtomicWriteTransactions::invalidChunk));
    // The same unknown id with a valid chunk now answers notFound, which fixes the order: first
    // the chunk, then the id.
    EXPECT_EQ (json (s.appendAtomicWriteChunk ("unknown", 0, b64 ("c"))), failure (AtomicWriteTransactions::notFound));

    EXPECT_TRUE (s.appendAtomicWriteChunk (id, 0, b64 (content.substr (0, 8192)))["success"]);

    // The next offset is 8192. A repeated chunk, an overlap, a gap and a negative offset are all
    // refused, and the write stays usable, as the append at 8192 shows.
    for (auto offset : { (juce::int64) 0, (juce::int64) 8191, (juce::int64) 8193, (juce::int64) -1 })
        EXPECT_EQ (json (s.appendAtomicWriteChunk (id, offset, b64 ("c"))), failure (AtomicWriteTransactions::offsetMismatch)) << offset;

    // Within the chunk limit but past the announced size.
    EXPECT_TRUE (s.appendAtomicWriteChunk (id, 8192, b64 (std::string (8000, 'c')))["success"]);
    // From 16192, 194 bytes would end at 16386, one past the announced size; 193 bytes end exactly
    // on it.
    EXPECT_EQ (json (s.appendAtomicWriteChunk (id, 16192, b64 (std::string (194, 'c')))), failure (AtomicWriteTransactions::offsetMismatch));
    EXPECT_EQ (json (s.appendAtomicWriteChunk (id, 16192, b64 (std::string (193, 'c')))), R"({"success":true,"nextOffset":16385})");
    // The commit verifies the hash, so its success also shows that no refused chunk reached the
    // file.
    EXPECT_TRUE (s.commitAtomicWrite (id)["success"]);
}

TEST (AtomicWrites, AFailedCommitLeavesTheTargetAndForgetsTheWrite)
{
    FileServiceFixture f;
    auto& s = *f.service;
    const auto target = s.getDocumentsRoot().getChildFile ("doc.json");
    ASSERT_TRUE (target.replaceWithText (oldContent));

    // In the second case the length is right and only the hash can reveal the error; in the first
    // a byte is missing.
    const struct { const char* name; std::string announcedHashOf; std::string sent; } cases[] = {
        { "bytes missing", "abcd", "abc" },
        { "wrong hash",    "abcd", "abce" },
    };

    for (auto& c : cases)
    {
        const auto id = s.beginAtomicWrite (target.getFullPathName(), 4, sha (c.announcedHashOf))["writeId"].toString();
        s.appendAtomicWriteChunk (id, 0, b64 (c.sent));
        EXPECT_EQ (json (s.commitAtomicWrite (id)), failure (AtomicWriteTransactions::verificationFailed)) << c.name;
        // A failed commit ends the write too, so a caller has to start again with a new begin.
        EXPECT_EQ (json (s.commitAtomicWrite (id)), failure (AtomicWriteTransactions::notFound)) << c.name;
        EXPECT_EQ (target.loadFileAsString(), juce::String (oldContent)) << c.name;
        EXPECT_EQ (atomicNamesIn (target.getParentDirectory()), juce::StringArray ("Sessions", "doc.json")) << c.name;
    }

    // An unknown id is answered without an error text, unlike in append and commit.
    EXPECT_EQ (json (s.abortAtomicWrite ("unknown")), R"({"success":false})");
    const auto aborted = s.beginAtomicWrite (target.getFullPathName(), 1, sha ("x"))["writeId"].toString();
    EXPECT_EQ (json (s.abortAtomicWrite (aborted)), R"({"success":true})");
    EXPECT_EQ (atomicNamesIn (target.getParentDirectory()), juce::StringArray ("Sessions", "doc.json"));
}

TEST (AtomicWrites, OneShotChecksTheHashBeforeTouchingTheDisk)
{
    FileServiceFixture f;
    auto& s = *f.service;
    const auto target = s.getDocumentsRoot().getChildFile ("new/folder/doc.json");
    const juce::MemoryBlock bytes ("line\nfeed", 9);

    EXPECT_EQ (json (s.writeFileAtomic (target.getFullPathName(), bytes, sha ("other"))), failure (AtomicWriteTransactions::oneShotHashMismatch));
    // Looks at "new", the topmost missing folder: with a wrong hash not even the folders are
    // created. The valid write below creates both of them.
    EXPECT_FALSE (target.getParentDirectory().getParentDirectory().exists());

    EXPECT_EQ (json (s.writeFileAtomic (target.getFullPathName(), bytes, sha ("line\nfeed"))),
               R"({"success":true,"path":")" + target.getFullPathName() + R"(","size":9})");
    EXPECT_EQ (target.loadFileAsString(), "line\nfeed");       // line feeds stay line feeds
    EXPECT_EQ (atomicNamesIn (target.getParentDirectory()), juce::StringArray ("doc.json"));
}

TEST (AtomicWrites, DestroyingTheServiceDeletesOpenTemporaryFiles)
{
    FileServiceFixture f;
    f.service->beginAtomicWrite (f.inDocuments ("open.json"), 1, sha ("x"));
    // The Sessions folder and the temporary file; the target itself does not exist before a
    // commit.
    EXPECT_EQ (atomicNamesIn (f.service->getDocumentsRoot()).size(), 2);
    // Copied first, because the service is gone when the folder is listed.
    const auto root = f.service->getDocumentsRoot();
    f.service.reset();
    EXPECT_EQ (atomicNamesIn (root), juce::StringArray ("Sessions"));
}

//==============================================================================
// A writer killed at any point leaves the target whole: old bytes or new bytes.
namespace
{
    // The child is a separate process, so the parent passes it the kill step and the kind of write
    // through environment variables.
    constexpr const char* killStepVariable = "OSTREVANE_TEST_KILL_AT";
    constexpr const char* oneShotVariable = "OSTREVANE_TEST_ONE_SHOT";

    // Parent and child each derive the path from their own service, so both must see the same home
    // folder to mean the same file.
    juce::File childTarget (const FileService& service) { return service.getSessionsDir().getChildFile ("killed.ovs"); }

    // The body that runChild starts under this name. Its exit code is 0 after a successful chunked
    // commit; a run that reaches its kill step does not return at all.
    const ostrevane::test::ChildBody killedWriter { "atomic-write-killed", []
    {
        // Step names: "chunk<N>" after chunk N was written, or a commit step.
        const juce::String killAt (std::getenv (killStepVariable));
        // The observer refers to this counter and to killAt, so both are declared before the
        // service that calls it and outlive it.
        int chunksWritten = 0;

        FileService::Hooks hooks;
        hooks.atomicWrites.observer = [&] (AtomicWriteTransactions::Step step)
        {
            using S = AtomicWriteTransactions::Step;
            // Chunks are numbered from 1 as they are written; a step not listed here gets the name
            // "replaced".
            const auto name = step == S::chunkWritten    ? "chunk" + juce::String (++chunksWritten)
                            : step == S::syncing         ? juce::String ("syncing")
                            : step == S::temporarySynced ? juce::String ("synced")
                            : step == S::verified        ? juce::String ("verified")
                                                         : juce::String ("replaced");
            // SIGKILL cannot be caught, so no destructor or cleanup runs after it, much as in a
            // sudden crash of the process.
            if (name == killAt)
                std::raise (SIGKILL);
        };

        FileService service (ostrevane::KnownFolders::fromProcessEnvironment(),
                             juce::File (juce::String (std::getenv ("HOME")) + "/tmp"), std::move (hooks));
        const auto target = childTarget (service).getFullPathName();

        // The answer is not checked here: both one-shot cases expect a kill, so returning 0
        // already fails the parent's check of the exit code.
        if (std::getenv (oneShotVariable) != nullptr)
        {
            service.writeFileAtomic (target, juce::MemoryBlock (newContent.data(), newContent.size()), sha (newContent));
            return 0;
        }

        const auto id = service.beginAtomicWrite (target, (juce::int64) newContent.size(), sha (newContent))["writeId"].toString();

        for (size_t offset = 0; offset < newContent.size(); offset += 8192)
            service.appendAtomicWriteChunk (id, (juce::int64) offset, b64 (newContent.substr (offset, 8192)));

        return service.commitAtomicWrite (id)["success"] ? 0 : 1;
    } };
} // namespace

TEST (AtomicWrites, AKilledWriterNeverLeavesAHalfWrittenTarget)
{
    // The new bytes are expected only once the replacement has happened; at each earlier step the
    // old ones must remain. No step is called "never", so that child runs to its end and shows
    // that the writer works when left alone.
    const struct { const char* killAt; bool oneShot; bool expectNew; } cases[] = {
        { "chunk1",   false, false },
        { "chunk3",   false, false },
        { "synced",   false, false },
        { "verified", false, false },
        { "replaced", false, true },
        { "synced",   true,  false },
        { "verified", true,  false },
        { "never",    false, true },
    };

    for (auto& c : cases)
    {
        // Each case has its own home, so a temporary file left by a killed child cannot affect the
        // next one.
        ostrevane::test::ScopedScratchHome home;
        ostrevane::services::FileService parentView (ostrevane::KnownFolders::fromProcessEnvironment(), home.home.getChildFile ("tmp"));
        const auto target = childTarget (parentView);
        ASSERT_TRUE (target.replaceWithText (oldContent));

        auto environment = home.environment();
        environment.add (juce::String (killStepVariable) + "=" + c.killAt);

        if (c.oneShot)
            environment.add (juce::String (oneShotVariable) + "=1");

        const auto result = ostrevane::test::runChild ("atomic-write-killed", 20000, environment);
        const bool killed = juce::String (c.killAt) != "never";
        // A death by signal is reported as 128 plus the signal number, 137 for SIGKILL. This
        // proves that the step was reached; otherwise an untouched target could pass without any
        // kill.
        EXPECT_EQ (result.exitCode, killed ? 128 + SIGKILL : 0) << c.killAt << result.output;

        const auto content = target.loadFileAsString().toStdString();
        // The whole content is compared, so a target cut short after some chunk would match
        // neither text.
        EXPECT_EQ (content, c.expectNew ? newContent : oldContent) << c.killAt << (c.oneShot ? " one shot" : "");
    }
}
