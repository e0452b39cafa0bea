#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>
#include <vector>

namespace ostrevane::instruments
{

/** One decoded sample of an instrument (a drum kit uses `note` as its slot number). */
struct SampleZone
{
    int note = 60;
    double sampleRate = 44100.0;
    juce::AudioBuffer<float> audio;   // 1 or 2 channels, at most 60 s
    float peak = 0.0f;
};

/** The decoded content of one installed instrument or drum kit. Immutable once
    published; shared by the store and the samplers that play it. */
struct SampleInstrumentData
{
    juce::String id;
    juce::String revision;
    std::vector<SampleZone> zones;    // by note, ascending; equal notes in file order
    float normalisationGain = 1.0f;   // 1 / the loudest zone's peak
    bool hasDefaultAdsr = false;

    struct Adsr { float attack = 5.0f, decay = 100.0f, sustain = 80.0f, release = 200.0f; };
    Adsr defaultAdsr;
};

/** Where an instrument's content stands. */
enum class ContentState : int32_t
{
    unknown = 0, checking = 1, missing = 2, downloading = 3, ready = 4, failed = 5
};

struct DecodedSample
{
    bool ok = false;
    juce::String error;
    int note = 60;
    double sampleRate = 44100.0;
    juce::AudioBuffer<float> audio;
    float peak = 0.0f;
};

struct InstrumentLoadResult
{
    ContentState state = ContentState::missing;
    juce::String error;
    std::shared_ptr<const SampleInstrumentData> data;
};

/** Decodes one zone file: at most 60 s and its first two channels. Blocking. */
DecodedSample decodeSampleFile (juce::AudioFormatManager&, const juce::File&, int note);

/** Reads "instrument.json" in the folder and decodes every zone; stops with "Ostrevane is
    closing" when `closing` is set before a zone. Blocking; changes nothing on disk. */
InstrumentLoadResult loadInstalledInstrument (const juce::File& folder, const juce::String& instrumentId,
                                              const std::atomic<bool>& closing);

} // namespace ostrevane::instruments
