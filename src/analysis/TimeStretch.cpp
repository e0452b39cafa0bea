#include "analysis/TimeStretch.h"

#include <cmath>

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

    constexpr int blockSize = 16384;
    using Stretcher = RubberBand::RubberBandStretcher;
    const auto options = highQuality ? 0x30000000 : 0x10000000;
    const auto rate = (size_t) std::max (1.0, std::round (sampleRate));
    Stretcher stretcher (rate, (size_t) channels, options, stretchFactor, std::pow (2.0, pitchSemitones / 12.0));
    stretcher.setExpectedInputDuration ((size_t) inputLength);
    stretcher.setMaxProcessSize (blockSize);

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

        const auto n = std::min (blockSize, inputLength - position);
        stretcher.study (inputAt (position), (size_t) n, position + n >= inputLength);
        position += n;
        report (0.15 * position / inputLength);
    }

    for (int position = 0; position < inputLength;)
    {
        if (cancelled())
            return {};

        const auto n = std::min (blockSize, inputLength - position);
        stretcher.process (inputAt (position), (size_t) n, position + n >= inputLength);
        position += n;
        retrieve();
        report (0.15 + 0.85 * position / inputLength);
    }

    for (int pass = 0; pass < 64; ++pass)
    {
        const auto available = stretcher.available();

        if (available < 0)
            break;

        if (available == 0)
            stretcher.process (inputAt (0), 0, true);

        retrieve();
    }

    return output;
}

} // namespace ostrevane::analysis
