/*
 * Describes the audio span of a region for analysis, writes that span's waveform as a JSON
 * sidecar, and turns a finished recording into a known region with cached peaks.
 * prepareAnalysisRequest copies plain values out of the clip, so writeWaveformSidecar needs only
 * the request and the source file, not the live edit. generateFinalPeaks does work on the live
 * edit: it picks the clip the take produced, settles its position, records its files in the clip
 * library and raises regionDataRevision when that data changes.
 */
#include "regions/RegionManager.h"
#include "regions/ClipLibrary.h"
#include "regions/MidiRegionContent.h"
#include "regions/RegionJobs.h"
#include "base/RegularAudioFile.h"
#include "base/ValueReading.h"

#include "analysis/WaveformPeaks.h"
#include "base/AtomicReplace.h"
#include "base/JsonWriter.h"
#include "base/PathPolicy.h"
#include "regions/ClipProperties.h"
#include "regions/RegionPlacement.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"

#include <cmath>

namespace ostrevane::regions
{

RegionManager::RegionAnalysisRequest RegionManager::prepareAnalysisRequest (const juce::String& regionId)
{
    RegionAnalysisRequest request;
    auto* wave = dynamic_cast<te::WaveAudioClip*> (findClip (regionId));

    // Returning before valid is set is how the caller learns that there is no audio to analyse.
    if (wave == nullptr || wave->getAudioFile().getFullPathName().isEmpty())
        return request;

    const auto pos = wave->getPosition();
    request.sourceFile = wave->getAudioFile().getFullPathName();
    // Negative values are raised to 0, so later sample arithmetic never starts before the file or
    // runs backwards.
    request.offset = std::max (0.0, pos.getOffset().inSeconds());
    request.length = std::max (0.0, pos.getLength().inSeconds());

    const auto& state = wave->state;

    if ((bool) state.getProperty (te::IDs::ostrevaneLoopEnabled, false))
    {
        const auto ticks = (double) state.getProperty (te::IDs::ostrevaneLoopLengthTicks, 0.0);
        const auto millis = (double) state.getProperty (te::IDs::ostrevaneLoopLengthMillis, 0.0);
        // A length in ticks wins and follows the edit's tempo; otherwise milliseconds are used,
        // 2000 giving 2.0 seconds. If neither is positive the result is 0, which spanOf treats as
        // not looped.
        request.loopLength = ticks > 0.0 ? ticksToSeconds (host.getEdit(), ticks) : std::max (0.0, millis / 1000.0);

        // The cycle starts where playback's loop does.
        if (wave->isLooping())
            request.loopStart = wave->getLoopRange().getStart().inSeconds();
        else
            request.loopStart = request.offset;
    }

    request.valid = true;
    return request;
}

namespace
{
    /** The analysis request as the span reader sees it: a loop of one cycle. */
    RegionSnapshot spanOf (const RegionManager::RegionAnalysisRequest& request)
    {
        RegionSnapshot s;
        s.sourceFile = request.sourceFile;
        s.offset = request.offset;
        s.length = request.length;
        // The loop length alone decides this, so a region with looping enabled but no usable
        // length is read straight through.
        s.looping = request.loopLength > 0.0;
        s.loopStart = request.loopStart;
        s.loopLength = request.loopLength;
        return s;
    }

    void appendMinMax (const float* samples, int count, juce::Array<juce::var>& mins, juce::Array<juce::var>& maxes)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (samples, count);
        mins.add ((double) range.getStart());
        maxes.add ((double) range.getEnd());
    }
} // namespace

