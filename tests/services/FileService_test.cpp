/*
 * Checks the file commands on a real scratch folder. A test usually prepares the disk directly,
 * calls one method of the service, compares its JSON answer as exact text and then looks at the
 * disk again, so wording, member order and the way a path is repeated are all part of what is
 * fixed here. Two gates get their own tests: the guard that deletions pass through, and the
 * allowed roots that atomic writes must stay inside. Failures are also checked for what they leave
 * behind, such as temporary siblings or a changed target.
 */
#include "services/FileServiceFixture.h"

#include "base/JsonWriter.h"
#include "base/PathPolicy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using ostrevane::FileService;
using ostrevane::test::FileServiceFixture;
using ostrevane::test::json;

namespace
{
    // Gives the text as a JSON string with its quotes and escapes, ready to be joined into an
    // expected answer.
    juce::String quoted (const juce::String& text)
    {
        return juce::JSON::toString (text);
    }

    // Makes a symbolic link, with the target first as in ln -s. The target need not exist; a link
    // that cannot be made throws and so fails the test.
    void link (const juce::String& target, const juce::String& linkPath)
    {
        std::filesystem::create_symlink (target.toStdString(), linkPath.toStdString());
    }

    // Lists a folder through the standard library, which includes names starting with a dot, so a
    // hidden temporary file would show up. A missing folder throws instead of passing as an empty
    // one.
    juce::StringArray namesIn (const juce::File& folder)
    {
        juce::StringArray names;

        for (auto& entry : std::filesystem::directory_iterator (folder.getFullPathName().toStdString()))
            names.add (juce::String (entry.path().filename().string()));

        // The iteration order is unspecified, so the names are sorted, with case counting, before
        // they are compared.
        names.sort (false);
        return names;
    }
} // namespace

TEST (FileService, FolderQueriesAnswerTheRootsAndCreateThem)
{
    FileServiceFixture f;
    // The fixture's environment holds only HOME, so both roots are expected at their default
    // places below it.
    const auto documentsRoot = f.home.getChildFile ("Documents/Ostrevane Pro");
    const auto appDataRoot = f.home.getChildFile (".config/Ostrevane Pro");

    // "fs.getAppDataDir" is the documents root: pages depend on that name.
    EXPECT_EQ (json (f.service->getAppDataDirAnswer()), "{\"path\":" + quoted (documentsRoot.getFullPathName()) + "}");
    EXPECT_EQ (json (f.service->getAppSupportDirAnswer()), "{\"path\":" + quoted (appDataRoot.getFullPathName()) + "}");
    EXPECT_EQ (json (f.service->getSessionsDirAnswer()), "{\"path\":" + quoted (documentsRoot.getFullPathName() + "/Sessions") + "}");
    // Nothing in this test creates the folders, so they can only come from the service.
    EXPECT_TRUE (documentsRoot.getChildFile ("Sessions").isDirectory());
    EXPECT_TRUE (appDataRoot.isDirectory());
}

TEST (FileService, ReadFileAnswersTextOrTheRawPathInItsError)
{
    FileServiceFixture f;
    const auto file = f.scratch.file ("doc.json");

    // UTF-16 with its byte-order mark, UTF-8 with and without one.
    const unsigned char utf16[] = { 0xff, 0xfe, 'h', 0, 'i', 0 };
    // The mark ff fe means little-endian, so the six bytes on disk are the mark and two
    // characters, and the answer is "hi" without the mark.
    ASSERT_TRUE (file.replaceWithData (utf16, sizeof (utf16)));
    EXPECT_EQ (json (f.service->readFile (file.getFullPathName())), R"({"success":true,"contents":"hi"})");

    ASSERT_TRUE (file.replaceWithText (juce::String::fromUTF8 ("\xef\xbb\xbf" "caf\xc3\xa9")));
    // The byte-order mark must not come through as a first, invisible character of the contents.
    EXPECT_EQ (f.service->readFile (file.getFullPathName())["contents"].toString(), juce::String::fromUTF8 ("caf\xc3\xa9"));

    // A folder is "not found", and the text carries the path as it was sent.
    const auto sent = f.path ("x/../doc.json/..");
    EXPECT_EQ (json (f.service->readFile (sent)), R"({"success":false,"error":"File not found: )" + sent + "\"}");
    EXPECT_EQ (json (f.service->readFile ("")), R"({"success":false,"error":"File not found: "})");
}

