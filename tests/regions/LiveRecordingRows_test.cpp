/*
 * Exercises the path from recorded input to the region list: a collector reduces audio blocks to
 * minimum and maximum bins, the pusher turns bins or notes into a row for a recording track, and a
 * sync goes out when its text changed. The row tests replace the recording service with a fake
 * take, so they choose the transport, the bins and the notes, and read back the snapshot texts
 * behind the captured events. Two tests then feed the collector alone, and the last two run the
 * real recording service on an armed MIDI track.
 */
#include "engine/OstrevanePropertyStorage.h"
#include "recording/LivePeakCollector.h"
#include "recording/RecordingManager.h"
#include "regions/RegionListPush.h"
#include "support/RegionTestHost.h"
#include "support/ScratchFolder.h"
#include "support/VarKeys.h"
#include "te/playback/TransportControl.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using ostrevane::engine::EngineManager;
using namespace ostrevane::regions;
using ostrevane::test::RegionTestHost;

/** A take as the region list reads it, with a real collector per audio track fed by
    the test in place of an input device. */
struct FakeTake : LiveRecordingSource
{
    bool active = true;
    // The take starts at 2 s and the transport stands there too. Row ends follow from these
    // numbers: 3 bins of 20 ms end an audio row at 2060 ms.
    double takeStart = 2.0, intervalMs = 20.0, transport = 2.0;
    std::vector<juce::int64> keys;
    std::map<juce::int64, std::unique_ptr<recording::LivePeakCollector>> peaks;
    std::map<juce::int64, int> skip;
    std::map<juce::int64, juce::Array<juce::var>> notes;
    // Counts attach requests, so a test can tell a live push from one that left the recording
    // alone.
    int attachCalls = 0;

    bool isRecording() const override                                  { return active; }
    double getTakeStartSeconds() const override                        { return takeStart; }
    double getPeakIntervalMs() const override                          { return intervalMs; }
    std::vector<juce::int64> getRecordingTrackKeys() const override    { return keys; }
    void attachLivePeakCollectors() override                           { ++attachCalls; }
    double getTransportPositionSeconds() const override                { return transport; }

    const LivePeakBuffer* findLivePeaks (juce::int64 key) const override
    {
        // A track without a collector gives null, as the MIDI track does here.
        const auto it = peaks.find (key);
        return it != peaks.end() ? it->second.get() : nullptr;
    }

    int expectedPeakBinCount (juce::int64 key) const override
    {
        // The number returned is how many leading bins the row leaves out, because they were
        // collected before the take start. Tracks without an entry skip none.
        const auto it = skip.find (key);
        return it != skip.end() ? it->second : 0;
    }

    // Indexing the map adds an empty list for a track that has no notes yet, so the lookup cannot
    // fail.
    juce::var collectRecordedNotes (juce::int64 key) override          { return notes[key]; }

    recording::LivePeakCollector& collectorFor (te::Track& track, int samplesPerBin = 4)
    {
        auto& c = peaks[static_cast<juce::int64> (track.itemID.getRawID())];
        // A second call for the same track destroys its earlier collector, and with it any
        // reference a test still holds. Collectors of other tracks stay where they are, since map
        // entries do not move.
        c = std::make_unique<recording::LivePeakCollector>();
        // The default of 4 samples per bin matches the period of the ramp that feed() writes, so
        // full bins have the same extremes.
        c->resetForTake (samplesPerBin);
        c->setActive (true);
        return *c;
    }
};

/** Feeds `frames` frames of a ramp (mono, or stereo with the right channel negated). */
void feed (recording::LivePeakCollector& c, int frames, int channels = 1, float scale = 0.5f, float offset = 0.0f)
{
    std::vector<float> left ((size_t) frames), right ((size_t) frames);

    for (int i = 0; i < frames; ++i)
    {
        // The ramp repeats every 4 frames as -0.5, 0, 0.5, 1 times the scale, plus the offset.
        // With a scale of 0.5 that is -0.25, 0, 0.25, 0.5, hence the minimum of -0.25 and maximum
        // of 0.5 expected below.
        left[(size_t) i] = offset + scale * (float) ((i % 4) - 1) / 2.0f;
        right[(size_t) i] = -left[(size_t) i];
    }

    // Both pointers are filled in even for mono; the channel count passed along decides whether
    // the right one is used. The samples live only until this function returns.
    const float* channelData[] = { left.data(), right.data() };
    c.acceptRecordedAudio ({}, { channelData, 0, channels, frames });
}

