/*
 * Times how a RegionManager turns a session's regions into region list text: from scratch, with
 * nothing changed, after one region moves, and after each of 5,000 creates in a row. Two session
 * types serve as the manager's host, each owning an engine and edit over a temporary folder. The
 * first three cases share one large session that is built on first use, so whatever they move has
 * to be put back before they return. The create case builds its own empty session for every
 * iteration, because each create adds to it.
 */
#include "../BenchTiming.h"
#include "regions/ClipProperties.h"
#include "regions/RegionListPush.h"
#include "regions/RegionManager.h"
#include "te/Identifiers.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <vector>

namespace
{
using namespace ostrevane::regions;

/** 5,000 regions on 50 tracks: per track 90 wave regions on one short WAV file and 10
    MIDI regions of 200 notes each, all touching their neighbours. */
struct RegionSession : RegionHost
{
    RegionSession()
    {
        // Keep the engine's settings file out of the user's own folders.
        ::setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);
        ::setenv ("XDG_DATA_HOME", folder.getFullPathName().toRawUTF8(), 1);

        engine = std::make_unique<te::Engine> (nullptr, nullptr, nullptr);
        edit = te::Edit::createEmptyEdit ({ *engine, {}, {} });
        writeWav();

        for (int t = 0; t < 50; ++t)
        {
            // The track goes in after the current last one, so tracks keep their creation order;
            // on the first pass the list is empty and getLast() gives null.
            auto track = edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() }, nullptr, false);
            track->state.setProperty (te::IDs::ovAppTrackId, juce::String (1700000000000 + t), nullptr);
            double at = 0.0;

            for (int c = 0; c < 100; ++c, at += 1.5)
            {
                const auto id = "region-" + juce::String (t) + "-" + juce::String (c);
                const te::TimeRange range (te::TimePosition::fromSeconds (at), te::TimePosition::fromSeconds (at + 1.5));

                // Clips 9, 19 and so on up to 99 are MIDI, which gives the 10 MIDI and 90 wave
                // regions of each track.
                if (c % 10 == 9)
                {
                    auto midi = track->insertMIDIClip ("m", range);
                    midi->state.setProperty (te::IDs::ovAppRegionId, id, nullptr);

                    // Notes start 0.015 beats apart and last 0.01, so they never overlap. The last
                    // one ends at 199 * 0.015 + 0.01 = 2.995 beats, just inside the 3 beats that
                    // 1.5 s lasts at 120 bpm. Pitches cycle through 36 to 83.
                    for (int n = 0; n < 200; ++n)
                        midi->getSequence().addNote (36 + n % 48, te::BeatPosition::fromBeats (n * 0.015), te::BeatDuration::fromBeats (0.01),
                                                     100, 0, nullptr);
                }
                else
                {
                    auto wave = track->insertWaveClip ("w", wav, { range, {} });
                    wave->state.setProperty (te::IDs::ovAppRegionId, id, nullptr);
                }
            }
        }
    }

    // The edit refers to the engine, so it goes first, and the folder is deleted only once neither
    // can still use the files in it.
    ~RegionSession() override
    {
        edit.reset();
        engine.reset();
        folder.deleteRecursively();
    }

    te::Edit* getEdit() const override                          { return edit.get(); }
    // The edit is never replaced during a session's life, so one constant generation is enough.
    int getEditGeneration() const override                      { return 1; }
    juce::AudioFormatManager& getAudioFormatManager() override  { return engine->getAudioFileFormatManager(); }

    // Writes one second of mono silence. The writer owns the stream, and its destruction at the
    // end of this method completes the WAV header, so the file is whole before a clip refers to
    // it.
    void writeWav()
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (wav), 44100.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> buffer (1, 44100);
        buffer.clear();
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }

    // Members are destroyed in reverse order, so JUCE, declared first, outlives the engine and
    // edit below.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::File folder = juce::File::createTempFile ("region-bench");
    // createTempFile only picks an unused name. The comma expression makes the directory first, so
    // it exists before the constructor body runs.
    juce::File wav = (folder.createDirectory(), folder.getChildFile ("a.wav"));
    std::unique_ptr<te::Engine> engine;
    std::unique_ptr<te::Edit> edit;
};

RegionSession& session()
{
    static RegionSession s;
    return s;
}

void BM_ColdFullSyncText (benchmark::State& state)
{
    auto& s = session();

    for (auto _ : state)
    {
        // A new manager per iteration carries nothing over from the last one; its construction and
        // destruction are part of the measured time.
        RegionManager manager (s);
        auto result = manager.buildRegionListDelta();
        benchmark::DoNotOptimize (result.text.data());
        state.counters["bytes"] = static_cast<double> (result.text.size());
    }
}

