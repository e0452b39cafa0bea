#pragma once

#include <juce_core/juce_core.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace ostrevane::render
{

/** The growing stereo buffer of a live stream: one thread appends 16-bit frames, the
    audio thread and the message thread read them while it grows, without locks.
    Audio is stored in 44100-frame chunks that never move or go away while the buffer
    lives, and a reader uses only frames below readable(), which is published after the
    frames themselves. */
class LiveAudioBuffer
{
public:
    static constexpr int kMaxChunks = 1200;
    static constexpr int kChunkFrames = 44100;
    static constexpr std::int64_t capacity = (std::int64_t) kMaxChunks * kChunkFrames;

    /** Rate 0 or less means 44100; channels say how input is interleaved: 1, or 2 for
        2 and more (storage is always stereo). */
    LiveAudioBuffer (double sampleRate, int channels);
    ~LiveAudioBuffer();

    /** Writer thread. Appends interleaved frames of `channels` samples each, taking the
        first two (a mono frame goes to both sides). False when the buffer became full:
        the frames of this call are then not published. */
    bool append (const std::int16_t* samples, int frames, int channels);

    /** The same for float samples, clamped to -1..1 and scaled by 32767 toward zero. */
    bool appendFloat (const float* samples, int frames, int channels);

    double getSampleRate() const noexcept          { return sampleRate; }
    int getNumChannels() const noexcept            { return numChannels; }

    /** Any thread: the frames readers may use. */
    std::int64_t readable() const noexcept         { return framesReadable.load (std::memory_order_acquire); }

    /** A stored frame (below readable()): left and right samples. */
    std::int16_t left (std::int64_t frame) const noexcept    { return at (frame)[0]; }
    std::int16_t right (std::int64_t frame) const noexcept   { return at (frame)[1]; }

    void markFinished() noexcept                   { finished.store (true, std::memory_order_release); }
    bool isFinished() const noexcept               { return finished.load (std::memory_order_acquire); }
    bool hasOverflowed() const noexcept            { return overflow.load(); }

private:
    template <typename Sample, typename ToInt>
    bool appendFrames (const Sample* samples, int frames, int channels, ToInt toInt);

    const std::int16_t* at (std::int64_t frame) const noexcept
    {
        return chunks[(size_t) (frame / kChunkFrames)].load (std::memory_order_acquire) + 2 * (frame % kChunkFrames);
    }

    const double sampleRate;
    const int numChannels;
    std::array<std::atomic<std::int16_t*>, kMaxChunks> chunks {};
    std::int64_t framesWritten = 0;
    std::atomic<std::int64_t> framesReadable { 0 };
    std::atomic<bool> finished { false }, overflow { false };

    JUCE_DECLARE_NON_COPYABLE (LiveAudioBuffer)
};

} // namespace ostrevane::render