// Wires a pusher to the fake take and to callbacks that store what would be sent. The pusher
// refers to the manager and the take, so both are declared before it and outlive it.
struct LiveRecordingRowsTest : testing::Test
{
    RegionTestHost host;
    RegionManager manager { host };
    std::vector<std::string> snapshots;
    std::vector<std::pair<juce::String, juce::var>> events;
    FakeTake take;

    RegionListPusher pusher { manager, RegionListPushTarget {
        [] { return false; },
        [this] (std::string text)
        {
            // The text is kept here and the event carries only a reference to it, its index in
            // snapshots. The index is taken after the push, so the first text is 0.
            snapshots.push_back (std::move (text));
            auto* ref = new juce::DynamicObject();
            ref->setProperty ("snapshot", (int) snapshots.size() - 1);
            return juce::var (ref);
        },
        [this] (const juce::String& name, const juce::var& data) { events.emplace_back (name, data); },
        nullptr, nullptr }, &take };

    te::AudioTrack& audio = host.addTrack ("1700000000001");
    te::AudioTrack& midi = host.addTrack ("1700000000002", "midi");

    juce::int64 keyOf (te::Track& t) const { return static_cast<juce::int64> (t.itemID.getRawID()); }

    /** The sync texts sent so far, parsed; each carries the region list in "full" or
        "upserts". */
    std::vector<juce::var> sentSyncs() const
    {
        std::vector<juce::var> syncs;

        // Other events are passed over; for a sync, the reference leads back to the stored text,
        // which is parsed anew on each call.
        for (const auto& [name, ref] : events)
            if (name == "regionListV2")
                syncs.push_back (juce::JSON::parse (juce::String (snapshots[(size_t) (int) ref["snapshot"]])));

        return syncs;
    }

    static juce::String keysOf (const juce::var& object)   { return ostrevane::test::joinedKeysOf (object); }

    /** The live row with this id in a sync text. */
    static juce::var rowIn (const juce::var& sync, const juce::String& id)
    {
        // The row may sit in a whole list or among the changes to one. A void result means that
        // neither holds it, which tests use to check that a row is gone.
        for (const auto* key : { "full", "upserts" })
            if (const auto* rows = sync[key].getArray())
                for (const auto& row : *rows)
                    if (row["id"].toString() == id)
                        return row;

        return {};
    }
};

