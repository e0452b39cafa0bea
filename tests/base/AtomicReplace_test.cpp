/*
 * Exercises the file helpers that replace, move and copy on a real temporary folder, because the
 * results depend on what the operating system does with links, modes and names. Each test builds
 * its own scratch folder, runs a helper, then checks both the returned outcome and the folder's
 * full listing or the files' contents. An outcome carries the OS error number and a message, and
 * the tests compare against errno values.
 */
#include "base/AtomicReplace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace files = ostrevane::files;

namespace
{
    // Owns a uniquely named folder for one test and removes it with its contents at the end, so
    // tests cannot see each other's files.
    struct ReplaceScratchFolder
    {
        ReplaceScratchFolder()
        {
            // mkdtemp overwrites the XXXXXX in this string with the name it chose, so root may be
            // taken from it only after the call.
            auto pattern = std::filesystem::temp_directory_path().string() + "/ostrevane-replace-XXXXXX";
            EXPECT_NE (::mkdtemp (pattern.data()), nullptr);
            root = juce::File (pattern);
        }

        ~ReplaceScratchFolder()
        {
            // The overload with an error code reports a failed removal without throwing, which a
            // destructor must not do.
            std::error_code ignored;
            std::filesystem::remove_all (root.getFullPathName().toStdString(), ignored);
        }

        juce::File operator/ (const char* name) const    { return root.getChildFile (name); }

        // Every entry, hidden ones included, so that a stray sibling shows up.
        juce::StringArray names() const
        {
            juce::StringArray result;

            for (const auto& entry : std::filesystem::directory_iterator (root.getFullPathName().toStdString()))
                result.add (juce::String (entry.path().filename().string()));

            // The directory order is unspecified, so it is sorted for comparison. The sort
            // respects case and puts capitals first: "Take.wav" comes before "other.wav".
            result.sort (false);
            return result;
        }

        juce::File root;
    };

    files::Outcome replaceWithText (const juce::File& target, const char* text)
    {
        // The length leaves out the terminating NUL, so the file holds just the visible
        // characters.
        return files::replaceFileAtomically (target, text, std::strlen (text));
    }

    bool isLink (const juce::File& file)
    {
        struct stat info {};
        // lstat describes the link itself; stat would follow it and report on the file behind it.
        return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISLNK (info.st_mode);
    }
} // namespace

TEST (AtomicReplace, LeavesOnlyTheNewContentAndKeepsTheMode)
{
    ReplaceScratchFolder scratch;
    const auto target = scratch / "session.json";
    // The old text is longer on purpose: writing over it without truncating would leave its tail
    // after "new".
    ASSERT_TRUE (target.replaceWithText ("old content that is longer than the new one"));
    ASSERT_EQ (::chmod (target.getFullPathName().toRawUTF8(), 0640), 0);

    const auto outcome = replaceWithText (target, "new");

    EXPECT_TRUE (outcome.wasOk()) << outcome.errorText;
    EXPECT_EQ (target.loadFileAsString(), "new");
    EXPECT_EQ (scratch.names(), juce::StringArray ("session.json"));

    struct stat info {};
    ASSERT_EQ (::stat (target.getFullPathName().toRawUTF8(), &info), 0);
    // The mask drops the file type bits and keeps the permissions, which must survive although the
    // content was swapped for a new file.
    EXPECT_EQ (info.st_mode & 0777, 0640u);

    // A missing target is simply created.
    EXPECT_TRUE (replaceWithText (scratch / "fresh.json", "x").wasOk());
    EXPECT_EQ ((scratch / "fresh.json").loadFileAsString(), "x");
}

TEST (AtomicReplace, ReplacesALinkInsteadOfWritingThroughIt)
{
    ReplaceScratchFolder scratch;
    const auto elsewhere = scratch / "elsewhere.txt";
    const auto target = scratch / "settings.json";
    ASSERT_TRUE (elsewhere.replaceWithText ("untouched"));
    std::filesystem::create_symlink (elsewhere.getFullPathName().toStdString(), target.getFullPathName().toStdString());

    EXPECT_TRUE (replaceWithText (target, "new").wasOk());

    EXPECT_FALSE (isLink (target));
    EXPECT_EQ (target.loadFileAsString(), "new");
    // A write through the link would have changed this file and left the link in place.
    EXPECT_EQ (elsewhere.loadFileAsString(), "untouched");
}

