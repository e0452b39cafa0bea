/*
 * Maps a region onto its source samples, reads its audio and writes job output so that a
 * half-written file does not take the target's name. Loop reading goes through one mapping, run by
 * run, while readRegionAudio takes the plain span. WAV output goes to a temporary file that is
 * renamed once its writer is gone.
 */
#include "regions/RegionJobs.h"

#include "analysis/WaveformPeaks.h"
#include "base/AtomicReplace.h"
#include "base/PathPolicy.h"
#include "base/PrivateTemp.h"

#include <cmath>

namespace ostrevane::regions
{

CancelTest jobCancelTest (const JobToken& token, CancelTest runnerTest)
{
    // The lambda holds its own share of the flag, so it can be called after the token is gone. The
    // job's flag is tested first, and an empty runnerTest counts as not cancelled.
    return [flag = token.cancelFlag, runnerTest = std::move (runnerTest)]
    {
        return (flag != nullptr && flag->load()) || (runnerTest != nullptr && runnerTest());
    };
}

juce::int64 regionSourceSample (const RegionSnapshot& s, double rate, juce::int64 elapsed) noexcept
{
    // Offset and loop length are each rounded to whole samples before the modulo, so every pass of
    // the loop has the same length.
    const auto offset = std::llround (s.offset * rate);
    const auto loopLength = s.looping ? std::llround (s.loopLength * rate) : 0;

    if (loopLength <= 0)
        return offset + elapsed;

    auto inLoop = (offset + elapsed) % loopLength;

    // The remainder takes the sign of the dividend: with a loop of 100 samples and a position of
    // -30 it is -30, which becomes 70.
    if (inLoop < 0)
        inLoop += loopLength;

    return std::llround (s.loopStart * rate) + inLoop;
}

bool readRegionAsPlayed (juce::AudioFormatReader& reader, const RegionSnapshot& s, juce::int64 elapsed, int count,
                         juce::AudioBuffer<float>& out, int outStart)
{
    const auto rate = reader.sampleRate;
    const auto loopLength = s.looping ? std::llround (s.loopLength * rate) : 0;

    while (count > 0)
    {
        const auto source = regionSourceSample (s, rate, elapsed);
        auto run = count;

        // A run never crosses the loop's end: the next one starts again at loopStart.
        if (loopLength > 0)
            run = (int) std::min<juce::int64> (run, std::llround (s.loopStart * rate) + loopLength - source);

        // When a later run fails, the runs already read stay in the buffer.
        if (! reader.read (&out, outStart, run, source, true, true))
            return false;

        elapsed += run;
        outStart += run;
        count -= run;
    }

    return true;
}

bool readRegionAudio (const RegionSnapshot& s, juce::AudioFormatManager& formats, juce::AudioBuffer<float>& out, double& sampleRate)
{
    auto reader = analysis::openAudioReader (formats, paths::toFile (s.sourceFile));

    // Written as a negated comparison, the rate test turns away NaN as well as zero and negative
    // rates.
    if (reader == nullptr || ! (reader->sampleRate > 0.0) || reader->lengthInSamples < 1)
        return false;

    const auto rate = reader->sampleRate;
    const auto length = reader->lengthInSamples;
    const auto start = juce::jlimit<juce::int64> (0, length, (juce::int64) std::floor (rate * s.offset));
    auto count = (juce::int64) std::ceil (rate * s.length);
    // At 1000 Hz, an offset of 2 s and a length of 3 s in a file of 4000 samples give start 2000
    // and count 2000, not 3000.
    count = count > 0 ? std::min (count, length - start) : 1;

    out.setSize (std::max (1, (int) reader->numChannels), (int) count);
    out.clear();

    if (count > 0)
        reader->read (&out, 0, (int) count, start, true, true);

    sampleRate = rate;
    return true;
}

juce::File partialFileFor (const juce::File& output)
{
    return output.getSiblingFile (output.getFileName() + ".partial");
}

std::unique_ptr<juce::AudioFormatWriter> makeWav24Writer (juce::OutputStream* stream, double sampleRate, int channels)
{
    juce::WavAudioFormat wav;
    return std::unique_ptr<juce::AudioFormatWriter> (wav.createWriterFor (stream, sampleRate, (unsigned int) channels, 24, {}, 0));
}

WavWrite writeWavReplacing (const juce::File& target, const juce::AudioBuffer<float>& audio, double sampleRate,
                            const WavWriterFactory& makeWriter)
{
    if (target == juce::File() || ! target.getParentDirectory().createDirectory().wasOk() || target.isDirectory())
        return WavWrite::cannotOpen;

    // The temporary file sits beside the target, so the rename stays within one folder.
    juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);
    auto stream = std::make_unique<juce::FileOutputStream> (temporary.getFile(), 32768);

    if (stream->failedToOpen())
        return WavWrite::cannotOpen;

    auto writer = makeWriter != nullptr ? makeWriter (stream.get(), sampleRate, audio.getNumChannels())
                                        : makeWav24Writer (stream.get(), sampleRate, audio.getNumChannels());

    // Without a writer, the stream still belongs to this function and closes on return.
    if (writer == nullptr)
        return WavWrite::failed;

    stream.release();   // the writer owns it now
    const bool wrote = writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    // Destroying the writer finishes the WAV header and closes the stream, which has to happen
    // before the rename.
    writer.reset();

    // The temporary file deletes itself when the rename did not take it.
    return wrote && files::renameOver (temporary.getFile(), target).wasOk() ? WavWrite::ok : WavWrite::failed;
}

juce::File phaseInvertTempFolder()     { return PrivateTemp::folder().getChildFile ("ostrevane_phase_invert"); }
juce::File timeStretchTempFolder()     { return PrivateTemp::folder().getChildFile ("ostrevane_time_stretch"); }

int deleteStalePartialFiles (const juce::File& folder, juce::int64 cutoffMs)
{
    int deleted = 0;

    for (const auto& name : paths::namesInFolder (folder))
    {
        if (! name.endsWith (".partial"))
            continue;

        const auto file = folder.getChildFile (name);

        if (! file.existsAsFile())
            continue;

        // A file that cannot be deleted is left out of the count and does not stop the sweep.
        if (file.getLastModificationTime().toMilliseconds() < cutoffMs && file.deleteFile())
            ++deleted;
    }

    return deleted;
}

} // namespace ostrevane::regions
