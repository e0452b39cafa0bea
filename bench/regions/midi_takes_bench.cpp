// Recorded MIDI: placing takes into regions, joining passes, the playback sequence
// cache against the engine's export, and the retrospective take.
#include "engine/MidiPlaybackSequenceCache.h"
#include "engine/OstrevaneEngineBehaviour.h"
#include "recording/PlayedMidiBuffer.h"
#include "regions/MidiTakes.h"
#include "regions/RegionManager.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/MidiClip.h"
#include "te/graph/PlaybackGraph.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <random>

using namespace ostrevane;
using ostrevane::engine::LiveMidiEvent, ostrevane::engine::MidiPlaybackSequenceCache, ostrevane::engine::MidiRecordSettings, ostrevane::engine::OstrevaneEngineBehaviour;

namespace
{
    // Builds a repeatable take: the generator is local with a fixed seed, so equal arguments give
    // identical notes in each run. Start times are drawn at random and left unsorted, and a note
    // that starts near the end may run up to 120 ticks past `length`. Notes are drawn before
    // controllers, so asking for controllers leaves the notes unchanged.
    regions::Take denseTake (int notes, double length, int controllers = 0)
    {
        std::mt19937 random (7);
        std::uniform_real_distribution<double> where (0.0, length);
        regions::Take take { 0.0, length, {}, {} };

        for (int i = 0; i < notes; ++i)
        {
            regions::RecordedNote n;
            // Pitches cycle through 36 to 95: note 59 gets 95 and note 60 starts again at 36.
            n.pitch = 36 + i % 60;
            n.startTicks = where (random);
            n.durationTicks = 120;
            take.notes.push_back (n);
        }

        for (int i = 0; i < controllers; ++i)
        {
            regions::RecordedController c;
            c.type = "cc";
            // Even entries go to controller 1 and odd ones to 64, so both kinds are interleaved in
            // the list while their times are random.
            c.controller = i % 2 == 0 ? 1 : 64;
            c.value = i % 128;
            c.ticks = where (random);
            take.controllers.push_back (c);
        }

        return take;
    }

    // Splits 0 to `length` into `count` equal regions that touch. One region's end and the next
    // one's start come from the same product, so rounding can't open a gap or an overlap between
    // them: 768,000 ticks over 50 regions gives 0 to 15,360, then 15,360 to 30,720.
    std::vector<regions::RegionContent> regionsOver (double length, int count)
    {
        std::vector<regions::RegionContent> regions;
        const auto width = length / count;
        for (int i = 0; i < count; ++i)
            regions.push_back ({ "r" + juce::String (i), i * width, (i + 1) * width, 0.0, false, {}, {} });
        return regions;
    }
}

// Measures placement alone: take and regions are built once and stay const, so each round does the
// same work on 10,000 notes, on average 200 to a region. The settings keep their defaults, unlike
// the merge benchmark below.
static void BM_PlaceTakeInRegions (benchmark::State& state)
{
    const auto take = denseTake (10000, 960.0 * 4 * 200);
    const auto regions = regionsOver (take.end, 50);
    MidiRecordSettings settings;

    for (auto _ : state)
        benchmark::DoNotOptimize (regions::placeTakeInRegions (regions, take, settings));
}
BENCHMARK (BM_PlaceTakeInRegions)->Unit (benchmark::kMillisecond);

static void BM_MergeLoopPass1000Notes (benchmark::State& state)
{
    const auto pass = denseTake (1000, 960.0 * 16);
    auto baseline = regionsOver (pass.end, 1);
    // Same count and length as `pass`, hence the same seeded notes: every incoming note meets one
    // of equal pitch, start and duration already in the single region.
    baseline[0].notes = denseTake (1000, 960.0 * 16).notes;
    MidiRecordSettings settings;
    settings.merge = true;

    for (auto _ : state)
        benchmark::DoNotOptimize (regions::placeTakeInRegions (baseline, pass, settings));
}
BENCHMARK (BM_MergeLoopPass1000Notes)->Unit (benchmark::kMicrosecond);

