/*
 * Reads a region's audio and saves it either as a WAV file or as a JSON waveform of signed
 * amplitudes. A prepare method takes a snapshot of the region and registers a job,
 * runRegionAudioRead works from that request alone, and finishRegionAudioRead unregisters the job
 * and checks that the region still matches the snapshot. Failures travel between the steps as
 * strings and successes as objects, and the last step relies on that difference. Every request
 * that was prepared successfully needs its finishing call, or its job stays registered.
 */
#include "regions/RegionManager.h"
#include "regions/RegionJobs.h"

#include "analysis/WaveformPeaks.h"
#include "base/AtomicReplace.h"
#include "base/JsonWriter.h"
#include "base/PathPolicy.h"

namespace ostrevane::regions
{

namespace
{
    // Stored in the request's kind, which decides in runRegionAudioRead what is written.
    constexpr std::uint8_t exportKind = 0, waveformKind = 1;

    /** Of an interval's minimum and maximum, the one of larger magnitude (the maximum on a tie). */
    float signedExtreme (const float* samples, int count)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (samples, count);
        // The sign is kept: a range from -0.8 to 0.5 gives -0.8.
        return std::abs (range.getStart()) > std::abs (range.getEnd()) ? range.getStart() : range.getEnd();
    }

    juce::Array<juce::var> signedAmplitudes (const juce::AudioBuffer<float>& audio, double rate, double intervalMs,
                                             const juce::String& channel)
    {
        // An interval longer than the audio is one value over the whole of it.
        const auto perInterval = (int) std::min<juce::int64> (analysis::samplesPerPeakInterval (intervalMs, rate),
                                                              std::max (1, audio.getNumSamples()));
        const auto channels = audio.getNumChannels();
        // Any channel name other than "left" or "right" takes in all channels. "right" on mono
        // audio falls back to channel 0.
        int first = 0, last = channels - 1;

        if (channel == "left")
            first = last = 0;
        else if (channel == "right")
            first = last = channels >= 2 ? 1 : 0;

        juce::Array<juce::var> amplitudes;

        for (int start = 0; start < audio.getNumSamples(); start += perInterval)
        {
            // The last interval covers only the samples that remain.
            const auto count = std::min (perInterval, audio.getNumSamples() - start);
            // Starting from 0 means a silent interval yields 0.
            float value = 0.0f;

            // An earlier channel keeps a tie.
            for (int c = first; c <= last; ++c)
                if (const auto v = signedExtreme (audio.getReadPointer (c, start), count); std::abs (v) > std::abs (value))
                    value = v;

            amplitudes.add ((double) value);
        }

        return amplitudes;
    }

    juce::var writeWaveform (const RegionManager::RegionAudioReadRequest& request, const juce::AudioBuffer<float>& audio, double rate)
    {
        // The audio's real length, which need not be a whole number of intervals.
        const auto durationMs = rate > 0.0 ? audio.getNumSamples() / rate * 1000.0 : 0.0;

        auto* file = new juce::DynamicObject();
        file->setProperty ("amplitudes", signedAmplitudes (audio, rate, request.intervalMs, request.channel));
        file->setProperty ("intervalMs", request.intervalMs);
        file->setProperty ("durationMs", durationMs);
        file->setProperty ("sampleRate", rate);
        file->setProperty ("channelCount", audio.getNumChannels());

        // The temporary var owns the object and frees it at the end of the statement.
        const auto text = json::toStdString (juce::var (file), json::Layout::multiLine);
        const auto& target = request.outputFile;

        // Checked from left to right: a missing target stops everything, and the folder is made
        // before the file is put in place. The message repeats the path as the caller gave it.
        if (target == juce::File() || ! target.getParentDirectory().createDirectory().wasOk()
             || ! files::replaceFileAtomically (target, text.data(), text.size()).wasOk())
            return "error: failed to write waveform file: " + request.outputPath;

        auto* o = new juce::DynamicObject();
        o->setProperty ("success", true);
        o->setProperty ("filePath", target.getFullPathName());
        o->setProperty ("intervalMs", request.intervalMs);
        o->setProperty ("durationMs", durationMs);
        o->setProperty ("sampleRate", rate);
        o->setProperty ("channelCount", audio.getNumChannels());
        return juce::var (o);
    }

