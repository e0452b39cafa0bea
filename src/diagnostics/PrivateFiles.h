#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::diagnostics
{

/** Diagnostics files hold paths, plug-in names and logs of the user's sessions: they are
    readable by their owner only. */
void restrictToOwner (const juce::File& file);

/** Replaces the file's content atomically (a hidden sibling moved over it), with the
    text's own line ends, and keeps it private to the owner. */
bool writePrivateText (const juce::File& file, const juce::String& text);

/** Writes a file that must not exist yet, created private to the owner, in place: one
    file made instead of a sibling made and moved. False when the file exists or cannot
    be written whole (a part written is removed again). */
bool writeNewPrivateText (const juce::File& file, const juce::String& text);

} // namespace ostrevane::diagnostics