// Times both halves of keeping a retrospective take: turning the flat event list into a take, then
// placing it in regions. The 5,000 note-on and note-off pairs make the 10,000 entries.
static void BM_RetrospectiveTake10000Events (benchmark::State& state)
{
    std::deque<recording::RetrospectiveEntry> entries;
    for (int i = 0; i < 5000; ++i)
    {
        LiveMidiEvent on;
        on.number = (std::uint8_t) (36 + i % 48);
        on.value = 100;
        // The note-off starts as a copy so that it carries the same note number as its note-on;
        // only the kind is changed.
        auto off = on;
        off.kind = LiveMidiEvent::noteOff;
        // Each pair carries two time values that advance at different rates. By the first, note i
        // sounds from 11i to 11i + 10, so one note ends before the next begins.
        entries.push_back ({ on, i * 11.0, i * 6.0 });
        entries.push_back ({ off, i * 11.0 + 10.0, i * 6.0 + 3.0 });
    }

    // The last note-off is at 4999 * 11 + 10 = 54,999, just inside the 55,000 covered here. Each
    // of the 20 regions is 2,750 wide and receives 250 note starts.
    const auto regions = regionsOver (5000 * 11.0, 20);

    for (auto _ : state)
    {
        const auto take = recording::takeFromRetrospectiveEntries (entries, 4, 4);
        benchmark::DoNotOptimize (regions::placeTakeInRegions (regions, take, recording::retrospectiveSettings()));
    }
}
BENCHMARK (BM_RetrospectiveTake10000Events)->Unit (benchmark::kMillisecond);

//==============================================================================
namespace
{
    // One edit holding one MIDI clip, with a cache attached to it. Member order matters: JUCE must
    // be up before the engine, and the engine before the edit. Destruction runs in reverse, so the
    // cache goes before the edit it was given.
    struct CacheFixture
    {
        juce::ScopedJuceInitialiser_GUI juce;
        te::Engine engine { nullptr, nullptr, nullptr };
        std::unique_ptr<te::Edit> edit = te::Edit::createEmptyEdit ({ engine, {}, {} });
        // Not owned here; the pointer is good only while the edit keeps the clip.
        te::MidiClip* clip = nullptr;
        MidiPlaybackSequenceCache cache;

        explicit CacheFixture (int notes)
        {
            auto track = edit->insertNewAudioTrack ({ nullptr, nullptr });
            clip = track->insertMIDIClip ("b", { te::TimePosition(), te::TimePosition::fromSeconds (600) }).get();
            // Notes start every 0.1 beat and last half of that. The largest count used, 10,000,
            // ends just short of beat 1,000, which fits the 600-second clip at 120 bpm (1,200
            // beats).
            for (int i = 0; i < notes; ++i)
                clip->getSequence().addNote (36 + i % 60, te::BeatPosition::fromBeats (i * 0.1), te::BeatDuration::fromBeats (0.05), 100, 0, nullptr);
            cache.setEdit (edit.get());
        }

        // The uncached work: reads the clip's whole sequence on each call. It is timed directly as
        // the baseline and also passed to the cache as the function that produces a sequence, with
        // the same time base in both places.
        juce::MidiMessageSequence exported()
        {
            return clip->getSequence().exportToPlaybackMidiSequence (*clip, te::MidiList::TimeBase::beats, false);
        }
    };
}

static void BM_SequenceExport10000Notes (benchmark::State& state)
{
    CacheFixture f (10000);
    for (auto _ : state)
        benchmark::DoNotOptimize (f.exported());
}
BENCHMARK (BM_SequenceExport10000Notes)->Unit (benchmark::kMicrosecond);

static void BM_SequenceCacheHit10000Notes (benchmark::State& state)
{
    CacheFixture f (10000);
    // Fills the cache before timing starts. Nothing touches the clip afterwards, so the loop asks
    // again for a sequence that was already made.
    f.cache.get (*f.clip, te::MidiList::TimeBase::beats, [&] { return f.exported(); });

    for (auto _ : state)
        benchmark::DoNotOptimize (f.cache.get (*f.clip, te::MidiList::TimeBase::beats, [&] { return f.exported(); }));
}
BENCHMARK (BM_SequenceCacheHit10000Notes)->Unit (benchmark::kMicrosecond);

