/*
 * Words the notice and the log line about tracks that fall back to the open audio input. Both take
 * the same three values and hold no state. The notice gets its subject and matching verb from
 * subjectFor, whereas the log line joins the names unquoted.
 */
#include "engine/TrackInputTexts.h"

namespace ostrevane::engine
{

namespace
{
    juce::String quoted (const juce::String& text)
    {
        return "\"" + text + "\"";
    }

    juce::String subjectFor (const juce::StringArray& trackNames)
    {
        if (trackNames.size() == 1)
            return "Track " + quoted (trackNames[0]) + " uses";

        juce::StringArray head;
        // Stops before the last name, which the return joins with "and": A, B and C put "A" and
        // "B" in head, while two names leave one there and so no comma.
        for (int i = 0; i < trackNames.size() - 1; ++i)
            head.add (quoted (trackNames[i]));

        return "Tracks " + head.joinIntoString (", ") + " and " + quoted (trackNames[trackNames.size() - 1]) + " use";
    }
}

juce::String makeTrackInputReplacedMessage (const juce::String& requestedInput, const juce::String& openInput,
                                            const juce::StringArray& trackNames)
{
    return "The audio input " + quoted (requestedInput) + " isn't open. " + subjectFor (trackNames)
           + " the session's audio input " + quoted (openInput) + " instead. The track's input setting is kept: it uses "
           + quoted (requestedInput) + " again when that device is the session's audio input.";
}

juce::String makeTrackInputReplacedLogLine (const juce::String& requestedInput, const juce::String& openInput,
                                            const juce::StringArray& trackNames)
{
    return "[syncInputs] Track input '" + requestedInput + "' is not the open input; " + trackNames.joinIntoString (", ")
           + " use '" + openInput + "'";
}

} // namespace ostrevane::engine