TEST (FileService, AFileThatCannotBeOpenedIsAFailureNotAnEmptyDocument)
{
    // Root ignores file modes, so the failing open is injected.
    FileService::Hooks hooks;
    // A null stream is how the hook reports a failed open. It has to be set before the fixture is
    // built, because the constructor moves the hooks into the service.
    hooks.openForReading = [] (const juce::File&) { return std::unique_ptr<juce::InputStream>(); };
    FileServiceFixture f (std::move (hooks));

    const auto file = f.scratch.file ("session.json");
    // The file really exists, so the "File not found" answer is ruled out and only the failing
    // open is left to report.
    ASSERT_TRUE (file.replaceWithText ("{}"));
    const auto path = file.getFullPathName();

    EXPECT_EQ (json (f.service->readFile (path)), R"({"success":false,"error":"Failed to read file: )" + path + "\"}");
    EXPECT_EQ (json (f.service->readFileBase64 (path)), R"({"success":false,"error":"Failed to read file: )" + path + "\"}");
}

TEST (FileService, WriteFileEndsLinesWithCrLfAndReplacesTheWholeFile)
{
    FileServiceFixture f;
    // The notes folder does not exist yet; the first write has to create it.
    const auto target = f.scratch.file ("notes/a.txt");

    // Only a "\n" without a "\r" before it gains one. In "a\r\nb\n" the first line end is already
    // complete and stays, the second grows, and five characters become six bytes. A "\r" on its
    // own is left alone, and an empty text makes an empty file.
    const struct { const char* text; const char* bytes; } cases[] = {
        { "a\nb",          "a\r\nb" },
        { "a\r\nb\n",      "a\r\nb\r\n" },
        { "\n\n",          "\r\n\r\n" },
        { "lone\rcr",      "lone\rcr" },
        { "",              "" },
    };

    for (auto& c : cases)
    {
        EXPECT_EQ (json (f.service->writeFile (target.getFullPathName(), c.text)), R"({"success":true})");
        // Read back as raw bytes, so no text conversion can hide which line ends were written.
        juce::MemoryBlock written;
        ASSERT_TRUE (target.loadFileAsData (written));
        EXPECT_EQ (written.toString(), juce::String (c.bytes)) << c.text;
    }

    // No temporary sibling stays behind.
    EXPECT_EQ (namesIn (target.getParentDirectory()), juce::StringArray ("a.txt"));

    // A target that cannot be replaced (a folder) fails with the raw path.
    const auto folder = f.path ("notes");
    EXPECT_EQ (json (f.service->writeFile (folder, "x")), R"({"success":false,"error":"Failed to write file: )" + folder + "\"}");
    // The failed write to the folder must not have touched what is in it.
    EXPECT_EQ (namesIn (target.getParentDirectory()), juce::StringArray ("a.txt"));
}

TEST (FileService, Base64ReadsInTheMemoryBlockFormAndWritesRfc4648)
{
    FileServiceFixture f;
    const auto file = f.scratch.file ("data/blob.bin");
    const auto path = file.getFullPathName();

    // RFC 4648 in, over a longer file; the parent folder is created.
    EXPECT_EQ (json (f.service->writeFileBase64 (path, "YWJj")),
               R"({"success":true,"path":")" + path + R"(","size":3})");
    // The answer gives size 3, the count of decoded bytes and not of the four base64 characters.
    EXPECT_EQ (file.loadFileAsString(), "abc");

    // The framework's own text out: "3.gI1X" is not RFC 4648 ("YWJj").
    EXPECT_EQ (json (f.service->readFileBase64 (path)), R"({"success":true,"base64":"3.gI1X","size":3})");

    // An empty text is valid and empties the file: "abc" is gone, and the read then gives "0."
    // with size 0.
    EXPECT_TRUE (f.service->writeFileBase64 (path, "")["success"]);
    EXPECT_EQ (json (f.service->readFileBase64 (path)), R"({"success":true,"base64":"0.","size":0})");

    // A line end, a short group, too much padding, a leading space and the form that reading
    // returns. Because of the last one, a page cannot send the text it read straight back to the
    // write command.
    for (auto* bad : { "YWJj\n", "YWJ", "Y===", " YWJj", "3.gI1X" })
    {
        // Written anew for each text. It must survive the call, which shows that the text is
        // decoded before the file is opened for writing.
        ASSERT_TRUE (file.replaceWithText ("kept"));
        EXPECT_EQ (json (f.service->writeFileBase64 (path, bad)), R"({"success":false,"error":"Invalid base64 data"})") << bad;
        EXPECT_EQ (file.loadFileAsString(), "kept");
    }

    // A missing file is a failure, unlike the existing empty one above.
    EXPECT_EQ (json (f.service->readFileBase64 (f.path ("none"))),
               R"({"success":false,"error":"File not found: )" + f.path ("none") + "\"}");
}