TEST_F (LiveRecordingRowsTest, MonoAudioRowsCarryEachBinOnceWithTheOffsetOfThePreviousTotal)
{
    take.keys = { keyOf (audio) };
    auto& peaks = take.collectorFor (audio);
    // Builds the list once beforehand, so that the pushes below have an earlier state to compare
    // with.
    manager.buildRegionListDelta();

    feed (peaks, 12);                   // 3 bins
    pusher.pushRegionList (true);
    feed (peaks, 8);                    // 2 more
    pusher.pushRegionList (true);

    const auto syncs = sentSyncs();
    ASSERT_EQ (syncs.size(), 2u);
    const auto first = rowIn (syncs[0], "rec_1700000000001");
    const auto second = rowIn (syncs[1], "rec_1700000000001");

    EXPECT_EQ (keysOf (first), "id,trackId,start,end,isRecording,peaksDelta,peaksDeltaOffset,waveformPeakMins,"
                               "waveformPeakMaxes,waveformPeakIntervalMs,totalPeakCount");
    EXPECT_EQ ((juce::int64) first["trackId"], 1700000000001);
    // The expected ticks run at 1920 per second: 2 s is 3840, and the end at 2.06 s is 3955.2.
    EXPECT_DOUBLE_EQ ((double) first["start"]["ticks"], 3840.0);
    EXPECT_DOUBLE_EQ ((double) first["start"]["millis"], 2000.0);
    EXPECT_DOUBLE_EQ ((double) first["end"]["ticks"], 3955.2);
    EXPECT_DOUBLE_EQ ((double) first["end"]["millis"], 2060.0);
    EXPECT_TRUE ((bool) first["isRecording"]);
    EXPECT_EQ ((int) first["peaksDeltaOffset"], 0);
    EXPECT_EQ (juce::JSON::toString (first["waveformPeakMins"], true), "[-0.25, -0.25, -0.25]");
    EXPECT_EQ (juce::JSON::toString (first["waveformPeakMaxes"], true), "[0.5, 0.5, 0.5]");
    EXPECT_DOUBLE_EQ ((double) first["waveformPeakIntervalMs"], 20.0);
    EXPECT_EQ ((int) first["totalPeakCount"], 3);

    // The receiver appends bins at this offset, so it has to equal the total it already holds: 3
    // from the first row, then 2 new bins make 5 and move the end to 2100 ms.
    EXPECT_EQ ((int) second["peaksDeltaOffset"], (int) first["totalPeakCount"]);
    EXPECT_EQ ((int) second["totalPeakCount"], 5);
    EXPECT_EQ (second["waveformPeakMins"].size(), 2);
    EXPECT_FALSE (second.hasProperty ("waveformPeakMinsRight"));
    EXPECT_EQ ((double) second["end"]["millis"], 2100.0);
    EXPECT_EQ (take.attachCalls, 2) << "every live push re-attaches the collectors";
}

TEST_F (LiveRecordingRowsTest, StereoRowsAddTheRightChannelAndLeadingBinsAreSkipped)
{
    take.keys = { keyOf (audio) };
    // The row must count from the first bin it shows: 5 collected less 2 skipped gives a total of
    // 3, with an offset of 0.
    take.skip[keyOf (audio)] = 2;
    auto& peaks = take.collectorFor (audio);

    feed (peaks, 20, 2);                // 5 bins, 2 of them before the take start
    pusher.pushRegionList (true);

    const auto row = rowIn (sentSyncs().at (0), "rec_1700000000001");
    EXPECT_EQ ((int) row["totalPeakCount"], 3);
    EXPECT_EQ ((int) row["peaksDeltaOffset"], 0);
    EXPECT_EQ (row["waveformPeakMins"].size(), 3);
    // The right channel is the negated left one, so its extremes swap sides: -0.25 and 0.5 become
    // -0.5 and 0.25.
    EXPECT_EQ (juce::JSON::toString (row["waveformPeakMinsRight"], true), "[-0.5, -0.5, -0.5]");
    EXPECT_EQ (juce::JSON::toString (row["waveformPeakMaxesRight"], true), "[0.25, 0.25, 0.25]");
}

TEST_F (LiveRecordingRowsTest, ANewTakeNotYetAdoptedByTheAudioThreadShowsNoBinsThenCatchesUp)
{
    take.keys = { keyOf (audio) };
    auto& peaks = take.collectorFor (audio);
    feed (peaks, 16);

    // The next take's reset: until a block arrives the old bins must not be read.
    peaks.resetForTake (4);
    // The reset takes effect for readers at once, although the collector itself adopts it only
    // with the next block. The 4 bins of the earlier take are hidden in between.
    EXPECT_EQ (peaks.readableBinCount(), 0);
    pusher.pushRegionList (true);

    auto row = rowIn (sentSyncs().at (0), "rec_1700000000001");
    EXPECT_EQ ((double) row["end"]["millis"], 2000.0) << "the end falls back to the take start";
    EXPECT_FALSE (row.hasProperty ("peaksDelta"));
    EXPECT_FALSE (row.hasProperty ("totalPeakCount"));

    feed (peaks, 8);
    pusher.pushRegionList (true);
    row = rowIn (sentSyncs().at (1), "rec_1700000000001");
    // The new take counts from zero again: 8 frames give 2 bins, and the offset does not continue
    // from the 4 old ones.
    EXPECT_EQ ((int) row["peaksDeltaOffset"], 0);
    EXPECT_EQ ((int) row["totalPeakCount"], 2);
}

