/*
 * Turns an installed instrument's folder into playable data held in memory. The description is
 * read first, its zones are decoded one by one, and the result is sorted by note and given a
 * common gain. A folder without a description counts as missing, while an unusable description or
 * a single bad zone fails the whole load, with no partial data returned. The closing flag is the
 * one thing shared with other threads; it is read here and never set.
 */
#include "instruments/SampleInstrumentData.h"
#include "base/JsonReader.h"
#include "base/RegularAudioFile.h"
#include "base/RegularFile.h"
#include "base/ValueReading.h"

#include <algorithm>

namespace ostrevane::instruments
{

namespace
{
    const char* const incompleteText = "The downloaded instrument is incomplete";

    /** A JSON object (an array is not one, though juce::var calls both objects). */
    bool isJsonObject (const juce::var& v)  { return v.getDynamicObject() != nullptr; }

    // The null data matters: publish keeps the samples already loaded when a failure brings none.
    InstrumentLoadResult failedWith (const juce::String& error)
    {
        return { ContentState::failed, error, nullptr };
    }
}

DecodedSample decodeSampleFile (juce::AudioFormatManager& formats, const juce::File& file, int note)
{
    DecodedSample result;
    const auto name = file.getFileName();
    auto reader = files::createReaderForRegularFile (formats, file);

    if (reader == nullptr)
    {
        result.error = "This sample could not be read (" + name + ")";
        return result;
    }

    if (reader->lengthInSamples < 1 || reader->sampleRate <= 0.0 || reader->numChannels < 1)
    {
        result.error = "This sample is empty (" + name + ")";
        return result;
    }

    result.note = note;
    result.sampleRate = reader->sampleRate;
    // The minimum is taken in 64 bits before narrowing to int. A 90 s file at 48000 Hz has 4320000
    // samples and keeps 2880000.
    const auto length = (int) std::min (reader->lengthInSamples, (juce::int64) (reader->sampleRate * 60.0));
    const auto channels = (int) std::min (reader->numChannels, 2u);
    result.audio.setSize (channels, length);

    if (! reader->read (&result.audio, 0, length, 0, true, channels > 1))
    {
        result.error = "This sample could not be read (" + name + ")";
        // A failed result carries no half-read audio.
        result.audio.setSize (0, 0);
        return result;
    }

    float peak = 0.0f;

    if (! result.audio.hasBeenCleared())
        for (int ch = 0; ch < channels; ++ch)
            peak = std::max (peak, result.audio.getMagnitude (ch, 0, length));

    result.peak = peak;
    result.ok = true;
    return result;
}

InstrumentLoadResult loadInstalledInstrument (const juce::File& folder, const juce::String& instrumentId,
                                              const std::atomic<bool>& closing)
{
    InstrumentLoadResult result;

    if (folder.getFullPathName().isEmpty())
        return result;

    const auto description = folder.getChildFile ("instrument.json");

    if (! description.existsAsFile())
        return result;

    // A description is a few kilobytes; anything else there is not one.
    const auto text = files::readRegularText (description, files::maxSmallTextBytes).value_or (juce::String());
    // An unreadable description becomes empty text, which ends below as incomplete rather than
    // missing.
    const auto root = json::parseOrVoid (text);
    const auto zones = isJsonObject (root) ? root["zones"] : juce::var();

    if (! zones.isArray() || zones.size() < 1)
        return failedWith (incompleteText);

    auto data = std::make_shared<SampleInstrumentData>();
    data->id = instrumentId;
    data->revision = root["revision"].isVoid() ? juce::String() : json::textOf (root["revision"]);

    if (const auto adsr = root["defaultADSR"]; isJsonObject (adsr))
    {
        data->hasDefaultAdsr = true;
        // Settings fall back one by one: an object holding just an attack of 20 gives 20, 100, 80,
        // 200.
        auto number = [&adsr] (const char* key, float fallback)
        {
            const auto v = adsr[key];
            return v.isVoid() ? fallback : static_cast<float> (static_cast<double> (v));
        };

        data->defaultAdsr = { number ("attack", 5.0f), number ("decay", 100.0f), number ("sustain", 80.0f), number ("release", 200.0f) };
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    for (const auto& zone : *zones.getArray())
    {
        // Tested between zones, so a closing store need not wait for the remaining ones to be
        // decoded.
        if (closing.load())
            return failedWith ("Ostrevane is closing");

        const auto name = isJsonObject (zone) ? json::textOf (zone["file"]) : juce::String();

        // A zone file lies directly in the instrument's folder: no separators, so no
        // name in a definition can reach outside it.
        if (name.isEmpty() || name.containsChar ('/') || name.containsChar ('\\'))
            return failedWith (incompleteText);

        const auto path = folder.getChildFile (name);

        if (path.getFullPathName().isEmpty() || ! path.existsAsFile())
            return failedWith (incompleteText);

        const auto noteValue = zone["note"];
        // A zone without a note gets 60; others are clamped, so 200 becomes 127 and -3 becomes 0.
        const int note = juce::jlimit (0, 127, noteValue.isVoid() ? 60 : static_cast<int> (noteValue));
        auto decoded = decodeSampleFile (formats, path, note);

        if (! decoded.ok)
            return failedWith (decoded.error);

        data->zones.push_back ({ note, decoded.sampleRate, std::move (decoded.audio), decoded.peak });
    }

    // Stable, as the order of equal notes is promised: 38, 36, 38 becomes 36, first 38, second 38.
    std::stable_sort (data->zones.begin(), data->zones.end(), [] (const SampleZone& a, const SampleZone& b) { return a.note < b.note; });

    float loudest = 0.0f;
    for (const auto& zone : data->zones)
        loudest = std::max (loudest, zone.peak);

    // One gain for all zones keeps their relative loudness: a loudest peak of 0.5 gives 2. At or
    // below 0.0001 it stays 1, as near silence would otherwise be raised ten thousandfold and
    // total silence would divide by zero.
    data->normalisationGain = loudest > 0.0001f ? 1.0f / loudest : 1.0f;
    result.state = ContentState::ready;
    result.data = std::move (data);
    return result;
}

} // namespace ostrevane::instruments