// One invalidation for a change six levels down inside a clip.
static void BM_SequenceCacheInvalidateDepth6 (benchmark::State& state)
{
    CacheFixture f (10);
    // `deep` keeps the top of the chain while `node` moves down to each new child. It ends on L4,
    // the innermost tree, from which the clip is reachable only by walking up through the parents.
    juce::ValueTree deep ("L1");
    auto node = deep;
    for (auto name : { "L2", "L3", "L4" })
    {
        juce::ValueTree child (name);
        node.appendChild (child, nullptr);
        node = child;
    }
    f.clip->state.appendChild (deep, nullptr);

    for (auto _ : state)
    {
        // Puts an entry back each round, so that the invalidation has something to drop. This
        // refill is timed too; returning an empty sequence keeps its share small.
        f.cache.get (*f.clip, te::MidiList::TimeBase::beats, [] { return juce::MidiMessageSequence(); });
        f.cache.invalidateFor (node);
    }
}
BENCHMARK (BM_SequenceCacheInvalidateDepth6);

//==============================================================================
// A live graph rebuilt after a plug-in parameter change, with 200 MIDI clips of 1,000
// notes: the engine's own export for every clip, against the program's behaviour whose
// cache hands back the sequences made for the previous graph.
namespace
{
    // An edit of 20 tracks with 10 clips each, 200,000 notes in all. `cached` selects the engine
    // behaviour and nothing else, so both benchmarks build graphs from the same content.
    struct RebuildFixture
    {
        juce::ScopedJuceInitialiser_GUI juce;
        te::Engine engine;
        std::unique_ptr<te::Edit> edit;
        juce::ValueTree plugin;     // the first track's first plug-in (its fader)

        explicit RebuildFixture (bool cached)
            : engine (nullptr, nullptr, cached ? std::make_unique<OstrevaneEngineBehaviour>() : nullptr)
        {
            edit = te::Edit::createEmptyEdit ({ engine, {}, {} });

            for (int t = 0; t < 20; ++t)
            {
                auto track = edit->insertNewAudioTrack ({ nullptr, nullptr });

                for (int c = 0; c < 10; ++c)
                {
                    const auto start = c * 60.0;
                    auto clip = track->insertMIDIClip ("m", { te::TimePosition::fromSeconds (start), te::TimePosition::fromSeconds (start + 60.0) });

                    // 1,000 notes span about 100 beats, which fits a 60-second clip at 120 bpm
                    // (120 beats).
                    for (int i = 0; i < 1000; ++i)
                        clip->getSequence().addNote (36 + i % 60, te::BeatPosition::fromBeats (i * 0.1), te::BeatDuration::fromBeats (0.05), 100, 0, nullptr);
                }

                if (t == 0)
                    plugin = track->state.getChildWithName (te::IDs::PLUGIN);
            }

            // The cast succeeds only when the program's behaviour was installed; otherwise there
            // is no cache to attach. The cache gets the edit after all the clips are in place.
            if (auto* behaviour = dynamic_cast<OstrevaneEngineBehaviour*> (&engine.getEngineBehaviour()))
                behaviour->getMidiPlaybackSequenceCache().setEdit (edit.get());
        }

        // The behaviour belongs to the engine and outlives the edit, so its cache must let go of
        // the edit before the edit is destroyed. Swapping these steps would leave the cache
        // holding a dangling pointer.
        ~RebuildFixture()
        {
            if (auto* behaviour = dynamic_cast<OstrevaneEngineBehaviour*> (&engine.getEngineBehaviour()))
                behaviour->getMidiPlaybackSequenceCache().setEdit (nullptr);

            edit = nullptr;
        }

        // Built outside the timing in each run, on the message thread (this one).
        std::unique_ptr<te::PlaybackGraph> rebuild()
        {
            te::GraphSettings settings;
            settings.sampleRate = 48000.0;
            settings.blockSize = 512;
            settings.useThreadPool = false;
            return te::PlaybackGraph::build (*edit, settings);
        }
    };

