#pragma once

#include "analysis/melvara/MelvaraFft.h"

#include <type_traits>

/** Large work buffers kept from one analysis for the next. A key analysis fills several
    spectrogram-sized buffers (tens of megabytes each for a song); fresh memory costs a
    page fault per page and a fill on every call, so buffers given back here are handed
    out again instead of being returned to the system.

    The store is process-wide, like the constant-Q kernel cache, and guarded by its own
    mutex: concurrent analyses each take buffers of their own. It holds at most
    maxHeldBytes; older buffers are freed first when a newer one would exceed that. */
namespace melvara::workspace
{

/** The most the store keeps between analyses. */
constexpr std::size_t maxHeldBytes = std::size_t (256) << 20;

/** Buffers below this size are not worth keeping: the allocator reuses them cheaply. */
constexpr std::size_t minHeldBytes = std::size_t (256) << 10;

/** A vector of count values whose contents are unspecified (zeros, or what an earlier
    analysis left): for buffers the caller overwrites in full. */
std::vector<float> takeFloats (std::size_t count);
std::vector<Complex> takeComplex (std::size_t count);

/** Hands a buffer back; its contents are not read again. */
void give (std::vector<float>&&) noexcept;
void give (std::vector<Complex>&&) noexcept;

/** Shared samples whose buffer goes back to the store when the last owner lets go. */
std::shared_ptr<const std::vector<float>> recycledSamples (std::vector<float>&& samples);

/** An Audio over length values of a taken buffer from offset; the buffer goes back to the
    store when the last view of it ends. */
Audio recycledAudio (std::vector<float>&& samples, std::size_t offset, std::size_t length, int sampleRate);

/** What the store holds now, in bytes of capacity. */
std::size_t heldBytes();

/** Frees everything the store holds. */
void releaseAll();

/** One taken buffer, given back when the lease ends (also when an analysis throws). */
template <typename T>
class Lease
{
public:
    explicit Lease (std::size_t count)
    {
        if constexpr (std::is_same_v<T, float>)
            values = takeFloats (count);
        else
            values = takeComplex (count);
    }

    ~Lease()                                { give (std::move (values)); }

    Lease (const Lease&) = delete;
    Lease& operator= (const Lease&) = delete;

    T* data() noexcept                      { return values.data(); }
    std::size_t size() const noexcept       { return values.size(); }

    std::vector<T> values;
};

} // namespace melvara::workspace