    juce::var writeExport (const RegionManager::RegionAudioReadRequest& request, const juce::AudioBuffer<float>& audio,
                           double rate, const WavWriterFactory& makeWriter)
    {
        // Written beside the target and renamed over it: a failed export leaves an
        // existing file as it was.
        switch (writeWavReplacing (request.outputFile, audio, rate, makeWriter))
        {
            case WavWrite::ok:          break;
            case WavWrite::cannotOpen:  return "error: failed to create output file";
            case WavWrite::failed:      return "error: failed to write output file";
        }

        auto* o = new juce::DynamicObject();
        o->setProperty ("success", true);
        o->setProperty ("filePath", request.outputFile.getFullPathName());
        o->setProperty ("contentType", "audio/wav");
        o->setProperty ("durationSec", rate > 0.0 ? audio.getNumSamples() / rate : 0.0);
        return juce::var (o);
    }
} // namespace

bool RegionManager::prepareExportAudioRequest (const juce::String& regionId, const juce::String& outputPath,
                                               RegionAudioReadRequest& request, juce::var& answer, const juce::String& jobId)
{
    auto* clip = findClip (regionId);
    // No clip and a clip without a usable snapshot end in the same error.
    const auto snapshot = clip != nullptr ? snapshotRegion (*clip, regionId) : std::nullopt;

    if (! snapshot.has_value())
    {
        answer = "error: region has no audio clip";
        return false;
    }

    // Clears whatever a reused request still held from an earlier job.
    request = {};
    request.kind = exportKind;
    request.outputFile = paths::toFile (outputPath);
    request.snapshot = *snapshot;
    // Registered last, so a refused request leaves no job behind to unregister.
    request.token = registerJob (jobId);
    return true;
}

bool RegionManager::prepareWaveformRequest (const juce::String& regionId, double intervalMs, const juce::String& channel,
                                            const juce::String& outputPath, RegionAudioReadRequest& request,
                                            juce::var& answer, const juce::String& jobId)
{
    // Tested before the shared preparation, since a refusal after it would leave a registered job.
    if (outputPath.isEmpty())
    {
        answer = "error: missing outputPath";
        return false;
    }

    if (! prepareExportAudioRequest (regionId, outputPath, request, answer, jobId))
        return false;

    // Must come after the shared preparation, which resets the request and sets the kind to
    // export.
    request.kind = waveformKind;
    request.outputPath = outputPath;
    request.intervalMs = intervalMs;
    request.channel = channel;
    return true;
}

juce::var RegionManager::runRegionAudioRead (const RegionAudioReadRequest& request, const CancelTest& runnerTest,
                                             const WavWriterFactory& makeWriter)
{
    // Built from both the job's token and the runner's own test, and asked again at each stage
    // below.
    const auto isCancelled = jobCancelTest (request.token, runnerTest);

    if (isCancelled())
        return "error: cancelled";

    auto formats = analysis::makeBasicFormatManager();
    const auto source = paths::toFile (request.snapshot.sourceFile);
    // Taken before the file is opened for reading and compared afterwards, so audio mixed from an
    // old and a new version of the file is not written out.
    const auto before = fingerprintAudioFile (source);
    juce::AudioBuffer<float> audio;
    double rate = 0.0;

    if (! readRegionAudio (request.snapshot, *formats, audio, rate))
        return "error: failed to read source audio";

    if (fingerprintAudioFile (source) != before)
        return "error: the region's audio file changed while it was being read; nothing was changed. Try again.";

    // The last chance to stop before the target is touched. A cancel after this point is dealt
    // with by finishRegionAudioRead, which deletes the written file.
    if (isCancelled())
        return "error: cancelled";

    return request.kind == waveformKind ? writeWaveform (request, audio, rate) : writeExport (request, audio, rate, makeWriter);
}

juce::var RegionManager::finishRegionAudioRead (const RegionAudioReadRequest& request, const juce::var& workerAnswer)
{
    // Done before any return, so failed and cancelled jobs are unregistered as well. The request
    // keeps its token, which is still asked below.
    unregisterJob (request.token);

    // A string is an error from the read or the write. The output file is left alone here, because
    // the path may hold an earlier file that the failed job did not replace.
    if (workerAnswer.isString())
        return workerAnswer;

    // Used only once the worker has succeeded, when the file at this path is the one it has just
    // written.
    const auto refuse = [&] (const char* text)
    {
        request.outputFile.deleteFile();
        return juce::var (text);
    };

    // Catches a cancel that arrived while the worker was writing.
    if (request.token.isCancelled())
        return refuse ("error: cancelled");

    // The file was made from the snapshot, so if the region has since gone or its source span
    // differs, the result is out of date and is removed. Any other outcome lets the worker's
    // answer through unchanged.
    switch (compareSnapshot (request.snapshot, SnapshotCompare::sourceSpan))
    {
        case snapshotGone:     return refuse ("error: the region was deleted while its audio was being read");
        case snapshotChanged:  return refuse ("error: the region changed while its audio was being read. Try again.");
        default:               return workerAnswer;
    }
}

} // namespace ostrevane::regions