TEST_F (LiveRecordingRowsTest, MidiRowsFollowTheTransportAndTheirNotesWithoutPeaks)
{
    take.keys = { keyOf (midi) };
    // A MIDI row has no bins to measure, so its end is the transport position, here 3000 ms.
    take.transport = 3.0;
    take.notes[keyOf (midi)].add (juce::JSON::parse (R"({"pitch":60,"startTicks":0,"durationTicks":480,"velocity":100,"channel":0})"));
    pusher.pushRegionList (true);

    take.transport = 1.0;              // before the take start: the row keeps the start as its end
    // A note without a length yet is passed on as well, and the second row carries both notes, not
    // just the new one.
    take.notes[keyOf (midi)].add (juce::JSON::parse (R"({"pitch":62,"startTicks":480,"durationTicks":0,"velocity":90,"channel":0})"));
    pusher.pushRegionList (true);

    const auto syncs = sentSyncs();
    ASSERT_EQ (syncs.size(), 2u);
    const auto first = rowIn (syncs[0], "rec_1700000000002");
    const auto second = rowIn (syncs[1], "rec_1700000000002");
    EXPECT_EQ ((double) first["end"]["millis"], 3000.0);
    EXPECT_EQ ((double) second["end"]["millis"], 2000.0);
    EXPECT_EQ (first["midiNotes"].size(), 1);
    EXPECT_EQ (second["midiNotes"].size(), 2);
    EXPECT_FALSE (second.hasProperty ("peaksDelta"));
    EXPECT_EQ ((juce::int64) second["trackId"], 1700000000002);
}

TEST_F (LiveRecordingRowsTest, UnchangedLivePushesSendNothingAndAPlainPushComparesWithTheBaseline)
{
    take.keys = { keyOf (audio), 987654321 };   // an unknown track gives no row
    auto& peaks = take.collectorFor (audio);
    feed (peaks, 8);

    pusher.pushRegionList (true);
    const auto afterFirst = sentSyncs().size();
    EXPECT_EQ (afterFirst, 1u);
    EXPECT_FALSE (pusher.getLastLiveListText().empty());
    EXPECT_EQ (rowIn (sentSyncs()[0], "rec_987654321"), juce::var());

    // The next row no longer carries the bins it sent; after that, with no new bin and
    // no note, the text repeats and nothing is sent.
    pusher.pushRegionList (true);
    EXPECT_EQ (sentSyncs().size(), afterFirst + 1);
    EXPECT_FALSE (rowIn (sentSyncs().back(), "rec_1700000000001").hasProperty ("peaksDelta"));
    pusher.pushRegionList (true);
    EXPECT_EQ (sentSyncs().size(), afterFirst + 1) << "no new bin, no note: nothing sent";

    // Recording stops. The baseline is the last sync (with its live row), so the plain
    // push sends the list without it, and only then forgets the live text.
    take.active = false;
    pusher.pushRegionList (false);
    ASSERT_EQ (sentSyncs().size(), afterFirst + 2);
    EXPECT_TRUE (pusher.getLastLiveListText().empty());
    EXPECT_EQ (rowIn (sentSyncs().back(), "rec_1700000000001"), juce::var());

    // Nothing changed since: the next plain push sends nothing.
    pusher.pushRegionList (false);
    EXPECT_EQ (sentSyncs().size(), afterFirst + 2);
}

TEST_F (LiveRecordingRowsTest, LiveRowsAreLeftOutWithoutWithLiveRowsOrWhenNotRecording)
{
    take.keys = { keyOf (midi) };
    manager.buildRegionListDelta();

    // The two ways to get no live rows: a take is running but the push does not ask for them, or
    // the push asks while nothing records. Neither may touch the collectors.
    for (const auto& [withLive, isRecording] : { std::pair { false, true }, std::pair { true, false } })
    {
        take.active = isRecording;
        pusher.pushRegionList (withLive);
        EXPECT_TRUE (sentSyncs().empty()) << withLive << isRecording;
        EXPECT_EQ (take.attachCalls, 0);
    }
}

