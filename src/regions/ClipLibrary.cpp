/*
 * Keeps the register of clip ids and their audio files, with the length, rate and channels of each
 * and its peak file. importClip registers a file once it has been opened as audio. getClipInfo
 * answers from the clip's own entry while the path matches, and otherwise from getAudioFileFacts,
 * which reopens a file only when its time or size changed. Importing, removing and adopting peak
 * files raise dataRevision.
 */
#include "regions/ClipLibrary.h"

#include "base/RegularAudioFile.h"
#include "base/ValueReading.h"
#include "regions/ClipProperties.h"
#include "regions/MultipartAudio.h"
#include "regions/RegionHost.h"
#include "te/ClipTrack.h"

#include <sys/stat.h>

namespace ostrevane::regions
{

namespace
{
// Compares full path names as text, so two clip ids on the same file both count as playing.
bool anyWaveClipPlays (const te::Edit& edit, const juce::String& path)
{
    for (auto* t : te::getAudioTracks (edit))
        for (auto* c : t->getClips())
            if (auto* wave = dynamic_cast<te::WaveAudioClip*> (c); wave != nullptr && wave->getAudioFile().getFullPathName() == path)
                return true;

    return false;
}
} // namespace

ClipLibrary::ClipLibrary (RegionHost& h, std::uint64_t& revision) : host (h), dataRevision (revision) {}

// Forgets the register but deletes no file. audioFileFacts stays, since it is keyed by path rather
// than by clip id.
void ClipLibrary::clear()
{
    clipFiles.clear();
    clipInfos.clear();
    peakFiles.clear();
    verifiedPeakFiles.clear();
}

juce::var ClipLibrary::errorResult (const juce::String& message)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("success", false);
    o->setProperty ("error", message);
    return juce::var (o);
}