TEST (FileService, ListingsExistenceAndFolders)
{
    FileServiceFixture f;
    const auto folder = f.scratch.file ("list");
    ASSERT_TRUE (folder.getChildFile ("sub").createDirectory());
    ASSERT_TRUE (folder.getChildFile (".hidden").replaceWithText ("12345"));

    // The slash at the end must not turn up doubled in the paths of the entries.
    auto entries = f.service->listDir (folder.getFullPathName() + "/");
    // Two entries means that the name starting with a dot is listed too.
    ASSERT_EQ (entries.size(), 2);

    // The order of a listing is not fixed, so each entry is judged by its name and not by its
    // position.
    for (auto& entry : *entries.getArray())
    {
        const auto name = entry["name"].toString();
        EXPECT_EQ (entry["path"].toString(), folder.getChildFile (name).getFullPathName());
        EXPECT_EQ ((bool) entry["isDirectory"], name == "sub");
        EXPECT_EQ ((bool) entry["isFile"], name == ".hidden");
        // Folders answer 0 whatever the file system reports for them; the file holds five bytes.
        EXPECT_EQ ((juce::int64) entry["size"], name == "sub" ? 0 : 5);
        EXPECT_GT ((juce::int64) entry["lastModified"], 0);
    }

    // A missing folder and a path that is a file both give an empty array rather than an error.
    EXPECT_EQ (json (f.service->listDir (f.path ("missing"))), "[]");
    EXPECT_EQ (json (f.service->listDir (folder.getChildFile (".hidden").getFullPathName())), "[]");

    // The size member appears only for a file, so here and for a folder it is left out instead of
    // being 0.
    EXPECT_EQ (json (f.service->fileExists ("")), R"({"exists":false,"isFile":false,"isDirectory":false})");
    EXPECT_EQ (json (f.service->fileExists (folder.getFullPathName())), R"({"exists":true,"isFile":false,"isDirectory":true})");
    EXPECT_EQ (json (f.service->fileExists (folder.getFullPathName() + "/.hidden")),
               R"({"exists":true,"isFile":true,"isDirectory":false,"size":5})");

    // ensureDir: existing folder, new nested folder, a file in the way, the empty path.
    EXPECT_TRUE (f.service->ensureDir (folder.getFullPathName())["success"]);
    // Creates both levels at once and answers with the tidied path, without the slashes at the
    // end.
    EXPECT_EQ (json (f.service->ensureDir (f.path ("new/deep//"))),
               R"({"success":true,"path":")" + f.path ("new/deep") + "\"}");
    // A file of that name counts as a failure, since the caller could not put anything below it.
    EXPECT_FALSE (f.service->ensureDir (folder.getFullPathName() + "/.hidden")["success"]);
    EXPECT_EQ (json (f.service->ensureDir ("")), R"({"success":false,"path":""})");
}

TEST (FileService, CopiesAndRenames)
{
    FileServiceFixture f;
    const auto source = f.scratch.file ("a.wav");
    ASSERT_TRUE (source.replaceWithText ("audio"));
    const auto src = source.getFullPathName();

    // Copying a file onto itself must count as done. Opening the target for writing first would
    // empty the source.
    EXPECT_EQ (json (f.service->copyFile (src, src)), R"({"success":true,"path":")" + src + R"(","size":5})");
    EXPECT_EQ (json (f.service->copyFile (f.path ("none.wav"), f.path ("b.wav"))),
               R"({"success":false,"error":"Source file not found: )" + f.path ("none.wav") + "\"}");

    const auto copy = f.path ("out/b.wav");
    ASSERT_TRUE (f.scratch.file ("out").createDirectory());
    // The old target has 16 bytes and the new content 5, so writing over it without replacing it
    // would leave a tail.
    ASSERT_TRUE (f.scratch.file ("out/b.wav").replaceWithText ("older and longer"));
    EXPECT_EQ (json (f.service->copyFile (src, copy)), R"({"success":true,"path":")" + copy + R"(","size":5})");
    EXPECT_EQ (juce::File (copy).loadFileAsString(), "audio");
    // No temporary sibling is left next to the copy.
    EXPECT_EQ (namesIn (f.scratch.file ("out")), juce::StringArray ("b.wav"));

    // Rename never replaces: both files stay.
    EXPECT_EQ (json (f.service->renameFile (src, copy)),
               R"({"success":false,"exists":true,"error":"A file already exists at: )" + copy + "\"}");
    // The refused rename has not moved the source; only the next one, to a free path, does.
    EXPECT_TRUE (source.existsAsFile());

    // The folder "moved" does not exist yet, so the rename has to create it.
    const auto renamed = f.path ("moved/A.wav");
    EXPECT_EQ (json (f.service->renameFile (src, renamed)), R"({"success":true,"path":")" + renamed + "\"}");
    EXPECT_FALSE (source.exists());
    // The target exists here as well, but it is the source itself, so the rule against replacing
    // does not apply.
    EXPECT_EQ (json (f.service->renameFile (renamed, renamed)), R"({"success":true,"path":")" + renamed + "\"}");
    // Only files are renamed: an existing folder is answered like a missing source.
    EXPECT_EQ (json (f.service->renameFile (f.path ("moved"), f.path ("m2"))),
               R"({"success":false,"error":"Source file not found: )" + f.path ("moved") + "\"}");
}

