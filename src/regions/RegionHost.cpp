/*
 * Translates between the page's view of tracks and time and the engine's. Ids, kinds and channel
 * counts are read from properties on the track's state, and ticks go through the Edit's tempo map.
 * RegionHost's default lookups forward to the free functions here. Looking up an id can write as
 * well, since a track without one is given one on the spot.
 */
#include "regions/RegionHost.h"
#include "base/ValueReading.h"

#include "te/Identifiers.h"

#include <cstdlib>

namespace ostrevane::regions
{

namespace IDs = te::IDs;

juce::int64 readLeadingInt64 (const juce::String& text)
{
    return static_cast<juce::int64> (std::strtoll (text.toRawUTF8(), nullptr, 10));
}

namespace
{
// Starts from the current time in milliseconds and counts up until no audio track uses the number;
// "999" is skipped because it stands for the master. Empty after 10000 tries.
juce::String generateAppTrackId (te::Edit& edit)
{
    const auto base = juce::Time::currentTimeMillis();

    for (int i = 0; i < 10000; ++i)
    {
        const auto candidate = juce::String (base + i);

        if (candidate == "999")
            continue;

        bool used = false;

        for (auto* t : te::getAudioTracks (edit))
            if (json::textOf (t->state[IDs::ovAppTrackId]) == candidate)
                used = true;

        if (! used)
            return candidate;
    }

    return {};
}
} // namespace

te::AudioTrack* RegionHost::findTrackById (const juce::String& id)   { return findTrackByAppId (getEdit(), id); }
juce::String RegionHost::getAppTrackId (te::Track& track)               { return appTrackIdOf (track); }
juce::String RegionHost::getTrackType (const te::Track& track)          { return trackTypeOf (track); }

juce::String appTrackIdOf (te::Track& track)
{
    if (track.isMasterTrack())
        return "999";

    auto stored = json::textOf (track.state[IDs::ovAppTrackId]);

    if (stored.isNotEmpty())
        return stored;

    stored = generateAppTrackId (track.edit);

    if (stored.isNotEmpty())
        track.state.setProperty (IDs::ovAppTrackId, stored, nullptr);

    return stored;
}

te::AudioTrack* findTrackByAppId (te::Edit* edit, const juce::String& id)
{
    if (edit == nullptr)
        return nullptr;

    te::AudioTrack* found = nullptr;

    for (auto* t : te::getAudioTracks (*edit))
    {
        if (appTrackIdOf (*t) != id)
            continue;

        // The scan goes on after the first match, because a second track with that id makes it
        // ambiguous.
        if (found != nullptr)
            return nullptr;

        found = t;
    }

    return found;
}

bool namesMasterTrack (const juce::String& id)
{
    // Looser than the exact comparison in findTrackByAppId: " 999" and "999x" count as well.
    return readLeadingInt64 (id) == 999;
}

juce::String trackTypeOf (const te::Track& track)
{
    if (track.isMasterTrack())
        return "master";

    const auto type = json::textOf (track.state[IDs::ovTrackType]);
    return type.isEmpty() ? juce::String ("audio") : type;
}

int trackChannelCountOf (const te::Track& track)
{
    const int n = track.state.getProperty (IDs::ovChannelCount, 1);
    // A stored 6 gives 2; 0 or a negative number gives 1.
    return n >= 2 ? 2 : 1;
}

double ticksToSeconds (const te::Edit* edit, double ticks)
{
    if (edit == nullptr)
        return 0.0;

    // For example, 1920 ticks are 2 beats, or 1 s at a steady 120 beats per minute.
    return edit->tempoSequence.toTime (te::BeatPosition::fromBeats (ticks / 960.0)).inSeconds();
}

double secondsToTicks (const te::Edit* edit, double seconds)
{
    if (edit == nullptr)
        return 0.0;

    return edit->tempoSequence.toBeats (te::TimePosition::fromSeconds (seconds)).inBeats() * 960.0;
}

} // namespace ostrevane::regions
