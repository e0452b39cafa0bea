#include "analysis/melvara/Melvara.h"

#include "analysis/melvara/MelvaraWorkspace.h"

#include "platform/DspLibraries.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace melvara
{

const char* errorMessage (ErrorCode code) noexcept
{
    switch (code)
    {
        case ErrorCode::Ok:                return "OK";
        case ErrorCode::FileNotFound:      return "File not found";
        case ErrorCode::InvalidFormat:     return "Invalid format";
        case ErrorCode::DecodeFailed:      return "Decode failed";
        case ErrorCode::InvalidParameter:  return "Invalid parameter";
        case ErrorCode::OutOfMemory:       return "Out of memory";
        case ErrorCode::NotImplemented:    return "Not implemented";
    }

    return "Unknown error";
}

Audio Audio::fromSamples (const float* data, std::size_t count, int rate)
{
    if (rate <= 0)
        throw MelvaraException (ErrorCode::InvalidParameter);

    return fromVector (std::vector<float> (data, data + count), rate);
}

Audio Audio::fromVector (std::vector<float> data, int rate)
{
    if (rate <= 0)
        throw MelvaraException (ErrorCode::InvalidParameter);

    Audio a;
    a.length = data.size();
    a.samples = std::make_shared<const std::vector<float>> (std::move (data));
    a.sampleRate = rate;
    return a;
}

Audio Audio::view (std::shared_ptr<const std::vector<float>> shared, std::size_t offset, std::size_t count, int rate)
{
    if (rate <= 0 || shared == nullptr || offset > shared->size() || count > shared->size() - offset)
        throw MelvaraException (ErrorCode::InvalidParameter);

    Audio a;
    a.samples = std::move (shared);
    a.offset = offset;
    a.length = count;
    a.sampleRate = rate;
    return a;
}

const float* Audio::data() const noexcept
{
    return samples != nullptr ? samples->data() + offset : nullptr;
}

Audio Audio::copy() const
{
    if (samples == nullptr)
        return {};

    return fromVector (std::vector<float> (data(), data() + length), sampleRate);
}

Audio prepareForAnalysis (const float* samples, std::size_t count, int sampleRate)
{
    auto audio = Audio::fromSamples (samples, count, sampleRate);
    return sampleRate > 22050 ? resample (audio, 22050) : audio;
}

Audio resample (const Audio& audio, int targetRate)
{
    if (audio.empty())
        return {};

    if (targetRate == audio.sampleRate)
        return audio.copy();

    return Audio::fromVector (resampleSamples (audio.data(), audio.length, audio.sampleRate, targetRate), targetRate);
}

namespace
{
    constexpr std::size_t blockSize = 1024;

    /** One soxr stream, released on every way out. */
    struct Stream
    {
        Stream (int fromRate, int toRate, std::size_t room) : scratch (room)
        {
            // The library is opened by the first resampling (the program does not link it).
            if (std::string reason; ! ostrevane::platform::dsplibraries::loadSoxr (reason))
                throw MelvaraException (ErrorCode::NotImplemented, "soxr cannot be loaded: " + reason);

            auto quality = soxr_quality_spec (SOXR_32_BITQ | SOXR_LINEAR_PHASE, 0);
            quality.passband_end = 0.98;
            const auto io = soxr_io_spec (SOXR_FLOAT64_I, SOXR_FLOAT64_I);
            // Small transforms: the stream then gives its output back block by block, so
            // the zero blocks that follow the input push all of it out.
            auto runtime = soxr_runtime_spec (1);
            runtime.log2_min_dft_size = 8;
            runtime.log2_large_dft_size = 10;
            soxr_error_t error = nullptr;
            handle = soxr_create (fromRate, toRate, 1, &error, &io, &quality, &runtime);

            if (error != nullptr || handle == nullptr)
                throw MelvaraException (ErrorCode::InvalidParameter);
        }

        ~Stream()      { soxr_delete (handle); }

        /** Feeds one block and keeps what it gives back while out has room; produced
            counts every value given back, kept or not. */
        void feed (const double* in, std::size_t count, std::vector<float>& out, std::size_t& produced)
        {
            for (std::size_t used = 0;;)
            {
                std::size_t inDone = 0, outDone = 0;
                soxr_process (handle, in + used, count - used, &inDone, scratch.data(), scratch.size(), &outDone);

                for (std::size_t i = 0; i < outDone && produced + i < out.size(); ++i)
                    out[produced + i] = (float) scratch[i];

                produced += outDone;
                used += inDone;

                if (used >= count && outDone < scratch.size())
                    break;
            }
        }

        soxr_t handle = nullptr;
        std::vector<double> scratch;
    };

    /** The resampled signal into out, cut to toRate / fromRate x count values (rounded) or
        fewer if the stream gives fewer. out's earlier values are not read. */
    void resampleInto (const float* samples, std::size_t count, int fromRate, int toRate, std::vector<float>& out, bool inWorkspace)
    {
        const auto expected = (double) toRate / (double) fromRate * (double) count;
        const auto wanted = (std::size_t) std::llround (expected);
        const auto room = (std::size_t) std::ceil ((double) blockSize * toRate / fromRate) + blockSize;

        if (inWorkspace)
            out = workspace::takeFloats (wanted);
        else
            out.resize (wanted);

        Stream stream (fromRate, toRate, room);
        std::size_t produced = 0;
        double block[blockSize];

        // The samples go in as doubles a block at a time.
        for (std::size_t pos = 0; pos < count; pos += blockSize)
        {
            const auto n = std::min (blockSize, count - pos);
            std::copy (samples + pos, samples + pos + n, block);
            stream.feed (block, n, out, produced);
        }

        // The resampler holds back its filter's delay: zeros push the rest out.
        std::fill (block, block + blockSize, 0.0);

        for (int flush = 0; flush < 10 && produced < wanted; ++flush)
            stream.feed (block, blockSize, out, produced);

        out.resize (std::min (produced, wanted));
    }
} // namespace

std::vector<float> resampleSamples (const float* samples, std::size_t count, int fromRate, int toRate)
{
    if (fromRate <= 0 || toRate <= 0)
        throw MelvaraException (ErrorCode::InvalidParameter);

    if (count == 0)
        return {};

    if (fromRate == toRate)
        return std::vector<float> (samples, samples + count);

    std::vector<float> out;
    resampleInto (samples, count, fromRate, toRate, out, false);
    return out;
}

Audio resampleInWorkspace (const Audio& audio, int targetRate)
{
    if (audio.empty() || targetRate == audio.sampleRate)
        return resample (audio, targetRate);

    if (audio.sampleRate <= 0 || targetRate <= 0)
        throw MelvaraException (ErrorCode::InvalidParameter);

    std::vector<float> out;

    try
    {
        resampleInto (audio.data(), audio.length, audio.sampleRate, targetRate, out, true);
    }
    catch (...)
    {
        workspace::give (std::move (out));
        throw;
    }

    const auto length = out.size();
    return workspace::recycledAudio (std::move (out), 0, length, targetRate);
}

} // namespace melvara
