#pragma once

#include "analysis/AudioFileFingerprint.h"
#include "regions/RegionJobTypes.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

/** What every long job on one region shares: the region frozen for the worker, reading
    its span of audio, the ".partial" output convention, the temporary folders and the
    sweep of stale partial files. Workers touch nothing but these and their own files. */
namespace ostrevane::regions
{

using analysis::AudioFileFingerprint;
using analysis::fingerprintAudioFile;

/** The job's own flag, or the runner's test. */
CancelTest jobCancelTest (const JobToken&, CancelTest runnerTest);

/** The source sample that plays at `elapsed` samples into the region, as playback maps
    it: looped, loopStart + ((offset + elapsed) mod loopLength); else offset + elapsed.
    Every reader that follows a region's loop goes through this, so that loudness,
    analysis and the drawn waveform describe what is heard. */
juce::int64 regionSourceSample (const RegionSnapshot&, double sampleRate, juce::int64 elapsed) noexcept;

/** Reads `count` samples of the region as it plays, from `elapsed` samples into it,
    following its loop (every file channel). False when a read fails. */
bool readRegionAsPlayed (juce::AudioFormatReader&, const RegionSnapshot&, juce::int64 elapsed, int count,
                         juce::AudioBuffer<float>& out, int outStart);

/** Reads the region's span as it lies in its source file (looping not applied): from
    floor(rate x offset), clamped to the file, ceil(rate x length) samples limited to the
    rest of the file (1 when the length is not above 0), max(1, channels) channels.
    False when no reader opens or the file has no rate or no samples. */
bool readRegionAudio (const RegionSnapshot&, juce::AudioFormatManager&, juce::AudioBuffer<float>& out, double& sampleRate);

/** The sibling named as the output with ".partial" appended: written first, then moved
    into place, so a file with the final name is always complete. */
juce::File partialFileFor (const juce::File& output);

/** The 24-bit WAV writer every region job writes with. */
std::unique_ptr<juce::AudioFormatWriter> makeWav24Writer (juce::OutputStream*, double sampleRate, int channels);

/** How writing a job's WAV output ended. */
enum class WavWrite { ok, cannotOpen, failed };

/** Writes a 24-bit WAV into a hidden temporary sibling of the target and renames it over
    the target in one step; on any failure the temporary file goes and an existing
    target keeps its bytes. */
WavWrite writeWavReplacing (const juce::File& target, const juce::AudioBuffer<float>&, double sampleRate,
                            const WavWriterFactory& = {});

/** Where the audio of inverted and stretched regions is written (not created here). */
juce::File phaseInvertTempFolder();
juce::File timeStretchTempFolder();

/** Deletes the plain "*.partial" files of the folder (no recursion) last written before
    the cutoff (milliseconds since 1970); answers how many went. */
int deleteStalePartialFiles (const juce::File& folder, juce::int64 cutoffMs);

/** The region jobs running now, each one's cancel flag under its job id, and the
    regions a job is rewriting (busy), each under the number of the job that took it.
    Message thread only; workers see only their own flags. */
class RegionJobs
{
public:
    /** A fresh flag; a non-empty id is entered in the running-jobs table, replacing an
        earlier job under the same id. */
    JobToken registerJob (const juce::String& jobId);

    /** Removes the token's entry only when the table still holds its own flag. */
    void unregisterJob (const JobToken&);

    /** Sets the job's flag; false when no running job has the id. */
    bool cancelJob (const juce::String& jobId);

    /** Sets every running job's flag; answers how many were not set before. */
    int cancelAllJobs();

    /** The region is taken by a new job: that job's number. */
    std::int64_t markBusy (const juce::String& regionId);

    /** Frees the region when the job numbered `sequence` still holds it. */
    void releaseBusy (const juce::String& regionId, std::int64_t sequence);

    bool isRegionBusy (const juce::String& regionId) const     { return busyRegions.count (regionId) != 0; }

private:
    std::map<juce::String, std::shared_ptr<std::atomic<bool>>> runningJobs;
    std::map<juce::String, std::int64_t> busyRegions;
    std::int64_t busySequence = 0;
};

} // namespace ostrevane::regions
