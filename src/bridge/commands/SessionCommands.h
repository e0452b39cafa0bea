#pragma once

#include <juce_core/juce_core.h>

/** The parts of the "session." commands that need no main window: reading their
    params, the hydration file a large session document arrives in, and the project
    folder "session.setProjectPath" prepares. The commands themselves act on the main
    window's hydration state. */
namespace ostrevane::bridge
{

/** "generation" as an integer; -1 (any hydration) when params has none. */
int readSessionGeneration (const juce::var& params);

/** What the "localIo" job found in a hydration file. */
struct HydrationResourceRead
{
    juce::var document;   ///< the parsed JSON; meaningful when error is void
    juce::var error;      ///< "IO" "Hydration resource not found." or "VALIDATION" "Hydration resource size is invalid."
};

/** Reads a hydration file of 1 to 512 MiB as text and parses it, deleting the file; a
    file of any other size is deleted and refused; a missing file or a folder is left
    alone and answered "not found". */
HydrationResourceRead readHydrationResource (const juce::File& file);

/** Creates "audio-files" beside the session file; answers the error text, empty on
    success. */
juce::String prepareProjectFolder (const juce::String& sessionFilePath);

} // namespace ostrevane::bridge
