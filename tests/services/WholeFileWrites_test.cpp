/*
 * Puts the FileService calls that replace a whole file through the same hard cases: a full disk,
 * existing permissions, targets that are not files and very long names. A shared table wraps the
 * calls in one signature, so each test loops over it and expects the same result from all of them.
 * Cases that limit or kill the process run in a child, which reports through its exit code. The
 * last tests follow the temporary sibling itself, through the sweep after a killed write and
 * through a folder that is swapped before the rename.
 */
#include "app/StartupSweeps.h"
#include "services/FileService.h"
#include "services/Sha256.h"
#include "services/TemporarySibling.h"
#include "services/WrittenFolders.h"
#include "support/ChildProcess.h"
#include "services/FileServiceFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::services;
using test::FileServiceFixture;

juce::String base64Of (const std::string& bytes)
{
    juce::MemoryOutputStream out;
    juce::Base64::convertToBase64 (out, bytes.data(), bytes.size());
    return out.toString();
}

// The length comes from the string rather than from a closing zero, so bytes with zeros in them
// are kept whole.
juce::MemoryBlock block (const std::string& bytes)   { return { bytes.data(), bytes.size() }; }
juce::String shaOf (const std::string& bytes)         { return Sha256::ofBytes (bytes.data(), bytes.size()).toLowerCase(); }

/** The writers that replace a whole file, each writing bytes to path. */
struct Writer
{
    // Also sent to the child process to choose the writer, so names must differ from each other.
    const char* name;
    // Answers the service's own result; the tests read its success field.
    std::function<juce::var (FileService&, const juce::String& path, const std::string& bytes)> write;
};

std::vector<Writer> wholeFileWriters()
{
    return {
        { "fs.writeFileBase64", [] (FileService& s, const juce::String& p, const std::string& b) { return s.writeFileBase64 (p, base64Of (b)); } },
        { "fs.writeFile",       [] (FileService& s, const juce::String& p, const std::string& b) { return s.writeFile (p, juce::String (b)); } },
        { "fs.writeFileAtomic", [] (FileService& s, const juce::String& p, const std::string& b) { return s.writeFileAtomic (p, block (b), shaOf (b)); } },
        { "chunked atomic write", [] (FileService& s, const juce::String& p, const std::string& b)
            {
                // Size and hash are declared before any data is sent. If this call is refused the
                // id is empty, and the failure then has to show in the answer to the commit.
                const auto id = s.beginAtomicWrite (p, (juce::int64) b.size(), shaOf (b))["writeId"].toString();
                // The 9010 new bytes go as two chunks, 8192 at offset 0 and 818 at offset 8192.
                // Answers to single chunks are not looked at, so a failed one must make the commit
                // fail.
                for (size_t offset = 0; offset < b.size(); offset += 8192)
                    s.appendAtomicWriteChunk (id, (juce::int64) offset, base64Of (b.substr (offset, 8192)));
                return s.commitAtomicWrite (id);
            } },
    };
}

// The old content fits under the 4096-byte limit of the full-disk test and the new content does
// not. Both letters and lengths differ, so a partly replaced file cannot pass for the old one.
const std::string oldBytes (2010, 'o'), newBytes (9010, 'n');

// A disk that fills up after 4096 bytes: the file size limit makes every later write
// fail as a full disk does (EFBIG in place of ENOSPC).
const test::ChildBody fullDiskWriter { "whole-file-write-full-disk", []
{
    const auto writerName = juce::String (std::getenv ("OSTREVANE_TEST_WRITER"));
    FileServiceFixture f;
    const auto target = f.service->getSessionsDir().getChildFile ("song.ovs");

    // Exit code 2 means the set-up failed, 1 that a check failed and 3 that no writer has the
    // given name.
    if (! target.replaceWithData (oldBytes.data(), oldBytes.size()))
        return 2;

    // By default this signal ends the process. Ignored, it lets the write return an error that the
    // service can report.
    std::signal (SIGXFSZ, SIG_IGN);
    // The limit holds for the whole process and its hard half cannot be raised again without
    // privilege, which is why this runs in a child.
    const rlimit limit { 4096, 4096 };
    ::setrlimit (RLIMIT_FSIZE, &limit);

    for (auto& writer : wholeFileWriters())
    {
        if (writerName != writer.name)
            continue;

        const auto answer = writer.write (*f.service, target.getFullPathName(), newBytes);
        juce::MemoryBlock kept;
        target.loadFileAsData (kept);
        const bool oldKept = kept.getSize() == oldBytes.size() && std::string (static_cast<const char*> (kept.getData()), kept.getSize()) == oldBytes;
        // The target must be the only file left: a half-written sibling would make it two.
        const bool noSibling = f.service->getSessionsDir().findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no).size() == 1;
        // The conditional binds last, so 0 needs all three: a reported failure, the old bytes and
        // no sibling.
        return ! (bool) answer["success"] && oldKept && noSibling ? 0 : 1;
    }

    return 3;
} };