TEST_F (LiveRecordingRowsTest, GetRegionJsonPassesAResultOnAndSnapshotsARegionOtherwise)
{
    const auto wav = host.writeWav ("a.wav", 1.0);
    host.addWave (audio, "r1", 0.0, 1.0, wav);

    // A result that is already there comes back unchanged, and no snapshot is made for it. Only a
    // void one makes the pusher look the region up, and an unknown id then stays void.
    EXPECT_EQ (pusher.getRegionJson ("r1", juce::var ("kept")), juce::var ("kept"));
    EXPECT_TRUE (snapshots.empty());

    const auto ref = pusher.getRegionJson ("r1", {});
    ASSERT_EQ (snapshots.size(), 1u);
    EXPECT_EQ ((int) ref["snapshot"], 0);
    EXPECT_EQ (juce::JSON::parse (juce::String (snapshots[0]))["id"].toString(), "r1");

    EXPECT_TRUE (pusher.getRegionJson ("nope", {}).isVoid());
}

//==============================================================================
struct CollectorCase
{
    const char* name;
    int samplesPerBin, frames, channels;
    float scale, offset;
    // Only full bins count: 40 frames at 4 per bin give 10, while 15 frames at 10 per bin give 1
    // and leave 5 frames over.
    int bins;
    float firstMin, firstMax;
    bool stereo;
};

TEST (LivePeakCollector, ReducesBlocksToBinsOfMinimaAndMaxima)
{
    const CollectorCase cases[] = {
        { "mono ramp", 4, 40, 1, 0.5f, 0.0f, 10, -0.25f, 0.5f, false },
        // Only positive samples (0.25 to 1.0): the minimum stays 0, not the smallest sample.
        { "positive only", 4, 8, 1, 0.5f, 0.5f, 2, 0.0f, 1.0f, false },
        { "stereo", 8, 16, 2, 1.0f, 0.0f, 2, -0.5f, 1.0f, true },
        { "partial bin not stored", 10, 15, 1, 0.5f, 0.0f, 1, -0.25f, 0.5f, false },
    };

    for (const auto& c : cases)
    {
        recording::LivePeakCollector collector;
        collector.resetForTake (c.samplesPerBin);
        collector.setActive (true);
        feed (collector, c.frames, c.channels, c.scale, c.offset);

        SCOPED_TRACE (c.name);
        EXPECT_EQ (collector.readableBinCount(), c.bins);
        EXPECT_FLOAT_EQ (collector.planes[LivePeakBuffer::leftMin][0], c.firstMin);
        EXPECT_FLOAT_EQ (collector.planes[LivePeakBuffer::leftMax][0], c.firstMax);
        EXPECT_EQ (collector.stereoSeen.load(), c.stereo);

        if (! c.stereo)
        {
            // Mono input leaves the right plane at zero, so stereoSeen is what tells silence on
            // the right from no right channel.
            EXPECT_FLOAT_EQ (collector.planes[LivePeakBuffer::rightMin][0], 0.0f);
        }
    }
}

TEST (LivePeakCollector, KeepsTheFirstBinsOfALongTakeAndIgnoresBlocksWhileInactive)
{
    recording::LivePeakCollector collector;
    // With one sample per bin each frame fills a bin, which makes the buffer quick to overrun.
    collector.resetForTake (1);
    feed (collector, 10);
    EXPECT_EQ (collector.readableBinCount(), 0) << "not active: nothing taken, the reset not even adopted";

    collector.setActive (true);

    // Five quarters of the capacity go in, then 100 frames more; the count must stop at maxBins
    // instead of growing or wrapping.
    for (int i = 0; i < 5; ++i)
        feed (collector, LivePeakBuffer::maxBins / 4);

    feed (collector, 100);
    EXPECT_EQ (collector.readableBinCount(), LivePeakBuffer::maxBins);
}

