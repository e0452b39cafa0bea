#include "analysis/TimeStretch.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <rubberband/RubberBandStretcher.h>

namespace ostrevane::analysis
{

bool isIdentityStretch (double stretchFactor, double pitchSemitones) noexcept
{
    return std::abs (stretchFactor - 1.0) < 0.0001 && std::abs (pitchSemitones) < 0.0001;
}

int stretchedLength (int inputSamples, double stretchFactor) noexcept
{
    return std::max (1, (int) std::nearbyint ((double) inputSamples * stretchFactor));
}

juce::AudioBuffer<float> timeStretchWithRubberBand (const juce::AudioBuffer<float>& input, double sampleRate,
                                                    double stretchFactor, double pitchSemitones, bool highQuality,
                                                    const std::function<bool()>& isCancelled,
                                                    const std::function<void (double)>& onProgress)
{
    if (isIdentityStretch (stretchFactor, pitchSemitones))
        return input;

    const auto channels = input.getNumChannels();
    const auto inputLength = input.getNumSamples();
    const auto outputLength = stretchedLength (inputLength, stretchFactor);
    juce::AudioBuffer<float> output (channels, outputLength);
    output.clear();

    if (channels == 0 || inputLength == 0)
        return output;

    // Progress and cancellation go in steps of 16384 frames; the stretcher is fed 1024 at
    // a time within them, as the rubberband tool feeds it: what the faster engine makes
    // depends on the pieces it is given, and so it makes the same as the tool.
    constexpr int blockSize = 16384;
    constexpr int feedSize = 1024;
    using Stretcher = RubberBand::RubberBandStretcher;
    const auto options = highQuality ? 0x30000000 : 0x10000000;
    const auto rate = (size_t) std::max (1.0, std::round (sampleRate));
    Stretcher stretcher (rate, (size_t) channels, options, stretchFactor, std::pow (2.0, pitchSemitones / 12.0));
    stretcher.setExpectedInputDuration ((size_t) inputLength);
    stretcher.setMaxProcessSize (feedSize);

    const auto report = [&] (double fraction) { if (onProgress != nullptr) onProgress (fraction); };
    const auto cancelled = [&] { return isCancelled != nullptr && isCancelled(); };

    std::vector<const float*> in ((size_t) channels);
    juce::AudioBuffer<float> scratch (channels, blockSize);
    std::vector<float*> out ((size_t) channels);
    int written = 0;

    const auto inputAt = [&] (int position)
    {
        for (int c = 0; c < channels; ++c)
            in[(size_t) c] = input.getReadPointer (c, position);
        return in.data();
    };

    const auto retrieve = [&]
    {
        for (int c = 0; c < channels; ++c)
            out[(size_t) c] = scratch.getWritePointer (c);

        while (stretcher.available() > 0)
        {
            const auto got = (int) stretcher.retrieve (out.data(), (size_t) std::min (stretcher.available(), blockSize));

            if (got < 1)
                break;

            const auto take = std::min (got, outputLength - written);

            for (int c = 0; c < channels && take > 0; ++c)
                output.copyFrom (c, written, scratch, c, 0, take);

            written += std::max (0, take);
        }
    };

    for (int position = 0; position < inputLength;)
    {
        if (cancelled())
            return {};

        const auto end = std::min (inputLength, position + blockSize);

        while (position < end)
        {
            const auto n = std::min (feedSize, inputLength - position);
            stretcher.study (inputAt (position), (size_t) n, position + n >= inputLength);
            position += n;
        }

        report (0.15 * position / inputLength);
    }

    for (int position = 0; position < inputLength;)
    {
        if (cancelled())
            return {};

        const auto end = std::min (inputLength, position + blockSize);

        while (position < end)
        {
            const auto n = std::min (feedSize, inputLength - position);
            stretcher.process (inputAt (position), (size_t) n, position + n >= inputLength);
            position += n;
            retrieve();
        }

        report (0.15 + 0.85 * position / inputLength);
    }

    // Everything is in; what is left comes out as the stretcher finishes it, on its own
    // threads where it uses them, so "nothing available yet" is not the end: only -1 is.
    // A stretcher that makes no progress for a long while is given up on.
    constexpr int patienceMs = 30000;

    for (int idleMs = 0; idleMs < patienceMs;)
    {
        if (cancelled())
            return {};

        const auto available = stretcher.available();

        if (available < 0)
            break;

        if (available > 0)
        {
            retrieve();
            idleMs = 0;
            continue;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
        ++idleMs;
    }

    return output;
}

} // namespace ostrevane::analysis