TEST (FileService, CopyIfDifferentComparesContentNotOnlySize)
{
    FileServiceFixture f;
    const auto source = f.scratch.file ("src.bin");
    const auto dest = f.scratch.file ("dst/dst.bin");
    ASSERT_TRUE (source.replaceWithText ("abcd"));
    const auto destPath = dest.getFullPathName();

    // With no target there is nothing to compare, so the file is copied and its folder created.
    EXPECT_EQ (json (f.service->copyFileIfDifferent (source.getFullPathName(), destPath)),
               R"({"success":true,"copied":true,"path":")" + destPath + R"(","size":4})");

    // An old date makes a needless rewrite visible, because writing the file would set the present
    // time.
    const auto past = juce::Time (2001, 1, 1, 0, 0);
    ASSERT_TRUE (dest.setLastModificationTime (past));
    // When nothing is copied the answer has no size member, only "copied" as false and the path.
    EXPECT_EQ (json (f.service->copyFileIfDifferent (source.getFullPathName(), destPath)),
               R"({"success":true,"copied":false,"path":")" + destPath + "\"}");
    EXPECT_EQ (dest.getLastModificationTime(), past);

    // Again four bytes long, so a comparison by size would call the files equal; only the last
    // byte differs.
    ASSERT_TRUE (dest.replaceWithText ("abcX"));
    EXPECT_TRUE (f.service->copyFileIfDifferent (source.getFullPathName(), destPath)["copied"]);
    EXPECT_EQ (dest.loadFileAsString(), "abcd");
    EXPECT_EQ (namesIn (dest.getParentDirectory()), juce::StringArray ("dst.bin"));
}

