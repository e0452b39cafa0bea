/*
 * Measures a rendered signal without altering it. prepareMeasurement sets the start, gain and
 * block count and the optional capture and analyser; applyToBuffer then files each rendered buffer
 * into them by edit time. Since positions come from the time range and not from a running count, a
 * buffer that starts early, late or after a gap still lands in the right place.
 */
#include "processors/LoudnessTapPlugin.h"

#include <cmath>

namespace ostrevane::processors
{

LoudnessTapPlugin::~LoudnessTapPlugin()
{
    // Called here, listeners are told while this class's members still exist; in a base destructor
    // they would be gone.
    notifyListenersOfDeletion();
}

void LoudnessTapPlugin::prepareMeasurement (double start, float gainToUse, int blockCount, juce::int64 captureSamples,
                                            std::unique_ptr<SpectrumFeed> analyserToUse)
{
    startSeconds = start;
    gain = gainToUse;
    // A count of zero or less leaves no blocks, which also switches off the capture and the
    // analyser, because applyToBuffer returns on an empty list.
    blocks.assign ((size_t) juce::jmax (0, blockCount), MeasurementBlock {});

    if (captureSamples > 0)
    {
        capture.setSize (2, (int) captureSamples);
        // setSize does not zero the samples by default; positions the render never reaches, and
        // the second channel of a mono signal, must read as silence.
        capture.clear();
    }
    else
    {
        capture.setSize (0, 0);
    }

    analyser = std::move (analyserToUse);
}

void LoudnessTapPlugin::applyToBuffer (const te::PluginRenderContext& context)
{
    const auto n = context.bufferNumSamples;

    // The test on n also guards the division below.
    if (! context.isRendering || blocks.empty() || context.destBuffer == nullptr || n <= 0)
        return;

    const auto a = context.editTime.getStart().inSeconds();
    const auto b = context.editTime.getEnd().inSeconds();
    // Seconds per sample, taken from the buffer's own time range; an empty range falls back on
    // captureRate.
    const auto dt = b - a > 0 ? (b - a) / n : 1.0 / captureRate;
    const auto& buffer = *context.destBuffer;
    const auto channels = juce::jlimit (1, juce::jmax (1, buffer.getNumChannels()), context.destBufferChannels.size());

    if (capture.getNumSamples() > 0 || analyser != nullptr)
        collectCapture (buffer, context.bufferStartSample, n, channels, a, dt);

    collectBlocks (buffer, context.bufferStartSample, n, channels, a, dt);
}

void LoudnessTapPlugin::collectCapture (const juce::AudioBuffer<float>& buffer, int start, int n, int channels,
                                        double a, double dt) noexcept
{
    const auto length = capture.getNumSamples();
    bool stopFeeding = analyser == nullptr;

    for (int i = 0; i < n; ++i)
    {
        // Rounding to the nearest position absorbs floating-point error: 2.9999999 is sample 3,
        // where truncation would give 2.
        const auto k = std::llround ((a + i * dt - startSeconds) * captureRate);
        const auto left = buffer.getSample (0, start + i) * gain;
        const auto right = channels >= 2 ? buffer.getSample (1, start + i) * gain : left;

        if (k >= 0 && k < length)
        {
            capture.setSample (0, (int) k, left);

            if (channels >= 2)
                capture.setSample (1, (int) k, right);
        }

        // Without an analyser stopFeeding starts true, so the null pointer is not reached.
        if (stopFeeding || k < analyser->getSamplesPushed())
            continue;

        // Tested before the silence is filled in, so a position far ahead cannot push the analyser
        // past its capacity. The capture goes on regardless.
        if (k >= analyser->getCapacity())
        {
            stopFeeding = true;
            continue;
        }

        // A gap in the positions is silence; a repeated position is not pushed again.
        while (analyser->getSamplesPushed() < k)
            analyser->push (0.0, 0.0);

        analyser->push (left, right);
    }
}

void LoudnessTapPlugin::collectBlocks (const juce::AudioBuffer<float>& buffer, int start, int n, int channels,
                                       double a, double dt) noexcept
{
    const auto count = (int) blocks.size();

    for (int i = 0; i < n;)
    {
        const auto f = a + i * dt - startSeconds;
        // The small term moves a sample that rounding left just short of a boundary into the block
        // starting there: 2.9999999 gives block 3.
        const auto g = (int) std::floor (f / blockSeconds + 1e-6);

        if (g < 0)
        {
            ++i;
            continue;
        }

        // Time only rises within the buffer, so the remaining samples lie past the last block too.
        if (g >= count)
            break;

        // Samples left before the block ends: with 2.5 sample steps to go, offsets 0, 1 and 2
        // still belong, so h is 3. The small term keeps 3.0000001 from becoming 4, and the minimum
        // of 1 below makes sure the loop advances.
        const auto h = (int) std::ceil (((g + 1) * blockSeconds - f) / dt - 1e-6);
        const auto end = juce::jmin (n, i + juce::jmax (h, 1));
        auto& block = blocks[(size_t) g];

        for (int c = 0; c < channels; ++c)
        {
            const auto* samples = buffer.getReadPointer (c, start);

            for (int s = i; s < end; ++s)
            {
                const auto v = samples[s] * gain;
                const auto magnitude = std::abs (v);
                block.sumSquares += (double) v * (double) v;
                block.peakAbs = juce::jmax (block.peakAbs, magnitude);

                // Judged after the gain, and exactly full scale already counts.
                if (magnitude >= 1.0f)
                    ++block.clippedCount;
            }
        }

        // Counts samples over all channels, matching sumSquares: 100 stereo frames add 200.
        block.sampleCount += (end - i) * channels;
        block.channels = juce::jmax (block.channels, channels);
        i = end;
    }
}

} // namespace ostrevane::processors
