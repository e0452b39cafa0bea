/*
 * Times building a large Edit from its state tree, listing its tracks and finding a track by ID.
 * The benchmarks share one engine and one state tree, and each builds its Edits from a fresh copy
 * of that tree, so changes to an Edit cannot reach the shared one.
 */
#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/plugins/PluginList.h"

#include <benchmark/benchmark.h>

namespace
{
    // One engine and a session state of 400 tracks, each with 4 plug-ins and 20 MIDI
    // clips, made once and copied for every Edit built from it.
    struct Session
    {
        // Declared before the engine, so JUCE is up before the engine is constructed and goes down
        // after it.
        juce::ScopedJuceInitialiser_GUI juce;
        te::Engine engine { nullptr, nullptr, nullptr };
        juce::ValueTree state;

        Session()
        {
            auto edit = te::Edit::createEmptyEdit ({ engine, {}, {} });

            te::AudioTrack::Ptr previous;

            for (int t = 0; t < 400; ++t)
            {
                auto track = edit->insertNewAudioTrack ({ nullptr, previous.get() });
                previous = track;

                for (auto* type : { "level", "volume" })
                    track->getPluginList().insertPlugin (juce::ValueTree (te::IDs::PLUGIN, { { te::IDs::type, type } }), -1);

                // Clips start every 2 s and last 1.5 s, so they never overlap: the last, c = 19,
                // spans 38 to 39.5 s.
                for (int c = 0; c < 20; ++c)
                    track->insertMIDIClip ("clip", { te::TimePosition::fromSeconds (c * 2.0), te::TimePosition::fromSeconds (c * 2.0 + 1.5) });
            }

            // A deep copy, independent of the local Edit, which is destroyed when this constructor
            // returns.
            state = edit->state.createCopy();
        }

        static Session& get()
        {
            // Built on the first call, which each benchmark makes before its timed loop, and kept
            // for later runs.
            static Session session;
            return session;
        }
    };
} // namespace

// An Edit of 400 tracks × 4 plug-ins × 20 clips built from its state.
static void BM_EditBuiltFromState (benchmark::State& state)
{
    auto& session = Session::get();

    for (auto _ : state)
    {
        state.PauseTiming();
        auto copy = session.state.createCopy();
        state.ResumeTiming();

        auto edit = te::Edit::createEdit ({ session.engine, copy, {} });
        benchmark::DoNotOptimize (edit.get());

        // Reset here, while timing is paused; left to the end of the scope, destruction would be
        // timed.
        state.PauseTiming();
        edit.reset();
        state.ResumeTiming();
    }
}
BENCHMARK (BM_EditBuiltFromState)->Unit (benchmark::kMillisecond)->Iterations (5);

static void BM_GetAllTracksOf400 (benchmark::State& state)
{
    auto& session = Session::get();
    auto edit = te::Edit::createEdit ({ session.engine, session.state.createCopy(), {} });

    for (auto _ : state)
        benchmark::DoNotOptimize (getAllTracks (*edit));
}
BENCHMARK (BM_GetAllTracksOf400)->Unit (benchmark::kMicrosecond);

static void BM_FindTrackForIdOf400 (benchmark::State& state)
{
    auto& session = Session::get();
    auto edit = te::Edit::createEdit ({ session.engine, session.state.createCopy(), {} });
    const auto tracks = getAllTracks (*edit);
    size_t i = 0;

    // Steps through the tracks in turn, wrapping to index 0 after the last, so the mean covers
    // every list position rather than one.
    for (auto _ : state)
        benchmark::DoNotOptimize (findTrackForID (*edit, tracks[(int) (i++ % (size_t) tracks.size())]->itemID));
}
BENCHMARK (BM_FindTrackForIdOf400)->Unit (benchmark::kMicrosecond);
