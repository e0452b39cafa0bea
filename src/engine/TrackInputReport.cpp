/*
 * Collects replaced track inputs until the session's run, then announces them by requested input.
 * Before the run, notes are merged and wait; the run empties them, and later notes are logged and
 * announced directly. The set of reported inputs is shared by both paths and prevents repeats
 * until a reset.
 */
#include "engine/TrackInputReport.h"

#include "engine/TrackInputTexts.h"

#include <iostream>

namespace ostrevane::engine
{

void TrackInputReport::reset()
{
    done = false;
    reported.clear();
    pending.clear();
}

void TrackInputReport::run (const juce::StringArray& presentInputs)
{
    if (done)
        return;

    done = true;

    // The waiting entries are moved out first, so an announcement that calls back into this object
    // cannot disturb the loop.
    for (const auto& [requested, entry] : std::exchange (pending, {}))
    {
        reported.insert (requested);

        // A device that is not on the system at all is nobody's news.
        if (presentInputs.contains (requested) && announceReplacement != nullptr)
            announceReplacement (requested, entry);
    }
}

void TrackInputReport::note (const std::map<juce::String, TrackInputReplacement>& replacements)
{
    for (const auto& [requested, entry] : replacements)
    {
        if (entry.trackNames.isEmpty() || reported.count (requested) > 0)
            continue;

        if (! done)
        {
            // Tracks "A, B" followed by "B, C" for one input wait as "A, B, C"; the open input is
            // the latest one noted.
            auto& into = pending[requested];
            into.openInput = entry.openInput;

            for (const auto& name : entry.trackNames)
                into.trackNames.addIfNotAlreadyThere (name);

            continue;
        }

        reported.insert (requested);

        const auto line = makeTrackInputReplacedLogLine (requested, entry.openInput, entry.trackNames);
        std::cout << line << std::endl;
        juce::Logger::writeToLog (line);

        if (announceReplacement != nullptr)
            announceReplacement (requested, entry);
    }
}

} // namespace ostrevane::engine
