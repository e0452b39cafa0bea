/*
 * Builds id texts for regions and clips, and carries the program's own settings from one clip's
 * state to another. copyWaveRegionSettings sets colour, gain and fades first, then hands the rest
 * to copyRegionProperties, which adds or overwrites but does not remove. The real-time properties
 * are kept as JSON text and parsed again when read.
 */
#include "regions/ClipProperties.h"
#include "base/ValueReading.h"

#include "base/JsonReader.h"
#include "base/JsonWriter.h"

#include <cstdio>

namespace ostrevane::regions
{

juce::String idFractionText (double fraction)
{
    char buffer[48];
    std::snprintf (buffer, sizeof (buffer), "%g", fraction);
    return juce::String (buffer);
}

double nextIdFraction()
{
    // Each thread seeds its own generator once, on first use, so no lock is needed.
    thread_local juce::Random random = []
    {
        juce::Random r;
        r.setSeedRandomly();
        return r;
    }();

    // The signed result is reread as unsigned and divided by 2^32: -1 becomes 4294967295 and lands
    // just below 1.
    return static_cast<double> (static_cast<juce::uint32> (random.nextInt())) / 4294967296.0;
}

juce::String makeIdCandidate (const juce::String& prefix, juce::int64 epochMs, int attempt)
{
    // Prefix "region-", time 1000, attempt 2 and fraction 0.25 give "region-1002-0.25".
    return prefix + juce::String (epochMs + attempt) + "-" + idFractionText (nextIdFraction());
}

double readDouble (const juce::ValueTree& state, const juce::Identifier& id)
{
    return static_cast<double> (state.getProperty (id, 0.0));
}

void copyRegionProperties (te::Clip& source, te::Clip& destination, const juce::String& regionId)
{
    const auto id = regionId.isNotEmpty() ? regionId : json::textOf (source.state[props::ovAppRegionId]);

    // With no id given and none on the source, the destination keeps its own.
    if (id.isNotEmpty())
        destination.state.setProperty (props::ovAppRegionId, id, nullptr);

    for (const auto* p : { &props::ostrevaneLoopEnabled, &props::ostrevaneLoopLengthTicks, &props::ostrevaneLoopLengthMillis,
                           &props::ostrevaneCrossfadeInMs, &props::ostrevaneCrossfadeOutMs })
        if (source.state.hasProperty (*p))
            destination.state.setProperty (*p, source.state[*p], nullptr);

    // An unmuted source leaves a muted destination muted.
    if (source.isMuted())
        destination.setMuted (true);

    if (json::boolOf (source.state.getProperty (props::ostrevaneAudioMissing, false)))
        for (const auto* p : { &props::ovAppClipId, &props::ostrevaneAudioMissing, &props::ostrevaneMissingClipDurationMs })
            if (source.state.hasProperty (*p))
                destination.state.setProperty (*p, source.state[*p], nullptr);
}

void applyRealTimeProperties (juce::ValueTree& state, const juce::var& value)
{
    if (json::isObject (value) || value.isArray())
        state.setProperty (props::ostrevaneRealTimeProperties, json::toString (value, json::Layout::compact), nullptr);
    else
        state.removeProperty (props::ostrevaneRealTimeProperties, nullptr);
}

juce::var realTimePropertiesToVar (const juce::ValueTree& state)
{
    const auto text = json::textOf (state[props::ostrevaneRealTimeProperties]);

    if (text.isEmpty())
        return {};

    const auto parsed = json::parse (text).value;

    // Text that parses to a plain number or string also comes back as void.
    return json::isObject (parsed) || parsed.isArray() ? parsed : juce::var();
}

void copyWaveRegionSettings (te::WaveAudioClip& source, te::WaveAudioClip& destination)
{
    // Without this test a source with no stored colour would fix getColour()'s answer on the
    // destination.
    if (source.state.hasProperty (te::IDs::colour))
        destination.setColour (source.getColour());

    destination.setGainDB (source.getGainDB());
    destination.setFadeIn (source.getFadeIn());
    destination.setFadeOut (source.getFadeOut());
    copyRegionProperties (source, destination, {});
}

} // namespace ostrevane::regions