juce::var ClipLibrary::importClip (const juce::String& clipId, const juce::String& filePath)
{
    // POSIX form of the absolute-path rule: a path that starts at the root.
    if (filePath.isEmpty() || ! juce::File::isAbsolutePath (filePath))
        return errorResult ("Clip file path must be absolute: " + filePath);

    const juce::File file (filePath);
    struct stat info {};

    // Only a regular file: opening a FIFO would wait for a writer, a device may never end.
    if (file.getFullPathName().isEmpty() || ::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return errorResult ("Clip file does not exist: " + filePath);

    auto& formats = host.getAudioFormatManager();
    // Must come before the reader is made, so that the decoder opens the file as this call leaves
    // it.
    unwrapMultipartAudioFile (file, formats);

    auto reader = files::createReaderForRegularFile (formats, file);

    if (reader == nullptr)
        return errorResult ("Clip audio decoder could not open: " + filePath);

    const auto rate = reader->sampleRate;
    // 96000 samples at 48000 Hz give 2 s; a rate of 0 gives a length of 0 instead of a division by
    // zero.
    const auto duration = rate > 0.0 ? static_cast<double> (reader->lengthInSamples) / rate : 0.0;
    const auto channels = static_cast<int> (reader->numChannels);

    // Reached only after the file opened, so a failed import leaves an earlier clip with this id
    // as it was. A successful one replaces it.
    clipFiles[clipId] = file;
    clipInfos[clipId] = { file.getFullPathName(), duration, rate, channels };
    ++dataRevision;

    auto* o = new juce::DynamicObject();
    o->setProperty ("success", true);
    o->setProperty ("id", clipId);
    o->setProperty ("url", file.getFullPathName());
    o->setProperty ("durationSec", duration);
    o->setProperty ("sampleRate", rate);
    o->setProperty ("channels", channels);
    return juce::var (o);
}

const AudioFileFacts* ClipLibrary::getAudioFileFacts (const juce::File& file)
{
    const auto path = file.getFullPathName();

    if (path.isEmpty())
        return nullptr;

    auto [slot, isNew] = audioFileFacts.try_emplace (path);
    auto& facts = slot->second;

    // Within one nonzero pass a file is checked once and later calls reuse the answer, also a
    // negative one. With pass 0 every call does the stat again.
    if (! isNew && factsPass != 0 && facts.checkedInPass == factsPass)
        return facts.readable ? &facts : nullptr;

    facts.checkedInPass = factsPass;

    // One stat tells whether the file is there and whether it changed since it was read.
    struct stat info {};

    if (::stat (path.toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
    {
        facts = {};
        // The reset above wiped the pass stamp as well; without it a missing file would lose its
        // remembered answer for this pass.
        facts.checkedInPass = factsPass;
        return nullptr;
    }

    // Nanoseconds in one number: 5 s and 20 ns become 5000000020. A rewrite within the same second
    // can thus still show.
    const auto modified = static_cast<std::int64_t> (info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    const auto size = static_cast<std::int64_t> (info.st_size);

    if (isNew || facts.modificationTimeNs != modified || facts.size != size)
    {
        // Stored before the file is opened, so one that cannot be decoded is not tried again until
        // its time or size changes.
        facts.modificationTimeNs = modified;
        facts.size = size;
        facts.readable = false;
        facts.lengthSeconds = facts.sampleRate = 0.0;
        facts.channels = 0;

        if (auto reader = files::createReaderForRegularFile (host.getAudioFormatManager(), file))
        {
            if (reader->sampleRate > 0.0)
            {
                facts.readable = true;
                facts.sampleRate = reader->sampleRate;
                facts.lengthSeconds = static_cast<double> (reader->lengthInSamples) / reader->sampleRate;
                facts.channels = static_cast<int> (reader->numChannels);
            }
        }
    }

    return facts.readable ? &facts : nullptr;
}

const ClipFileInfo* ClipLibrary::getClipInfo (const juce::String& clipId, const juce::String& path)
{
    // A matching path answers without touching the disk. The pointer leads into clipInfos, so do
    // not keep it across removeClips or clear.
    if (const auto it = clipInfos.find (clipId); it != clipInfos.end() && it->second.path == path)
        return &it->second;

    const auto* facts = getAudioFileFacts (juce::File (path));

    if (facts == nullptr)
        return nullptr;

    auto& info = clipInfos[clipId];
    info = { path, facts->lengthSeconds, facts->sampleRate, facts->channels };
    return &info;
}

juce::var ClipLibrary::listClips()
{
    juce::Array<juce::var> result;

    for (const auto& [id, file] : clipFiles)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("id", id);
        o->setProperty ("url", file.getFullPathName());

        // A clip whose file cannot be read is still listed, with its id and url only.
        if (const auto* info = getClipInfo (id, file.getFullPathName()))
        {
            o->setProperty ("durationSec", info->durationSec);
            o->setProperty ("sampleRate", info->sampleRate);
            o->setProperty ("channels", info->channels);
        }

        result.add (juce::var (o));
    }

    return result;
}

void ClipLibrary::removeClips (const juce::StringArray& clipIds)
{
    // Goes for every given id, even for clips kept below; getClipInfo fills the entry again when
    // asked.
    for (const auto& id : clipIds)
        clipInfos.erase (id);

    for (const auto& id : clipIds)
    {
        if (const auto it = clipFiles.find (id); it != clipFiles.end())
        {
            if (auto* edit = host.getEdit())
            {
                // A clip whose file still plays in the Edit keeps its registration and its peak
                // file.
                if (anyWaveClipPlays (*edit, it->second.getFullPathName()))
                    continue;
            }
        }

        clipFiles.erase (id);
        ++dataRevision;

        if (const auto p = peakFiles.find (id); p != peakFiles.end())
        {
            // The verified entry is keyed by the peak file's path, so it goes while that path is
            // still at hand. Only the peak file is deleted from disk, not the audio.
            verifiedPeakFiles.erase (p->second.getFullPathName());
            p->second.deleteFile();
            peakFiles.erase (p);
        }
    }
}

void ClipLibrary::adoptPeakFiles (const std::map<juce::String, juce::File>& files)
{
    for (const auto& [id, file] : files)
    {
        // A missing file is skipped and leaves the clip's present peak file in place.
        if (! file.existsAsFile())
            continue;

        peakFiles[id] = file;
        ++dataRevision;
    }
}


// Tries up to 10000 candidates for one time stamp and returns an empty string when all are taken.
// Nothing is reserved: until the id is registered, another call may return it again.
juce::String ClipLibrary::newClipId() const
{
    const auto now = juce::Time::currentTimeMillis();

    for (int k = 0; k < 10000; ++k)
    {
        const auto candidate = makeIdCandidate ("clip-", now, k);

        if (clipFiles.count (candidate) == 0)
            return candidate;
    }

    return {};
}


} // namespace ostrevane::regions