    // The graph built before the loop gives the cached case its first sequences. Each timed round
    // then covers the property change, the new build and the release of the previous graph, which
    // lives until the assignment. `graph` is declared after the fixture so that it is destroyed
    // before the edit.
    void graphRebuildAfterParameterChange (benchmark::State& state, bool cached)
    {
        RebuildFixture f (cached);
        auto graph = f.rebuild();
        int value = 0;

        for (auto _ : state)
        {
            // The value must differ each time: a ValueTree doesn't notify its listeners when a
            // property is set to the value it already has.
            f.plugin.setProperty ("ovBenchParameter", ++value, nullptr);
            graph = f.rebuild();
            benchmark::DoNotOptimize (graph.get());
        }
    }
}

static void BM_GraphRebuild200MidiClipsWithoutCache (benchmark::State& state)  { graphRebuildAfterParameterChange (state, false); }
static void BM_GraphRebuild200MidiClipsWithCache (benchmark::State& state)     { graphRebuildAfterParameterChange (state, true); }
BENCHMARK (BM_GraphRebuild200MidiClipsWithoutCache)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_GraphRebuild200MidiClipsWithCache)->Unit (benchmark::kMillisecond);

//==============================================================================
namespace
{
    // The minimum a RegionManager needs to run without the application. The edit is never
    // replaced, so its generation can stay constant; callers get a plain pointer that is valid as
    // long as the host.
    struct BenchRegionHost : regions::RegionHost
    {
        juce::ScopedJuceInitialiser_GUI juce;
        te::Engine engine { nullptr, nullptr, nullptr };
        std::unique_ptr<te::Edit> edit = te::Edit::createEmptyEdit ({ engine, {}, {} });

        te::Edit* getEdit() const override                          { return edit.get(); }
        int getEditGeneration() const override                      { return 1; }
        juce::AudioFormatManager& getAudioFormatManager() override  { return engine.getAudioFileFormatManager(); }
    };
}

// A finished take of 5,000 notes committed into a track of 20 regions: the engine's clip
// read, the placement and the regions written back (the track is set up again, untimed).
static void BM_CommitRecordedMidi5000NotesInto20Regions (benchmark::State& state)
{
    BenchRegionHost host;
    regions::RegionManager manager { host };
    auto track = host.edit->insertNewAudioTrack ({ nullptr, nullptr });
    track->state.setProperty (te::IDs::ovTrackType, "midi", nullptr);
    track->state.setProperty (te::IDs::ovAppTrackId, "1", nullptr);

    for (auto _ : state)
    {
        state.PauseTiming();
        // Walks a copy of the clip list, because removing a clip changes the track's own list
        // during the loop.
        for (auto* clip : juce::Array<te::Clip*> (track->getClips()))
            clip->removeFromParent();
        manager.reset();
        // Twenty touching 5-second regions cover 0 to 100 seconds, exactly the span of the take.
        for (int i = 0; i < 20; ++i)
            track->insertMIDIClip ("r", { te::TimePosition::fromSeconds (i * 5.0), te::TimePosition::fromSeconds (i * 5.0 + 5.0) });
        // Must be gathered before the take's clip is inserted: that clip is then the only one on
        // the track whose ID is absent from the set.
        std::set<juce::uint64> before;
        for (auto* clip : track->getClips())
            before.insert (clip->itemID.getRawID());
        auto engineClip = track->insertMIDIClip ("take", { te::TimePosition(), te::TimePosition::fromSeconds (100.0) });
        // At 120 bpm the 5,000 notes, 0.04 beat apart, fill 200 beats or 100 seconds, giving about
        // 250 to each region.
        for (int i = 0; i < 5000; ++i)
            engineClip->getSequence().addNote (36 + i % 60, te::BeatPosition::fromBeats (i * 0.04), te::BeatDuration::fromBeats (0.02), 100, 0, nullptr);
        state.ResumeTiming();

        benchmark::DoNotOptimize (manager.commitRecordedMidi (*track, 0.0, 100.0, before, {}, {}, false));
    }
}
// The count is fixed because the untimed setup is repeated every round; left to choose, the
// library would go on until enough timed work had added up.
BENCHMARK (BM_CommitRecordedMidi5000NotesInto20Regions)->Unit (benchmark::kMillisecond)->Iterations (5);

