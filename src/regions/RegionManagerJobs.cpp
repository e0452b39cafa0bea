/*
 * Freezes a wave clip's state as a snapshot, tells later whether the region still matches it, and
 * keeps the tables of running jobs and busy regions. A job's cancel flag is shared by its token
 * and the job table, so a cancel made through the table reaches whoever holds the token. Table
 * entries are released by comparing the flag or the sequence number as well as the id, so a
 * finished job can't remove the entry of a later one.
 */
#include "regions/RegionManager.h"
#include "regions/ClipLibrary.h"
#include "regions/RegionJobs.h"

namespace ostrevane::regions
{

std::optional<RegionSnapshot> RegionManager::snapshotRegion (te::Clip& clip, const juce::String& regionId)
{
    auto* wave = dynamic_cast<te::WaveAudioClip*> (&clip);

    if (wave == nullptr)
        return std::nullopt;

    const auto pos = wave->getPosition();
    RegionSnapshot s;
    s.regionId = regionId;
    s.editGeneration = host.getEditGeneration();

    if (auto* track = wave->getClipTrack())
        s.trackId = host.getAppTrackId (*track);

    s.sourceFile = wave->getAudioFile().getFullPathName();
    s.start = pos.getStart().inSeconds();
    s.length = pos.getLength().inSeconds();
    s.offset = pos.getOffset().inSeconds();
    s.looping = wave->isLooping();

    if (s.looping)
    {
        const auto loop = wave->getLoopRange();
        s.loopStart = loop.getStart().inSeconds();
        s.loopLength = loop.getLength().inSeconds();
    }

    return s;
}

RegionManager::SnapshotState RegionManager::compareSnapshot (const RegionSnapshot& s, SnapshotCompare compare)
{
    // The generation is compared before the id is looked up, since an id found in another Edit
    // would say nothing about the region that was frozen.
    if (host.getEdit() == nullptr || host.getEditGeneration() != s.editGeneration)
        return snapshotGone;

    auto* clip = findClip (s.regionId);

    if (clip == nullptr)
        return snapshotGone;

    const auto now = snapshotRegion (*clip, s.regionId);

    // The id still exists but no longer names a wave clip, which counts as changed, not gone.
    if (! now.has_value())
        return snapshotChanged;

    // Exact comparison of doubles works because both sides come from snapshotRegion() and the same
    // conversions. A region moved from 2 s to 3 s is changed for `placement` but unchanged for
    // `sourceSpanAndLoop`, which ignores start and track.
    bool differs = now->sourceFile != s.sourceFile || now->offset != s.offset || now->length != s.length;

    if (compare == SnapshotCompare::placement)
        differs = differs || now->start != s.start || now->trackId != s.trackId;
    else if (compare == SnapshotCompare::sourceSpanAndLoop)
        differs = differs || now->looping != s.looping || now->loopStart != s.loopStart || now->loopLength != s.loopLength;

    return differs ? snapshotChanged : snapshotUnchanged;
}

JobToken RegionJobs::registerJob (const juce::String& jobId)
{
    JobToken token;
    token.jobId = jobId;

    // A job without an id still gets a token, but neither cancelJob() nor cancelAllJobs() can
    // reach it.
    if (jobId.isNotEmpty())
        runningJobs[jobId] = token.cancelFlag;

    return token;
}

void RegionJobs::unregisterJob (const JobToken& token)
{
    if (token.jobId.isEmpty())
        return;

    // A later job under the same id keeps its entry.
    if (const auto it = runningJobs.find (token.jobId); it != runningJobs.end() && it->second == token.cancelFlag)
        runningJobs.erase (it);
}

bool RegionJobs::cancelJob (const juce::String& jobId)
{
    const auto it = runningJobs.find (jobId);

    if (it == runningJobs.end() || it->second == nullptr)
        return false;

    // Only the flag is set; the entry stays until unregisterJob(), so cancelling the same job
    // twice returns true both times.
    it->second->store (true);
    return true;
}

int RegionJobs::cancelAllJobs()
{
    int count = 0;

    // exchange() gives the previous value, so only newly cancelled jobs count: three jobs with one
    // already cancelled give 2.
    for (auto& [id, flag] : runningJobs)
        if (flag != nullptr && ! flag->exchange (true))
            ++count;

    return count;
}

std::int64_t RegionJobs::markBusy (const juce::String& regionId)
{
    // Marking a region again replaces its number. If it was marked with 4 and then 5, a release
    // with 4 leaves it busy.
    const auto sequence = busySequence++;
    busyRegions[regionId] = sequence;
    return sequence;
}

void RegionJobs::releaseBusy (const juce::String& regionId, std::int64_t sequence)
{
    if (const auto it = busyRegions.find (regionId); it != busyRegions.end() && it->second == sequence)
        busyRegions.erase (it);
}

//==============================================================================
JobToken RegionManager::registerJob (const juce::String& jobId)        { return jobs->registerJob (jobId); }
void RegionManager::unregisterJob (const JobToken& token)              { jobs->unregisterJob (token); }
int RegionManager::cancelAllJobs()                                     { return jobs->cancelAllJobs(); }

void RegionManager::releaseBusyRegion (const RegionProcessRequest& request)
{
    jobs->releaseBusy (request.snapshot.regionId, request.busySequence);
    unregisterJob (request.token);
}

std::map<juce::String, juce::File> RegionManager::snapshotRegionListForPeaks()
{
    // The list refresh gives every audio region's clip a registered clip id first.
    getRegionListJson();
    return clipLibrary->getClipFiles();
}

} // namespace ostrevane::regions
