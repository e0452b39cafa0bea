#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>

/** The values a region job and its owner pass between them. */
namespace ostrevane::regions
{

/** One audio region frozen on the message thread for a background job. */
struct RegionSnapshot
{
    juce::String regionId;
    int editGeneration = 0;
    juce::String trackId;
    juce::String sourceFile;
    double start = 0.0, length = 0.0, offset = 0.0;    ///< seconds
    bool looping = false;
    double loopStart = 0.0, loopLength = 0.0;          ///< seconds of the source; 0 when not looping
};

/** A job id and its shared cancel flag. */
struct JobToken
{
    juce::String jobId;
    std::shared_ptr<std::atomic<bool>> cancelFlag = std::make_shared<std::atomic<bool>> (false);

    bool isCancelled() const noexcept      { return cancelFlag != nullptr && cancelFlag->load(); }
};

/** Answers true when the job should stop. */
using CancelTest = std::function<bool()>;

/** Makes the WAV writer of a job's output; it owns the stream when it answers a writer.
    Tests hand in one that fails. */
using WavWriterFactory = std::function<std::unique_ptr<juce::AudioFormatWriter> (juce::OutputStream*, double sampleRate, int channels)>;

} // namespace ostrevane::regions
