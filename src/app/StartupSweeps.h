#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane
{

/** "request-" + 32 hexadecimal digits + ".json": a bridge request file. */
bool isBridgeRequestFileName (const juce::String& fileName);

/** "ostrevane_bounce_" + one or more digits + ".wav": a bounce left in the temporary folder. */
bool isTemporaryBounceFileName (const juce::String& fileName);

/** Deletes the bridge request files in folder last written before cutoff: files of an
    earlier run that nobody will read. Failures are left alone. */
void sweepBridgeRequestFiles (const juce::File& folder, juce::Time cutoff);

/** Deletes renders and temporary bounces last written before cutoffMs (ms since 1970):
    first in the renders folder, then in temporaryFolder itself. */
void sweepOldRenders (const juce::File& rendersFolder, const juce::File& temporaryFolder, juce::int64 cutoffMs);

} // namespace ostrevane
