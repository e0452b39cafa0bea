/*
 * Measures the RMS and peak level of audio regions over time, in three steps that run in order.
 * prepareLoudnessRequest registers a job and copies what the measurement needs from the clips into
 * a request; measureRegionLoudness works from those snapshots and the source files;
 * finishLoudnessRequest drops the job, compares each snapshot with the region as it now stands and
 * builds the answer. Results are matched to targets by index, so both lists must keep the same
 * order. A failure in one region becomes an error text in its own entry and leaves the others to
 * go on.
 */
#include "regions/RegionManager.h"
#include "regions/RegionJobs.h"
#include "base/ValueReading.h"

#include "analysis/WaveformPeaks.h"
#include "base/PathPolicy.h"

#include <cmath>

namespace ostrevane::regions
{

namespace
{
    constexpr int readBlock = 65536;

    // Levels are floored at -100 dB, and zero is caught before it reaches log10. A level of 0.5
    // gives about -6.02; 0.000001 works out at -120 and so returns -100.
    double toDb (double level)
    {
        return level > 0.0 ? std::max (-100.0, 20.0 * std::log10 (level)) : -100.0;
    }

    juce::int64 roundHalfAway (double value)
    {
        return (juce::int64) std::llround (value);
    }

    using Result = RegionManager::RegionLoudnessResult;

    /** Measures one region as it plays: its span read from the source, following its loop. */
    Result measureOne (const RegionSnapshot& s, juce::AudioFormatManager& formats, double requestedMs, const CancelTest& isCancelled)
    {
        Result result;
        const auto file = paths::toFile (s.sourceFile);
        // Taken before the reader opens the file and compared again after the last read, so that a
        // file rewritten in between is reported instead of measured half old, half new.
        const auto before = fingerprintAudioFile (file);
        auto reader = s.sourceFile.isNotEmpty() ? analysis::openAudioReader (formats, file) : nullptr;

        // The negated comparison also turns away a NaN rate; the divisions below need a rate above
        // zero.
        if (reader == nullptr || ! (reader->sampleRate > 0.0))
        {
            result.error = "The audio file for this region is missing or unreadable";
            return result;
        }

        const auto rate = reader->sampleRate;
        // Rounded up so that a fraction of a sample at the end still counts. A negative length
        // becomes zero, which leaves no intervals and an integrated level of -100.
        const auto samples = (juce::int64) std::ceil (std::max (s.length, 0.0) * rate);
        result.durationMs = (double) samples / rate * 1000.0;
        // The interval grows with the region to keep the answer near 600 values at most. A 10
        // minute region needs 1000 ms, which replaces a requested 250; a 60 second one needs only
        // 100, so 250 stays.
        result.intervalMs = std::max (std::ceil (result.durationMs / 600.0), requestedMs);

        // At least one frame, because this is a divisor below. At 44100 Hz, 250 ms is 11025
        // frames.
        const auto perInterval = std::max<juce::int64> (1, roundHalfAway (result.intervalMs / 1000.0 * rate));
        // Rounded up to give a partial last interval its own slot: 25000 frames at 11025 per
        // interval make 3.
        const auto intervals = (size_t) ((samples + perInterval - 1) / perInterval);
        std::vector<double> sums (intervals, 0.0), counts (intervals, 0.0);
        std::vector<float> peaks (intervals, 0.0f);

        const auto channels = std::max (1, (int) reader->numChannels);
        juce::AudioBuffer<float> block (channels, readBlock);

        for (juce::int64 done = 0; done < samples;)
        {
            // Tested once per block, so a cancelled job reads at most one more block of 65536
            // frames.
            if (isCancelled())
            {
                result.error = "Cancelled";
                return result;
            }

            const auto n = (int) std::min<juce::int64> (samples - done, readBlock);
            block.clear();

            if (! readRegionAsPlayed (*reader, s, done, n, block, 0))
                break;

            for (int k = 0; k < n; ++k)
            {
                // Counted from the start of the region and not of the block, so an interval can
                // gather frames from several blocks.
                const auto index = (size_t) ((done + k) / perInterval);

                for (int c = 0; c < channels; ++c)
                {
                    const auto v = block.getSample (c, k);
                    sums[index] += (double) v * v;
                    peaks[index] = std::max (peaks[index], std::abs (v));
                }

                // Each channel counts as a sample of its own, so the RMS averages over channels:
                // full scale on the left with a silent right gives sqrt(0.5), about -3 dB.
                counts[index] += channels;
            }

            done += n;
        }

        if (fingerprintAudioFile (file) != before)
        {
            result.error = "The region's audio file changed while it was measured. Measure it again.";
            return result;
        }

        double totalSum = 0.0, totalCount = 0.0;
        float highest = 0.0f;

        for (size_t i = 0; i < intervals; ++i)
        {
            result.rmsDb.push_back (toDb (counts[i] > 0.0 ? std::sqrt (sums[i] / counts[i]) : 0.0));
            result.peakDb.push_back (toDb (peaks[i]));
            // The total is built from the raw sums and not from the dB values, so a short last
            // interval weighs only as much as its samples.
            totalSum += sums[i];
            totalCount += counts[i];
            highest = std::max (highest, peaks[i]);
        }

        result.integratedRmsDb = totalCount > 0.0 ? toDb (std::sqrt (totalSum / totalCount)) : -100.0;
        result.maxPeakDb = toDb (highest);
        return result;
    }

