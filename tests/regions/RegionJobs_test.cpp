/*
 * Follows a region from the track to its samples: a snapshot is taken, compared later with the
 * live clip, and used to read the source file. The job table as reached through the manager and
 * the sweep of partial files are tested here too. The source audio is a ramp whose values encode
 * their own positions, so a wrong offset or loop wrap shows up as a wrong number.
 */
#include "analysis/WaveformPeaks.h"
#include "regions/RegionManager.h"
#include "regions/RegionJobs.h"
#include "support/RegionTestHost.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using regions::RegionManager;

/** A mono float WAV whose sample i is i / 1000000 (a ramp that names each position). */
juce::File writeRamp (const juce::File& file, int samples, double rate = 1000.0)
{
    // FileOutputStream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer owns the stream once it is created. 32 bits gives float samples; at 16 bits one
    // step is about 1/32768, which would blur some 30 neighbouring ramp positions into one value.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, 32, {}, 0));
    juce::AudioBuffer<float> buffer (1, samples);

    for (int i = 0; i < samples; ++i)
        buffer.setSample (0, i, (float) i / 1000000.0f);

    writer->writeFromAudioSampleBuffer (buffer, 0, samples);
    return file;
}

// Undoes the ramp scaling. It rounds because the float product may land just below the whole
// number, where a plain cast would give the position before.
int positionOf (float sample) { return (int) std::lround (sample * 1000000.0f); }

// Member order matters: the manager, the track and the ramp file are all built from host, so host
// comes first. The ramp holds 5000 samples at 1000 Hz, which is 5 seconds, so milliseconds and
// sample positions are the same number.
struct RegionJobsTest : testing::Test
{
    test::RegionTestHost host;
    RegionManager manager { host };
    te::AudioTrack& track = host.addTrack ("1");
    juce::File ramp = writeRamp (host.home.scratch.file ("ramp.wav"), 5000);
};

TEST_F (RegionJobsTest, SnapshotsFreezeTheRegionAndCompareByMode)
{
    auto& clip = host.addWave (track, "r", 1.0, 2.0, ramp);
    const auto snapshot = manager.snapshotRegion (clip, "r");

    ASSERT_TRUE (snapshot.has_value());
    EXPECT_EQ (snapshot->trackId, "1");
    EXPECT_EQ (snapshot->sourceFile, ramp.getFullPathName());
    EXPECT_EQ (snapshot->start, 1.0);
    EXPECT_EQ (snapshot->length, 1.0);
    EXPECT_FALSE (snapshot->looping);

    for (auto mode : { regions::SnapshotCompare::placement, regions::SnapshotCompare::sourceSpan, regions::SnapshotCompare::sourceSpanAndLoop })
        EXPECT_EQ (manager.compareSnapshot (*snapshot, mode), RegionManager::snapshotUnchanged);

    // Moved: changed only where the start counts.
    clip.setPosition ({ { te::TimePosition::fromSeconds (1.5), te::TimePosition::fromSeconds (2.5) }, {} });
    // The start went from 1.0 to 1.5 while the length stayed 1.0 and the offset 0, so the span
    // read from the source is the same.
    EXPECT_EQ (manager.compareSnapshot (*snapshot, regions::SnapshotCompare::placement), RegionManager::snapshotChanged);
    EXPECT_EQ (manager.compareSnapshot (*snapshot, regions::SnapshotCompare::sourceSpan), RegionManager::snapshotUnchanged);
    EXPECT_EQ (manager.compareSnapshot (*snapshot, regions::SnapshotCompare::sourceSpanAndLoop), RegionManager::snapshotUnchanged);

    // A loop counts only for loudness.
    const auto moved = *manager.snapshotRegion (clip, "r");
    clip.setLoopRange ({ te::TimePosition::fromSeconds (0.0), te::TimePosition::fromSeconds (0.5) });
    EXPECT_EQ (manager.compareSnapshot (moved, regions::SnapshotCompare::sourceSpan), RegionManager::snapshotUnchanged);
    EXPECT_EQ (manager.compareSnapshot (moved, regions::SnapshotCompare::sourceSpanAndLoop), RegionManager::snapshotChanged);

    // A replaced session: gone, even with the same region id.
    ++host.generation;
    EXPECT_EQ (manager.compareSnapshot (moved, regions::SnapshotCompare::sourceSpan), RegionManager::snapshotGone);
    // Put back so that the next snapshotGone can come from the removed clip alone.
    --host.generation;

    clip.removeFromParent();
    EXPECT_EQ (manager.compareSnapshot (moved, regions::SnapshotCompare::sourceSpan), RegionManager::snapshotGone);

    auto midi = track.insertMIDIClip ("m", { te::TimePosition::fromSeconds (0.0), te::TimePosition::fromSeconds (1.0) });
    // A MIDI clip has no source file to freeze, so the result is empty.
    EXPECT_FALSE (manager.snapshotRegion (*midi, "m").has_value());
}

