/*
 * Turns the text and loosely typed fields of track objects into ids, colours, types, time bases
 * and pans, and colours back into text. The functions keep no state between calls and answer a
 * fallback for input they do not recognise. The routing readers go through one shared field
 * reader, so a missing object and a missing field both come out as empty text.
 */
#include "engine/TrackIdentity.h"
#include "base/ValueReading.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace ostrevane::engine
{

juce::int64 readLeadingInt64 (const juce::String& text)
{
    const auto utf8 = text.toStdString();
    errno = 0;
    return static_cast<juce::int64> (std::strtoll (utf8.c_str(), nullptr, 10));
}

bool namesMasterTrack (const juce::String& id)
{
    return readLeadingInt64 (id) == 999;
}

bool isAcceptableNewTrackId (const juce::String& id)
{
    return id.isNotEmpty() && ! namesMasterTrack (id);
}

juce::Colour colourFromFrontendString (const juce::String& text)
{
    auto digits = text;
    while (digits.startsWithChar ('#'))
        digits = digits.substring (1);

    // Six digits carry no alpha, so an opaque one is put in front: "#3366CC" becomes ff3366CC.
    // Other lengths stay as they are, so "abc" reads as 00000ABC, with alpha 0.
    if (digits.length() == 6)
        digits = "ff" + digits;

    juce::uint32 argb = 0;
    for (auto c : digits)
    {
        // Each shift pushes the oldest digit out at the top once eight are in, so a longer text
        // keeps its last eight.
        const auto value = juce::CharacterFunctions::getHexDigitValue (c);
        if (value >= 0)
            argb = (argb << 4) | static_cast<juce::uint32> (value);
    }

    return juce::Colour (argb);
}

juce::var colourToFrontendValue (juce::Colour colour)
{
    if (colour.getAlpha() == 0)
        return {};

    // The alpha is masked off and the leading zeros are put back: opaque blue gives "ff", then
    // "0000FF".
    return juce::String::toHexString (static_cast<int> (colour.getARGB() & 0xffffffu)).paddedLeft ('0', 6).toUpperCase();
}

juce::String normaliseTrackType (const juce::String& requested)
{
    const auto type = requested.toLowerCase();

    if (type == "instrument" || type == "midi")
        return "midi";

    if (type == "aux" || type == "bus" || type == "master")
        return type;

    return "audio";
}

// Expects a type that has been through normaliseTrackType: the comparison is exact, so a raw
// "instrument" would fall back to "linear".
juce::String normaliseTimeBase (const juce::String& requested, const juce::String& normalisedType)
{
    const auto base = requested.toLowerCase();

    if (base == "time" || base == "linear")
        return "linear";

    if (base == "ticks" || base == "musical")
        return "musical";

    return normalisedType == "midi" ? "musical" : "linear";
}

namespace
{
    juce::String readField (const juce::var& object, const char* name)
    {
        if (! json::isObject (object) || object.isArray())
            return {};

        const auto value = object.getProperty (name, {});
        return value.isVoid() ? juce::String() : value.toString();
    }
}

juce::String routingType (const juce::var& routing)    { return readField (routing, "type"); }
juce::String getIdText (const juce::var& object)       { return readField (object, "id"); }
juce::String getTrackIdText (const juce::var& object)  { return readField (object, "trackId"); }

juce::String routingTargetId (const juce::var& routing)
{
    // A target that is present but empty counts as missing, so "trackId" is read then too.
    const auto target = readField (routing, "targetId");
    return target.isNotEmpty() ? target : readField (routing, "trackId");
}

juce::String routingSourceId (const juce::var& routing)
{
    const auto source = readField (routing, "sourceId");
    return source.isNotEmpty() ? source : readField (routing, "deviceId");
}

bool isDeviceRouting (const juce::var& routing)
{
    const auto type = routingType (routing);
    return type.isEmpty() || type == "device";
}

juce::Array<juce::var> channelPansFromText (const juce::String& storedText)
{
    const auto tokens = juce::StringArray::fromTokens (storedText, ",", {});

    juce::Array<juce::var> pans;
    // A blank token still counts as a token: ",0.5" gives 0 and 0.5, while "-0.5" has no second
    // token and gives -0.5 and 1.
    for (int i = 0; i < 2; ++i)
        pans.add (i < tokens.size() ? tokens[i].getDoubleValue() : (i == 0 ? -1.0 : 1.0));

    return pans;
}

} // namespace ostrevane::engine
