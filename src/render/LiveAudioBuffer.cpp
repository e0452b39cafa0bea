/*
 * Stores incoming audio as 16-bit stereo in chunks that are allocated when their first frame
 * arrives. Both append methods share appendFrames() and differ in the sample conversion they pass.
 * framesWritten is the writer's own count, and framesReadable is the copy published to readers.
 */
#include "render/LiveAudioBuffer.h"

#include <cstring>

namespace ostrevane::render
{

LiveAudioBuffer::LiveAudioBuffer (double rate, int channels)
    : sampleRate (rate > 0 ? rate : 44100.0), numChannels (channels <= 1 ? 1 : 2)
{
}

LiveAudioBuffer::~LiveAudioBuffer()
{
    for (auto& chunk : chunks)
        delete[] chunk.load();
}

template <typename Sample, typename ToInt>
bool LiveAudioBuffer::appendFrames (const Sample* samples, int frames, int channels, ToInt toInt)
{
    const auto stride = juce::jmax (1, channels);

    for (int i = 0; i < frames; ++i)
    {
        if (framesWritten >= capacity)
        {
            overflow = true;
            return false;
        }

        const auto* frame = samples + (size_t) i * (size_t) stride;
        // Frame 100000 falls in chunk 2 at frame offset 11800, so its left sample is at index
        // 23600 of that chunk.
        const auto chunkIndex = (size_t) (framesWritten / kChunkFrames);
        auto* chunk = chunks[chunkIndex].load (std::memory_order_relaxed);

        if (chunk == nullptr)
        {
            chunk = new std::int16_t[2 * (size_t) kChunkFrames] {};
            chunks[chunkIndex].store (chunk, std::memory_order_release);
        }

        auto* out = chunk + 2 * (framesWritten % kChunkFrames);
        out[0] = toInt (frame[0]);
        out[1] = toInt (stride >= 2 ? frame[1] : frame[0]);
        ++framesWritten;
    }

    // Pairs with the acquire load in readable(): a reader that sees the new count also sees the
    // samples and chunk pointers stored before it.
    framesReadable.store (framesWritten, std::memory_order_release);
    return true;
}

bool LiveAudioBuffer::append (const std::int16_t* samples, int frames, int channels)
{
    return appendFrames (samples, frames, channels, [] (std::int16_t s) { return s; });
}

bool LiveAudioBuffer::appendFloat (const float* samples, int frames, int channels)
{
    return appendFrames (samples, frames, channels, [] (float s)
    {
        // A NaN has no level: it is stored as silence rather than an undefined cast.
        return s != s ? std::int16_t (0) : (std::int16_t) (juce::jlimit (-1.0f, 1.0f, s) * 32767.0f);
    });
}

} // namespace ostrevane::render
