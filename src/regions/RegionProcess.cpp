/*
 * Replaces an audio region by a time-stretched or phase-inverted copy, in three steps that share
 * one RegionProcessRequest. The prepare methods check the parameters, take a snapshot of the
 * region, register the job and mark the region busy. runRegionProcess then works from the
 * snapshot, writes a new WAV and optional peaks, and leaves the clip alone.
 * applyRegionProcessOutcome compares the region with the snapshot again, puts a new clip in its
 * place and releases the busy mark, so it has to follow a failed or cancelled run too.
 */
#include "regions/RegionManager.h"
#include "regions/ClipLibrary.h"
#include "regions/RegionJobs.h"

#include "analysis/TimeStretch.h"
#include "analysis/WaveformPeaks.h"
#include "regions/ClipProperties.h"
#include "regions/RegionPlacement.h"

namespace ostrevane::regions
{

namespace
{
    constexpr std::uint8_t stretchKind = 0, invertKind = 1;

    // The milliseconds and a random number keep names apart even for two jobs started in the same
    // millisecond. The name without extension becomes the new clip's id and the key of its audio
    // and peak files.
    juce::String processOutputName (const char* prefix)
    {
        return juce::String (prefix) + juce::String (juce::Time::currentTimeMillis()) + "-"
             + juce::String::toHexString (juce::Random::getSystemRandom().nextInt());
    }

    te::AudioTrack* audioTrackOf (te::Clip* clip)
    {
        return clip != nullptr ? dynamic_cast<te::AudioTrack*> (clip->getClipTrack()) : nullptr;
    }

    bool isWaveOnAudioTrack (te::Clip* clip)
    {
        return dynamic_cast<te::WaveAudioClip*> (clip) != nullptr && audioTrackOf (clip) != nullptr;
    }

