#include "base/FolderBeneath.h"
#include "base/PathPolicy.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace
{
using namespace ostrevane;

/** A root with a folder inside and a folder outside it; "swap" is whatever a case makes it. */
struct Beneath : ::testing::Test
{
    test::ScratchFolder scratch;
    juce::File root = scratch.file ("root"), inside = scratch.file ("root/inside"), outside = scratch.file ("outside");

    void SetUp() override
    {
        ASSERT_TRUE (inside.createDirectory());
        ASSERT_TRUE (outside.createDirectory());
        ASSERT_TRUE (inside.getChildFile ("file.json").replaceWithText ("inside"));
        ASSERT_TRUE (outside.getChildFile ("file.json").replaceWithText ("outside"));
    }

    juce::String canonicalRoot() const                  { return paths::canonicalPath (root.getFullPathName()); }
    juce::String at (const juce::String& relative) const { return canonicalRoot() + "/" + relative; }
};

TEST_F (Beneath, AFolderIsReachedFromTheRootWithoutFollowingLinks)
{
    int error = 0;
    EXPECT_TRUE (files::openFolderBeneath (canonicalRoot(), canonicalRoot(), false, error).isValid()) << "the root itself";
    EXPECT_TRUE (files::openFolderBeneath (canonicalRoot(), at ("inside"), false, error).isValid());

    // "swap" was a folder when the caller checked it; it is a link now, in or out of the root.
    for (const auto& target : { outside, inside })
    {
        SCOPED_TRACE (target.getFullPathName());
        const auto swap = root.getChildFile ("swap");
        swap.deleteRecursively();
        ASSERT_TRUE (target.createSymbolicLink (swap, true));

        EXPECT_FALSE (files::openFolderBeneath (canonicalRoot(), at ("swap"), false, error).isValid());
        EXPECT_NE (error, 0);
        EXPECT_FALSE (files::openFolderBeneath (canonicalRoot(), at ("swap/new/deeper"), true, error).isValid());
        EXPECT_FALSE (target.getChildFile ("new").exists()) << "nothing is made through the link";

        juce::MemoryBlock bytes;
        EXPECT_EQ (files::readRegularFileBeneath (canonicalRoot(), at ("swap/file.json"), 1024, bytes), files::ReadOutcome::cannotOpen);
    }

    // Outside the root, or stepping out of it: refused before anything is opened.
    EXPECT_FALSE (files::openFolderBeneath (canonicalRoot(), paths::canonicalPath (outside.getFullPathName()), false, error).isValid());
    EXPECT_FALSE (files::openFolderBeneath (canonicalRoot(), at ("inside/../../outside"), false, error).isValid());
}

TEST_F (Beneath, MissingFoldersAreMadeAndFilesReadBeneathTheRoot)
{
    int error = 0;
    EXPECT_TRUE (files::openFolderBeneath (canonicalRoot(), at ("inside/a/b"), true, error).isValid()) << error;
    EXPECT_TRUE (inside.getChildFile ("a/b").isDirectory());
    EXPECT_FALSE (files::openFolderBeneath (canonicalRoot(), at ("inside/c"), false, error).isValid());
    EXPECT_EQ (error, ENOENT);

    juce::MemoryBlock bytes;
    ASSERT_EQ (files::readRegularFileBeneath (canonicalRoot(), at ("inside/file.json"), 1024, bytes), files::ReadOutcome::ok);
    EXPECT_EQ (bytes.toString(), "inside");

    // The file itself swapped for a link is not followed either.
    const auto link = inside.getChildFile ("link.json");
    ASSERT_TRUE (outside.getChildFile ("file.json").createSymbolicLink (link, true));
    EXPECT_EQ (files::readRegularFileBeneath (canonicalRoot(), at ("inside/link.json"), 1024, bytes), files::ReadOutcome::cannotOpen);
}

} // namespace
