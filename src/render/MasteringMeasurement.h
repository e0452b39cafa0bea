#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>

namespace ostrevane::render
{

/** Measures a finished audio file as a mastering engineer checks a master: gated
    integrated loudness and oversampled true peak (libebur128), sample peak, RMS and
    clipped samples, with the file's format and the SHA-256 of its bytes.

    Answers the result object {"sha256", "method", "integratedLufs", "truePeakDbtp",
    "samplePeakDbfs", "rmsDbfs", "sampleRate", "channels", "bitDepth", "frames",
    "durationSeconds", "clippedSampleCount"} or {"error": text}. Levels of silence are
    null. When expectedSha256 is given it must equal the file's digest exactly; a file
    that changes while it is read is refused. cancelFlag (may be null) is polled before
    every block of 4096 frames. Blocking: call it off the message thread. */
juce::var measureMasteringLoudness (const juce::File& file, const std::atomic<bool>* cancelFlag,
                                    const juce::String& expectedSha256);

/** {"error": message}. */
juce::var masteringError (const juce::String& message);

/** The same measurement with a callback after each decoded block (tests change the
    file or raise the cancel flag there). */
juce::var measureMasteringLoudness (const juce::File& file, const std::atomic<bool>* cancelFlag,
                                    const juce::String& expectedSha256,
                                    const std::function<void (juce::int64 framesRead)>& afterBlock);

} // namespace ostrevane::render