juce::var RegionManager::writeWaveformSidecar (const RegionAnalysisRequest& request, double startOffsetMs, double durationMs,
                                               int targetPeakCount, const juce::File& outputFile,
                                               juce::AudioFormatReader* readerForTest)
{
    const juce::var readFailure ("error: failed to read waveform source");
    auto formats = analysis::makeBasicFormatManager();
    std::unique_ptr<juce::AudioFormatReader> owned;
    // A reader passed in stays the caller's. One opened here is held by owned, which must live
    // until the last read.
    auto* reader = readerForTest;

    if (reader == nullptr)
    {
        owned = analysis::openAudioReader (*formats, paths::toFile (request.sourceFile));
        reader = owned.get();
    }

    // Written as a negated comparison so that a NaN rate is refused too; the rate is a divisor
    // further down.
    if (reader == nullptr || ! (reader->sampleRate > 0.0) || reader->lengthInSamples < 1)
        return readFailure;

    const auto rate = reader->sampleRate;
    const auto channels = std::max (1, (int) reader->numChannels);
    // Keeps the start inside the region, so a start past the end gives an empty waveform and not
    // an error.
    const auto startSec = std::min (request.length, std::max (startOffsetMs / 1000.0, 0.0));
    const auto wanted = std::max (durationMs / 1000.0, 0.0);
    const auto available = std::max (request.length - startSec, 0.0);
    // The request is cut at the region's end: from second 9 of a 10 second region, asking for 5
    // seconds yields 1 second, or 44100 samples at 44100 Hz. The limit keeps the conversion to int
    // in range.
    const auto samples = (int) juce::jlimit (0.0, 2147483647.0, std::ceil (std::min (available, wanted) * rate));
    // Rounding up keeps the number of buckets at or below the target: 1000 samples for 300 peaks
    // gives 4 per bucket and 250 buckets. The outer minimum of 1 keeps the loop below advancing
    // when there are no samples.
    const auto bucketSamples = std::max (1, (int) std::ceil ((double) samples / std::max (targetPeakCount, 1)));

    juce::AudioBuffer<float> audio;

    try
    {
        // A long span with many channels can ask for more memory than there is, which is answered
        // like any other failed read.
        audio.setSize (channels, samples);
    }
    catch (const std::bad_alloc&)
    {
        return readFailure;
    }

    // setSize leaves the samples undefined, so whatever the read does not fill must be silence.
    audio.clear();

    // The span as it plays: a looped region repeats its cycle. Every read is checked, so
    // an I/O error is never written as a flat waveform.
    if (samples > 0 && ! readRegionAsPlayed (*reader, spanOf (request), (juce::int64) std::floor (startSec * rate), samples, audio, 0))
        return readFailure;

    juce::Array<juce::var> leftMins, leftMaxes, rightMins, rightMaxes;

    for (int b = 0; b < samples; b += bucketSamples)
    {
        // The last bucket may be shorter than the others.
        const auto n = std::min (samples - b, bucketSamples);
        appendMinMax (audio.getReadPointer (0, b), n, leftMins, leftMaxes);

        // Only the first two channels get peaks, though channelCount reports the true number.
        if (channels > 1)
            appendMinMax (audio.getReadPointer (1, b), n, rightMins, rightMaxes);
    }

    // Shared by the file and the reply so the two cannot disagree. Duration and interval come from
    // the whole sample counts actually used, so they can differ slightly from what was asked.
    const auto fields = [&] (juce::DynamicObject& o)
    {
        o.setProperty ("startOffsetMs", startSec * 1000.0);
        o.setProperty ("durationMs", samples / rate * 1000.0);
        o.setProperty ("intervalMs", bucketSamples / rate * 1000.0);
        o.setProperty ("sampleRate", rate);
        o.setProperty ("channelCount", channels);
    };

    auto* file = new juce::DynamicObject();
    file->setProperty ("leftMins", leftMins);
    file->setProperty ("leftMaxes", leftMaxes);

    if (channels > 1)
    {
        file->setProperty ("rightMins", rightMins);
        file->setProperty ("rightMaxes", rightMaxes);
    }

    fields (*file);
    // The temporary var takes ownership of the object and frees it when the statement ends, so
    // file must not be used afterwards.
    const auto text = json::toStdString (juce::var (file), json::Layout::multiLine);

    // The order matters: the folder has to exist before the replacement can write into it, and an
    // unset path stops both.
    if (outputFile == juce::File() || ! outputFile.getParentDirectory().createDirectory().wasOk()
         || ! files::replaceFileAtomically (outputFile, text.data(), text.size()).wasOk())
        return "error: failed to write waveform sidecar";

    auto* reply = new juce::DynamicObject();
    reply->setProperty ("success", true);
    reply->setProperty ("filePath", outputFile.getFullPathName());
    fields (*reply);
    return juce::var (reply);
}