//==============================================================================
/** The recording service over a real engine: a take on an armed MIDI track. */
struct RecordingTakeTest : testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    test::ScopedScratchHome home;
    EngineManager engine { std::make_unique<settings::OstrevanePropertyStorage> (false) };
    // Holds a reference to the engine, so it is declared after it and destroyed first.
    recording::RecordingManager recorder { engine };

    void SetUp() override
    {
        engine.replaceWithEmptyEdit();
        ASSERT_TRUE (engine.createTrack ("midi", "Keys", -1, "1700000000005", {}, {}, 1).isObject());
    }

    juce::uint64 midiKey() { return engine.findTrackById ("1700000000005")->itemID.getRawID(); }
    void moveTo (double seconds) { engine.getEdit()->getTransport().setPosition (te::TimePosition::fromSeconds (seconds)); }
};

TEST_F (RecordingTakeTest, ATakeNeedsAnArmedTrackAndStartsAtTheTransport)
{
    // No track is armed yet, so the take is refused and no recording state is left behind.
    EXPECT_FALSE (recorder.setUpTake (10.0));
    EXPECT_FALSE (recorder.isRecording());

    ASSERT_TRUE (engine.setTrackArm ("1700000000005", true).isObject());
    moveTo (1.0);

    // An interval of zero or less falls back to 20 ms. The later calls come without an endTake in
    // between and still succeed, each with its own interval.
    for (const auto& [given, used] : { std::pair { 10.0, 10.0 }, std::pair { 0.0, 20.0 }, std::pair { -3.0, 20.0 } })
    {
        ASSERT_TRUE (recorder.setUpTake (given));
        EXPECT_EQ (recorder.getPeakIntervalMs(), used) << given;
    }

    EXPECT_TRUE (recorder.isRecording());
    EXPECT_EQ (recorder.getTakeStartSeconds(), 1.0);
    EXPECT_EQ (recorder.getRecordingTrackKeys(), std::vector<juce::int64> { (juce::int64) midiKey() });
    EXPECT_EQ (recorder.findLivePeaks ((juce::int64) midiKey()), nullptr) << "MIDI tracks collect no peaks";
    EXPECT_EQ (recorder.expectedPeakBinCount ((juce::int64) midiKey()), 0);
}

TEST_F (RecordingTakeTest, KeyboardNotesAreRecordedRelativeToTheTakeStart)
{
    ASSERT_TRUE (engine.setTrackArm ("1700000000005", true).isObject());
    moveTo (1.0);
    ASSERT_TRUE (recorder.setUpTake (20.0));

    // Notes are timed by the transport, measured from the take start at 1 s: 0.5 s later is 960
    // ticks at 1920 per second.
    moveTo (1.5);
    recorder.virtualNoteOn (200, 0);        // clamped: pitch 127, velocity 1
    recorder.virtualNoteOn (-5, 100);
    moveTo (2.0);
    recorder.virtualNoteOff (127);

    // With false only finished notes are listed, so the one still held, pitch 0, is missing; with
    // true it is included and measured up to the transport.
    const auto finished = recorder.collectRecordedNotes (midiKey(), false);
    ASSERT_EQ (finished.size(), 1);
    EXPECT_EQ (juce::JSON::toString (finished[0], true),
               R"({"pitch": 127, "startTicks": 960.0, "durationTicks": 960.0, "velocity": 1, "channel": 0})");

    const auto all = recorder.collectRecordedNotes (midiKey(), true);
    ASSERT_EQ (all.size(), 2);
    EXPECT_EQ ((int) all[1]["pitch"], 0);
    EXPECT_EQ ((double) all[1]["durationTicks"], 960.0) << "a held note is as long as it is now";

    // The end of the take finishes the held note; the notes stay readable.
    moveTo (2.5);
    // The held note began at 1.5 s and is closed at 2.5 s, which makes it 1920 ticks long.
    recorder.endTake();
    EXPECT_FALSE (recorder.isRecording());
    EXPECT_EQ (recorder.collectRecordedNotes (midiKey(), false).size(), 2);
    EXPECT_EQ ((double) recorder.collectRecordedNotes (midiKey(), false)[1]["durationTicks"], 1920.0);

    // Without a take, keyboard notes are not recorded.
    recorder.virtualNoteOn (64, 100);
    EXPECT_EQ (recorder.collectRecordedNotes (midiKey(), true).size(), 2);
}

} // namespace
