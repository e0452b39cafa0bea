/*
 * Turns a file path from a command's parameters into beat times or a key for each half of the
 * file. Both commands share decodeFileToMono, which validates the path, opens a reader and
 * averages the channels block by block; it reports failure through `error`, which a caller must
 * test before it uses the samples or the rate. The cancel test is not passed into the library, so
 * a cancel during an analysis takes effect once that analysis returns. Large sample buffers are
 * borrowed from the Melvara workspace and handed back after use.
 */
#include "analysis/FileAnalysis.h"
#include "base/RegularAudioFile.h"
#include "base/ValueReading.h"

#include "analysis/melvara/MelvaraBeats.h"
#include "analysis/melvara/MelvaraKey.h"
#include "analysis/melvara/MelvaraWorkspace.h"
#include "base/DenormalGuard.h"
#include "base/PathPolicy.h"

#include <cmath>
#include <thread>

namespace ostrevane::analysis
{

juce::var makeAnalysisError (const juce::String& code, const juce::String& message)
{
    // Both objects are reference counted: the juce::var wrapped around each one owns it, so
    // nothing here is deleted by hand.
    auto* inner = new juce::DynamicObject();
    inner->setProperty ("code", code);
    inner->setProperty ("message", message);

    auto* o = new juce::DynamicObject();
    o->setProperty ("error", juce::var (inner));
    return juce::var (o);
}

juce::var makeCancelledError()
{
    return makeAnalysisError ("INVALID_STATE", "Cancelled");
}

bool isErrorResult (const juce::var& value)
{
    // A missing "error" reads as void and a string there is not an object, so neither counts as an
    // error result.
    return json::isObject (value) && json::isObject (value.getProperty ("error", {}));
}

juce::var validateAnalysisFilePath (const juce::var& params, juce::File& file)
{
    const auto path = json::textOf (params.getProperty ("filePath", {}));

    // A local path here is a POSIX one: it begins with "/".
    if (path.isEmpty() || ! paths::isAbsolute (path))
        return makeAnalysisError ("VALIDATION", "filePath must be an absolute path to a local audio file");

    // `file` is assigned before the existence test, so a caller may use it only when the result is
    // void.
    file = paths::toFile (path);

    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return makeAnalysisError ("NOT_FOUND", "Audio file not found: " + path);

    return {};
}

std::unique_ptr<juce::AudioFormatReader> openAnalysisReader (juce::AudioFormatManager& formats, const juce::File& file, juce::var& error)
{
    auto reader = files::createReaderForRegularFile (formats, file);

    if (reader == nullptr)
    {
        error = makeAnalysisError ("VALIDATION", "Cannot decode audio file: " + file.getFileName());
        return {};
    }

    // The negated comparison also catches a NaN rate. Later code divides by the rate and the
    // channel count, so neither may be zero.
    if (! (reader->sampleRate > 0.0) || reader->lengthInSamples < 1 || reader->numChannels == 0)
    {
        error = makeAnalysisError ("VALIDATION", "Audio file is empty: " + file.getFileName());
        return {};
    }

    return reader;
}

std::vector<float> decodeFileToMono (const juce::var& params, juce::AudioFormatManager& formats, const FileAnalysisCancelTest& isCancelled,
                                     double& sampleRate, juce::var& error)
{
    juce::File file;

    if (error = validateAnalysisFilePath (params, file); ! error.isVoid())
        return {};

    auto reader = openAnalysisReader (formats, file, error);

    if (reader == nullptr)
        return {};

    const auto length = reader->lengthInSamples;
    const auto channels = (int) reader->numChannels;
    sampleRate = reader->sampleRate;

    // Tested before the buffer is allocated, which bounds its size: at 44.1 kHz up to 158,760,000
    // samples pass, about 635 MB of floats.
    if ((juce::int64) (sampleRate * 3600.0) < length)
    {
        error = makeAnalysisError ("VALIDATION", "Audio file is longer than an hour");
        return {};
    }

    constexpr int blockSize = 16384;
    // A buffer the analyses give back to their workspace when done: the next file's
    // decode then writes to memory that is already there.
    auto mono = melvara::workspace::takeFloats ((size_t) length);
    // The loop below adds into the buffer, so samples left from an earlier use would be mixed into
    // this file.
    std::fill (mono.begin(), mono.end(), 0.0f);
    juce::AudioBuffer<float> block (channels, blockSize);
    const auto gain = 1.0f / (float) channels;

    // The last block is shorter: 40000 samples are read as 16384, 16384 and 7232. The cancel test
    // runs once per block.
    for (juce::int64 index = 0; index < length;)
    {
        if (isCancelled != nullptr && isCancelled())
        {
            error = makeCancelledError();
            return {};
        }

        const auto n = (int) std::min<juce::int64> (length - index, blockSize);

        if (! reader->read (&block, 0, n, index, true, true))
        {
            error = makeAnalysisError ("UNKNOWN", "Failed to read audio file: " + file.getFileName());
            return {};
        }

        // With a gain of 1 / channels the sum is an average: two channels count half each, so
        // full-scale input stays within full scale.
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::addWithMultiply (mono.data() + index, block.getReadPointer (c), gain, n);

        index += n;
    }

    return mono;
}

juce::var analyzeBeats (const juce::var& params, juce::AudioFormatManager& formats, const FileAnalysisCancelTest& isCancelled)
{
    double rate = 0.0;
    juce::var error;
    auto mono = decodeFileToMono (params, formats, isCancelled, rate, error);
    // Moves the samples out, so `mono` must not be read after this has run.
    const auto giveBack = [&mono] { melvara::workspace::give (std::move (mono)); };

    if (! error.isVoid())
        return error;

    std::vector<float> beats;

    try
    {
        // The tracker takes a whole-number rate, while the duration below uses the exact one.
        beats = melvara::trackBeats (mono.data(), mono.size(), (int) std::lround (rate));
    }
    catch (const std::exception& e)
    {
        giveBack();
        return makeAnalysisError ("UNKNOWN", "Beat detection failed: " + juce::String (e.what()));
    }

    // Must come before giveBack, which takes away the vector whose size is needed here.
    const auto seconds = (double) mono.size() / rate;
    giveBack();

    if (isCancelled != nullptr && isCancelled())
        return makeCancelledError();

    juce::Array<juce::var> times;

    // JSON has no form for NaN or infinity, so such times are left out. The rest are rounded to
    // microseconds, which removes the noise of widening a float: 0.1f becomes 0.10000000149 and is
    // stored as 0.1.
    for (auto t : beats)
        if (std::isfinite (t))
            times.add (std::round ((double) t * 1000000.0) / 1000000.0);

    auto* o = new juce::DynamicObject();
    o->setProperty ("beatTimesSec", times);
    o->setProperty ("durationSec", seconds);
    return juce::var (o);
}

juce::var analyzeKey (const juce::var& params, juce::AudioFormatManager& formats, const FileAnalysisCancelTest& isCancelled)
{
    static const char* const rootNames[] { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    double rate = 0.0;
    juce::var error;
    auto mono = decodeFileToMono (params, formats, isCancelled, rate, error);

    if (! error.isVoid())
        return error;

    // Both halves are views of the decoded samples, which go back to the workspace when
    // the last view ends.
    const auto n = mono.size();
    const auto samples = melvara::workspace::recycledSamples (std::move (mono));

    if (isCancelled != nullptr && isCancelled())
        return makeCancelledError();

    // The two halves are independent analyses: the second runs on a thread of its own
    // while this one takes the first, and their answers keep their order. Halves longer
    // than ten minutes run one after the other, so a long file's spectrograms are never
    // held twice at once.
    struct Half
    {
        // The range is half open, [from, to). Each analysis writes to its own Half and shares just
        // the read-only samples, so no lock is needed.
        size_t from, to;
        melvara::KeyEstimate key;
        juce::String failure;
        bool failed = false;
    };

    // An odd sample goes to the second half: n = 5 gives [0, 2) and [2, 5).
    Half halves[] { { 0, n / 2, {}, {} }, { n / 2, n, {}, {} } };
    const auto sampleRate = (int) std::lround (rate);

    const auto analyse = [&samples, sampleRate] (Half& half)
    {
        // The exception is stored instead of passed on, because one that left the thread function
        // would end the program.
        try
        {
            const auto audio = melvara::Audio::view (samples, half.from, half.to - half.from, sampleRate);
            melvara::KeyAnalyzer analyzer (audio, melvara::KeyAnalyzerConfig {});
            const auto chords = analyzer.segments();
            half.key = melvara::reconcileKey (analyzer.key(), chords);
        }
        catch (const std::exception& e)
        {
            half.failure = e.what();
            half.failed = true;
        }
    };

    std::thread second;
    const bool together = (double) (n / 2) <= rate * 600.0;

    try
    {
        // Denormal handling is a per-thread CPU setting, so the new thread has to set it for
        // itself.
        if (together)
            second = std::thread ([&] { const ScopedFlushDenormals noDenormals; analyse (halves[1]); });
    }
    catch (const std::system_error&)
    {
        // No thread to be had: one after the other.
    }

    analyse (halves[0]);

    // A thread that was not wanted and one that could not be started both leave `second` not
    // joinable, so one test covers both. It must precede the join, which also makes the thread not
    // joinable.
    if (! second.joinable())
        analyse (halves[1]);

    // The second result may be read only after the join, and destroying a thread that is still
    // joinable would terminate the program.
    if (second.joinable())
        second.join();

    juce::Array<juce::var> segments;

    for (const auto& half : halves)
    {
        if (half.failed)
            return makeAnalysisError ("UNKNOWN", "Key detection failed: " + half.failure);

        auto* segment = new juce::DynamicObject();
        // The double modulo brings a negative root into range: -1 becomes 11, "B".
        segment->setProperty ("root", rootNames[((half.key.root % 12) + 12) % 12]);
        segment->setProperty ("quality", half.key.mode != 0 ? "minor" : "major");
        segments.add (juce::var (segment));
    }

    if (isCancelled != nullptr && isCancelled())
        return makeCancelledError();

    auto* o = new juce::DynamicObject();
    o->setProperty ("segments", segments);
    o->setProperty ("durationSec", (double) n / rate);
    return juce::var (o);
}

} // namespace ostrevane::analysis
