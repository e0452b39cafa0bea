/*
 * Folds the 100 ms blocks collected by each tap into the result object for one request.
 * buildLoudnessResult settles one interval length for all tracks, then measureTrack groups that
 * many blocks per list entry and keeps running totals for the whole range. RMS levels come from
 * summed squares and sample counts, with decibels taken last. Blocks are read without a lock, so
 * nothing may still be writing to them.
 */
#include "render/LoudnessResult.h"

#include <cmath>

namespace ostrevane::render
{

using processors::MeasurementBlock;

namespace
{
    constexpr double floorDb = -100.0;
    constexpr int maxIntervals = 600;

    // Zero, negative and NaN input gives the floor of -100 dB without reaching log10; 0.5 gives
    // about -6.02 dB.
    double levelDb (double linear)
    {
        return linear > 0 ? juce::jmax (floorDb, 20.0 * std::log10 (linear)) : floorDb;
    }

    juce::var numbers (const juce::Array<double>& values)
    {
        juce::Array<juce::var> list;

        for (auto v : values)
            list.add (v);

        return list;
    }

    juce::var measureTrack (const LoudnessRange& range, const TrackTap& entry, int perInterval, const juce::var* mastering)
    {
        const auto& blocks = entry.tap->blocks;
        juce::Array<double> rms, peaks;
        double totalSquares = 0, totalDenominator = 0, maxPeak = 0;
        juce::int64 clipped = 0;

        for (int first = 0; first < range.blockCount; first += perInterval)
        {
            double squares = 0, denominator = 0, peak = 0;

            for (int j = first; j < juce::jmin (range.blockCount, first + perInterval); ++j)
            {
                // A tap with fewer blocks than the range still fills the lists, because a default
                // block replaces each absent one.
                const auto block = j < (int) blocks.size() ? blocks[(size_t) j] : MeasurementBlock {};
                const auto blockStart = range.startSeconds + 0.1 * j;
                // The last block may reach past the range. For 0 to 0.25 s, block 2 counts 0.05 s,
                // or 2205 samples per channel.
                const auto inRange = juce::jmax (0.0, juce::jmin (blockStart + 0.1, range.endSeconds) - blockStart);
                const auto channels = block.channels > 0 ? block.channels : 2;
                // Whole samples: the block's share of the range in floating point is
                // only nearly a multiple of a sample.
                const auto expected = (double) std::llround (inRange * 44100.0) * channels;
                // Taking the larger count makes samples absent from a short block weigh as silence
                // instead of raising the RMS.
                denominator += juce::jmax (expected, (double) block.sampleCount);

                // An inaudible track still adds to the denominator, so its lists keep full length
                // and read -100 dB.
                if (entry.audible)
                {
                    squares += block.sumSquares;
                    peak = juce::jmax (peak, (double) block.peakAbs);
                    clipped += block.clippedCount;
                }
            }

            rms.add (levelDb (denominator > 0 ? std::sqrt (squares / denominator) : 0.0));
            peaks.add (levelDb (peak));
            totalSquares += squares;
            totalDenominator += denominator;
            maxPeak = juce::jmax (maxPeak, peak);
        }

        auto* track = new juce::DynamicObject();
        track->setProperty ("trackId", entry.trackId);
        track->setProperty ("intervalMs", perInterval * 100.0);
        track->setProperty ("rmsDb", numbers (rms));
        track->setProperty ("peakDb", numbers (peaks));
        // Using the totals weights a shorter last interval by its samples, which averaging the rms
        // list would not.
        track->setProperty ("integratedRmsDb", levelDb (totalDenominator > 0 ? std::sqrt (totalSquares / totalDenominator) : 0.0));
        track->setProperty ("maxPeakDb", levelDb (maxPeak));
        track->setProperty ("clippedSampleCount", clipped);

        if (mastering != nullptr && entry.trackId == "999")
            track->setProperty ("mastering", *mastering);

        return juce::var (track);
    }
}

int loudnessBlockCount (double startSeconds, double endSeconds)
{
    // The small subtraction stops rounding error from adding an extra block; 0.25 s still gives 3.
    return (int) std::ceil ((endSeconds - startSeconds) / 0.1 - 1e-6);
}

int blocksPerInterval (double intervalMs, int blockCount)
{
    const auto perInterval = juce::jmax (1, (int) std::ceil (intervalMs / 100.0 - 1e-6));
    // Rounding up caps each list at 600 entries: 6001 blocks at 100 ms become 11 per interval, so
    // 546 entries.
    return juce::jmax (perInterval, (blockCount + maxIntervals - 1) / maxIntervals);
}

juce::var buildLoudnessResult (const LoudnessRange& range, const std::vector<TrackTap>& taps, const juce::var* mastering)
{
    const auto perInterval = blocksPerInterval (range.intervalMs, range.blockCount);
    juce::Array<juce::var> tracks;

    for (const auto& entry : taps)
    {
        if (entry.found && entry.tap != nullptr)
        {
            tracks.add (measureTrack (range, entry, perInterval, mastering));
            continue;
        }

        // An unknown track keeps its place in the list with its own error, while the overall
        // success stays true.
        auto* missing = new juce::DynamicObject();
        missing->setProperty ("trackId", entry.trackId);
        missing->setProperty ("intervalMs", perInterval * 100.0);
        missing->setProperty ("error", "Track " + entry.trackId + " does not exist");
        tracks.add (juce::var (missing));
    }

    auto* result = new juce::DynamicObject();
    result->setProperty ("success", true);
    result->setProperty ("intervalMs", perInterval * 100.0);
    result->setProperty ("startSeconds", range.startSeconds);
    result->setProperty ("endSeconds", range.endSeconds);
    result->setProperty ("tracks", tracks);
    return juce::var (result);
}

} // namespace ostrevane::render
