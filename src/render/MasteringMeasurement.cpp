/*
 * Reads a finished audio file block by block and answers one object with its loudness, peaks,
 * level and format, or one with an error text. The file is hashed and stamped before decoding and
 * again afterwards, and figures are returned only when both readings agree. In between, each
 * decoded block is interleaved once, which feeds the sums kept here as well as the libebur128
 * state. The library is asked for its loudness and true peaks after the last block, since both
 * describe everything added so far.
 */
#include "render/MasteringMeasurement.h"
#include "base/RegularAudioFile.h"

#include "analysis/WaveformPeaks.h"
#include "services/Sha256.h"

#include "platform/DspLibraries.h"

#include <ebur128.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace ostrevane::render
{

namespace
{
    constexpr int blockFrames = 4096;
    constexpr const char* methodText = "libebur128-1.2.6 / BS.1770 gated integrated loudness / oversampled true peak";

    // ebur128_destroy takes the address of the pointer and clears it, so it works on the deleter's
    // own parameter. unique_ptr never calls this for a null state.
    struct StateDeleter
    {
        void operator() (ebur128_state* state) const noexcept { ebur128_destroy (&state); }
    };
    using LoudnessState = std::unique_ptr<ebur128_state, StateDeleter>;

    /** A file's identity before and after it is read: size and modification time. */
    struct FileStamp
    {
        juce::int64 size = 0, modifiedMs = 0;
        bool operator== (const FileStamp&) const = default;
    };

    FileStamp stampOf (const juce::File& file)
    {
        return { file.getSize(), file.getLastModificationTime().toMilliseconds() };
    }

    // The bit test, not std::isfinite: it holds under any floating-point flags.
    bool isNonFinite (float sample) noexcept
    {
        // The eight exponent bits are all ones only for infinity and NaN. 1.0f is 0x3f800000 and
        // passes; infinity is 0x7f800000 and matches the mask exactly.
        std::uint32_t bits;
        std::memcpy (&bits, &sample, sizeof bits);
        return (bits & 0x7f800000u) == 0x7f800000u;
    }

    // Amplitude 1.0 gives 0 dB and 0.5 about -6.02 dB. Zero has no logarithm, so it becomes a void
    // var, which JSON writes as null.
    juce::var decibelsOrNull (double linearAmplitude)
    {
        return linearAmplitude > 0.0 ? juce::var (20.0 * std::log10 (linearAmplitude)) : juce::var();
    }

    /** The running sums the program takes itself, beside libebur128's. */
    struct SampleSums
    {
        double sumOfSquares = 0;
        float samplePeak = 0;
        juce::int64 clipped = 0;
    };

    /** Interleaves one block, adding to the sums; false at the first non-finite sample. */
    bool interleaveBlock (const juce::AudioBuffer<float>& block, int frames, float* interleaved, SampleSums& sums) noexcept
    {
        const auto channels = block.getNumChannels();

        for (int frame = 0; frame < frames; ++frame)
        {
            for (int channel = 0; channel < channels; ++channel)
            {
                const auto sample = block.getSample (channel, frame);

                // Tested before the sums take the sample, because one NaN would turn the sum of
                // squares into NaN for the rest of the file. Samples before it are already
                // counted, so after false the sums are no longer usable.
                if (isNonFinite (sample))
                    return false;

                *interleaved++ = sample;
                sums.sumOfSquares += (double) sample * (double) sample;
                const auto magnitude = std::abs (sample);
                sums.samplePeak = std::max (sums.samplePeak, magnitude);

                // Full scale itself counts: 1.0 and -1.0 are clipped, 0.999 is not. Samples are
                // counted, not frames, so a stereo frame clipped on both sides adds two.
                if (magnitude >= 1.0f)
                    ++sums.clipped;
            }
        }

        return true;
    }
} // namespace

juce::var masteringError (const juce::String& message)
{
    // The var takes a reference to the new object, which then lives as long as some var holds it.
    auto* error = new juce::DynamicObject();
    error->setProperty ("error", message);
    return juce::var (error);
}

juce::var measureMasteringLoudness (const juce::File& file, const std::atomic<bool>* cancelFlag,
                                    const juce::String& expectedSha256)
{
    // The null pointer becomes an empty std::function, which the block loop tests for and skips.
    return measureMasteringLoudness (file, cancelFlag, expectedSha256, nullptr);
}

juce::var measureMasteringLoudness (const juce::File& file, const std::atomic<bool>* cancelFlag,
                                    const juce::String& expectedSha256,
                                    const std::function<void (juce::int64)>& afterBlock)
{
    if (file == juce::File() || ! file.exists() || file.isDirectory())
        return masteringError ("Audio file is missing");

    // Taken before the reader opens the file. It is compared with the expected digest now and with
    // a second digest after decoding.
    const auto fingerprint = services::Sha256::ofFile (file);

    if (expectedSha256.isNotEmpty() && expectedSha256 != fingerprint)
        return masteringError ("Saved audio file changed since export");

    // A write that falls between the hash above and this stamp goes unseen by the stamp
    // comparison, but the second hash still finds the changed bytes.
    const auto before = stampOf (file);
    auto formats = analysis::makeBasicFormatManager();
    auto reader = files::createReaderForRegularFile (*formats, file);

    if (reader == nullptr)
        return masteringError ("Audio file could not be decoded");

    const auto channels = (int) reader->numChannels;
    const auto sampleRate = reader->sampleRate;
    const auto frames = reader->lengthInSamples;

    if (channels != 1 && channels != 2)
        return masteringError ("Mastering analysis supports mono and stereo only; channel layout is unsupported");

    // These limits also protect the divisions at the end: at least one frame and a positive rate
    // keep the RMS and the duration defined.
    if (sampleRate < 8000.0 || sampleRate > 192000.0 || frames < 1)
        return masteringError ("Unsupported audio sample rate or empty file");

    // The library is opened by the first measurement (the program does not link it).
    if (std::string reason; ! ostrevane::platform::dsplibraries::loadEbur128 (reason))
        return masteringError ("Mastering measurement unavailable: libebur128 cannot be loaded (" + juce::String (reason) + ")");

    LoudnessState state (ebur128_init ((unsigned int) channels, (unsigned long) sampleRate,
                                       EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM));

    if (state == nullptr)
        return masteringError ("Could not initialise mastering measurement");

    juce::AudioBuffer<float> block (channels, blockFrames);
    // Room for one full block of all channels, 8192 floats for stereo; the count passed to
    // interleaveBlock must never exceed blockFrames.
    juce::HeapBlock<float> interleaved ((size_t) channels * blockFrames);
    SampleSums sums;

    for (juce::int64 position = 0; position < frames; position += blockFrames)
    {
        if (cancelFlag != nullptr && cancelFlag->load())
            return masteringError ("Mastering analysis cancelled");

        // The last block may be short: 10000 frames are read as 4096, 4096 and 1808.
        const auto count = (int) std::min<juce::int64> (blockFrames, frames - position);

        if (! reader->read (&block, 0, count, position, true, channels > 1))
            return masteringError ("Audio file read failed");

        if (! interleaveBlock (block, count, interleaved.get(), sums))
            return masteringError ("Audio contains nonfinite samples");

        // The library wants the number of frames, not of interleaved samples.
        if (ebur128_add_frames_float (state.get(), interleaved.get(), (size_t) count) != EBUR128_SUCCESS)
            return masteringError ("Mastering measurement failed");

        // Passes the running total of frames, and only once the block is in the measurement.
        if (afterBlock != nullptr)
            afterBlock (position + count);
    }

    // Read now because the reader is released next, which closes it before the file is hashed
    // again.
    const auto bitDepth = (int) reader->bitsPerSample;
    reader.reset();

    // The cheap stamp comes first, so a differing size or time skips the second hash. The hash
    // finds edits that leave both unchanged.
    if (stampOf (file) != before || services::Sha256::ofFile (file) != fingerprint)
        return masteringError ("Audio file changed during analysis");

    double integrated = 0;

    if (ebur128_loudness_global (state.get(), &integrated) != EBUR128_SUCCESS)
        return masteringError ("Integrated loudness unavailable");

    double truePeak = 0;

    // The library reports each channel's true peak as a linear amplitude; the largest is kept and
    // converted to dB below.
    for (unsigned int channel = 0; channel < (unsigned int) channels; ++channel)
    {
        double channelPeak = 0;

        if (ebur128_true_peak (state.get(), channel, &channelPeak) != EBUR128_SUCCESS)
            return masteringError ("True peak unavailable");

        truePeak = std::max (truePeak, channelPeak);
    }

    // The RMS is averaged over the samples of all channels together. A constant 0.5 has a mean
    // square of 0.25, and 10 log10 of that is about -6.02 dB; the factor is 10 because the value
    // is already squared.
    const auto values = (double) frames * channels;
    auto* result = new juce::DynamicObject();
    result->setProperty ("sha256", fingerprint);
    result->setProperty ("method", methodText);
    // For silence the library succeeds with minus infinity, which JSON cannot hold, so it is
    // answered as null.
    result->setProperty ("integratedLufs", std::isfinite (integrated) ? juce::var (integrated) : juce::var());
    result->setProperty ("truePeakDbtp", decibelsOrNull (truePeak));
    result->setProperty ("samplePeakDbfs", decibelsOrNull (sums.samplePeak));
    result->setProperty ("rmsDbfs", sums.sumOfSquares > 0 ? juce::var (10.0 * std::log10 (sums.sumOfSquares / values)) : juce::var());
    result->setProperty ("sampleRate", sampleRate);
    result->setProperty ("channels", channels);
    result->setProperty ("bitDepth", bitDepth);
    result->setProperty ("frames", frames);
    result->setProperty ("durationSeconds", (double) frames / sampleRate);
    result->setProperty ("clippedSampleCount", sums.clipped);
    return juce::var (result);
}

} // namespace ostrevane::render