void BM_RefreshWithNoChange (benchmark::State& state)
{
    auto& s = session();
    RegionManager manager (s);
    // Building the list once up front keeps that first full build out of the loop, which then
    // edits nothing.
    manager.buildRegionListDelta();

    for (auto _ : state)
    {
        manager.refreshDirtyRegions();
        benchmark::DoNotOptimize (manager.getRegionListJson().data());
    }
}

void BM_OneRegionMovedDelta (benchmark::State& state)
{
    auto& s = session();
    RegionManager manager (s);
    manager.buildRegionListDelta();
    // Track 10, clip 40: a wave region at 60 s to 61.5 s, with a MIDI region before it and a wave
    // region after it.
    auto* clip = manager.findClip ("region-10-40");
    const auto home = clip->getPosition();
    bool away = false;
    int upserts = 0;

    for (auto _ : state)
    {
        // Away and back: each move changes the region and both of its neighbours.
        const auto shift = te::TimeDuration::fromSeconds (away ? 0.0 : 1000.0);
        // The target is worked out from home each time, so positions don't drift. The first
        // iteration moves the region to 1,060 s, far past the track's end at 150 s, the second
        // back to 60 s, and so on.
        clip->setPosition ({ home.time + shift, home.offset });
        away = ! away;

        auto result = manager.buildRegionListDelta();
        upserts = result.upserts;
        benchmark::DoNotOptimize (result.text.data());
    }

    // The framework runs this function more than once: leave the session as it was.
    clip->setPosition (home);
    state.counters["upserts"] = upserts;
}

/** Lets one track hold every region of the create benchmarks. */
struct RoomyBehaviour : te::EngineBehaviour
{
    te::EditLimits getEditLimits() override    { return { 400, 10000, 5, 64, 16 }; }
};

/** `count` wave regions spread over `numTracks` tracks, each 1.5 s long and touching the
    next, with their file imported as clip "clip-a", and the list pushed once. */
struct CreateSession : RegionHost
{
    explicit CreateSession (int count, int tracksWanted = 50) : numTracks (tracksWanted)
    {
        ::setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);
        ::setenv ("XDG_DATA_HOME", folder.getFullPathName().toRawUTF8(), 1);

        engine = std::make_unique<te::Engine> (nullptr, nullptr, std::make_unique<RoomyBehaviour>());
        edit = te::Edit::createEmptyEdit ({ *engine, {}, {} });

        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (wav), 44100.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> buffer (1, 44100);
        buffer.clear();
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        // Destroying the writer finishes the file, which must happen before the clips and
        // importClip below use it.
        writer.reset();

        std::vector<te::AudioTrack*> tracks;

        for (int t = 0; t < numTracks; ++t)
        {
            auto track = edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() }, nullptr, false);
            track->state.setProperty (te::IDs::ovAppTrackId, juce::String (1700000000000 + t), nullptr);
            tracks.push_back (track.get());
        }

        for (int r = 0; r < count; ++r)
        {
            // Integer division gives the row and the remainder the track: with 5 tracks, region 7
            // lands on track 2 in row 1, at 1.5 s.
            const auto at = 1.5 * (r / numTracks);
            const te::TimeRange range (te::TimePosition::fromSeconds (at), te::TimePosition::fromSeconds (at + 1.5));
            auto wave = tracks[(size_t) (r % numTracks)]->insertWaveClip ("w", wav, { range, {} });
            wave->state.setProperty (te::IDs::ovAppRegionId, "region-" + juce::String (r), nullptr);
            wave->state.setProperty (te::IDs::ovAppClipId, "clip-a", nullptr);
        }

        // The manager reaches the edit through this host, so it is created only after the edit
        // exists and is filled.
        manager = std::make_unique<RegionManager> (*this);
        manager->importClip ("clip-a", wav.getFullPathName());
        pusher = std::make_unique<RegionListPusher> (*manager, RegionListPushTarget {
            nullptr,
            [this] (std::string text) { bytes = text.size(); return juce::var ("ref"); },
            [] (const juce::String&, const juce::var&) {},
            nullptr, nullptr });
        pusher->pushRegionList (false);
    }

    ~CreateSession() override
    {
        // Each object is released before the one it works on: pusher, manager, edit, engine, then
        // the files.
        pusher.reset();
        manager.reset();
        edit.reset();
        engine.reset();
        folder.deleteRecursively();
    }

    te::Edit* getEdit() const override                          { return edit.get(); }
    int getEditGeneration() const override                      { return 1; }
    juce::AudioFormatManager& getAudioFormatManager() override  { return engine->getAudioFileFormatManager(); }

    int numTracks;
    juce::ScopedJuceInitialiser_GUI juce;
    juce::File folder = juce::File::createTempFile ("region-bench");
    juce::File wav = (folder.createDirectory(), folder.getChildFile ("a.wav"));
    std::unique_ptr<te::Engine> engine;
    std::unique_ptr<te::Edit> edit;
    std::unique_ptr<RegionManager> manager;
    std::unique_ptr<RegionListPusher> pusher;
    size_t bytes = 0;
};

