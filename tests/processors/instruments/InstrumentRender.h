/*
 * Drives a plugin from a test as a host would: a long render is cut into blocks, and each block
 * gets its part of the buffer, its MIDI and its stretch of edit time. The helpers build MIDI
 * messages on channel 1 and measure or compare finished buffers. The renderer keeps no sound state
 * between calls; voices that carry on live in the plugin, which the caller must have initialised
 * with a matching rate and block size.
 */
#pragma once

#include "te/MidiMessageArray.h"
#include "te/plugins/Plugin.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <vector>

namespace ostrevane::test
{

/** Renders a built-in processor block by block as the engine does, with MIDI placed at
    absolute sample positions. */
struct InstrumentRender
{
    struct Event
    {
        int sample;
        juce::MidiMessage message;
    };

    double rate = 48000.0;
    int blockSize = 512;
    bool playing = false;
    double startSeconds = 0.0;

    juce::AudioBuffer<float> render (te::Plugin& plugin, const std::vector<Event>& events, int numSamples,
                                     int channels = 2, const juce::AudioBuffer<float>* input = nullptr) const
    {
        juce::AudioBuffer<float> out (channels, numSamples);
        out.clear();

        // The plugin works in place, so the input is copied into the output buffer first; channels
        // or samples it does not cover stay silent.
        if (input != nullptr)
            for (int ch = 0; ch < juce::jmin (channels, input->getNumChannels()); ++ch)
                out.copyFrom (ch, 0, *input, ch, 0, juce::jmin (numSamples, input->getNumSamples()));

        te::MidiMessageArray midi;

        for (int start = 0; start < numSamples; start += blockSize)
        {
            const int n = juce::jmin (blockSize, numSamples - start);
            midi.clear();

            // The half-open range puts an event into exactly one block, timed in seconds from that
            // block's start. With blocks of 100, sample 980 goes to the block at 900 as 80 / rate.
            // Events at or past numSamples are not sent.
            for (const auto& e : events)
                if (e.sample >= start && e.sample < start + n)
                    midi.addMidiMessage (e.message, (e.sample - start) / rate, {});

            te::PluginRenderContext rc;
            rc.destBuffer = &out;
            rc.bufferStartSample = start;
            rc.bufferNumSamples = n;
            rc.bufferForMidiMessages = &midi;
            rc.isPlaying = playing;
            rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (startSeconds + start / rate),
                                         te::TimePosition::fromSeconds (startSeconds + (start + n) / rate));
            plugin.applyToBuffer (rc);
        }

        return out;
    }
};

inline juce::MidiMessage noteOn (int note, int velocity)    { return juce::MidiMessage::noteOn (1, note, (juce::uint8) velocity); }
inline juce::MidiMessage noteOff (int note)                 { return juce::MidiMessage::noteOff (1, note); }
inline juce::MidiMessage controller (int cc, int value)     { return juce::MidiMessage::controllerEvent (1, cc, value); }

/** The mean distance in samples between rising zero crossings of one channel in
    [from, to); 0 when there are fewer than two. */
inline double meanPeriod (const juce::AudioBuffer<float>& b, int channel, int from, int to)
{
    const auto* x = b.getReadPointer (channel);
    double first = -1.0, last = -1.0;
    int count = 0;

    for (int i = juce::jmax (1, from); i < to; ++i)
    {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            // Places the crossing between two samples on a straight line: -0.25 followed by 0.75
            // crosses a quarter of the way, at i - 1 + 0.25.
            const double t = i - 1 + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0) first = t;
            last = t;
            ++count;
        }
    }

    // Crossings at 100, 200 and 300 span two periods, so the divisor is one less than the count.
    return count > 1 ? (last - first) / (count - 1) : 0.0;
}

// A NaN does not win the comparison in jmax and leaves the peak as it was, so callers must test
// for it separately.
inline float peakOf (const juce::AudioBuffer<float>& b, int from, int to)
{
    float peak = 0.0f;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = from; i < to; ++i)
            peak = juce::jmax (peak, std::abs (b.getSample (ch, i)));
    return peak;
}

// Compares bits and not values, so 0.0 and -0.0 count as different.
inline bool identical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;

    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;

    return true;
}

} // namespace ostrevane::test
