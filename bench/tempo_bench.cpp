/*
 * Times how long a tempo map takes to turn seconds into beats and back. fill builds a synthetic
 * map outside the timed loop, then the loop moves a position forward in small steps and wraps to
 * zero, so lookups cross the map instead of staying in one section. The Position benchmarks run
 * with 1, 16 and 1024 tempo changes to show how cost grows with the map; the round trip goes
 * through the sequence itself.
 */
#include "te/TempoInternalSequence.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{
    // A map with a tempo change every 8 beats and a signature change every 32.
    void fill (te::tempo::Sequence& sequence, int numTempos)
    {
        std::vector<te::tempo::TempoChange> tempos;
        std::vector<te::tempo::TimeSigChange> signatures;

        for (int i = 0; i < numTempos; ++i)
            tempos.push_back ({ i * 8.0, 90.0 + (i % 7) * 10.0, 0.0f });

        // One signature per four tempos, plus one so that a single tempo still has a signature at
        // beat 0: 1 / 4 + 1 = 1.
        for (int i = 0; i < numTempos / 4 + 1; ++i)
            signatures.push_back ({ i * 32.0, { 3 + i % 3, 4 } });

        sequence.set (tempos, signatures);
    }
} // namespace

// The audio thread's per-block cost: one acquire load, a binary search, a multiply.
static void BM_TempoPositionSetTime (benchmark::State& state)
{
    te::tempo::Sequence sequence;
    fill (sequence, (int) state.range (0));
    te::tempo::Sequence::Position position (sequence);
    double t = 0.0;

    for (auto _ : state)
    {
        position.set (te::TimePosition::fromSeconds (t));
        // Using the result keeps the compiler from dropping the conversion being timed.
        benchmark::DoNotOptimize (position.getBeats());
        t += 0.0116;   // 512 samples at 44.1 kHz

        if (t > 600.0)
            t = 0.0;
    }
}
BENCHMARK (BM_TempoPositionSetTime)->Arg (1)->Arg (16)->Arg (1024);

static void BM_TempoPositionSetBeats (benchmark::State& state)
{
    te::tempo::Sequence sequence;
    fill (sequence, (int) state.range (0));
    te::tempo::Sequence::Position position (sequence);
    double b = 0.0;

    for (auto _ : state)
    {
        position.set (te::BeatPosition::fromBeats (b));
        benchmark::DoNotOptimize (position.getTime());
        // At 120 BPM 0.0116 s is 0.0232 beats, so this steps about as far as the seconds loop.
        b += 0.023;

        if (b > 1000.0)
            b = 0.0;
    }
}
BENCHMARK (BM_TempoPositionSetBeats)->Arg (1)->Arg (16)->Arg (1024);

static void BM_TempoRoundTrip (benchmark::State& state)
{
    te::tempo::Sequence sequence;
    fill (sequence, 16);
    double t = 0.0;

    for (auto _ : state)
    {
        benchmark::DoNotOptimize (sequence.toTime (sequence.toBeats (te::TimePosition::fromSeconds (t))));
        t += 0.0116;

        if (t > 600.0)
            t = 0.0;
    }
}
BENCHMARK (BM_TempoRoundTrip);