    juce::Array<juce::var> toArray (const std::vector<double>& values)
    {
        juce::Array<juce::var> a;
        a.ensureStorageAllocated ((int) values.size());

        for (auto v : values)
            a.add (v);

        return a;
    }
} // namespace

// The job is registered even if regionIds is not an array and no target results, so every request
// has to reach finishLoudnessRequest, which unregisters it.
RegionManager::RegionLoudnessRequest RegionManager::prepareLoudnessRequest (const juce::var& regionIds, double intervalMs,
                                                                            const juce::String& jobId)
{
    RegionLoudnessRequest request;
    request.intervalMs = intervalMs > 0.0 ? intervalMs : 250.0;
    request.token = registerJob (jobId);

    if (const auto* ids = regionIds.getArray())
    {
        for (const auto& id : *ids)
        {
            RegionLoudnessTarget target;
            target.regionId = json::textOf (id);

            if (auto* clip = findClip (target.regionId))
            {
                if (auto* track = clip->getClipTrack())
                {
                    target.hasTrack = true;
                    target.trackId = host.getAppTrackId (*track);
                }

                // A target without a snapshot carries its error from here; the measuring step
                // skips it and the finishing step reports that error.
                target.snapshot = snapshotRegion (*clip, target.regionId);

                if (! target.snapshot.has_value())
                    target.error = "Cannot measure loudness of a MIDI region";
            }
            else
            {
                target.error = "Region not found";
            }

            request.targets.push_back (std::move (target));
        }
    }

    return request;
}

std::vector<RegionManager::RegionLoudnessResult> RegionManager::measureRegionLoudness (const RegionLoudnessRequest& request,
                                                                                       const CancelTest& runnerTest)
{
    const auto isCancelled = jobCancelTest (request.token, runnerTest);
    auto formats = analysis::makeBasicFormatManager();
    // One entry per target from the start, so a skipped target leaves a default result and the
    // indexes still line up.
    std::vector<RegionLoudnessResult> results (request.targets.size());

    for (size_t i = 0; i < request.targets.size(); ++i)
    {
        const auto& target = request.targets[i];

        if (! target.snapshot.has_value())
            continue;

        if (isCancelled())
            results[i].error = "Cancelled";
        else
            results[i] = measureOne (*target.snapshot, *formats, request.intervalMs, isCancelled);
    }

    return results;
}

juce::var RegionManager::finishLoudnessRequest (const RegionLoudnessRequest& request, const std::vector<RegionLoudnessResult>& results)
{
    // Unregistered before the cancel check, so that a cancelled job is dropped too.
    unregisterJob (request.token);

    if (request.token.isCancelled())
        return "error: cancelled";

    juce::Array<juce::var> regions;

    for (size_t i = 0; i < request.targets.size(); ++i)
    {
        const auto& target = request.targets[i];
        const auto* result = i < results.size() ? &results[i] : nullptr;
        juce::String error = target.error;

        if (error.isEmpty() && target.snapshot.has_value())
        {
            // A region that is gone or changed overrides the measured result, since its numbers
            // would describe a state that no longer exists. Only an unchanged region shows the
            // error, if any, of its own measurement.
            switch (compareSnapshot (*target.snapshot, SnapshotCompare::sourceSpanAndLoop))
            {
                case snapshotGone:     error = "Region not found"; break;
                case snapshotChanged:  error = "The region changed while it was measured. Measure it again."; break;
                default:               error = result != nullptr ? result->error : juce::String ("Cancelled"); break;
            }
        }

        auto* o = new juce::DynamicObject();
        o->setProperty ("regionId", target.regionId);
        o->setProperty ("intervalMs", request.intervalMs);

        if (target.hasTrack)
            o->setProperty ("trackId", target.trackId);

        if (error.isNotEmpty() || result == nullptr)
        {
            o->setProperty ("error", error);
        }
        else
        {
            // Replaces the requested interval set above with the one used, which is longer for
            // long regions. An entry with an error keeps the requested one.
            o->setProperty ("intervalMs", result->intervalMs);
            o->setProperty ("rmsDb", toArray (result->rmsDb));
            o->setProperty ("peakDb", toArray (result->peakDb));
            o->setProperty ("integratedRmsDb", result->integratedRmsDb);
            o->setProperty ("maxPeakDb", result->maxPeakDb);
            o->setProperty ("durationMs", result->durationMs);
        }

        regions.add (juce::var (o));
    }

    auto* answer = new juce::DynamicObject();
    answer->setProperty ("success", true);
    answer->setProperty ("regions", regions);
    return juce::var (answer);
}

} // namespace ostrevane::regions