TEST (FileService, DeleteGuardRefusesWithItsTexts)
{
    FileServiceFixture f;
    auto& s = *f.service;
    const auto home = f.home.getFullPathName();
    const auto documentsRoot = s.getDocumentsRoot().getFullPathName();

    // A session folder outside the roots, listed in both index files.
    const auto sessionFolder = f.scratch.file ("music/Song");
    ASSERT_TRUE (sessionFolder.getChildFile ("audio").createDirectory());
    // The list starts with a number, which must be skipped without giving up on the entries after
    // it. The relative folderPath guards nothing, since it names no fixed place.
    ASSERT_TRUE (s.getAppDataRoot().getChildFile ("sessions-index.json")
                   .replaceWithText (R"([1, {"folderPath": ")" + sessionFolder.getFullPathName()
                                     + R"("}, {"folderPath": "relative/Other"}])"));
    // The second index names a session by its file, under projectPath. Both index files and both
    // member names have to be honoured.
    ASSERT_TRUE (s.getDocumentsRoot().getChildFile ("sessions-index.json")
                   .replaceWithText (R"([{"projectPath": ")" + f.path ("elsewhere/take.ovs") + R"("}])"));
    // The folder really exists, so the permission expected for it below comes from the relative
    // entry being ignored.
    ASSERT_TRUE (f.scratch.file ("relative/Other").createDirectory());

    // An empty refusal means that deleting is allowed. Paths are resolved before they are judged,
    // so "/a/.." is refused as "/" and "elsewhere/take.OVS/../take.ovs" as "elsewhere/take.ovs",
    // and the text shows the resolved form. A folder is refused when it is protected itself, when
    // it contains a protected folder, or when it is or contains a listed session. A file inside a
    // listed session stays deletable.
    const struct { juce::String path, refusal; } cases[] = {
        { "",                    R"(Refusing to delete "": not an absolute path.)" },
        { "tmp/x",               R"(Refusing to delete "tmp/x": not an absolute path.)" },
        { "/",                   R"(Refusing to delete the filesystem root "/".)" },
        { "/a/..",               R"(Refusing to delete the filesystem root "/".)" },
        { home,                  "Refusing to delete the protected folder \"" + home + "\"." },
        { home + "/Documents",   "Refusing to delete the protected folder \"" + home + "/Documents\"." },
        // The first listed folder decides: the sessions folder comes before its parent.
        { documentsRoot + "/",   "Refusing to delete \"" + documentsRoot + "\": it contains the protected folder \""
                                   + documentsRoot + "/Sessions\"." },
        { documentsRoot + "/Library", "Refusing to delete the protected folder \"" + documentsRoot + "/Library\"." },
        { f.scratch.root.getFullPathName(),
          "Refusing to delete \"" + f.scratch.root.getFullPathName() + "\": it contains the protected folder \"" + home + "\"." },
        { home + "/.config",
          "Refusing to delete the protected folder \"" + home + "/.config\"." },
        { sessionFolder.getFullPathName(),
          "Refusing to delete \"" + sessionFolder.getFullPathName() + "\": it holds \"" + sessionFolder.getFullPathName()
            + "\", a session in Ostrevane's session list." },
        { f.path ("music"),
          "Refusing to delete \"" + f.path ("music") + "\": it holds \"" + sessionFolder.getFullPathName()
            + "\", a session in Ostrevane's session list." },
        { f.path ("elsewhere/take.OVS/../take.ovs"),
          "Refusing to delete \"" + f.path ("elsewhere/take.ovs") + "\": it holds \"" + f.path ("elsewhere/take.ovs")
            + "\", a session in Ostrevane's session list." },
        // Allowed: a file inside a listed session, a relative index entry, a plain file.
        { sessionFolder.getFullPathName() + "/audio/take1.wav", "" },
        { f.path ("relative/Other"), "" },
        { documentsRoot + "/Sessions/x.ovs", "" },
    };

    for (auto& c : cases)
        EXPECT_EQ (s.checkDeleteAllowed (c.path), c.refusal) << c.path;

    // deleteFile adds "refused" to the guard's text, so a page can tell a refusal from a deletion
    // that failed.
    EXPECT_EQ (json (s.deleteFile ("/")), R"({"success":false,"refused":true,"error":"Refusing to delete the filesystem root \"/\"."})");
}

TEST (FileService, DeleteNeverFollowsALinkOutOfWhatItDeletes)
{
    FileServiceFixture f;
    auto& s = *f.service;

    // A link on the way to a protected folder does not disguise it.
    link (f.home.getFullPathName(), f.path ("homelink"));
    // The path is judged by where the link leads, which is the protected Documents folder, but the
    // message repeats the path that was asked for.
    EXPECT_EQ (s.checkDeleteAllowed (f.path ("homelink/Documents")),
               "Refusing to delete the protected folder \"" + f.path ("homelink/Documents") + "\".");

    // The link itself may go: only the link is removed.
    EXPECT_TRUE (s.deleteFile (f.path ("homelink"))["success"]);
    // The home folder is protected, yet the link to it could go: the last part of the path is not
    // followed when deleting.
    EXPECT_TRUE (f.home.isDirectory());

    // A folder holding a link to outside files: the folder goes, the outside files stay.
    const auto outside = f.scratch.file ("outside/keep.txt");
    ASSERT_TRUE (outside.create().wasOk());
    const auto doomed = f.scratch.file ("doomed");
    // A file with a dotted name two levels down: the deletion must find it, or the folder could
    // not be removed.
    ASSERT_TRUE (doomed.getChildFile ("deep/.hidden").create().wasOk());
    // The link sits below the top level, so the rule has to hold for the whole recursion and not
    // just for the path passed in.
    link (f.path ("outside"), doomed.getFullPathName() + "/deep/out");

    EXPECT_EQ (json (s.deleteFile (doomed.getFullPathName())), R"({"success":true})");
    EXPECT_FALSE (doomed.exists());
    EXPECT_TRUE (outside.existsAsFile());

    // A path that does not exist is a success, since the state that was asked for is already
    // there.
    EXPECT_EQ (json (s.deleteFile (f.path ("never/was"))), R"({"success":true})");
}

