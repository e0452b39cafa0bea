/*
 * Estimates tempo and key from a region's audio in one pass over the source. The span is read
 * block by block as it plays, mixed to mono and fed to whichever estimators the type asks for, so
 * memory use does not grow with the region's length. Results are collected only after the last
 * block; a cancel or a failed read before then discards everything and gives a null answer.
 */
#include "regions/RegionAudioAnalysis.h"
#include "regions/RegionJobs.h"

#include "analysis/RegionKeyEstimator.h"
#include "analysis/RegionTempoEstimator.h"
#include "analysis/WaveformPeaks.h"
#include "base/PathPolicy.h"

#include <cmath>

namespace ostrevane::regions
{

juce::var analyzeRegionAudio (const RegionManager::RegionAnalysisRequest& request, const juce::String& type,
                              const CancelTest& isCancelled)
{
    auto formats = analysis::makeBasicFormatManager();
    auto reader = analysis::openAudioReader (*formats, paths::toFile (request.sourceFile));

    if (reader == nullptr || ! (reader->sampleRate > 0.0) || reader->lengthInSamples < 1)
        return {};

    // An unknown type sets neither flag. Nothing is then read, and the answer is an object without
    // properties.
    const bool doTempo = type == "tempo" || type == "both";
    const bool doKey = type == "key" || type == "both";
    const auto rate = reader->sampleRate;
    const auto fileLength = reader->lengthInSamples;

    RegionSnapshot span;
    span.offset = request.offset;
    span.looping = request.loopLength > 0.0;
    span.loopStart = request.loopStart;
    span.loopLength = request.loopLength;

    // The file position of the region's first sample, held within the file so that the subtraction
    // below cannot go negative.
    const auto start = juce::jlimit<juce::int64> (0, fileLength, regionSourceSample (span, rate, 0));
    // Repeats would add no new material: a 16 second region with a 4 second loop is analysed over
    // 4 seconds.
    const auto seconds = request.loopLength > 0.0 ? std::min (request.length, request.loopLength) : request.length;
    // A region may claim more audio than the file has after its start, so the smaller amount
    // counts.
    const auto count = std::min (fileLength - start, (juce::int64) std::ceil (std::max (seconds, 0.0) * rate));

    if (count <= 0)
        return {};

    const auto keyLimit = std::min ((juce::int64) (rate * 30.0), count);
    // The tempo needs the whole span, while a key request alone can stop reading after its 30
    // seconds.
    const auto readTotal = doTempo ? count : doKey ? keyLimit : 0;
    const auto channels = std::max (1, (int) reader->numChannels);
    constexpr int blockSize = 65536;

    juce::AudioBuffer<float> block (channels, blockSize);
    std::vector<float> mono ((size_t) blockSize);
    std::unique_ptr<analysis::RegionTempoEstimator> tempo;
    std::unique_ptr<analysis::RegionKeyEstimator> key;

    if (doTempo)
        tempo = std::make_unique<analysis::RegionTempoEstimator> (rate);

    if (doKey)
        key = std::make_unique<analysis::RegionKeyEstimator> (rate);

    for (juce::int64 pos = 0; pos < readTotal;)
    {
        // Tested once per block, so a cancel waits for at most one block of 65536 samples.
        if (isCancelled != nullptr && isCancelled())
            return {};

        const auto n = (int) std::min<juce::int64> (readTotal - pos, blockSize);

        if (! readRegionAsPlayed (*reader, span, pos, n, block, 0))
            return {};

        // Dividing by the channel count makes the mix an average, which cannot exceed the loudest
        // channel.
        const auto gain = 1.0f / (float) channels;

        for (int i = 0; i < n; ++i)
        {
            float sum = 0.0f;

            for (int c = 0; c < channels; ++c)
                sum += block.getSample (c, i);

            mono[(size_t) i] = sum * gain;
        }

        if (tempo != nullptr)
            tempo->feed (mono.data(), n);

        // When both are wanted, the key's last block is cut short. At 44100 Hz its limit is
        // 1323000 samples: twenty full blocks and then 12280 samples of the next.
        if (key != nullptr && pos < keyLimit)
            key->feed (mono.data(), (int) std::min<juce::int64> (keyLimit - pos, n));

        pos += n;
    }

    auto* o = new juce::DynamicObject();

    if (tempo != nullptr)
    {
        // The loop's last test came before its final block, so a cancel since then is caught here,
        // ahead of the finishing work.
        if (isCancelled != nullptr && isCancelled())
            return {};

        tempo->finish();

        // Without a found tempo the property is left out, so callers must test for it and not
        // expect a zero.
        if (const auto estimate = tempo->estimate(); estimate.found)
            o->setProperty ("bpm", estimate.bpm);
    }

    if (key != nullptr)
        o->setProperty ("keySignature", key->keySignature());

    return juce::var (o);
}

} // namespace ostrevane::regions
