/*
 * Reads positions that a request gives in ticks or milliseconds and converts them through the
 * tempo sequence. Two readers answer in ticks by way of secondsToTicks(), while readMillisParam()
 * walks the tempo sections itself. They differ in when the ticks value gives way to the millis
 * value: when it is 0, when it is negative, or when its key is missing.
 */
#include "bridge/PositionParams.h"

#include "te/TempoSequence.h"

namespace ostrevane::bridge
{

namespace
{
    bool hasKey (const juce::var& params, const juce::Identifier& key)
    {
        auto* object = params.getDynamicObject();
        return object != nullptr && object->hasProperty (key);
    }

    double readDouble (const juce::var& params, const juce::Identifier& key, double whenMissing)
    {
        if (! hasKey (params, key))
            return whenMissing;

        // hasKey() has just shown that params holds an object, so the pointer is not null here.
        return static_cast<double> (params.getDynamicObject()->getProperty (key));
    }
}

double secondsToTicks (const te::TempoSequence* tempo, double seconds)
{
    if (tempo == nullptr)
        return 0.0;

    // At a steady 120 bpm from time 0, 1.5 seconds is beat 3, which gives 2880 ticks.
    return tempo->toBeats (te::TimePosition::fromSeconds (seconds)).inBeats() * ticksPerQuarterNote;
}

double ticksToSeconds (const te::TempoSequence* tempo, double ticks)
{
    if (tempo == nullptr)
        return 0.0;

    return tempo->toTime (te::BeatPosition::fromBeats (ticks / ticksPerQuarterNote)).inSeconds();
}

double readNumberParam (const juce::var& params, const juce::Identifier& ticksKey,
                        const juce::Identifier& millisKey, const te::TempoSequence* tempo)
{
    const auto ticks  = readDouble (params, ticksKey, 0.0);
    const auto millis = readDouble (params, millisKey, -1.0);

    // Ticks 0 with millis 500 at a steady 120 bpm gives 960; a negative ticks value is returned as
    // it is.
    if (ticks == 0.0 && millis > 0.0)
        return secondsToTicks (tempo, millis / 1000.0);

    return ticks;
}

double readOptionalNumberParam (const juce::var& params, const juce::Identifier& ticksKey,
                                const juce::Identifier& millisKey, const te::TempoSequence* tempo)
{
    const auto ticks  = readDouble (params, ticksKey, -1.0);
    const auto millis = readDouble (params, millisKey, -1.0);

    // A millis value of 0 counts here, unlike in readNumberParam(), so position 0 can be told from
    // "not given".
    if (ticks < 0.0 && millis >= 0.0)
        return secondsToTicks (tempo, millis / 1000.0);

    return ticks;
}

double readMillisParam (const juce::var& params, const juce::Identifier& ticksKey,
                        const juce::Identifier& millisKey, const te::TempoSequence* tempo,
                        double fallback)
{
    // Presence decides, not the value: ticks 0 beside millis 500 gives the time of tick 0, not
    // 500.
    if (! hasKey (params, ticksKey))
        return readDouble (params, millisKey, fallback);

    const auto ticks = readDouble (params, ticksKey, fallback);

    if (ticks < 0.0)
        return ticks;

    if (tempo == nullptr)
        return 0.0;

    // The first section, counted from the end, that starts at or before the beat decides;
    // before the first section its rate is extended backwards.
    const auto beats = ticks / ticksPerQuarterNote;
    const auto sections = tempo->getTempoSections();

    if (sections.isEmpty())
        return 0.0;

    auto section = sections.getFirst();

    for (int i = sections.size(); --i >= 0;)
    {
        if (sections.getReference (i).startBeat <= beats)
        {
            section = sections.getReference (i);
            break;
        }
    }

    // With a section starting at beat 8 and 4 s, at 0.5 s per beat, 9600 ticks is beat 10: (4 + 2
    // * 0.5) * 1000 = 5000 ms.
    return (section.startTime + (beats - section.startBeat) * section.secondsPerBeat) * 1000.0;
}

} // namespace ostrevane::bridge