    /** Writes the output through its partial sibling, then moves it to its name. */
    WavWrite writeWavThroughPartial (const juce::File& output, const juce::AudioBuffer<float>& audio, double sampleRate)
    {
        const auto partial = partialFileFor (output);
        output.getParentDirectory().createDirectory();
        // A FileOutputStream on an existing file appends to it, so a leftover partial would put
        // old bytes before the new header.
        partial.deleteFile();

        auto stream = std::make_unique<juce::FileOutputStream> (partial, 32768);

        if (stream->failedToOpen())
            return WavWrite::cannotOpen;

        auto writer = makeWav24Writer (stream.get(), sampleRate, audio.getNumChannels());
        if (writer == nullptr)
            return WavWrite::failed;

        stream.release();   // the writer owns it now
        const bool wrote = writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        // Destroying the writer completes the WAV header and closes the stream, which has to
        // happen before the file is moved.
        writer.reset();

        if (! wrote)
            return WavWrite::failed;

        output.deleteFile();
        return partial.moveFileTo (output) ? WavWrite::ok : WavWrite::failed;
    }
} // namespace

//==============================================================================
bool RegionManager::prepareTimeStretch (const juce::String& regionId, double stretchFactor, double pitchSemitones,
                                        double peakIntervalMs, const juce::String& quality, const juce::String& jobId,
                                        RegionProcessRequest& request, juce::var& answer)
{
    int highQuality = 1;

    if (quality == "fast")
        highQuality = 0;
    else if (quality.isNotEmpty() && quality != "high")
        return answer = "error: quality must be \"fast\" or \"high\"", false;

    // Written as a negated comparison so that NaN is refused as well: 0 and 10.5 fail, 10 passes.
    if (! (stretchFactor > 0.0) || stretchFactor > 10.0)
        return answer = "error: stretchFactor must be between 0 and 10", false;

    if (! (pitchSemitones >= -24.0 && pitchSemitones <= 24.0))
        return answer = "error: pitchSemitones must be between -24 and +24", false;

    // The ranges are checked first because this call registers the job and marks the region busy;
    // once it succeeds, nothing below can return false and leave the region marked.
    if (! prepareInvertPhase (regionId, peakIntervalMs, jobId, request, answer))
    {
        if (answer.toString() == "error: cannot invert phase for a MIDI region")
            answer = "error: cannot time-stretch a MIDI region";
        return false;
    }

    request.kind = stretchKind;
    request.stretchFactor = stretchFactor;
    request.pitchSemitones = pitchSemitones;
    request.highQuality = highQuality;
    request.outputName = processOutputName ("clip-stretched-");
    request.outputFile = timeStretchTempFolder().getChildFile (request.outputName + ".wav");
    return true;
}

// Fills the request for both kinds of process. On false the answer holds an error text, or is void
// for an unknown region, and this call has not marked the region busy.
bool RegionManager::prepareInvertPhase (const juce::String& regionId, double peakIntervalMs, const juce::String& jobId,
                                        RegionProcessRequest& request, juce::var& answer)
{
    auto* clip = findClip (regionId);

    if (clip == nullptr)
        return answer = juce::var(), false;

    if (! isWaveOnAudioTrack (clip))
        return answer = "error: cannot invert phase for a MIDI region", false;

    if (jobs->isRegionBusy (regionId))
        return answer = "error: this region is already being processed; wait for that to finish and try again", false;

    request = {};
    request.kind = invertKind;
    request.peakIntervalMs = peakIntervalMs;
    request.snapshot = *snapshotRegion (*clip, regionId);
    request.outputName = processOutputName ("clip-inverted-");
    request.outputFile = phaseInvertTempFolder().getChildFile (request.outputName + ".wav");
    request.token = registerJob (jobId);
    request.busySequence = jobs->markBusy (regionId);
    return true;
}

//==============================================================================
RegionManager::RegionProcessOutcome RegionManager::runRegionProcess (const RegionProcessRequest& request,
                                                                     const CancelTest& runnerTest,
                                                                     const std::function<void (double)>& onProgress)
{
    const bool stretch = request.kind == stretchKind;
    const auto isCancelled = jobCancelTest (request.token, runnerTest);
    const auto report = [&] (double fraction) { if (onProgress != nullptr) onProgress (fraction); };
    RegionProcessOutcome outcome;

    // Each failed exit goes through here, so a partial or finished output and its peaks leave the
    // disk, and the outcome names no deleted peaks file.
    const auto fail = [&] (const juce::String& error)
    {
        outcome.error = error;
        discardRegionProcessFiles (request, outcome);
        outcome.peaksFile.clear();
        return outcome;
    };

    if (isCancelled())
        return fail ("error: cancelled");

    auto formats = analysis::makeBasicFormatManager();
    const auto source = juce::File (request.snapshot.sourceFile);
    // Compared again after the read: a file rewritten meanwhile could give a mix of old and new
    // samples.
    const auto before = fingerprintAudioFile (source);
    juce::AudioBuffer<float> audio;
    double rate = 0.0;

    // Only a stretch reports a missing source by itself; an inversion leaves that case to
    // readRegionAudio and its error.
    if (stretch && (request.snapshot.sourceFile.isEmpty() || ! source.existsAsFile()))
        return fail ("error: source audio file not found");

    if (! readRegionAudio (request.snapshot, *formats, audio, rate))
        return fail ("error: failed to read source audio");

    if (fingerprintAudioFile (source) != before)
        return fail ("error: the region's audio file changed while it was being read; nothing was changed. Try again.");

    if (stretch)
    {
        if (isCancelled())
            return fail ("error: cancelled");

        report (0.1);
        // Stretch progress p fills the span from 0.1 to 0.9, so p = 0.5 reports 0.5 and p = 1
        // reports 0.9. A cancel during the stretch is caught by the test after this branch, before
        // a file is written.
        audio = analysis::timeStretchWithRubberBand (audio, rate, request.stretchFactor, request.pitchSemitones,
                                                     request.highQuality != 0, isCancelled,
                                                     [&] (double p) { report (juce::jlimit (0.0, 1.0, 0.1 + 0.8 * p)); });
        // Taken from the samples really produced, not from the factor: 96000 samples at 48000 Hz
        // give 2 seconds. The new clip's end is set from this.
        outcome.durationSec = audio.getNumSamples() / rate;
    }
    else
    {
        // A gain of -1 flips each sample's sign and keeps the length, so no duration is recorded
        // and the clip keeps its end.
        audio.applyGain (-1.0f);
    }

    if (isCancelled())
        return fail ("error: cancelled");

    report (0.9);

    switch (writeWavThroughPartial (request.outputFile, audio, rate))
    {
        case WavWrite::ok:          break;
        case WavWrite::cannotOpen:  return fail (stretch ? "error: failed to create stretched audio file" : "error: failed to write inverted audio file");
        case WavWrite::failed:      return fail (stretch ? "error: failed to write stretched audio file" : "error: failed to write inverted audio file");
    }

    if (isCancelled())
        return fail ("error: cancelled");

    report (0.97);

    // An interval of 0 or less skips the peaks, and the empty path then makes
    // applyRegionProcessOutcome register none.
    if (request.peakIntervalMs > 0.0)
        outcome.peaksFile = analysis::writePeaksCacheFile (request.outputName,
                                                           analysis::buildWaveformPeaks (request.outputFile, request.peakIntervalMs));

    report (1.0);
    return outcome;
}

void RegionManager::discardRegionProcessFiles (const RegionProcessRequest& request, const RegionProcessOutcome& outcome)
{
    request.outputFile.deleteFile();
    partialFileFor (request.outputFile).deleteFile();

    if (outcome.peaksFile.isNotEmpty())
        juce::File (outcome.peaksFile).deleteFile();
}

juce::var RegionManager::applyRegionProcessOutcome (const RegionProcessRequest& request, const RegionProcessOutcome& outcome)
{
    // Whatever happens below, the region is free again at the end.
    struct Release
    {
        RegionManager& owner;
        const RegionProcessRequest& request;
        ~Release() { owner.releaseBusyRegion (request); }
    } release { *this, request };

    const bool stretch = request.kind == stretchKind;
    const auto discard = [&] (const juce::String& answer)
    {
        discardRegionProcessFiles (request, outcome);
        return juce::var (answer);
    };

    // Catches a cancel that came after the run had finished; its output is thrown away although it
    // is complete.
    if (request.token.isCancelled())
        return discard ("error: cancelled");

    if (outcome.error.isNotEmpty())
        return discard (outcome.error);

    const juce::String changedText ("error: the region changed while it was being processed; nothing was changed. Try again.");

    switch (compareSnapshot (request.snapshot, SnapshotCompare::placement))
    {
        case snapshotGone:     return discard ("error: the region was deleted while it was being processed; nothing was changed");
        case snapshotChanged:  return discard (changedText);
        default:       break;
    }

    // The counted pointer keeps the old clip alive until the end of the method, past its removal
    // from the track.
    te::Clip::Ptr clip (findClip (request.snapshot.regionId));

    if (! isWaveOnAudioTrack (clip.get()))
        return discard (changedText);

    auto* wave = dynamic_cast<te::WaveAudioClip*> (clip.get());
    auto* track = audioTrackOf (clip.get());
    const auto previousRegion = regionToVar (*clip);

    const auto pos = wave->getPosition();
    const auto start = pos.getStart();
    // A stretched region at 4 s with 3 s of audio ends at 7 s; an inverted one keeps its end. The
    // offset is zero because the new clip plays its file from the first sample.
    const auto end = stretch ? start + te::TimeDuration::fromSeconds (outcome.durationSec) : pos.getEnd();
    const te::ClipPosition position { { start, end }, te::TimeDuration() };

    // The old clip stays on the track until the new one is complete, so a failed insertion leaves
    // the region as it was.
    te::Clip::Ptr replacement (track->insertWaveClip ("Region", request.outputFile, position, false).get());
    auto* replacementWave = dynamic_cast<te::WaveAudioClip*> (replacement.get());

    if (replacementWave == nullptr)
        return discard (stretch ? "error: failed to insert stretched audio" : "error: failed to insert inverted audio");

    clipLibrary->getClipFiles()[request.outputName] = request.outputFile;
    ++regionDataRevision;

    setClipPositionIfChanged (*replacement, position);

    copyWaveRegionSettings (*wave, *replacementWave);
    // Set after copying the settings, so that the new file's id stands and no missing-audio mark
    // remains, whatever was copied.
    replacement->state.setProperty (props::ovAppClipId, request.outputName, nullptr);
    replacement->state.removeProperty (props::ostrevaneAudioMissing, nullptr);
    replacement->state.removeProperty (props::ostrevaneMissingClipDurationMs, nullptr);

    if (outcome.peaksFile.isNotEmpty())
    {
        clipLibrary->getPeakFiles()[request.outputName] = juce::File (outcome.peaksFile);
        ++regionDataRevision;
    }

    wave->removeFromParent();

    auto* o = new juce::DynamicObject();
    o->setProperty ("region", regionToVar (*replacement));
    o->setProperty ("clipId", request.outputName);
    o->setProperty ("filePath", request.outputFile.getFullPathName());
    o->setProperty ("contentType", "audio/wav");

    if (stretch)
        o->setProperty ("durationSec", outcome.durationSec);

    o->setProperty ("previousRegion", previousRegion);
    return juce::var (o);
}

} // namespace ostrevane::regions
