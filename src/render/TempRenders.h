#pragma once

#include <juce_core/juce_core.h>
#include <functional>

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

} // namespace ostrevane::temprender
