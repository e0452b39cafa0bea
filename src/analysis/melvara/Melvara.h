#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

/** Melvara, the workstation's own music-analysis library: mono float audio in; beats,
    tempo, time signature, chords and key out. This header is what every analysis stands
    on: the one exception type with its error codes, the shared immutable mono signal,
    and the preparation of caller samples for analysis (at most 22050 Hz).

    The library answers through return values and MelvaraException only. */
namespace melvara
{

enum class ErrorCode : std::int32_t
{
    Ok = 0,
    FileNotFound = 1,
    InvalidFormat = 2,
    DecodeFailed = 3,
    InvalidParameter = 4,
    OutOfMemory = 5,
    NotImplemented = 6
};

/** "OK", "File not found", ... ; "Unknown error" for a value outside the table. */
const char* errorMessage (ErrorCode) noexcept;

class MelvaraException : public std::runtime_error
{
public:
    explicit MelvaraException (ErrorCode c) : std::runtime_error (errorMessage (c)), code (c) {}
    MelvaraException (ErrorCode c, const std::string& message) : std::runtime_error (message), code (c) {}

    ErrorCode code;
};

/** A view of a shared mono sample vector that is never modified after it is made; copies
    share the samples. The empty Audio has no samples and sample rate 0. */
struct Audio
{
    std::shared_ptr<const std::vector<float>> samples;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::int32_t sampleRate = 0;

    /** Copies the samples; a rate of 0 or below throws InvalidParameter. */
    static Audio fromSamples (const float* samples, std::size_t count, int sampleRate);

    /** Takes the vector without copying; a rate of 0 or below throws InvalidParameter. */
    static Audio fromVector (std::vector<float> samples, int sampleRate);

    /** count samples of shared samples from offset, without copying; a rate of 0 or below,
        or a range past the end, throws InvalidParameter. */
    static Audio view (std::shared_ptr<const std::vector<float>> samples, std::size_t offset, std::size_t count, int sampleRate);

    /** The view's first sample; null for the empty Audio. */
    const float* data() const noexcept;

    bool empty() const noexcept     { return length == 0; }

    /** A private copy of the view's samples at the same rate. */
    Audio copy() const;
};

/** The caller's samples as an analysis takes them: at their own rate up to 22050 Hz,
    resampled to 22050 Hz above it. */
Audio prepareForAnalysis (const float* samples, std::size_t count, int sampleRate);

/** The empty Audio for an empty input; a copy at the same rate; else resampleSamples. */
Audio resample (const Audio&, int targetRate);

/** Linear-phase resampling with a 2 % transition band, fed in blocks of 1024 samples and
    flushed with blocks of zeros until it holds toRate / fromRate x count samples (rounded
    to the nearest), which it is cut to. Rates of 0 or below throw InvalidParameter. */
std::vector<float> resampleSamples (const float* samples, std::size_t count, int fromRate, int toRate);

/** resample, with the result in a buffer of the analysis workspace that goes back to it
    when the last view of the result ends (MelvaraWorkspace.h). */
Audio resampleInWorkspace (const Audio&, int targetRate);

} // namespace melvara