// What "regions.create" does, 5,000 times in a row on range(0) tracks (round and round,
// each region after the last one of its track, with the page's region id), each followed
// by the region list push. Each create is timed on its own; the counters give the mean of
// creates 6 to 15 ("10th") and 4,991 to 5,000 ("5000th"), and their ratio.
void BM_CreateRegionsInARow (benchmark::State& state)
{
    constexpr int count = 5000;
    const auto numTracks = static_cast<int> (state.range (0));
    // One slot per create, summed over the iterations and divided by their number in meanOf.
    std::vector<double> totals (count, 0.0), cpuTotals (count, 0.0);
    size_t bytes = 0;

    // The thread's own CPU time as well: on a loaded machine the wall time of one create
    // also counts the time the thread waited for a core.
    const auto cpuMs = ostrevane::bench::threadCpuMs;

    for (auto _ : state)
    {
        // Starts with no regions, so create r always meets exactly r existing ones. Building the
        // session counts towards the benchmark's overall time but not towards the per-create
        // counters.
        CreateSession session (0, numTracks);
        auto& manager = *session.manager;

        for (int r = 0; r < count; ++r)
        {
            // At 120 bpm a second is 2 beats, so 1,920 ticks per second means 960 per beat and a
            // region is 2,880 ticks long. With 5 tracks, region 7 starts at tick 2,880.
            const auto ticks = 1.5 * (r / numTracks) * 1920.0;    // 120 bpm
            const auto start = juce::Time::getMillisecondCounterHiRes();
            const auto cpuStart = cpuMs();
            // The track id repeats the formula the session used to label its tracks; the two must
            // stay in step for the create to name an existing track.
            benchmark::DoNotOptimize (manager.createRegion ({ juce::String (1700000000000 + r % numTracks), ticks, ticks + 1.5 * 1920.0, "clip-a",
                                                            {}, 0, 0, "new-" + juce::String (r), false, 0, 0, 0, 0, 0, 0, false }));
            session.pusher->pushRegionList (false);
            cpuTotals[(size_t) r] += cpuMs() - cpuStart;
            totals[(size_t) r] += juce::Time::getMillisecondCounterHiRes() - start;
        }

        bytes = session.bytes;
    }

    const auto meanOf = [&] (const std::vector<double>& times, int first, int last)
    {
        return ostrevane::bench::meanOfItems (times, first, last, (double) state.iterations());
    };

    state.counters["10thMs"] = meanOf (totals, 6, 15);
    state.counters["5000thMs"] = meanOf (totals, 4991, 5000);
    // A ratio near 1 means a create costs about the same however many regions exist; growth shows
    // as a larger figure.
    state.counters["ratio"] = meanOf (totals, 4991, 5000) / meanOf (totals, 6, 15);
    state.counters["10thCpuMs"] = meanOf (cpuTotals, 6, 15);
    state.counters["5000thCpuMs"] = meanOf (cpuTotals, 4991, 5000);
    state.counters["cpuRatio"] = meanOf (cpuTotals, 4991, 5000) / meanOf (cpuTotals, 6, 15);
    state.counters["lastSyncBytes"] = static_cast<double> (bytes);
}

// The same 5,000 regions make 100, 1,000 or 5,000 per track, which separates the cost of a crowded
// track from that of a large session.
BENCHMARK (BM_CreateRegionsInARow)->ArgName ("tracks")->Arg (50)->Arg (5)->Arg (1)->Unit (benchmark::kMillisecond)->Iterations (2)->UseRealTime();

BENCHMARK (BM_ColdFullSyncText)->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (BM_RefreshWithNoChange)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_OneRegionMovedDelta)->Unit (benchmark::kMillisecond);

} // namespace