TEST (FileService, AtomicWritesStayInsideTheRoots)
{
    FileServiceFixture f;
    auto& s = *f.service;

    // Being inside is strict, so a root itself does not count. The path with "/../x" starts with
    // the text of the root but resolves to a place beside it, which a comparison of plain prefixes
    // would let through.
    const struct { juce::String path; bool inside; } cases[] = {
        { s.getDocumentsRoot().getFullPathName(),                   false },   // a root is not inside itself
        { s.getSessionsDir().getChildFile ("a.ovs").getFullPathName(), true },
        { s.getAppDataRoot().getFullPathName() + "/BridgeRequests/r.json", true },
        { f.temporary.getFullPathName() + "/x",                     true },
        { f.path ("chosen/x.ovs"),                                  false },
        { s.getDocumentsRoot().getFullPathName() + "/../x",         false },
        { "",                                                       false },
    };

    for (auto& c : cases)
        EXPECT_EQ (s.isInsideAllowedRoots (juce::File (c.path.isEmpty() ? juce::String() : c.path)), c.inside) << c.path;

    s.addAllowedRoot ("chosen");          // relative: ignored
    // Still outside: had the relative text been resolved against some folder, a root nobody chose
    // would have been added.
    EXPECT_FALSE (s.isInsideAllowedRoots (juce::File (f.path ("chosen/x.ovs"))));
    s.addAllowedRoot (f.path ("chosen"));
    // The folder was never created, so a root can be granted before it exists on disk.
    EXPECT_TRUE (s.isInsideAllowedRoots (juce::File (f.path ("chosen/x.ovs"))));

    // A link inside a root that leads out of it does not carry a write along.
    link (f.path ("outside"), s.getDocumentsRoot().getFullPathName() + "/escape");
    // The path lies inside the root by its text; only following the link shows that it leads out.
    // The link's target does not exist here, and that must not make the check pass.
    EXPECT_FALSE (s.isInsideAllowedRoots (s.getDocumentsRoot().getChildFile ("escape/x")));

    // The refusal comes when the write is begun, before any content has been handed over.
    EXPECT_EQ (json (s.beginAtomicWrite (f.path ("outside/x"), 0, juce::String::repeatedString ("0", 64))),
               R"({"success":false,"error":"Atomic write target is outside Ostrevane data directories"})");
}

