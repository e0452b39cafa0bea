#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <cstdint>

namespace te
{

/** A fixed delay of whole samples for a few channels, used to line up paths of
    different latency where they are mixed. All memory is allocated by prepare(); the
    audio thread only calls process(). A delay of 0 does nothing.
*/
class DelayLine
{
public:
    DelayLine() = default;

    /** Not on the audio thread. `key` names the mixing point across graph rebuilds, so
        that a new graph can take over the audio still travelling through the old one. */
    void prepare (int numChannels, int delaySamples, std::uint64_t continuityKey)
    {
        channels = numChannels;
        delay = std::max (0, delaySamples);
        key = continuityKey;
        buffer.setSize (channels, std::max (1, delay));
        buffer.clear();
        writePos = 0;
    }

    int getDelay() const noexcept               { return delay; }
    std::uint64_t getKey() const noexcept       { return key; }

    /** Delays samples [start, start + num) of the first channels of `audio` in place. */
    void process (juce::AudioBuffer<float>& audio, int start, int num) noexcept
    {
        if (delay == 0)
            return;

        const auto numCh = std::min (channels, audio.getNumChannels());
        int pos = writePos;

        for (int ch = 0; ch < numCh; ++ch)
        {
            auto* d = audio.getWritePointer (ch, start);
            auto* line = buffer.getWritePointer (ch);
            pos = writePos;

            for (int i = 0; i < num; ++i)
            {
                const auto out = line[pos];
                line[pos] = d[i];
                d[i] = out;

                if (++pos == delay)
                    pos = 0;
            }
        }

        writePos = pos;
    }

    /** Audio thread: takes over the contents of a line of the same size. */
    void copyStateFrom (const DelayLine& other) noexcept
    {
        if (other.delay != delay || other.channels != channels || delay == 0)
            return;

        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::copy (buffer.getWritePointer (ch), other.buffer.getReadPointer (ch), delay);

        writePos = other.writePos;
    }

private:
    juce::AudioBuffer<float> buffer;
    int channels = 0, delay = 0, writePos = 0;
    std::uint64_t key = 0;
};

} // namespace te