TEST (AtomicReplace, FailuresLeaveNothingBehind)
{
    ReplaceScratchFolder scratch;

    const auto noFolder = replaceWithText (scratch / "missing/target.json", "x");
    // The parent folder does not exist and is not created for the caller.
    EXPECT_EQ (noFolder.osError, ENOENT);
    EXPECT_TRUE (noFolder.errorText.endsWith (": No such file or directory (OS error 2)")) << noFolder.errorText;

    // The rename cannot put a file over a folder: retried, then reported, sibling removed.
    const auto folderTarget = scratch / "folder";
    // Creating the file also creates the folder around it, so the target is a folder that is not
    // empty.
    ASSERT_TRUE ((folderTarget.getChildFile ("inside.txt")).create().wasOk());

    const auto overFolder = replaceWithText (folderTarget, "x");

    EXPECT_EQ (overFolder.osError, EISDIR);
    EXPECT_EQ (overFolder.errorText, "Failed to atomically replace target file " + folderTarget.getFullPathName()
                                       + ": " + files::describeOsError (EISDIR));
    EXPECT_EQ (scratch.names(), juce::StringArray ("folder"));
}

TEST (AtomicReplace, MoveWithoutReplacingRefusesAnExistingTarget)
{
    ReplaceScratchFolder scratch;
    const auto from = scratch / "take.wav";
    const auto existing = scratch / "other.wav";
    ASSERT_TRUE (from.replaceWithText ("take"));
    ASSERT_TRUE (existing.replaceWithText ("other"));

    const auto refused = files::moveWithoutReplacing (from, existing);
    // The refusal must leave both files as they were, which the next two checks confirm.
    EXPECT_EQ (refused.osError, EEXIST);
    EXPECT_EQ (from.loadFileAsString(), "take");
    EXPECT_EQ (existing.loadFileAsString(), "other");

    // Moving a file onto itself counts as an existing target too.
    EXPECT_EQ (files::moveWithoutReplacing (from, from).osError, EEXIST);

    // A name that differs only in case is a new name here, so the move goes through.
    const auto moved = files::moveWithoutReplacing (from, scratch / "Take.wav");
    EXPECT_TRUE (moved.wasOk()) << moved.errorText;
    EXPECT_EQ (scratch.names(), juce::StringArray ("Take.wav", "other.wav"));
    EXPECT_EQ ((scratch / "Take.wav").loadFileAsString(), "take");
}

TEST (AtomicReplace, CopyKeepsNamesThatDifferInCaseApartAndNeverWritesThroughALink)
{
    ReplaceScratchFolder scratch;
    const auto lower = scratch / "a.wav";
    const auto upper = scratch / "A.wav";
    ASSERT_TRUE (lower.replaceWithText ("audio"));

    EXPECT_TRUE (files::copyFile (lower, upper).wasOk());
    // Two entries can only appear on a file system that tells case apart, so the temporary folder
    // must be on one.
    EXPECT_EQ (scratch.names(), juce::StringArray ("A.wav", "a.wav"));
    EXPECT_EQ (upper.loadFileAsString(), "audio");

    // Over an existing file, and over a link whose target must stay as it was.
    ASSERT_TRUE (lower.replaceWithText ("newer"));
    EXPECT_TRUE (files::copyFile (lower, upper).wasOk());
    EXPECT_EQ (upper.loadFileAsString(), "newer");

    const auto victim = scratch / "victim.txt";
    const auto link = scratch / "link.wav";
    ASSERT_TRUE (victim.replaceWithText ("untouched"));
    std::filesystem::create_symlink (victim.getFullPathName().toStdString(), link.getFullPathName().toStdString());

    EXPECT_TRUE (files::copyFile (lower, link).wasOk());
    // The link is replaced by a regular file holding the copy, and the file it pointed to keeps
    // its text.
    EXPECT_FALSE (isLink (link));
    EXPECT_EQ (link.loadFileAsString(), "newer");
    EXPECT_EQ (victim.loadFileAsString(), "untouched");

    const auto missing = files::copyFile (scratch / "none.wav", scratch / "copy.wav");
    EXPECT_EQ (missing.osError, ENOENT);
    // A copy whose source cannot be opened must not leave an empty target behind.
    EXPECT_FALSE ((scratch / "copy.wav").exists());
}
