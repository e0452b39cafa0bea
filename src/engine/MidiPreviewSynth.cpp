/*
 * Plays one note at a time as a sum of three sine partials. startNote and stopNote publish the
 * request through atomics, and the audio callback picks it up in render, which owns the phase,
 * envelope and note age while the device runs. A generation counter tells render that a new note
 * began, even when its number equals the last one.
 */
#include "engine/MidiPreviewSynth.h"

#include "base/DenormalGuard.h"

#include <cmath>

namespace ostrevane::engine
{

MidiPreviewSynth::MidiPreviewSynth() = default;

void MidiPreviewSynth::startNote (int noteNumber, float newGain)
{
    note.store (noteNumber, std::memory_order_relaxed);
    gain.store (newGain, std::memory_order_relaxed);
    on.store (true, std::memory_order_relaxed);
    // Raised last, with release order: when render's acquire load sees the new count, it also sees
    // the note, gain and on flag stored before it.
    generation.fetch_add (1, std::memory_order_release);
}

bool MidiPreviewSynth::stopNote (int noteNumber)
{
    // A late note-off for an earlier note must not silence the one that replaced it, so the number
    // has to match.
    if (! on.load (std::memory_order_relaxed) || note.load (std::memory_order_relaxed) != noteNumber)
        return false;

    on.store (false, std::memory_order_relaxed);
    return true;
}

void MidiPreviewSynth::resetVoice() noexcept
{
    phase = 0.0;
    envelope = 0.0f;
    samplesSinceNoteStart = 0.0;
}

void MidiPreviewSynth::render (float* const* outputs, int numOutputs, int numSamples) noexcept
{
    // Channels are cleared first because the loop below adds to them; null channels are skipped in
    // both places.
    for (int ch = 0; ch < numOutputs; ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear (outputs[ch], numSamples);

    const auto currentGeneration = generation.load (std::memory_order_acquire);
    if (currentGeneration != seenGeneration)
    {
        seenGeneration = currentGeneration;
        resetVoice();
    }

    const auto noteNumber = note.load (std::memory_order_relaxed);
    const auto noteGain = gain.load (std::memory_order_relaxed);
    const auto r = sampleRate;
    // Equal temperament around note 69: 69 gives 440 Hz, 81 gives 880 Hz and 60 about 261.6 Hz.
    const auto frequency = 440.0 * std::pow (2.0, (noteNumber - 69) / 12.0);
    const auto phaseStep = juce::MathConstants<double>::twoPi * frequency / r;
    const auto decay = static_cast<float> (std::exp (-2.2 / r));
    // The attack lasts about 6 ms, roughly 265 samples at 44100 Hz; the floor of 1.0 keeps a step
    // from exceeding the full gain.
    const auto attackStep = noteGain / static_cast<float> (std::max (r * 0.006, 1.0));
    const auto release = static_cast<float> (std::exp (-1.0 / (r * 0.055)));

    for (int i = 0; i < numSamples; ++i)
    {
        // Read per sample: a note-off from the message thread stops the sound at once.
        if (on.load (std::memory_order_relaxed))
        {
            const auto t = samplesSinceNoteStart / r;
            samplesSinceNoteStart += 1.0;
            envelope = decay * std::min (envelope + attackStep, noteGain);

            // The two weights add up to 1 at the start, and after one second about 0.55 is left.
            const auto body = 0.18 * std::exp (-2.8 * t) + 0.82 * std::exp (-0.42 * t);
            const auto sample = static_cast<float> ((std::sin (phase) + 0.32 * std::sin (2.0 * phase) + 0.11 * std::sin (3.0 * phase))
                                                    * envelope * body * 0.16);

            for (int ch = 0; ch < numOutputs; ++ch)
                if (outputs[ch] != nullptr)
                    outputs[ch][i] += sample;
        }
        else
        {
            envelope *= release;
        }

        phase += phaseStep;
        // One subtraction is enough while the frequency stays below the sample rate, and a whole
        // turn leaves the second and third partials unchanged too.
        if (phase >= juce::MathConstants<double>::twoPi)
            phase -= juce::MathConstants<double>::twoPi;
    }
}

void MidiPreviewSynth::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                                         int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    const ScopedFlushDenormals noDenormals;
    render (outputs, numOutputs, numSamples);
}

void MidiPreviewSynth::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    sampleRate = device != nullptr && device->getCurrentSampleRate() > 0 ? device->getCurrentSampleRate() : 44100.0;
    resetVoice();
    // Marks the current note as seen, since the voice was just reset; a note still on starts from
    // its attack at the new rate.
    seenGeneration = generation.load (std::memory_order_acquire);
}

void MidiPreviewSynth::audioDeviceStopped()
{
    envelope = 0.0f;
    samplesSinceNoteStart = 0.0;
}

} // namespace ostrevane::engine