TEST_F (RegionJobsTest, ReadingASpanClampsToTheFile)
{
    auto formats = analysis::makeBasicFormatManager();

    struct Case { const char* name; double offset, length; int samples, first; };

    // Offsets and lengths are in seconds. Running off the end asks for 4500 to 6500 but the file
    // stops at 5000, which leaves 500 samples. A zero length still gives one sample, and a start
    // past the end succeeds with an empty buffer; first is -1 there because no sample can be
    // checked.
    const Case cases[] {
        { "inside",             1.0,  0.5,  500,  1000 },
        { "zero length",        1.0,  0.0,  1,    1000 },
        { "past the end",       9.0,  1.0,  0,    -1 },
        { "running off the end", 4.5, 2.0,  500,  4500 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        regions::RegionSnapshot s;
        s.sourceFile = ramp.getFullPathName();
        s.offset = c.offset;
        s.length = c.length;

        juce::AudioBuffer<float> out;
        double rate = 0.0;
        ASSERT_TRUE (regions::readRegionAudio (s, *formats, out, rate));
        EXPECT_EQ (rate, 1000.0);
        EXPECT_EQ (out.getNumSamples(), c.samples);

        if (c.first >= 0)
        {
            EXPECT_EQ (positionOf (out.getSample (0, 0)), c.first);
        }
    }

    regions::RegionSnapshot missing;
    missing.sourceFile = host.home.scratch.file ("none.wav").getFullPathName();
    juce::AudioBuffer<float> out;
    double rate = 0.0;
    // A file that cannot be opened is a failure, unlike a span that lies outside an existing file.
    EXPECT_FALSE (regions::readRegionAudio (missing, *formats, out, rate));
}

TEST_F (RegionJobsTest, ALoopedRegionIsReadAsPlaybackPlaysIt)
{
    // Offset 0.3 s, loop [1 s, 3 s): playback starts at 1.3 s and wraps at 3 s.
    regions::RegionSnapshot s;
    s.offset = 0.3;
    s.looping = true;
    s.loopStart = 1.0;
    s.loopLength = 2.0;

    struct Case { juce::int64 elapsed, source; };
    // 1300 + 1699 = 2999 is the last sample inside the loop, and one step further wraps to 1000.
    // 3700 is one whole loop of 2000 samples after 1700, so it lands on 1000 again.
    const Case cases[] { { 0, 1300 }, { 1699, 2999 }, { 1700, 1000 }, { 3700, 1000 }, { 3701, 1001 } };

    for (const auto& c : cases)
        EXPECT_EQ (regions::regionSourceSample (s, 1000.0, c.elapsed), c.source) << c.elapsed;

    s.looping = false;
    // Without looping the loop start plays no part: 300 + 1700 = 2000.
    EXPECT_EQ (regions::regionSourceSample (s, 1000.0, 1700), 2000);
    s.looping = true;

    auto formats = analysis::makeBasicFormatManager();
    auto reader = analysis::openAudioReader (*formats, ramp);
    juce::AudioBuffer<float> out (1, 2000);
    // The block crosses the wrap: 1700 samples up to the loop end, then 300 from the loop start,
    // so the last one is 1000 + 299 = 1299.
    ASSERT_TRUE (regions::readRegionAsPlayed (*reader, s, 0, 2000, out, 0));
    EXPECT_EQ (positionOf (out.getSample (0, 0)), 1300);
    EXPECT_EQ (positionOf (out.getSample (0, 1699)), 2999);
    EXPECT_EQ (positionOf (out.getSample (0, 1700)), 1000);
    EXPECT_EQ (positionOf (out.getSample (0, 1999)), 1299);
}

TEST_F (RegionJobsTest, JobIdsReachOnlyTheirLatestJob)
{
    const auto first = manager.registerJob ("j");
    const auto second = manager.registerJob ("j");
    // An empty id gives a working job that the table cannot find, so neither cancelJob nor
    // cancelAllJobs reaches it.
    const auto anonymous = manager.registerJob ("");

    EXPECT_FALSE (manager.getJobs().cancelJob (""));
    EXPECT_FALSE (manager.getJobs().cancelJob ("nope"));
    EXPECT_TRUE (manager.getJobs().cancelJob ("j"));
    EXPECT_FALSE (first.isCancelled());
    EXPECT_TRUE (second.isCancelled());
    EXPECT_TRUE (manager.getJobs().cancelJob ("j"));    // already set: still found

    // The first job's finish leaves the second's entry.
    manager.unregisterJob (first);
    EXPECT_TRUE (manager.getJobs().cancelJob ("j"));
    manager.unregisterJob (second);
    EXPECT_FALSE (manager.getJobs().cancelJob ("j"));

    const auto a = manager.registerJob ("a");
    const auto b = manager.registerJob ("b");
    // Set through the job's own handle, not the table. The table sees the same flag, so
    // cancelAllJobs counts a and leaves b out.
    b.cancelFlag->store (true);
    EXPECT_EQ (manager.cancelAllJobs(), 1);
    EXPECT_TRUE (a.isCancelled());
    EXPECT_FALSE (anonymous.isCancelled());
    EXPECT_TRUE (manager.getJobs().cancelJob ("a"));    // entries stay until their jobs finish

    manager.reset();
    // The job handle outlives the reset, and its flag must stay set so that a job still running
    // sees the cancel.
    EXPECT_TRUE (a.isCancelled());
}

TEST_F (RegionJobsTest, PartialFilesAreSiblingsAndOnlyStaleOnesAreSwept)
{
    const auto folder = host.home.scratch.file ("tmp");
    folder.createDirectory();
    EXPECT_EQ (regions::partialFileFor (folder.getChildFile ("a.wav")), folder.getChildFile ("a.wav.partial"));

    const auto now = juce::Time::currentTimeMillis();
    struct Case { const char* name; bool folder; juce::int64 ageMs; bool swept; };

    // With a cutoff 2000 ms before now, 60000 ms is stale and 0 ms is not. The last two rows are
    // old enough but differ in suffix or in being a folder, so they must survive.
    const Case cases[] {
        { "old.wav.partial",   false, 60000, true },
        { "young.wav.partial", false, 0,     false },
        { "old.wav",           false, 60000, false },
        { "dir.partial",       true,  60000, false },
    };

    for (const auto& c : cases)
    {
        const auto f = folder.getChildFile (c.name);
        c.folder ? (void) f.createDirectory() : (void) f.replaceWithText ("x");
        // Comes after the write, which would otherwise set the time back to the present.
        f.setLastModificationTime (juce::Time (now - c.ageMs));
    }

    EXPECT_EQ (regions::deleteStalePartialFiles (folder, now - 2000), 1);

    for (const auto& c : cases)
        EXPECT_EQ (folder.getChildFile (c.name).exists(), ! c.swept) << c.name;

    // A folder that does not exist counts as nothing to delete.
    EXPECT_EQ (regions::deleteStalePartialFiles (host.home.scratch.file ("none"), now), 0);
}

} // namespace