//==============================================================================
juce::var RegionManager::generateFinalPeaks (const juce::String& trackItemId, double takeStart, double takeStop, double shiftMs,
                                             const juce::var& leftMins, const juce::var& leftMaxes, double peakIntervalMs,
                                             const juce::var& rightMins, const juce::var& rightMaxes,
                                             const std::set<juce::String>& clipsBeforeTake, const juce::var& midiArguments)
{
    auto* edit = host.getEdit();

    if (edit == nullptr)
        return {};

    te::AudioTrack* track = nullptr;

    for (auto* t : te::getAudioTracks (*edit))
        if (t->itemID.toString() == trackItemId)
            track = t;

    if (track == nullptr)
        return {};

    // A MIDI take is committed entirely elsewhere; the peak arrays and the shift play no part in
    // it.
    if (trackTypeOf (*track) == "midi")
        return midiRegionContent->commitRecordedMidiTake (*track, takeStart, takeStop, clipsBeforeTake, midiArguments);

    te::WaveAudioClip* newest = nullptr;

    for (auto* clip : track->getClips())
    {
        auto* wave = dynamic_cast<te::WaveAudioClip*> (clip);

        // Clips that were on the track before the take cannot be its result.
        if (wave == nullptr || clipsBeforeTake.count (clip->itemID.toString()) != 0)
            continue;

        // Of several new clips, the one starting nearest the take wins: for a take at 4.0, a clip
        // at 4.1 beats one at 7.0. On equal distance the earlier one in the track's list stays.
        if (newest == nullptr || std::abs (wave->getPosition().getStart().inSeconds() - takeStart)
                                   < std::abs (newest->getPosition().getStart().inSeconds() - takeStart))
            newest = wave;
    }

    if (newest == nullptr)
        return {};

    const auto source = newest->getAudioFile();

    if (source.getFullPathName().isEmpty() || ! source.existsAsFile())
        return {};

    // The shift comes after the choice above, which compares unshifted starts with takeStart.
    if (const auto shift = shiftMs / 1000.0; shift != 0.0)
        newest->setPosition (shiftedTakePosition (newest->getPosition(), shift));

    const auto regionId = regionIdOf (*newest);
    const auto clipId = clipIdOf (*newest);

    if (regionId.isEmpty() || clipId.isEmpty())
        return {};

    // Must follow the shift, so that overlaps are judged where the clip finally lies.
    clearOverlapsUnder (*newest, {});
    // The source is recorded before the peaks are looked at, so a take without usable peaks is
    // still a complete region.
    clipLibrary->getClipFiles()[clipId] = source;
    ++regionDataRevision;

    const auto* lMin = leftMins.getArray();
    const auto* lMax = leftMaxes.getArray();

    // getArray gives null for a value that is not an array. Minimums and maximums are read in
    // pairs, so lists of unequal length are ignored.
    if (lMin != nullptr && lMax != nullptr && ! lMin->isEmpty() && lMin->size() == lMax->size())
    {
        auto* peaks = new juce::DynamicObject();
        peaks->setProperty ("waveformPeakMins", leftMins);
        peaks->setProperty ("waveformPeakMaxes", leftMaxes);

        const auto* rMin = rightMins.getArray();
        const auto* rMax = rightMaxes.getArray();

        // The right channel is stored only beside a valid left one; if it is malformed, the peaks
        // are kept as mono.
        if (rMin != nullptr && rMax != nullptr && ! rMin->isEmpty() && rMin->size() == rMax->size())
        {
            peaks->setProperty ("waveformPeakMinsRight", rightMins);
            peaks->setProperty ("waveformPeakMaxesRight", rightMaxes);
        }

        peaks->setProperty ("waveformPeakIntervalMs", peakIntervalMs);

        // An empty path means the cache could not be written. The take is still reported, only
        // without a cached peak file.
        if (const auto path = analysis::writePeaksCacheFile (clipId, juce::var (peaks)); path.isNotEmpty())
        {
            clipLibrary->getPeakFiles()[clipId] = juce::File (path);
            ++regionDataRevision;
        }
    }

    auto durationSec = newest->getSourceLength().inSeconds();

    // When the clip gives no positive length, it is worked out from the file: 96000 samples at
    // 48000 Hz make 2 seconds. If that fails too, the reply carries the length as it was.
    if (! (durationSec > 0.0))
        if (auto reader = files::createReaderForRegularFile (host.getAudioFormatManager(), source); reader != nullptr && reader->sampleRate > 0.0)
            durationSec = (double) reader->lengthInSamples / reader->sampleRate;

    auto* o = new juce::DynamicObject();
    o->setProperty ("clipId", clipId);
    o->setProperty ("regionId", regionId);
    o->setProperty ("trackId", readLeadingInt64 (host.getAppTrackId (*track)));
    o->setProperty ("filePath", source.getFullPathName());
    o->setProperty ("durationSec", durationSec);
    o->setProperty ("isAudio", true);
    return juce::var (o);
}

} // namespace ostrevane::regions
