#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <memory>
#include <mutex>

namespace ostrevane::temprender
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

/** Render files to delete once nothing uses them; any thread. */
class PendingDeletions
{
public:
    void add (const juce::File& render);

    /** Deletes every queued file inside folder that is not in use; answers how many. */
    int deleteUnused (const juce::File& folder);

private:
    std::mutex lock;
    juce::Array<juce::File> queued;
};

PendingDeletions& pendingDeletions();

/** pending.deleteUnused (folder). */
int deletePendingRenders (PendingDeletions& pending, const juce::File& folder);

} // namespace ostrevane::temprender
