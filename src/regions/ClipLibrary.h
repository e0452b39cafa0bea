#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <set>
#include <unordered_map>

namespace ostrevane::regions
{

class RegionHost;

/** Facts of an imported audio file. */
struct ClipFileInfo
{
    juce::String path;
    double durationSec = 0.0, sampleRate = 0.0;
    int channels = 0;
};

/** Length, rate and channels of an audio file, as its reader gives them, with the
    file's size and modification time when it was read. */
struct AudioFileFacts
{
    std::int64_t modificationTimeNs = 0, size = -1;
    double lengthSeconds = 0.0, sampleRate = 0.0;
    int channels = 0;
    bool readable = false;
    std::uint64_t checkedInPass = 0;
};


/** The imported audio files ("clips."): each clip id's file and facts, the peaks file
    of each id, and a cache of what the files' readers said, read again only when a
    file changes. Message thread only. */
class ClipLibrary
{
public:
    /** Every change of the registers raises `dataRevision`, the owner's count of changes
        to region texts that the Edit does not show. */
    ClipLibrary (RegionHost&, std::uint64_t& dataRevision);

    /** Registers a regular audio file under the id; a failure answer names the path. */
    juce::var importClip (const juce::String& clipId, const juce::String& filePath);
    const ClipFileInfo* getClipInfo (const juce::String& clipId, const juce::String& path);

    /** Every registered clip with its facts, in id order. */
    juce::var listClips();

    /** Forgets the ids whose files no wave clip of the Edit plays, and deletes their peaks files. */
    void removeClips (const juce::StringArray& clipIds);
    void adoptPeakFiles (const std::map<juce::String, juce::File>&);
    juce::String newClipId() const;

    /** The facts of an audio file, read through a reader only when the file is new here
        or has changed (size or modification time) since; within one pass each file is
        looked at once. Null when no readable audio file is there. */
    const AudioFileFacts* getAudioFileFacts (const juce::File&);
    void beginFactsPass() noexcept                          { factsPass = ++factsPassCounter; }
    void endFactsPass() noexcept                            { factsPass = 0; }

    /** The session is being replaced: the registers go, the file facts stay. */
    void clear();

    std::map<juce::String, juce::File>& getClipFiles() noexcept         { return clipFiles; }
    std::map<juce::String, juce::File>& getPeakFiles() noexcept         { return peakFiles; }

    /** Peaks files seen to exist, so that each is looked for once. */
    std::set<juce::String>& getVerifiedPeakFiles() noexcept             { return verifiedPeakFiles; }

    static juce::var errorResult (const juce::String& message);

private:
    RegionHost& host;
    std::uint64_t& dataRevision;
    std::map<juce::String, juce::File> clipFiles, peakFiles;
    std::map<juce::String, ClipFileInfo> clipInfos;
    std::set<juce::String> verifiedPeakFiles;
    std::unordered_map<juce::String, AudioFileFacts> audioFileFacts;
    std::uint64_t factsPass = 0, factsPassCounter = 0;
};

} // namespace ostrevane::regions