TEST (FileService, ReadsTakeOnlyRegularFilesOfBoundedSize)
{
    FileServiceFixture f;
    const auto fifo = f.path ("pipe.json");
    // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ (::mkfifo (fifo.toRawUTF8(), 0600), 0);

    // A sparse file one byte past the bound costs no disk.
    const auto huge = f.path ("huge.bin");
    const int fd = ::open (huge.toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE (fd, 0);
    // Sets the length without writing any data. The limit must be checked against the size the
    // file reports, not after reading it.
    ASSERT_EQ (::ftruncate (fd, (off_t) FileService::maxReadBytes + 1), 0);
    ::close (fd);

    const auto tooLarge = " (larger than " + juce::String (FileService::maxReadBytes) + " bytes)";

    // Neither the endless device nor a FIFO without a writer is read, nor is it waited on.
    const struct { juce::String path, error; } cases[] = {
        { "/dev/zero", "Failed to read file: /dev/zero (not a regular file)" },
        { fifo,        "Failed to read file: " + fifo + " (not a regular file)" },
        { huge,        "Failed to read file: " + huge + tooLarge },
    };

    for (auto& c : cases)
    {
        // The error is turned into a JSON string, as the answer holds it, and both read commands
        // must give the same one.
        const auto expected = R"({"success":false,"error":)" + juce::JSON::toString (c.error) + "}";
        EXPECT_EQ (json (f.service->readFile (c.path)), expected);
        EXPECT_EQ (json (f.service->readFileBase64 (c.path)), expected);
    }

    // Comparing with a FIFO or a device never reads it; the copy itself is refused.
    const auto empty = f.scratch.file ("empty.json");
    // An existing empty target makes the comparison reachable; with no target the service would
    // have nothing to compare.
    ASSERT_TRUE (empty.create().wasOk());

    // Such sources commonly report a size of 0, just like the empty target, so equal sizes must
    // not lead on to reading their content.
    for (auto* source : { "/dev/zero", fifo.toRawUTF8() })
        EXPECT_FALSE (f.service->copyFileIfDifferent (source, empty.getFullPathName())["success"]) << source;

    // Writing into a FIFO that nobody reads fails at once instead of waiting for a reader.
    EXPECT_EQ (json (f.service->writeFileBase64 (fifo, "eA==")), R"({"success":false,"error":"Failed to open file for writing"})");

    // A regular file is read as before.
    EXPECT_EQ (json (f.service->readFileBase64 (empty.getFullPathName())), R"({"success":true,"base64":"0.","size":0})");
}

TEST (FileService, FileTextThatIsNotUtf8NeverReachesTheAnswerRaw)
{
    FileServiceFixture f;
    const auto file = f.scratch.file ("names.json");

    // Each byte that is not valid UTF-8 becomes one U+FFFD, three bytes in the answer: the
    // overlong pair gives two and the six surrogate bytes give six. The single e9 is read as 8-bit
    // text instead and becomes a proper "é". A NUL ends the text, and that case passes its length
    // of 5 because the literal alone would stop at the NUL.
    const struct { std::string bytes; std::string text; } cases[] = {
        { "caf\xc3\xa9",                     "caf\xc3\xa9" },
        { "caf\xe9",                         "caf\xc3\xa9" },                         // 8-bit text, as the framework reads it
        { "x\xc0\x80y",                      "x\xef\xbf\xbd\xef\xbf\xbdy" },         // an overlong NUL is no NUL
        { "\xed\xa0\xbc\xed\xbe\xb9",         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" },   // surrogates
        { std::string ("ab\0cd", 5),          "ab" },
    };

    for (auto& c : cases)
    {
        // Written from the bytes and their count, so the NUL and what follows it really reach the
        // disk.
        ASSERT_TRUE (file.replaceWithData (c.bytes.data(), c.bytes.size()));
        const auto contents = f.service->readFile (file.getFullPathName())["contents"].toString();
        EXPECT_EQ (contents.toStdString(), c.text) << c.text;
        // Checks the encoding apart from the expected text, so a mistake in the table could not
        // let broken bytes through.
        EXPECT_TRUE (ostrevane::paths::isWellFormedUtf8 (contents.toStdString()));
    }
}

TEST (FileService, ListingsLeaveOutNamesThatAreNotUtf8)
{
    FileServiceFixture f;
    const auto folder = f.scratch.file ("odd");
    ASSERT_TRUE (folder.createDirectory());

    // Raw names: an overlong NUL with a long tail once made the listing write past its buffer.
    const std::string names[] = { "x\xc0\x80" + std::string (200, 'A'), "caf\xe9", "\xed\xa0\x80" };

    for (auto& name : names)
    {
        // Made with the system call, because a framework string could not carry these raw bytes to
        // the disk unchanged.
        const int fd = ::open ((folder.getFullPathName().toStdString() + "/" + name).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE (fd, 0);
        ::close (fd);
    }

    // The same accented word in proper UTF-8. It shows that names are left out for their encoding
    // and not for having characters beyond ASCII.
    ASSERT_TRUE (folder.getChildFile (juce::String::fromUTF8 ("caf\xc3\xa9.txt")).create().wasOk());

    const auto entries = f.service->listDir (folder.getFullPathName());
    // Four files are in the folder and one is listed; the other three are dropped without failing
    // the whole listing.
    EXPECT_EQ (entries.size(), 1);
    EXPECT_EQ (entries[0]["name"].toString(), juce::String::fromUTF8 ("caf\xc3\xa9.txt"));

    // The framework's own folder walk (the scratch folder's clean-up) cannot take these names.
    for (auto& name : names)
        ::unlink ((folder.getFullPathName().toStdString() + "/" + name).c_str());
}

TEST (FileService, APathThatCannotNameAFileGetsEachMethodsOwnRefusal)
{
    FileServiceFixture f;
    auto& s = *f.service;

    // U+FFFD stands where the request held a NUL: "a\0b" must not become a file "a\xef\xbf\xbdb".
    const auto bad = f.path (juce::String::fromUTF8 ("a\xef\xbf\xbd" "b.ovs"));
    const auto good = f.scratch.file ("good.txt");
    ASSERT_TRUE (good.replaceWithText ("keep"));
    // Taken before any call, for comparison with the folder once all the methods have run.
    const auto before = namesIn (f.scratch.root);

    // The calls run while this table is being built, so by the loop below all of them have had
    // their chance to touch the disk. Methods that take two paths get the bad one as the target,
    // and copyFile also as the source. The answers differ by method on purpose: each one uses the
    // refusal its callers already handle, such as an empty listing or a missing file.
    const struct { juce::var answer; juce::String expected; } cases[] = {
        { s.readFile (bad),                     R"({"success":false,"error":"File not found: )" + bad + "\"}" },
        { s.readFileBase64 (bad),               R"({"success":false,"error":"File not found: )" + bad + "\"}" },
        { s.writeFile (bad, "x"),               R"({"success":false,"error":"Failed to write file: )" + bad + "\"}" },
        { s.writeFileBase64 (bad, "eA=="),      R"({"success":false,"error":"Failed to open file for writing"})" },
        { s.deleteFile (bad),                   R"({"success":false,"refused":true,"error":"Refusing to delete \")" + bad + R"(\": not an absolute path."})" },
        { s.ensureDir (bad),                    R"({"success":false,"path":""})" },
        { s.fileExists (bad),                   R"({"exists":false,"isFile":false,"isDirectory":false})" },
        { s.listDir (bad),                      "[]" },
        { s.copyFile (bad, good.getFullPathName()), R"({"success":false,"error":"Source file not found: )" + bad + "\"}" },
        { s.copyFile (good.getFullPathName(), bad), R"({"success":false,"path":"","error":"Failed to copy file to: )" + bad + "\"}" },
        { s.renameFile (good.getFullPathName(), bad), R"({"success":false,"path":"","error":"Failed to rename file to: )" + bad + "\"}" },
        { s.copyFileIfDifferent (good.getFullPathName(), bad), R"({"success":false,"error":"Failed to copy file to: )" + bad + "\"}" },
        { s.writeFileAtomic (s.getSessionsDir().getFullPathName() + juce::String::fromUTF8 ("/\xef\xbf\xbd.ovs"), {}, {}),
          R"({"success":false,"error":"Atomic write target is outside Ostrevane data directories"})" },
    };

    for (auto& c : cases)
        EXPECT_EQ (json (c.answer), c.expected);

    // No new name has appeared at the top of the scratch folder, so none of the calls made a file
    // with the replacement character in its name.
    EXPECT_EQ (namesIn (f.scratch.root), before);
    // This file was the source of copies and of a rename that were refused, so it must still be
    // here with its text.
    EXPECT_EQ (good.loadFileAsString(), "keep");
    // The atomic write named a file in the sessions folder, which is an allowed root, and still
    // left nothing there.
    EXPECT_EQ (namesIn (s.getSessionsDir()), juce::StringArray());
}

