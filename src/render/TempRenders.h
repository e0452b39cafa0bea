#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <memory>
#include <mutex>

namespace ostrevane::render::temprender
{

/** "<temporary folder>/Ostrevane Pro/Renders"; only the path is formed here. */
juce::File rendersFolder();

/** A bare file name of a render in that folder, compared with case:
    "ostrevane_bounce_mix_" + digits + ".wav", or
    "ostrevane_bounce_region_" + digits + "_" + digits + ".wav". */
bool isRenderFileName (const juce::String& fileName);

/** A file's last write time in ms since 1970, to the millisecond (JUCE's own answer on
    Linux is whole seconds, which would make a file written just after a cutoff look
    older than it). 0 when it cannot be read. */
juce::int64 lastWriteMs (const juce::File& file);

/** Deletes every "*.wav" file directly in folder whose name passes test, that is
    neither a folder nor a link, and that was last written before cutoffMs (ms since
    1970; an unreadable time counts as 0). Adds to deleted and failed. */
void sweepRenders (const juce::File& folder, const std::function<bool (const juce::String&)>& test,
                   juce::int64 cutoffMs, int& deleted, int& failed);

/** Renders that a command still uses (a save dialog copying one): the clean-ups leave
    them alone. Paths are kept canonical; any thread. */
bool isInUse (const juce::String& path);

/** While it exists its path is in the in-use list. */
class ScopedInUse
{
public:
    explicit ScopedInUse (const juce::String& path);
    ~ScopedInUse();

private:
    juce::String canonical;
    JUCE_DECLARE_NON_COPYABLE (ScopedInUse)
};

std::shared_ptr<ScopedInUse> makeScopedInUse (const juce::String& path);

/** "ostrevane_bounce_mix_<stamp>.wav" in folder. */
juce::File mixRenderFile (const juce::File& folder, juce::int64 stamp);

/** A path's canonical form (links resolved); other text unchanged. */
juce::String canonicalPath (const juce::String& path);

/** What deleteRender did. */
enum DeleteCode
{
    deleted = 0,      ///< the render was deleted
    missing = 1,      ///< a render path, but no file is there
    refused = 2,      ///< not a render of folder: nothing touched
    deleteFailed = 3  ///< a render that could not be deleted
};

/** Deletes one render: an absolute path without "." or ".." pieces whose parent is
    the renders folder itself and whose name is a render name, never a link or a
    folder. Nothing is touched unless every test passes. */
int deleteRender (const juce::File& rendersFolder, const juce::String& path);

/** Render paths to delete once nothing uses them, as the callers gave them; any thread. */
class PendingDeletions
{
public:
    /** Queues the text unless it is queued already. */
    void add (const juce::String& path);
    void add (const juce::File& render)      { add (render.getFullPathName()); }

    int size();

private:
    friend int deletePendingRenders (PendingDeletions&, const juce::File&);
    std::mutex lock;
    juce::StringArray queued;
};

PendingDeletions& pendingDeletions();

/** Retries every queued path that is not in use; a path whose deletion failed stays
    queued. Answers how many paths are queued afterwards. */
int deletePendingRenders (PendingDeletions& pending, const juce::File& folder);

} // namespace ostrevane::render::temprender
