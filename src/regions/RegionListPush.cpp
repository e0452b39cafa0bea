/*
 * Sends the region list to the page and answers region commands, handing over snapshot references
 * rather than the texts themselves. pushRegionList is the main path: during a take it joins the
 * list with the rows from buildLiveRows and sends the whole text, otherwise it sends a sync only
 * when the list differs from the list sync's baseline. Two things persist between calls:
 * peaksSent, how many peaks of each track have gone into rows, and lastLiveListText, which stops
 * an identical live push. Building live rows advances peaksSent, so peaks handed out once are not
 * handed out again.
 */
#include "regions/RegionListPush.h"

#include "base/JsonWriter.h"
#include "regions/RegionListSync.h"

namespace ostrevane::regions
{

RegionListPusher::RegionListPusher (RegionManager& r, RegionListPushTarget t, LiveRecordingSource* source)
    : regions (r), target (std::move (t)), recording (source != nullptr ? source : &notRecording)
{
}

namespace
{
juce::var positionOf (const te::Edit* edit, double seconds)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("ticks", secondsToTicks (edit, seconds));
    o->setProperty ("millis", seconds * 1000.0);
    return juce::var (o);
}

// count is an end index, not a length: first 3 and count 8 give the five bins 3 to 7. A first at
// or past count gives an empty array.
juce::var binsOf (const std::array<float, LivePeakBuffer::maxBins>& plane, int first, int count)
{
    juce::Array<juce::var> values;
    values.ensureStorageAllocated (std::max (0, count - first));

    for (int i = first; i < count && i < LivePeakBuffer::maxBins; ++i)
        values.add (static_cast<double> (plane[(size_t) i]));

    return values;
}
} // namespace

std::string RegionListPusher::buildLiveRows()
{
    auto* edit = regions.getEdit();
    recording->attachLivePeakCollectors();

    const auto takeStart = recording->getTakeStartSeconds();
    const auto interval = recording->getPeakIntervalMs();
    juce::Array<juce::var> rows;

    for (const auto key : recording->getRecordingTrackKeys())
    {
        const auto* peaks = recording->findLivePeaks (key);
        const auto count = peaks != nullptr ? peaks->readableBinCount() : 0;
        // Bins before the take's start are left out of the row: 120 readable bins with 20 leading
        // ones give a total of 100, which at 10 ms per bin ends the row one second after
        // takeStart.
        const auto skip = recording->expectedPeakBinCount (key);
        const auto total = std::max (0, count - skip);
        auto endTime = takeStart + interval / 1000.0 * total;

        // emplace leaves a known track's count alone and starts a new one at 0; the reference lets
        // the peaks branch below advance it in place.
        auto& sent = peaksSent.emplace (key, 0).first->second;

        te::AudioTrack* track = nullptr;

        if (edit != nullptr)
            for (auto* t : te::getAudioTracks (*edit))
                if (static_cast<juce::int64> (t->itemID.getRawID()) == key)
                    track = t;

        if (track == nullptr)
            continue;

        const bool isMidiTrack = regions.getHost().getTrackType (*track) == "midi";

        // A MIDI row takes its length from the transport instead of from peaks, and is kept from
        // ending before it starts.
        if (isMidiTrack)
            endTime = std::max (takeStart, recording->getTransportPositionSeconds());

        auto* row = new juce::DynamicObject();
        const auto appId = regions.getHost().getAppTrackId (*track);
        row->setProperty ("id", "rec_" + appId);
        row->setProperty ("trackId", readLeadingInt64 (appId));
        row->setProperty ("start", positionOf (edit, takeStart));
        row->setProperty ("end", positionOf (edit, endTime));
        row->setProperty ("isRecording", true);

        if (isMidiTrack)
        {
            row->setProperty ("midiNotes", recording->collectRecordedNotes (key));
        }
        else if (peaks != nullptr && sent < total)
        {
            // sent counts from the take's start but the planes count from their first bin: with
            // sent 40 and skip 20, reading begins at bin 60 while the page is told offset 40.
            const auto first = std::max (0, sent + skip);
            row->setProperty ("peaksDelta", true);
            row->setProperty ("peaksDeltaOffset", sent);
            row->setProperty ("waveformPeakMins", binsOf (peaks->planes[LivePeakBuffer::leftMin], first, count));
            row->setProperty ("waveformPeakMaxes", binsOf (peaks->planes[LivePeakBuffer::leftMax], first, count));

            if (peaks->stereoSeen.load (std::memory_order_acquire))
            {
                auto mins = binsOf (peaks->planes[LivePeakBuffer::rightMin], first, count);
                auto maxes = binsOf (peaks->planes[LivePeakBuffer::rightMax], first, count);

                if (mins.size() > 0)
                    row->setProperty ("waveformPeakMinsRight", mins);

                if (maxes.size() > 0)
                    row->setProperty ("waveformPeakMaxesRight", maxes);
            }

            row->setProperty ("waveformPeakIntervalMs", interval);
            row->setProperty ("totalPeakCount", total);
            sent = total;
        }

        rows.add (juce::var (row));
    }

    // An empty string, not "[]", tells pushRegionList to fall through to the ordinary push.
    if (rows.isEmpty())
        return {};

    return json::toStdString (rows, json::Layout::compact);
}

void RegionListPusher::sendSync (const RegionListSyncResult& sync)
{
    if (target.sendEvent != nullptr && target.storeSnapshot != nullptr)
        target.sendEvent ("regionListV2", target.storeSnapshot (sync.text));
}

void RegionListPusher::pushRegionList (bool withLiveRows)
{
    if (target.isHydrating != nullptr && target.isHydrating())
        return;

    if (withLiveRows && recording->isRecording())
    {
        const auto liveText = buildLiveRows();

        if (! liveText.empty())
        {
            const auto listText = concatJsonArrays (regions.getRegionListJson(), liveText);

            if (listText == lastLiveListText)
                return;

            // Text with live rows goes out whole and resets the baseline, so the first ordinary
            // push after a take is a full sync.
            sendSync (regions.buildRegionListSync (listText));

            if (target.isMidiEditorOpen != nullptr && target.isMidiEditorOpen() && target.pushToMidiEditor != nullptr)
                target.pushToMidiEditor (target.storeSnapshot (listText));

            lastLiveListText = listText;
            return;
        }
    }

    if (! regions.getListSync().regionListDiffersFromBaseline())
        return;

    sendSync (regions.buildRegionListDelta());

    if (target.isMidiEditorOpen != nullptr && target.isMidiEditorOpen() && target.pushToMidiEditor != nullptr)
        target.pushToMidiEditor (target.storeSnapshot (regions.getRegionListJson()));

    lastLiveListText.clear();
}

juce::var RegionListPusher::getRegionJson (const juce::String& regionId, const juce::var& result)
{
    if (! result.isVoid())
        return result;

    regions.refreshDirtyRegions();
    auto text = regions.getListSync().getCachedRegionText (regionId);

    // A region the list does not hold is written directly from its clip; without such a clip the
    // answer is void.
    if (text.empty())
        if (auto* clip = regions.findClip (regionId))
            text = json::toStdString (regions.regionToVar (*clip), json::Layout::compact);

    if (text.empty() || target.storeSnapshot == nullptr)
        return {};

    return target.storeSnapshot (std::move (text));
}

} // namespace ostrevane::regions