TEST (FileService, ADeleteGuardThatCannotReadItsListRefuses)
{
    FileServiceFixture f;
    auto& s = *f.service;
    const auto session = f.scratch.file ("music/Song");
    ASSERT_TRUE (session.getChildFile ("audio").createDirectory());
    const auto index = s.getAppDataRoot().getChildFile ("sessions-index.json");

    // Valid JSON that the framework's reader cannot hold (an empty member name).
    ASSERT_TRUE (index.replaceWithText (R"([{"": 1, "folderPath": ")" + session.getFullPathName() + R"("}])"));

    // The message names the index file as well as the folder, so the user can see which list
    // stands in the way.
    const auto refusal = "Refusing to delete \"" + session.getFullPathName() + "\": the session list \""
                           + index.getFullPathName() + "\" cannot be read.";
    EXPECT_EQ (json (s.deleteFile (session.getFullPathName())),
               R"({"success":false,"refused":true,"error":)" + juce::JSON::toString (refusal) + "}");
    // The refusal has to come before anything is removed.
    EXPECT_TRUE (session.isDirectory());

    // Other unreadable lists: text that is no JSON array, and a FIFO that never ends.
    for (auto* text : { "[{\"folderPath\": ", "{}" })
    {
        // One text is an array cut off in the middle, the other is valid JSON of the wrong kind.
        // Taking either for an empty list would leave the session unguarded.
        ASSERT_TRUE (index.replaceWithText (text));
        EXPECT_NE (s.checkDeleteAllowed (session.getFullPathName()), "") << text;
    }

    // The name has to be free first, since mkfifo fails on an existing path.
    ASSERT_TRUE (index.deleteFile());
    ASSERT_EQ (::mkfifo (index.getFullPathName().toRawUTF8(), 0600), 0);
    // The guard must reach its refusal without waiting for somebody to write into the FIFO.
    EXPECT_NE (s.checkDeleteAllowed (session.getFullPathName()), "");

    // Plain files are not guarded by the list, and a list that is not there guards nothing.
    EXPECT_EQ (s.checkDeleteAllowed (session.getFullPathName() + "/audio/take.wav"), "");
    ASSERT_TRUE (index.deleteFile());
    // The same folder was refused a moment ago. A list that is missing means no sessions are
    // recorded, while one that is there but unreadable might name this folder.
    EXPECT_EQ (s.checkDeleteAllowed (session.getFullPathName()), "");
}