TEST (WholeFileWrites, AFullDiskLeavesTheOldFileWholeAndReportsTheFailure)
{
    for (auto& writer : wholeFileWriters())
    {
        SCOPED_TRACE (writer.name);
        // Each writer gets a home and a child of its own, so one failure leaves nothing behind for
        // the next.
        test::ScopedScratchHome home;
        auto environment = home.environment();
        environment.add ("OSTREVANE_TEST_WRITER=" + juce::String (writer.name));
        const auto result = test::runChild ("whole-file-write-full-disk", 20000, environment);
        EXPECT_EQ (result.exitCode, 0) << result.output;
    }
}

TEST (WholeFileWrites, AReplacedFileKeepsItsPermissions)
{
    for (auto& writer : wholeFileWriters())
    {
        // A rename puts a new file in place of the old one, so the mode has to be carried over.
        // The modes cover a private, a group-readable and an executable file.
        for (const mode_t mode : { (mode_t) 0600, (mode_t) 0640, (mode_t) 0755 })
        {
            // The mode is shown in hexadecimal, so 0600 appears as 180.
            SCOPED_TRACE (juce::String (writer.name) + " " + juce::String::toHexString ((int) mode));
            FileServiceFixture f;
            const auto target = f.service->getSessionsDir().getChildFile ("song.ovs");
            ASSERT_TRUE (target.replaceWithText ("old"));
            ASSERT_EQ (::chmod (target.getFullPathName().toRawUTF8(), mode), 0);

            EXPECT_TRUE ((bool) writer.write (*f.service, target.getFullPathName(), "new bytes")["success"]);
            struct stat info {};
            ASSERT_EQ (::stat (target.getFullPathName().toRawUTF8(), &info), 0);
            // The wider mask also covers the setuid, setgid and sticky bits, so a stray one would
            // be noticed.
            EXPECT_EQ (info.st_mode & 07777, mode);
        }
    }
}

// A write names a file: whatever else holds the name (a FIFO, a socket; for a privileged
// user a device node such as /dev/null) is refused and left as it was, never swapped for
// a plain file by the rename.
TEST (WholeFileWrites, ATargetThatIsNoFileIsRefusedAndLeftAsItWas)
{
    struct Kind { const char* name; std::function<bool (const juce::File&)> make; mode_t type; };
    // Opening a FIFO for writing normally waits for a reader, so a writer that did not check first
    // could hang here. mknod makes the socket's name without a listening process.
    const std::vector<Kind> kinds {
        { "fifo",   [] (const juce::File& f) { return ::mkfifo (f.getFullPathName().toRawUTF8(), 0600) == 0; }, S_IFIFO },
        { "socket", [] (const juce::File& f) { return ::mknod (f.getFullPathName().toRawUTF8(), S_IFSOCK | 0600, 0) == 0; }, S_IFSOCK },
    };

    for (auto& writer : wholeFileWriters())
        for (auto& kind : kinds)
        {
            SCOPED_TRACE (juce::String (writer.name) + " over a " + kind.name);
            FileServiceFixture f;
            const auto target = f.service->getSessionsDir().getChildFile ("song.ovs");
            ASSERT_TRUE (kind.make (target));

            EXPECT_FALSE ((bool) writer.write (*f.service, target.getFullPathName(), "new bytes")["success"]);
            struct stat info {};
            // lstat looks at the name itself, so a link put in its place would not pass for what
            // it points to.
            ASSERT_EQ (::lstat (target.getFullPathName().toRawUTF8(), &info), 0);
            EXPECT_EQ (info.st_mode & S_IFMT, kind.type);
            EXPECT_EQ (f.service->getSessionsDir().getNumberOfChildFiles (juce::File::findFiles, "*_temp*"), 0);
        }
}

TEST (WholeFileWrites, NamesUpToTheLongestAFileSystemTakesCanBeWritten)
{
    // Byte lengths of the target's name; the last one is made of two-byte characters.
    struct Name { const char* what; juce::String name; };
    // Four bytes are kept for ".ovs", so the count is the length of the whole name.
    const auto ascii = [] (int bytes) { return juce::String::repeatedString ("a", bytes - 4) + ".ovs"; };
    // A sibling name that adds to the target's would pass 255 bytes for the longest of these, so
    // it has to be shortened. The two-byte name is 125 × 2 + 4 = 254 bytes and must not be cut
    // inside a character; the long extension leaves only "x" in front to shorten.
    const Name names[] {
        { "237 bytes",                  ascii (237) },
        { "242 bytes",                  ascii (242) },
        { "250 bytes",                  ascii (250) },
        { "255 bytes",                  ascii (255) },
        { "255 bytes, no extension",    juce::String::repeatedString ("b", 255) },
        { "254 bytes of UTF-8",         juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 125) + ".ovs" },
        { "an extension of 250 bytes",  "x." + juce::String::repeatedString ("e", 250) },
    };

    for (auto& writer : wholeFileWriters())
    {
        for (const auto& n : names)
        {
            SCOPED_TRACE (juce::String (writer.name) + ", " + n.what);
            FileServiceFixture f;
            const auto folder = f.service->getSessionsDir();
            const auto target = folder.getChildFile (n.name);
            // Guards the table itself: a longer name would fail because of the file system, not
            // the writer.
            ASSERT_LE (n.name.getNumBytesAsUTF8(), 255u);

            const auto answer = writer.write (*f.service, target.getFullPathName(), "the new bytes");
            EXPECT_TRUE ((bool) answer["success"]) << test::json (answer);
            EXPECT_EQ (target.loadFileAsString(), "the new bytes");
            EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, "*").size(), 1) << "no sibling is left";
        }
    }
}

