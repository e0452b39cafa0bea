#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>

namespace ostrevane::analysis
{

/** True when the factor and pitch leave the audio as it is (within 0.0001). */
bool isIdentityStretch (double stretchFactor, double pitchSemitones) noexcept;

/** The output length: input samples x factor, rounded to the nearest, ties to even,
    at least 1. */
int stretchedLength (int inputSamples, double stretchFactor) noexcept;

/** Stretches and pitch-shifts a whole buffer offline through Rubber Band: a study pass
    and a process pass fed 1024 frames at a time, channels together, the finer engine for high
    quality. The output has exactly stretchedLength() samples per channel. An identity
    request answers a copy; a cancelled one an empty buffer. Progress (every 16384 frames) runs 0 to 0.15 over the study pass and on to 1 over the process. */
juce::AudioBuffer<float> timeStretchWithRubberBand (const juce::AudioBuffer<float>& input, double sampleRate,
                                                    double stretchFactor, double pitchSemitones, bool highQuality,
                                                    const std::function<bool()>& isCancelled,
                                                    const std::function<void (double)>& onProgress);

} // namespace ostrevane::analysis