//==============================================================================
namespace
{
    /** A pass of `notes` quarter-second notes, seconds from the pass start. */
    juce::MidiMessageSequence passOf (int notes, double seconds)
    {
        juce::MidiMessageSequence s;
        for (int i = 0; i < notes; ++i)
        {
            // Spreads the starts evenly: with 1,000 notes in 8 seconds, note 500 starts at 4.0 and
            // ends at 4.01. Neighbours overlap slightly, but a pitch returns only after 60 notes
            // (0.48 seconds), so its previous note has ended. The last note-off falls just past
            // `seconds`.
            const auto at = seconds * i / notes;
            s.addEvent (juce::MidiMessage::noteOn (1, 36 + i % 60, (juce::uint8) 100).withTimeStamp (at));
            s.addEvent (juce::MidiMessage::noteOff (1, 36 + i % 60).withTimeStamp (at + 0.01));
        }
        // Links each note-on to its note-off, which adding the events one by one doesn't do.
        s.updateMatchedPairs();
        return s;
    }

    // A MIDI track ready for live loop recording. The manager refers to the host and the track
    // lives in the host's edit, so the host must be declared first.
    struct LiveLoopFixture
    {
        BenchRegionHost host;
        regions::RegionManager manager { host };
        te::AudioTrack::Ptr track = host.edit->insertNewAudioTrack ({ nullptr, nullptr });
        const regions::LoopDescription loop { true, 0.0, 30720.0, -1.0 };   // 16 s at 120 bpm

        LiveLoopFixture()
        {
            track->state.setProperty (te::IDs::ovTrackType, "midi", nullptr);
            track->state.setProperty (te::IDs::ovAppTrackId, "1", nullptr);
        }
    };
}

// The pass in progress asked again with nothing new played (the loop tick's usual case):
// the engine's sequence read and compared, nothing merged.
static void BM_LivePassUpdateUnchanged1000Notes (benchmark::State& state)
{
    LiveLoopFixture f;
    const std::vector<juce::MidiMessageSequence> pass { passOf (1000, 8.0) };
    // Delivers the pass once, untimed, so that each timed call presents exactly what the manager
    // has already received.
    f.manager.updateLiveMidiRecording (*f.track, 0.0, f.loop, 0, pass, {});

    for (auto _ : state)
        benchmark::DoNotOptimize (f.manager.updateLiveMidiRecording (*f.track, 0.0, f.loop, 0, pass, {}));
}
BENCHMARK (BM_LivePassUpdateUnchanged1000Notes)->Unit (benchmark::kMicrosecond);

// A completed pass of 1,000 notes merged live into the region of the pass before it.
static void BM_LiveLoopPassMerge1000Notes (benchmark::State& state)
{
    LiveLoopFixture f;
    const auto pass = passOf (1000, 8.0);

    for (auto _ : state)
    {
        state.PauseTiming();
        // Start each round from a region of one earlier pass.
        for (auto* clip : juce::Array<te::Clip*> (f.track->getClips()))
            clip->removeFromParent();
        // Starts a new capture each round, after the old clips are gone and before the first pass
        // arrives, so that no round builds on the last one.
        f.manager.beginRecordingCapture();
        // Pass 0, with only 10 notes, leaves the earlier region to merge into. The timed call then
        // moves the completed count from 1 to 2 and hands over pass 1 alone, with its 1,000 notes.
        f.manager.updateLiveMidiLoopRecording (*f.track, 0.0, f.loop, 0, 1, { passOf (10, 8.0) }, { 0 }, {});
        state.ResumeTiming();

        benchmark::DoNotOptimize (f.manager.updateLiveMidiLoopRecording (*f.track, 0.0, f.loop, 1, 2, { pass }, { 1 }, {}));
    }
}
BENCHMARK (BM_LiveLoopPassMerge1000Notes)->Unit (benchmark::kMillisecond);
