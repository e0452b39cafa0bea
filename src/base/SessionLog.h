#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::sessionlog
{

/** Creates this run's date-stamped session log, once per process: the file
    "ostrevane_" + local time ("%Y-%m-%d_%H-%M-%S") + ".log" in the application-data
    folder (the next free numbered sibling when that name exists), opened with the
    banner "Ostrevane Pro session log". It becomes JUCE's current logger, so JUCE's
    own messages land in it; console lines are not copied into it.
    Returns false (and leaves no logger) when the file cannot be created, or when a
    log was already started. */
bool start (const juce::File& folder);

/** Clears JUCE's current logger when it is the session log, and deletes the log.
    Also registered as an exit handler by start(). */
void release();

/** The full path of this run's session log; empty when there is none. Read by the
    diagnostics service for the tail of the log. */
juce::String filePath();

} // namespace ostrevane::sessionlog
