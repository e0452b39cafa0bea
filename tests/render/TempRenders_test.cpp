/*
 * Exercises the deletion of rendered audio files in a folder that the fixture creates for each
 * test. A direct deletion answers refused, deleted or missing, and the first two tests tell these
 * apart by path and by what is left on disk. A path can also be queued: a pass over the queue
 * deletes what no longer has a holder and returns how many entries stay. Holders are scoped
 * objects, so the nested blocks decide when a queued file becomes free.
 */
#include "render/TempRenders.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
namespace tr = ostrevane::render::temprender;

/** A renders folder of its own, so the process-wide one is never touched. */
struct TempRenders : ::testing::Test
{
    test::ScratchFolder scratch;
    // Initialised from scratch, so it must stay declared after it.
    juce::File folder = scratch.file ("Renders");

    TempRenders() { folder.createDirectory(); }

    juce::File render (const juce::String& name, const juce::String& text = "x")
    {
        const auto file = folder.getChildFile (name);
        file.replaceWithText (text);
        return file;
    }
};

TEST_F (TempRenders, DeleteRefusesEveryPathThatIsNotADirectRender)
{
    const auto inside = folder.getFullPathName();
    folder.getChildFile ("sub").createDirectory();
    folder.getChildFile ("sub/ostrevane_bounce_mix_1.wav").replaceWithText ("x");
    folder.getChildFile ("ostrevane_bounce_mix_9.wav").createDirectory();
    const auto outside = scratch.file ("ostrevane_bounce_mix_2.wav");
    outside.replaceWithText ("x");
    // The link lies inside the folder and points at the file outside, so its name and its parent
    // both look right.
    outside.createSymbolicLink (folder.getChildFile ("ostrevane_bounce_mix_3.wav"), true);

    // No ostrevane_bounce_mix_1.wav lies directly in the folder. Tidying the dotted spellings
    // before checking them would lead to an absent file and the answer missing, so refused shows
    // that the spelling itself is rejected.
    const juce::String refused[] {
        "",
        "ostrevane_bounce_mix_1.wav",
        inside + "/./ostrevane_bounce_mix_1.wav",
        inside + "/sub/../ostrevane_bounce_mix_1.wav",
        inside + "\\..\\ostrevane_bounce_mix_1.wav",
        inside + "/sub/ostrevane_bounce_mix_1.wav",
        inside + "/ostrevane_bounce_mix_9.wav",     // a folder named like a render
        inside + "/ostrevane_bounce_mix_3.wav",     // a link named like a render
        inside + "/notes.wav",
        outside.getFullPathName(),
        inside,
    };

    for (const auto& path : refused)
        EXPECT_EQ (tr::deleteRender (folder, path), tr::refused) << path;

    EXPECT_TRUE (outside.existsAsFile());
    EXPECT_TRUE (folder.getChildFile ("sub/ostrevane_bounce_mix_1.wav").existsAsFile());
}

TEST_F (TempRenders, DeleteAnswersDeletedThenMissing)
{
    const auto file = render ("ostrevane_bounce_region_3_1700.wav");
    EXPECT_EQ (tr::deleteRender (folder, file.getFullPathName()), tr::deleted);
    EXPECT_FALSE (file.exists());
    EXPECT_EQ (tr::deleteRender (folder, file.getFullPathName()), tr::missing);
}

TEST_F (TempRenders, APendingDeletionWaitsForItsLastHolder)
{
    const auto file = render ("ostrevane_bounce_mix_5.wav");
    tr::PendingDeletions queue;

    {
        const tr::ScopedInUse first (file.getFullPathName());

        {
            const tr::ScopedInUse second (file.getFullPathName());
            queue.add (file.getFullPathName());
            queue.add (file.getFullPathName());
            EXPECT_EQ (queue.size(), 1) << "the same text is queued once";
            // The result is the number of entries still waiting: two holders are alive here, one
            // after this block and none after the outer one, giving 1, 1 and 0.
            EXPECT_EQ (tr::deletePendingRenders (queue, folder), 1);
        }

        EXPECT_EQ (tr::deletePendingRenders (queue, folder), 1) << "still held by the first holder";
        EXPECT_TRUE (file.existsAsFile());
    }

    EXPECT_EQ (tr::deletePendingRenders (queue, folder), 0);
    EXPECT_FALSE (file.exists());
}

TEST_F (TempRenders, RefusedAndMissingPathsLeaveTheQueue)
{
    tr::PendingDeletions queue;
    queue.add ("relative.wav");
    queue.add (folder.getChildFile ("ostrevane_bounce_mix_77.wav").getFullPathName());
    // Zero left means neither entry is kept for a retry: the first is refused, the second names a
    // render that does not exist.
    EXPECT_EQ (tr::deletePendingRenders (queue, folder), 0);
}

TEST_F (TempRenders, MixRenderNamesAreRenderNames)
{
    const auto file = tr::mixRenderFile (folder, 1700000000123);
    EXPECT_EQ (file.getFileName(), "ostrevane_bounce_mix_1700000000123.wav");
    EXPECT_EQ (file.getParentDirectory(), folder);
    EXPECT_TRUE (tr::isRenderFileName (file.getFileName()));
    EXPECT_EQ (tr::canonicalPath ("relative/x.wav"), "relative/x.wav");
}

} // namespace
