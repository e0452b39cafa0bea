/*
 * Checks two behaviours of the clip library against real WAV files: facts about an audio file are
 * looked up once within a pass and read again after the file changes, and removing clips spares
 * one whose file a region still plays. The library works on the host and on a revision counter
 * owned by the fixture, which lets a test see that the data changed.
 */
#include "regions/ClipLibrary.h"
#include "support/RegionTestHost.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::test;

struct ClipLibraryTest : testing::Test
{
    RegionTestHost host;
    std::uint64_t dataRevision = 0;
    regions::ClipLibrary library { host, dataRevision };
};

TEST_F (ClipLibraryTest, FileFactsAreReadOncePerPassAndAgainWhenTheFileChanges)
{
    const auto wav = host.writeWav ("a.wav", 1.0);

    library.beginFactsPass();
    ASSERT_NE (library.getAudioFileFacts (wav), nullptr);
    EXPECT_NEAR (library.getAudioFileFacts (wav)->lengthSeconds, 1.0, 1.0e-3);

    // The file doubles in length inside the pass, yet the answer stays at 1.0 until endFactsPass;
    // the next call reports 2.0.
    host.writeWav ("a.wav", 2.0);
    EXPECT_NEAR (library.getAudioFileFacts (wav)->lengthSeconds, 1.0, 1.0e-3) << "looked at once within a pass";
    library.endFactsPass();

    EXPECT_NEAR (library.getAudioFileFacts (wav)->lengthSeconds, 2.0, 1.0e-3) << "the size changed";

    wav.deleteFile();
    EXPECT_EQ (library.getAudioFileFacts (wav), nullptr);
    EXPECT_EQ (library.getAudioFileFacts (juce::File()), nullptr);
}

TEST_F (ClipLibraryTest, ImportsRegularAudioFilesAndKeepsClipsThatRegionsPlay)
{
    const auto wav = host.writeWav ("b.wav", 1.0);

    struct Case { const char* name; juce::String path; bool success; };
    const std::vector<Case> cases {
        { "a regular audio file", wav.getFullPathName(), true },
        { "a relative path", "b.wav", false },
        { "a folder", wav.getParentDirectory().getFullPathName(), false },
        { "no file", wav.getSiblingFile ("none.wav").getFullPathName(), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (static_cast<bool> (library.importClip ("c", c.path)["success"]), c.success) << c.name;

    const auto revision = dataRevision;
    auto& track = host.addTrack ("1");
    // The region plays b.wav, the file imported as "c", so of the two ids passed to removeClips
    // only "other" may go.
    host.addWave (track, "r", 0, 1, wav);
    library.importClip ("other", host.writeWav ("c.wav").getFullPathName());

    library.removeClips ({ "c", "other" });
    EXPECT_EQ (library.getClipFiles().count ("c"), 1u) << "a region plays it";
    EXPECT_EQ (library.getClipFiles().count ("other"), 0u);
    EXPECT_GT (dataRevision, revision);
}

} // namespace
