#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>

/** Waveform peaks: per fixed interval, the lowest and highest sample of the left
    channel and, for multi-channel audio, of the right channel, as the page draws them.

    The peaks object's keys, in order: "waveformPeakMins", "waveformPeakMaxes",
    "waveformPeakMinsRight" and "waveformPeakMaxesRight" (only above one channel),
    "waveformPeakIntervalMs" (as asked), "durationMs", "sampleRate", "channelCount".
    A peaks file is that object as multi-line JSON (CR LF, UTF-8 without a BOM).
*/
namespace ostrevane::analysis
{

/** An audio format manager with the basic formats: what every worker opens files with. */
std::unique_ptr<juce::AudioFormatManager> makeBasicFormatManager();

/** A reader for the file from the first format that accepts it, or null. */
std::unique_ptr<juce::AudioFormatReader> openAudioReader (juce::AudioFormatManager&, const juce::File&);

/** Samples per interval: at least one. */
juce::int64 samplesPerPeakInterval (double intervalMs, double sampleRate) noexcept;

/** The peaks of what the reader holds, read in one pass of blocks of at most 65536
    samples (or one interval). Void when the reader has no rate, length or channels,
    when a read fails, or when the cancel flag (if given) is seen set. */
juce::var buildWaveformPeaks (juce::AudioFormatReader&, double intervalMs, const std::atomic<bool>* cancel = nullptr);

/** The same for a file opened with the basic formats; void when it cannot be read. */
juce::var buildWaveformPeaks (const juce::File&, double intervalMs, const std::atomic<bool>* cancel = nullptr);

/** Writes a peaks object as a peaks file, replacing the target whole. */
bool writePeaksFile (const juce::File& target, const juce::var& peaks);

/** The peaks cache: "peaks-cache" in the program's roaming application-data folder. */
juce::File peaksCacheFolder();

/** The cache file name of a clip id: the id with every code point that is not a letter,
    a digit, "-" or "_" replaced by "_" ("clip" when nothing is left), then ".json".
    When that changes the id, "-" and 16 hex digits of the id's FNV-1a-64 hash go
    before ".json", so two ids never share a file. */
juce::String peaksCacheFileName (const juce::String& clipId);

/** Writes the peaks under the clip id in the cache (creating it); the full path, or
    empty when peaks is not an object or the write failed. The folder may be given
    (tests); by default it is peaksCacheFolder(). */
juce::String writePeaksCacheFile (const juce::String& clipId, const juce::var& peaks, const juce::File& folder = {});

/** "audio.writePeaksFile": checks its parameters in order, writes the peaks file and
    answers {"success": true, "path", "elapsedMs"} or {"success": false, "error"}. */
juce::var writePeaksFileCommand (const juce::var& params);

} // namespace ostrevane::analysis