// A writer killed between flushing its sibling and renaming it, in a project folder
// outside the program's roots (a session saved to ~/Music/Project).
const test::ChildBody killedProjectWriter { "whole-file-write-killed-in-project", []
{
    FileService::Hooks hooks;
    hooks.atomicWrites.observer = [] (AtomicWriteTransactions::Step step)
    {
        // SIGKILL cannot be caught, so no destructor gets to remove the sibling, and its bytes are
        // already flushed.
        if (step == AtomicWriteTransactions::Step::temporarySynced)
            std::raise (SIGKILL);
    };

    FileService service (KnownFolders::fromProcessEnvironment(), juce::File (juce::String (std::getenv ("HOME")) + "/tmp"), std::move (hooks));
    const auto project = juce::File (juce::String (std::getenv ("HOME"))).getChildFile ("Music/Project");
    project.createDirectory();
    // The folder lies outside the program's own roots, so the write needs it allowed first.
    service.addAllowedRoot (project.getFullPathName());
    // The process should die inside this call; reaching the return means the hook never fired.
    service.writeFileAtomic (project.getChildFile ("target.ovs").getFullPathName(), block (newBytes), shaOf (newBytes));
    return 1;
} };

TEST (WholeFileWrites, TheNextStartSweepsWhatAKilledWriteLeftInAProjectFolder)
{
    test::ScopedScratchHome home;
    const auto project = home.home.getChildFile ("Music/Project");
    const auto result = test::runChild ("whole-file-write-killed-in-project", 20000, home.environment());
    // A child ended by a signal is reported as 128 plus its number, here 137.
    ASSERT_EQ (result.exitCode, 128 + SIGKILL) << result.output;

    // Searches anew on each call, so the same lambda counts before and after the sweep.
    const auto leftovers = [&] { return project.findChildFiles (juce::File::findFiles, false, "target_temp*.ovs").size(); };
    ASSERT_EQ (leftovers(), 1) << "the killed write left its sibling";

    // A file a person named like one stays.
    const auto kept = project.getChildFile ("target_temp2.ovs");
    ASSERT_TRUE (kept.replaceWithText ("mine"));

    FileService next (KnownFolders::fromProcessEnvironment(), home.home.getChildFile ("tmp"));
    // The killed process had noted the folder on disk before it died, which is how a new service
    // knows where to look.
    EXPECT_EQ (next.getWrittenFolders()->earlierRuns(), juce::Array<juce::File> { project });
    // The time passed lies five seconds ahead, later than both files were made, so the person's
    // file is not spared for being too new.
    EXPECT_EQ (sweepLeftoverTemporaries (next, juce::Time::getCurrentTime() + juce::RelativeTime::seconds (5)), 1);
    EXPECT_EQ (leftovers(), 1) << "only the person's file is left";
    EXPECT_TRUE (kept.existsAsFile());
    EXPECT_TRUE (next.getWrittenFolders()->earlierRuns().isEmpty()) << "swept folders are forgotten";
    // A further service reads the list from disk, showing that the folder was forgotten there and
    // not just in memory.
    EXPECT_TRUE (FileService (KnownFolders::fromProcessEnvironment(), home.home.getChildFile ("tmp")).getWrittenFolders()->earlierRuns().isEmpty());
}

} // namespace

namespace
{
TEST (WholeFileWrites, ASiblingIsRenamedInTheFolderItWasMadeInWhateverThePathLeadsToSince)
{
    test::ScratchFolder scratch;
    const auto folder = scratch.file ("root/swap"), outside = scratch.file ("outside");
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (outside.createDirectory());
    const auto target = folder.getChildFile ("song.ovs");

    // The sibling takes over an open descriptor of the folder. A descriptor stays with the folder
    // itself when its name is moved.
    TemporarySibling sibling (files::UniqueFd (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), target, false);
    ASSERT_TRUE (sibling.isValid());
    ASSERT_TRUE (sibling.writeAt (0, "new", 3));
    ASSERT_TRUE (sibling.sync());
    EXPECT_EQ (sibling.sizeOnDisk(), 3);
    EXPECT_EQ (sibling.sha256OnDisk(), Sha256::ofBytes ("new", 3));

    // The folder's name now leads out of the root.
    ASSERT_TRUE (folder.moveFileTo (scratch.file ("root/kept")));
    ASSERT_TRUE (outside.createSymbolicLink (folder, true));

    // By path the target now leads into outside through the link, but the rename works from the
    // held folder, so the file lands in root/kept.
    EXPECT_EQ (sibling.replaceTarget (target), "");
    EXPECT_EQ (scratch.file ("root/kept/song.ovs").loadFileAsString(), "new");
    // Links and folders are counted too, so nothing at all may have been made outside.
    EXPECT_EQ (outside.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}
} // namespace
