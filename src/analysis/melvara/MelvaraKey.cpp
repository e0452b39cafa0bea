/*
 * Works out the musical key and the chord sequence of a recording. KeyAnalyzer lowers the sample
 * rate if needed, then builds each stage on first request and keeps it: chroma() isolates and
 * filters the signal, runs the constant-Q transform and folds it into 12 pitch classes, beats()
 * tracks beats, segments() matches chord templates at those beats, and key() correlates the mean
 * chroma with 24 key profiles. The filters, separation and transforms also serve as free
 * functions. Constant-Q kernels are shared by all threads behind a lock, but the analyzer's own
 * stages have none, so one analyzer belongs to one thread at a time.
 */
#include "analysis/melvara/MelvaraKey.h"

#include "analysis/melvara/MelvaraWorkspace.h"
#include "base/DenormalGuard.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

namespace melvara
{

namespace
{
    constexpr double twoPi = 6.283185307179586476925286766559;

    [[noreturn]] void invalid()
    {
        throw MelvaraException (ErrorCode::InvalidParameter);
    }
} // namespace

//==============================================================================
std::unique_ptr<CqtKernel> CqtKernel::build (int sr, const CqtParams& p)
{
    auto k = std::make_unique<CqtKernel>();
    k->nBins = p.nBins;
    // Every filter spans the same number of periods, q, so its length falls as the frequency
    // rises. With 12 bins per octave and a scale of 1, q is about 16.8, and a filter at 32.7 Hz
    // and 22050 Hz needs about 11340 samples.
    const auto q = p.filterScale / (std::pow (2.0f, 1.0f / (float) p.binsPerOctave) - 1.0f);
    int longest = 0;

    for (int i = 0; i < p.nBins; ++i)
    {
        const auto f = p.fmin * std::pow (2.0f, (float) i / (float) p.binsPerOctave);
        k->frequencies.push_back (f);
        k->lengths.push_back ((std::int32_t) std::ceil ((float) sr * q / f));
        longest = std::max (longest, k->lengths.back());
    }

    // The smallest power of two that holds the longest filter: 11340 samples give 16384.
    // cqtOfSamples also centres its frames by half of this length, so it sets the frame positions
    // as well.
    k->fftLength = 1;

    while (k->fftLength < longest)
        k->fftLength *= 2;

    const auto n = k->fftLength;
    k->spectra.resize ((size_t) p.nBins * (size_t) n);
    FFT fft (std::max (2, n));
    std::vector<Complex> filter ((size_t) n), spectrum ((size_t) n);

    for (int i = 0; i < p.nBins; ++i)
    {
        // The offset is read before the resize, so it marks where this bin's block begins. A block
        // holds the real plane and then the imaginary one, and its zero fill makes the padding add
        // nothing to the sums.
        k->filterOffsets.push_back (k->filters.size());
        k->filters.resize (k->filters.size() + 2 * CqtKernel::paddedLength (std::min (k->lengths[(size_t) i], n)), 0.0f);
    }

    for (int i = 0; i < p.nBins; ++i)
    {
        const auto length = k->lengths[(size_t) i];
        const auto w = makeWindow ((WindowType) p.window, length);
        // Dividing by the window's sum gives every filter the same total weight, so a low bin with
        // a long filter and a high bin with a short one answer equally to equally loud tones.
        float sum = 0.0f;

        for (auto v : w)
            sum += v;

        std::fill (filter.begin(), filter.end(), Complex());

        for (int j = 0; j < std::min (length, n); ++j)
        {
            // The phase is kept in double because it grows to many full turns over a long filter,
            // where a float would lose the position inside the turn.
            const auto phase = twoPi * k->frequencies[(size_t) i] * j / sr;
            filter[(size_t) j] = (w[(size_t) j] / sum) * Complex ((float) std::cos (phase), (float) -std::sin (phase));
        }

        fft.forwardComplex (filter.data(), spectrum.data());

        // Row i of spectra is the conjugated spectrum of filter i, the frequency-domain twin of
        // the planes written below.
        for (int j = 0; j < n; ++j)
            k->spectra[(size_t) i * (size_t) n + (size_t) j] = std::conj (spectrum[(size_t) j]);

        const auto padded = CqtKernel::paddedLength (std::min (length, n));
        auto* re = k->filters.data() + k->filterOffsets[(size_t) i];

        for (int j = 0; j < std::min (length, n); ++j)
        {
            // The imaginary plane takes the opposite sign of the filter's, so that plain products
            // with the samples already give the conjugated product and filterProductBody needs no
            // sign handling.
            re[j] = filter[(size_t) j].real();
            re[padded + (size_t) j] = -filter[(size_t) j].imag();
        }
    }

    return k;
}

namespace
{
    struct KernelKey
    {
        std::int32_t sampleRate, hopLength;
        float fmin;
        std::int32_t nBins, binsPerOctave;

        // fmin counts as equal when it differs by less than 0.01 Hz, so requests for 32.7 and
        // 32.705 share one kernel, the one built first. The other fields must match exactly.
        bool matches (const KernelKey& o) const noexcept
        {
            return sampleRate == o.sampleRate && hopLength == o.hopLength && nBins == o.nBins
                && binsPerOctave == o.binsPerOctave && std::abs (fmin - o.fmin) < 0.01f;
        }
    };

    /** The process-wide kernels, most recently used first. */
    struct KernelCache
    {
        std::mutex lock;
        std::list<std::pair<KernelKey, std::shared_ptr<const CqtKernel>>> entries;
    };

    // A static inside the function is built by the first call, with other threads waiting for it,
    // so the cache also works for callers that run during static initialisation.
    KernelCache& kernelCache()
    {
        static KernelCache cache;
        return cache;
    }
} // namespace

// Finds or builds a kernel. The lock stays held during the build, so two threads asking for the
// same new kernel get one build and the second waits. The result is shared: a kernel pushed out of
// the cache lives on until its last user lets go of it.
std::shared_ptr<const CqtKernel> getCqtKernel (int sampleRate, const CqtParams& p)
{
    auto& cache = kernelCache();
    const std::lock_guard<std::mutex> held (cache.lock);
    const KernelKey key { sampleRate, p.hopLength, p.fmin, p.nBins, p.binsPerOctave };

    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
    {
        if (it->first.matches (key))
        {
            // splice relinks the entry at the front without copying it, which keeps the list in
            // order of use and leaves the least recently used entry at the back.
            cache.entries.splice (cache.entries.begin(), cache.entries, it);
            return cache.entries.front().second;
        }
    }

    std::shared_ptr<const CqtKernel> kernel = CqtKernel::build (sampleRate, p);

    // Makes room before inserting, so the cache holds at most eight kernels. As the build came
    // first, a build that throws evicts nothing.
    while (cache.entries.size() >= 8)
        cache.entries.pop_back();

    cache.entries.emplace_front (key, kernel);
    return kernel;
}

std::size_t cachedCqtKernelCount()
{
    auto& cache = kernelCache();
    const std::lock_guard<std::mutex> held (cache.lock);
    return cache.entries.size();
}

namespace
{
    // filterProductBody takes four frames at once so that each filter value is loaded once for all
    // of them. Its result array is 2 x 4 x 8 = 64 floats, and the caller's indexing depends on
    // both figures.
    constexpr size_t cqtFrameGroup = 4, cqtLanes = 8;

    /** One bin's conjugated filter (real plane, then imaginary plane, padded floats each)
        against a group of frames: the eight lanes of each frame's real sum, then the eight
        of each one's imaginary sum, into acc. Each lane adds its products in position
        order; no fused multiply-adds, so every build and processor gives the same figures.
        Inlined into one copy per instruction set, chosen at the first call. */
    __attribute__ ((always_inline)) inline void filterProductBody (const float* filter, size_t padded, const float* const* frames, float* acc)
    {
        // Unaligned loads; nothing of this type crosses a call, so the clones share one ABI.
        using Lanes = float __attribute__ ((vector_size (cqtLanes * sizeof (float)), aligned (alignof (float))));
        using ConstPtr = const Lanes*;
        const auto* re = filter;
        const auto* im = filter + padded;
        Lanes sumsRe[cqtFrameGroup] {}, sumsIm[cqtFrameGroup] {};

        // Steps over whole lanes without a remainder loop, so padded has to be a multiple of eight
        // and each frame pointer must have padded floats to read, even where the filter itself is
        // shorter.
        for (size_t j = 0; j < padded; j += cqtLanes)
        {
            const Lanes c = *ConstPtr (re + j), d = *ConstPtr (im + j);

            for (size_t g = 0; g < cqtFrameGroup; ++g)
            {
                const Lanes x = *ConstPtr (frames[g] + j);
                sumsRe[g] += x * c;
                sumsIm[g] += x * d;
            }
        }

        std::memcpy (acc, sumsRe, sizeof (sumsRe));
        std::memcpy (acc + cqtFrameGroup * cqtLanes, sumsIm, sizeof (sumsIm));
    }


    /** The real or imaginary sum of one frame from its eight lanes, in a fixed order. */
    inline float laneSum (const float* a)
    {
        return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
    }
} // namespace

namespace
{
    void checkCqtParams (const CqtParams& p)
    {
        // The negated comparison also turns away an fmin that is NaN, which a test for fmin <= 0
        // would let through.
        if (p.hopLength < 1 || p.nBins < 1 || p.binsPerOctave < 1 || ! (p.fmin > 0.0f))
            invalid();
    }

    /** The transform of length samples at sampleRate (at least one sample), after the checks. */
    CqtResult cqtOfSamples (const float* samples, std::size_t sampleCount, int sampleRate, const CqtParams& p,
                            const std::function<void (float)>& progress)
    {
        const auto kernel = getCqtKernel (sampleRate, p);
        const auto n = kernel->fftLength;
        const auto half = (size_t) (n / 2);

        // Frames are centred by half a kernel of zeros on both sides; the zeros are read,
        // not stored.
        const auto paddedLength = sampleCount + 2 * half;

        CqtResult r;
        r.nBins = p.nBins;
        // The centring adds as much as one kernel takes away, so there is one frame per started
        // hop plus the one at 0: 22050 samples at a hop of 1024 give 21 + 1 = 22 frames.
        r.nFrames = std::max (1, ((int) paddedLength - n) / p.hopLength + 1);
        r.hopLength = p.hopLength;
        r.sampleRate = sampleRate;
        r.frequencies = kernel->frequencies;
        r.values.resize ((size_t) r.nBins * (size_t) r.nFrames);

        // Row i of the kernel times a frame's spectrum, over n, is the frame's first
        // lengths[i] samples times the conjugated filter (Parseval's theorem): the product
        // is taken in time, where it reads each filter's own length instead of the whole
        // spectrum and no frame is transformed. Frames inside the signal are read where they
        // lie; those reaching into the centring zeros are copied out with their zeros.
        const auto& offsets = kernel->filterOffsets;
        size_t longest = 0;

        // All bins read through the same frame pointers, so every frame must offer as many floats
        // as the longest padded filter reads.
        for (int i = 0; i < r.nBins; ++i)
            longest = std::max (longest, CqtKernel::paddedLength (std::min (kernel->lengths[(size_t) i], n)));

        std::vector<float> edgeFrames (cqtFrameGroup * longest, 0.0f);
        // Stands in for the missing frames of an incomplete last group, since the product runs on
        // four frames regardless. With 22 frames the last group has two real ones and two of
        // silence.
        const std::vector<float> silence (longest, 0.0f);
        float acc[2 * cqtFrameGroup * cqtLanes];
        // Spaces the progress reports about a twentieth of the frames apart; below 20 frames every
        // frame is reported.
        const auto step = std::max (1, r.nFrames / 20);

        for (int first = 0; first < r.nFrames; first += (int) cqtFrameGroup)
        {
            const auto count = std::min ((int) cqtFrameGroup, r.nFrames - first);
            const float* frames[cqtFrameGroup];

            for (size_t g = 0; g < cqtFrameGroup; ++g)
            {
                frames[g] = silence.data();

                if ((int) g >= count)
                    continue;

                // Padded position start + j holds sample start + j - half, or a zero.
                const auto start = (size_t) (first + (int) g) * (size_t) p.hopLength;

                // The frame can be read in place only if its whole stretch lies inside the signal.
                // With half = 8192 and a hop of 1024, frames 0 to 7 still begin in the leading
                // zeros and frame 8 is the first to start at sample 0.
                if (start >= half && start - half + longest <= sampleCount)
                {
                    frames[g] = samples + (start - half);
                    continue;
                }

                auto* frame = edgeFrames.data() + g * longest;
                // from counts the zeros before the signal and to marks where the signal's samples
                // end in this frame. For half = 8192 and start = 1024, from is 7168 and position
                // 7168 receives sample 0. Raising to to at least from keeps the copied range from
                // running backwards.
                const auto from = std::min (longest, start < half ? half - start : 0);
                const auto to = std::max (from, std::min (longest, half + sampleCount > start ? half + sampleCount - start : 0));
                std::fill (frame, frame + from, 0.0f);
                std::copy (samples + (start + from - half), samples + (start + to - half), frame + from);
                std::fill (frame + to, frame + longest, 0.0f);
                frames[g] = frame;
            }

            for (int i = 0; i < r.nBins; ++i)
            {
                const auto padded = CqtKernel::paddedLength (std::min (kernel->lengths[(size_t) i], n));
                // Each bin reads just its own padded length from the frames, so the short filters
                // of high bins cost far less than those of low bins.
                OnLanes<filterProductBody>::run (kernel->filters.data() + offsets[(size_t) i], padded, frames, acc);

                // Stops at count, so the sums of the silent slots are dropped. Frame g's real
                // lanes start at g x 8 in acc and its imaginary ones at (4 + g) x 8; the result is
                // stored with all frames of a bin side by side.
                for (int g = 0; g < count; ++g)
                    r.values[(size_t) i * (size_t) r.nFrames + (size_t) (first + g)]
                        = Complex (laneSum (acc + (size_t) g * cqtLanes), laneSum (acc + (cqtFrameGroup + (size_t) g) * cqtLanes));
            }

            // Called on the caller's thread once the group is finished. The extra test for the
            // last frame makes the final report exactly 1, whatever the step.
            if (progress != nullptr)
                for (int f = first; f < first + count; ++f)
                    if (f % step == 0 || f == r.nFrames - 1)
                        progress ((float) (f + 1) / (float) r.nFrames);
        }

        return r;
    }
} // namespace

CqtResult cqt (const Audio& audio, const CqtParams& p, const std::function<void (float)>& progress)
{
    if (audio.empty())
        invalid();

    // Checked before the kernel is looked up, so that unusable parameters neither reach the build
    // nor enter the shared cache.
    checkCqtParams (p);
    return cqtOfSamples (audio.data(), audio.length, audio.sampleRate, p, progress);
}

//==============================================================================
float median (float* values, std::size_t count)
{
    if (count == 0)
        return 0.0f;

    // nth_element rearranges the caller's buffer, so values must be a copy that may be scrambled.
    // It leaves nothing larger before the middle, which is why the even case can take the maximum
    // of that part: 4, 1, 3, 2 gives 3 and 2, so 2.5.
    const auto middle = values + count / 2;
    std::nth_element (values, middle, values + count);

    if (count % 2 == 1)
        return *middle;

    return 0.5f * (*middle + *std::max_element (values, middle));
}

void parallelFor (int n, const std::function<void (int, int)>& body)
{
    // hardware_concurrency may answer 0 when the count is unknown; the other overload then runs
    // everything on the calling thread.
    parallelFor (n, (int) std::thread::hardware_concurrency(), body);
}

// Splits 0 to n into ranges [begin, end) and returns when all are done. body runs at the same time
// on several threads, so its ranges may share only data they do not write, and it must not throw
// there, since an exception leaving a thread ends the program. With n = 0 it is still called once,
// with an empty range.
void parallelFor (int n, int workers, const std::function<void (int, int)>& body)
{
    if (workers < 2 || n < 2)
    {
        body (0, n);
        return;
    }

    workers = std::min (workers, n);
    // Rounded up, so the workers always cover n, though the last ones may get nothing: 5 items on
    // 4 workers make chunks of 2, giving 0-2, 2-4 and 4-5, and the fourth worker is never started.
    const auto chunk = (n + workers - 1) / workers;
    std::vector<std::thread> threads;

    for (int i = 0; i < workers; ++i)
    {
        const auto begin = i * chunk, end = std::min (n, begin + chunk);

        if (begin >= end)
            break;

        try
        {
            // The treatment of denormals is a setting of each thread, so it has to be made inside
            // the new one. body can be captured by reference because the joins below outlast every
            // use of it.
            threads.emplace_back ([&body, begin, end] { const ostrevane::ScopedFlushDenormals noDenormals; body (begin, end); });
        }
        catch (const std::system_error&)
        {
            // No thread to be had: the rest runs here.
            body (begin, n);
            break;
        }
    }

    // Joining is required before the vector goes, as destroying a running std::thread terminates
    // the program, and it is what makes the results complete on return.
    for (auto& t : threads)
        t.join();
}

namespace
{
    /** The buffers of one median worker, allocated before its loop. */
    struct MedianScratch
    {
        // Holds the storage of both filter variants: window for the shrinking edges, single for
        // the one sorted window, and sorted for eight interleaved windows, whose two extra rows
        // are the infinite guards. Each worker needs its own.
        explicit MedianScratch (int kernel)
            : window ((size_t) kernel), sorted ((size_t) (kernel + 2) * 8)
        {
            single.reserve ((size_t) kernel + 1);
        }

        std::vector<float> window, sorted, single;
    };

    /** The median filter of one contiguous sequence; windows shrink at the edges. */
    void medianOfSequence (const float* x, float* y, int length, int kernel, MedianScratch& scratch)
    {
        // kernel is odd, so a full window of h values on each side plus the centre is exactly
        // kernel long.
        const auto h = kernel / 2;
        auto& window = scratch.window;
        auto& sorted = scratch.single;

        // The edges, whose windows shrink: each copied and partially sorted.
        const auto edge = [&] (int i)
        {
            // With a kernel of 5, position 0 sees values 0 to 2 and position 1 sees 0 to 3, an
            // even count whose middle two are averaged. The copy is needed because median reorders
            // what it is given.
            const auto from = std::max (0, i - h), to = std::min (length, i + h + 1);
            std::copy (x + from, x + to, window.begin());
            y[i] = median (window.data(), (size_t) (to - from));
        };

        for (int i = 0; i < std::min (length, h); ++i)
            edge (i);

        // The middle: one sorted window, one value out and one in per step.
        if (2 * h < length)
        {
            // Reached only when a full window fits into the sequence. The vector was reserved
            // beforehand, so these insertions do not allocate.
            sorted.clear();

            for (int j = 0; j <= 2 * h; ++j)
                sorted.insert (std::upper_bound (sorted.begin(), sorted.end(), x[j]), x[j]);

            y[h] = sorted[(size_t) h];

            // The outgoing value's place, found by bisection, takes the incoming one, which
            // then moves towards its own place: only the values between the two places
            // shift, instead of the window's tail twice.
            auto* w = sorted.data();
            const auto last = 2 * h;

            // From 1, 3, 5, 7, 9 with 3 leaving and 8 arriving, at starts on the 3, the 5 and 7
            // move down one place and 8 lands before the 9: 1, 5, 7, 8, 9. The window stays
            // sorted, so the median is its slot h.
            for (int i = h + 1; i <= length - h - 1; ++i)
            {
                const auto in = x[i + h];
                auto at = (int) (std::lower_bound (w, w + last + 1, x[i - h - 1]) - w);

                if (in > w[at])
                {
                    for (; at < last && w[at + 1] < in; ++at)
                        w[at] = w[at + 1];
                }
                else
                {
                    for (; at > 0 && w[at - 1] > in; --at)
                        w[at] = w[at - 1];
                }

                w[at] = in;
                y[i] = w[h];
            }
        }

        // Starting no earlier than h matters for sequences too short for a full window: the first
        // loop has done the positions below h, and this one takes over there without repeating or
        // skipping any.
        for (int i = std::max (h, length - h); i < length; ++i)
            edge (i);
    }

    // Unaligned lanes; nothing of this type crosses a call, so the clones share one ABI.
    using MedianLanes = float __attribute__ ((vector_size (8 * sizeof (float)), aligned (alignof (float))));
    constexpr int medianLaneCount = 8;

    /** The median filter of eight sequences at once, lane r of position i at x[i x stride
        + r] and its median to y[i x outStride + r], windows shrinking at both ends as in
        medianOfSequence. Each lane keeps its window sorted in kernel slots, empty slots
        holding +inf, between a -inf and a +inf guard row (sorted holds (kernel + 2) x 8
        floats); a value goes in and out by one pass over the slots without branches:
          in:   S'[j] = min (S[j], max (S[j - 1], v))    (the values above v move up one)
          out:  S'[j] = S[j] < v ? S[j] : S[j + 1]      (the values from v's place move down one)
        and a middle step does both in one pass. The windows hold the values the
        one-sequence filter holds and an even count averages its middle two the same way,
        so the medians are the same. Inlined into one copy per instruction set. */
    __attribute__ ((always_inline)) inline void medianLanesBody (const float* x, std::size_t stride, float* y, std::size_t outStride,
                                                                int length, int kernel, float* sorted)
    {
        using V = MedianLanes;
        using Ptr = V*;
        using ConstPtr = const V*;
        constexpr auto lanes = (std::size_t) medianLaneCount;
        const auto h = kernel / 2;
        const auto slots = (std::size_t) kernel;
        const V lowest = V {} - std::numeric_limits<float>::infinity(), highest = V {} + std::numeric_limits<float>::infinity();
        auto* window = sorted + lanes;      // slot j of every lane at window + j x 8

        *Ptr (sorted) = lowest;

        // Runs one row beyond the kernel's slots to write the upper guard, which remove and
        // replace read as the next row when they reach the last slot.
        for (std::size_t j = 0; j <= slots; ++j)
            *Ptr (window + j * lanes) = highest;

        const auto insert = [&] (const V& v) __attribute__ ((always_inline))
        {
            V previous = lowest;

            // previous keeps the old content of the slot below, which has already been
            // overwritten. Inserting 2 into 1, 3, inf gives min (1, 2) = 1, min (3, max (1, 2)) =
            // 2 and min (inf, max (3, 2)) = 3.
            for (std::size_t j = 0; j < slots; ++j)
            {
                const V current = *ConstPtr (window + j * lanes);
                const V above = previous > v ? previous : v;
                *Ptr (window + j * lanes) = current < above ? current : above;
                previous = current;
            }
        };

        const auto remove = [&] (const V& v) __attribute__ ((always_inline))
        {
            V current = *ConstPtr (window);

            // v must be in the window, or a value that belongs there is lost. Taking 2 out of 1,
            // 2, 3 keeps the 1, replaces the 2 by 3, and draws the guard's inf into the last slot.
            for (std::size_t j = 0; j < slots; ++j)
            {
                const V next = *ConstPtr (window + (j + 1) * lanes);
                *Ptr (window + j * lanes) = current < v ? current : next;
                current = next;
            }
        };

        const auto replace = [&] (const V& out, const V& in) __attribute__ ((always_inline))
        {
            V current = *ConstPtr (window), previousKept = lowest;

            // kept is the slot as remove would leave it, and the in formula is applied to that at
            // once. For 1, 3, 5 with 3 out and 6 in, kept runs 1, 5, inf and the slots become 1,
            // 5, 6.
            for (std::size_t j = 0; j < slots; ++j)
            {
                const V next = *ConstPtr (window + (j + 1) * lanes);
                const V kept = current < out ? current : next;
                const V above = previousKept > in ? previousKept : in;
                *Ptr (window + j * lanes) = kept < above ? kept : above;
                previousKept = kept;
                current = next;
            }
        };

        int first = 0, end = 0;     // the window holds positions [first, end)

        for (int i = 0; i < length; ++i)
        {
            const auto wantedEnd = std::min (length, i + h + 1), wantedFirst = std::max (0, i - h);

            // Holds in the middle of the sequence, where both ends of the window advance by one.
            // Near the start only values enter and near the end only values leave, which the two
            // loops below handle; after a replace they find nothing to do.
            if (end < wantedEnd && first < wantedFirst)
            {
                replace (*ConstPtr (x + (std::size_t) first * stride), *ConstPtr (x + (std::size_t) end * stride));
                ++first;
                ++end;
            }

            for (; end < wantedEnd; ++end)
                insert (*ConstPtr (x + (std::size_t) end * stride));

            for (; first < wantedFirst; ++first)
                remove (*ConstPtr (x + (std::size_t) first * stride));

            // Empty slots hold inf and sort last, so the first count slots are the real window.
            // With a kernel of 5, position 1 has four values and averages slots 1 and 2.
            const auto count = (std::size_t) (end - first);
            const V middle = *ConstPtr (window + count / 2 * lanes);
            *Ptr (y + (std::size_t) i * outStride) = count % 2 == 1 ? middle : 0.5f * (middle + *ConstPtr (window + (count / 2 - 1) * lanes));
        }
    }


    /** Eight sequences filtered whole, in lanes. */
    void medianOfEightSequences (const float* x, std::size_t stride, float* y, std::size_t outStride, int length, int kernel,
                                 MedianScratch& scratch)
    {
        OnLanes<medianLanesBody>::run (x, stride, y, outStride, length, kernel, scratch.sorted.data());
    }

    // An even kernel is refused because its window would have no centre, and the code above sizes
    // windows as 2h + 1 slots.
    void checkMedianArguments (const float* data, int kernel)
    {
        if (data == nullptr || kernel <= 0 || kernel % 2 == 0)
            invalid();
    }

    /** Columns are gathered this many at a time, so that every read and write of the
        bin-major matrix covers whole cache lines instead of one float per line. */
    constexpr int columnTile = 16;
} // namespace

namespace
{
    /** The filters into out (nBins x nFrames, every value written), after the checks. */
    void medianFilterTimeInto (const float* m, int nBins, int nFrames, int kernel, int workers, float* out)
    {
        // Rows are split among workers, each writing only its own rows of out. The scratch is made
        // once per worker, so the row loops do not allocate.
        parallelFor (nBins, workers, [&] (int begin, int end)
        {
            MedianScratch scratch (kernel);
            const auto lanes = (size_t) medianLaneCount, frames = (size_t) nFrames;

            // Eight rows at a time, interleaved so that each step reads one row of lanes; a
            // last group overlaps the one before it rather than leaving rows to one-by-one.
            if (end - begin >= medianLaneCount)
            {
                std::vector<float> rows (frames * lanes), filtered (frames * lanes);

                for (int first = begin; first < end; first += medianLaneCount)
                {
                    // 20 rows are done as groups starting at 0, 8 and 12. Rows 12 to 15 are
                    // computed twice from the untouched input and get the same values, and the
                    // overlap stays inside one worker's range.
                    const auto k0 = (size_t) std::min (first, end - medianLaneCount);

                    // Puts value t of the eight rows side by side, the layout the lane filter
                    // reads with a stride of 8; the loops after the filter undo it.
                    for (size_t r = 0; r < lanes; ++r)
                        for (size_t t = 0; t < frames; ++t)
                            rows[t * lanes + r] = m[(k0 + r) * frames + t];

                    medianOfEightSequences (rows.data(), lanes, filtered.data(), lanes, nFrames, kernel, scratch);

                    for (size_t r = 0; r < lanes; ++r)
                        for (size_t t = 0; t < frames; ++t)
                            out[(k0 + r) * frames + t] = filtered[t * lanes + r];
                }

                return;
            }

            // Reached with fewer than eight rows in the range. A row is already contiguous, so it
            // is filtered directly without copying.
            for (int k = begin; k < end; ++k)
                medianOfSequence (m + (size_t) k * frames, out + (size_t) k * frames, nFrames, kernel, scratch);
        });
    }

    void medianFilterFrequencyInto (const float* m, int nBins, int nFrames, int kernel, int workers, float* out)
    {
        parallelFor (nFrames, workers, [&] (int begin, int end)
        {
            MedianScratch scratch (kernel);

            // Eight neighbouring columns are eight lanes of each row; a last group overlaps
            // the one before it rather than leaving columns to one-by-one.
            if (end - begin >= medianLaneCount)
            {
                for (int first = begin; first < end; first += medianLaneCount)
                {
                    const auto t0 = (size_t) std::min (first, end - medianLaneCount);
                    // Values of neighbouring columns already lie side by side in each row, so no
                    // interleaving is needed: the stride is a whole row, nFrames, and the length
                    // is the number of bins.
                    medianOfEightSequences (m + t0, (size_t) nFrames, out + t0, (size_t) nFrames, nBins, kernel, scratch);
                }

                return;
            }

            std::vector<float> columns ((size_t) columnTile * (size_t) nBins), filtered (columns.size());

            for (int first = begin; first < end; first += columnTile)
            {
                const auto width = std::min (columnTile, end - first);

                // For a range of fewer than eight columns: each is gathered into a contiguous run,
                // because medianOfSequence reads consecutive floats, and scattered back after
                // filtering.
                for (int k = 0; k < nBins; ++k)
                    for (int t = 0; t < width; ++t)
                        columns[(size_t) t * (size_t) nBins + (size_t) k] = m[(size_t) k * (size_t) nFrames + (size_t) (first + t)];

                for (int t = 0; t < width; ++t)
                    medianOfSequence (columns.data() + (size_t) t * (size_t) nBins, filtered.data() + (size_t) t * (size_t) nBins,
                                      nBins, kernel, scratch);

                for (int k = 0; k < nBins; ++k)
                    for (int t = 0; t < width; ++t)
                        out[(size_t) k * (size_t) nFrames + (size_t) (first + t)] = filtered[(size_t) t * (size_t) nBins + (size_t) k];
            }
        });
    }
} // namespace

// kernel is tested with both calls; the second one is there for the null test of out. The median
// runs along each bin's row of frames.
void medianFilterTime (const float* m, int nBins, int nFrames, int kernel, int workers, float* out)
{
    checkMedianArguments (m, kernel);
    checkMedianArguments (out, kernel);
    medianFilterTimeInto (m, nBins, nFrames, kernel, workers, out);
}

// m and out must not overlap: the lane filter reads a value from m again when it leaves the
// window, after medians for earlier positions have been written to out.
void medianFilterFrequency (const float* m, int nBins, int nFrames, int kernel, int workers, float* out)
{
    checkMedianArguments (m, kernel);
    checkMedianArguments (out, kernel);
    medianFilterFrequencyInto (m, nBins, nFrames, kernel, workers, out);
}

// Allocates the result itself, so only m and kernel need checking, and that happens before the
// allocation.
std::vector<float> medianFilterTime (const float* m, int nBins, int nFrames, int kernel, int workers)
{
    checkMedianArguments (m, kernel);
    std::vector<float> out ((size_t) nBins * (size_t) nFrames, 0.0f);
    medianFilterTimeInto (m, nBins, nFrames, kernel, workers, out.data());
    return out;
}

std::vector<float> medianFilterFrequency (const float* m, int nBins, int nFrames, int kernel, int workers)
{
    checkMedianArguments (m, kernel);
    std::vector<float> out ((size_t) nBins * (size_t) nFrames, 0.0f);
    medianFilterFrequencyInto (m, nBins, nFrames, kernel, workers, out.data());
    return out;
}

std::vector<float> medianFilterTime (const float* m, int nBins, int nFrames, int kernel)
{
    return medianFilterTime (m, nBins, nFrames, kernel, (int) std::thread::hardware_concurrency());
}

std::vector<float> medianFilterFrequency (const float* m, int nBins, int nFrames, int kernel)
{
    return medianFilterFrequency (m, nBins, nFrames, kernel, (int) std::thread::hardware_concurrency());
}

namespace
{
    /** A filtered magnitude raised to the mask's power; a square is one exact product. */
    inline float raised (float x, float power)
    {
        return power == 2.0f ? x * x : std::pow (x, power);
    }

    /** The harmonic and percussive mask values for one cell. */
    inline std::pair<float, float> hpssMasks (float h, float p, const HpssConfig& c)
    {
        const auto hp = raised (h, c.power), pp = raised (p, c.power);

        if (c.softMask)
        {
            // The small constant keeps a silent cell from dividing 0 by 0; both masks are then 0.
            // With h = 3, p = 1, a power of 2 and margins of 1, the masks are 9 / 10 and 1 / 10,
            // so the energy is shared instead of assigned.
            const auto a = c.harmonicMargin * hp, b = c.percussiveMargin * pp, d = a + b + 1.0e-10f;
            return { a / d, b / d };
        }

        // The hard mask gives the whole cell to one side, a tie going to the harmonic part, and
        // does not use the margins.
        const auto maskH = hp >= pp ? 1.0f : 0.0f;
        return { maskH, 1.0f - maskH };
    }

    /** The two filtered magnitudes the masks are built from. */
    std::pair<std::vector<float>, std::vector<float>> filteredMagnitudes (Spectrogram& s, const HpssConfig& c)
    {
        if (s.nFrames == 0 || s.nBins == 0)
            invalid();

        const auto& m = s.magnitude();
        // A median along time keeps tones that last and removes short clicks; along frequency it
        // keeps broadband clicks and removes narrow tones. The first result therefore estimates
        // the harmonic part, the second the percussive one.
        return { medianFilterTime (m.data(), s.nBins, s.nFrames, c.harmonicKernel),
                 medianFilterFrequency (m.data(), s.nBins, s.nFrames, c.percussiveKernel) };
    }

    // Copies the layout but not the spectrum: values has the right size and is left for the caller
    // to fill.
    Spectrogram shapedLike (const Spectrogram& s)
    {
        Spectrogram out;
        out.nBins = s.nBins;
        out.nFrames = s.nFrames;
        out.fftSize = s.fftSize;
        out.hopLength = s.hopLength;
        out.sampleRate = s.sampleRate;
        out.winLength = s.fftSize;
        out.values.resize (s.values.size());
        return out;
    }
} // namespace

std::pair<Spectrogram, Spectrogram> hpssSpectrogram (Spectrogram& s, const HpssConfig& c)
{
    const auto [h, p] = filteredMagnitudes (s, c);
    auto harmonic = shapedLike (s), percussive = shapedLike (s);

    for (size_t i = 0; i < s.values.size(); ++i)
    {
        // The masks are real factors on complex values, so both parts keep the phase of the input
        // and can be transformed back directly.
        const auto [maskH, maskP] = hpssMasks (h[i], p[i], c);
        harmonic.values[i] = s.values[i] * maskH;
        percussive.values[i] = s.values[i] * maskP;
    }

    return { std::move (harmonic), std::move (percussive) };
}

Spectrogram harmonicSpectrogram (Spectrogram& s, const HpssConfig& c)
{
    // Both filters are still needed, since the harmonic mask weighs one against the other. What is
    // saved compared with hpssSpectrogram is the percussive spectrum.
    const auto [h, p] = filteredMagnitudes (s, c);
    auto harmonic = shapedLike (s);

    for (size_t i = 0; i < s.values.size(); ++i)
        harmonic.values[i] = s.values[i] * hpssMasks (h[i], p[i], c).first;

    return harmonic;
}

namespace
{
    /** The overlap-add of every frame's inverse transform into y (nFft + (nFrames - 1) x
        hopLength values, divided by the summed squared window wherever that is above
        1e-8), for a spectrogram with frames and bins. Answers the range of y that the
        centring trim keeps: [nFft / 2, end), or all of y when that is empty. */
    std::pair<size_t, size_t> overlapAdd (const Spectrogram& s, int targetLength, WindowType type, std::vector<float>& y, bool inWorkspace)
    {
        const auto nFft = s.fftSize;
        // A winLength of 0 stands for the full transform size. A shorter window is centred in the
        // frame, 1024 in 2048 starting at 512, so wl must not exceed nFft.
        const auto wl = s.winLength > 0 ? s.winLength : nFft;
        std::vector<float> window ((size_t) nFft, 0.0f);
        const auto& shape = cachedWindow (type, wl);
        std::copy (shape.begin(), shape.end(), window.begin() + (nFft - wl) / 2);

        // Long enough for the last frame to end exactly at the end: 10 frames of 2048 at a hop of
        // 512 need 2048 + 9 x 512 = 6656 values.
        const auto outLength = (size_t) nFft + (size_t) (s.nFrames - 1) * (size_t) s.hopLength;

        if (inWorkspace)
            y = workspace::takeFloats (outLength);
        else
            y.resize (outLength);

        // One of the two stores is given the length and the other stays empty, so that callers
        // outside the workspace hold none of its buffers. Both output and sums are cleared below,
        // as the overlap-add only ever adds to them.
        workspace::Lease<float> wsum (inWorkspace ? outLength : 0);
        std::vector<float> ownSums (inWorkspace ? 0 : outLength);
        auto* sums = inWorkspace ? wsum.data() : ownSums.data();
        std::fill (y.begin(), y.end(), 0.0f);
        std::fill (sums, sums + outLength, 0.0f);

        // Frames are gathered a group at a time, reading each bin's row in runs rather than
        // one value per row; they are still added in order.
        constexpr int group = 16;
        std::vector<Complex> halves ((size_t) group * (size_t) s.nBins);
        std::vector<float> frame ((size_t) nFft);
        FFT fft (nFft);

        for (int first = 0; first < s.nFrames; first += group)
        {
            const auto count = std::min (group, s.nFrames - first);

            // The spectrogram keeps a bin's frames together but the inverse transform reads a
            // frame's bins together, so this turns the group round. inverse reads nFft / 2 + 1
            // bins, which nBins has to match.
            for (int k = 0; k < s.nBins; ++k)
                for (int g = 0; g < count; ++g)
                    halves[(size_t) g * (size_t) s.nBins + (size_t) k] = s.values[(size_t) k * (size_t) s.nFrames + (size_t) (first + g)];

            for (int g = 0; g < count; ++g)
            {
                fft.inverse (halves.data() + (size_t) g * (size_t) s.nBins, frame.data());
                const auto offset = (size_t) (first + g) * (size_t) s.hopLength;
                auto* out = y.data() + offset;
                auto* w2 = sums + offset;

                // The frame is windowed a second time here, after the window it was analysed with,
                // so each sample carries the squared window as its weight. Summing the same
                // squares in w2 gives the divisor that takes the weight out again.
                multiplyAdd (out, window.data(), frame.data(), (size_t) nFft);
                multiplyAdd (w2, window.data(), window.data(), (size_t) nFft);
            }
        }

        // Where almost no window reaches, as at the outer ends, dividing by the tiny sum would
        // blow up rounding errors, so those samples stay as they are.
        for (size_t k = 0; k < outLength; ++k)
            if (sums[k] > 1.0e-8f)
                y[k] /= sums[k];

        const auto start = (size_t) (nFft / 2);
        // Without a target, as much is cut from the end as from the start: 6656 values at nFft =
        // 2048 keep 1024 to 5632. A target of 5000 keeps 1024 to 6024. A single frame without a
        // target would leave nothing, which is when all is kept.
        const auto end = targetLength > 0 ? std::min (outLength, (size_t) targetLength + start) : outLength - start;

        if (start < end && start < outLength)
            return { start, end };

        return { 0, outLength };
    }
} // namespace

Audio spectrogramToAudio (const Spectrogram& s, int targetLength, WindowType type)
{
    if (s.nFrames == 0 || s.nBins == 0)
        return {};

    std::vector<float> y;
    const auto [start, end] = overlapAdd (s, targetLength, type, y, false);

    // When nothing is trimmed the buffer can be moved into the result; otherwise only the kept
    // range is copied.
    if (start == 0 && end == y.size())
        return Audio::fromVector (std::move (y), s.sampleRate);

    return Audio::fromVector (std::vector<float> (y.begin() + (std::ptrdiff_t) start, y.begin() + (std::ptrdiff_t) end), s.sampleRate);
}

HarmonicPercussive separateHarmonicPercussive (const Audio& audio, const HpssConfig& c, const StftConfig& stftConfig)
{
    if (audio.empty())
        invalid();

    auto s = stft (audio, stftConfig);
    const auto [h, p] = hpssSpectrogram (s, c);
    // Passing the input's length as the target cuts off the padding at the end, so neither part is
    // longer than the input.
    return { spectrogramToAudio (h, (int) audio.length, WindowType::Hann), spectrogramToAudio (p, (int) audio.length, WindowType::Hann) };
}

//==============================================================================
float Chroma::at (int row, int column) const
{
    if (row < 0 || row >= nChroma || column < 0 || column >= nFrames)
        invalid();

    return values[(size_t) row * (size_t) nFrames + (size_t) column];
}

std::array<float, 12> Chroma::meanVector() const
{
    std::array<float, 12> mean {};

    // Answers zeros for a chroma without 12 rows or without frames, so a caller cannot tell these
    // from silence and has to test the sizes itself if that matters.
    if (nChroma != 12 || nFrames == 0)
        return mean;

    for (int p = 0; p < 12; ++p)
    {
        float sum = 0.0f;

        for (int f = 0; f < nFrames; ++f)
            sum += values[(size_t) p * (size_t) nFrames + (size_t) f];

        mean[(size_t) p] = sum / (float) nFrames;
    }

    return mean;
}

std::vector<float> chromaFromCqt (CqtResult& r, int nChroma)
{
    if (r.nFrames == 0 || r.nBins == 0)
        return {};

    // Filled on the first call and reused by later ones, so a change to r.values after that is not
    // seen unless magnitudeCache is emptied.
    if (r.magnitudeCache.empty())
    {
        r.magnitudeCache.resize (r.values.size());

        magnitudes (r.values.data(), r.values.size(), r.magnitudeCache.data());
    }

    std::vector<float> out ((size_t) nChroma * (size_t) r.nFrames, 0.0f);

    // Bins an octave apart fall on the same row, provided the transform has nChroma bins per
    // octave. With 84 bins and 12 rows each row sums seven octaves, and row 0 is the pitch class
    // of the lowest bin.
    for (int j = 0; j < r.nBins; ++j)
        for (int f = 0; f < r.nFrames; ++f)
            out[(size_t) (j % nChroma) * (size_t) r.nFrames + (size_t) f] += r.magnitudeCache[(size_t) j * (size_t) r.nFrames + (size_t) f];

    for (int f = 0; f < r.nFrames; ++f)
    {
        float m = 0.0f;

        for (int p = 0; p < nChroma; ++p)
            m = std::max (m, out[(size_t) p * (size_t) r.nFrames + (size_t) f]);

        // Scales each frame so its strongest class is 1, which makes loud and quiet passages
        // comparable. Near-silent frames are left alone, since scaling them would raise noise to
        // full strength.
        if (m > 1.0e-6f)
            for (int p = 0; p < nChroma; ++p)
                out[(size_t) p * (size_t) r.nFrames + (size_t) f] /= m;
    }

    return out;
}

std::vector<Biquad> butterworthHighpass (float fc, int sr)
{
    // The cutoff has to lie between 0 and half the sample rate, both excluded. Written as
    // negations, the tests also refuse a NaN.
    if (! (fc > 0.0f) || sr <= 0 || ! (fc < (float) sr * 0.5f))
        invalid();

    const auto w = (float) twoPi * fc / (float) sr;
    const auto c = std::cos (w), s = std::sin (w);
    std::vector<Biquad> sections;

    // The two divisors are the 2Q values of the section pair that makes up a fourth-order
    // Butterworth filter, so both sections are needed together. In each one b0 + b1 + b2 is 0,
    // which removes a constant offset entirely.
    for (const auto twoQ : { 1.0823922f, 2.613126f })
    {
        const auto alpha = s / twoQ, a0 = 1.0f + alpha;
        Biquad b;
        b.b0 = b.b2 = ((1.0f + c) / 2.0f) / a0;
        b.b1 = -(1.0f + c) / a0;
        b.a1 = -2.0f * c / a0;
        b.a2 = (1.0f - alpha) / a0;
        sections.push_back (b);
    }

    return sections;
}

namespace
{
    /** One section over count values, in place: each output is written where its input was
        read, after the input was used. */
    void applyBiquadInPlace (float* x, std::size_t count, const Biquad& b)
    {
        float s1 = 0.0f, s2 = 0.0f;

        for (size_t n = 0; n < count; ++n)
        {
            const auto in = x[n];
            const auto out = b.b0 * in + s1;
            // s1 must be updated before s2, as it takes s2 from the previous sample. Both start at
            // 0, so each run begins as if silence had come before it.
            s1 = b.b1 * in - b.a1 * out + s2;
            s2 = b.b2 * in - b.a2 * out;
            x[n] = out;
        }
    }

    /** filtfilt over count values in place. */
    void filtfiltInPlace (float* x, std::size_t count, const std::vector<Biquad>& sections)
    {
        for (const auto& b : sections)
        {
            // Running every section forwards and then backwards cancels its delay, so onsets stay
            // where they are, and applies its attenuation twice. At the cutoff the whole chain
            // passes half the amplitude instead of about 0.707.
            applyBiquadInPlace (x, count, b);
            std::reverse (x, x + count);
            applyBiquadInPlace (x, count, b);
            std::reverse (x, x + count);
        }
    }

    /** preEmphasis in place, from the end so that every difference reads its input. */
    void preEmphasisInPlace (float* x, std::size_t count, float c)
    {
        // The condition tests n before lowering it, so the body sees count - 1 down to 1. x[0] has
        // no predecessor and stays unchanged, and a count of 0 does nothing.
        for (size_t n = count; n-- > 1;)
            x[n] = x[n] - c * x[n - 1];
    }
} // namespace

std::vector<float> applyBiquad (const float* x, std::size_t count, const Biquad& b)
{
    // Tested before the pointer, so a null pointer with no samples is accepted and gives an empty
    // result.
    if (count == 0)
        return {};

    if (x == nullptr)
        invalid();

    std::vector<float> y (x, x + count);
    applyBiquadInPlace (y.data(), count, b);
    return y;
}

std::vector<float> filtfilt (const float* x, std::size_t count, const std::vector<Biquad>& sections)
{
    // Unlike applyBiquad and preEmphasis, this treats an empty signal as an error, and an empty
    // list of sections too.
    if (x == nullptr || count == 0 || sections.empty())
        invalid();

    std::vector<float> y (x, x + count);
    filtfiltInPlace (y.data(), count, sections);
    return y;
}

std::vector<float> preEmphasis (const float* x, std::size_t count, float c)
{
    if (count == 0)
        return {};

    if (x == nullptr)
        invalid();

    std::vector<float> y (x, x + count);
    preEmphasisInPlace (y.data(), count, c);
    return y;
}

//==============================================================================
namespace
{
    // Semitones above the root, indexed by quality from 0 to 8. The order carries meaning:
    // triadTemplates takes the first four, matchTemplates treats 0 to 3 as triads, and
    // scoreTemplate casts the index to ChordQuality. The index is not checked.
    const std::vector<int>& tonesOf (int quality)
    {
        static const std::vector<int> tones[] { { 0, 4, 7 }, { 0, 3, 7 }, { 0, 3, 6 }, { 0, 4, 8 }, { 0, 4, 7, 10 },
                                                { 0, 4, 7, 11 }, { 0, 3, 7, 10 }, { 0, 2, 7 }, { 0, 5, 7 } };
        return tones[quality];
    }

    std::vector<ChordTemplate> makeTemplates (int qualities)
    {
        std::vector<ChordTemplate> list;

        for (int root = 0; root < 12; ++root)
            for (int q = 0; q < qualities; ++q)
            {
                ChordTemplate t { root, q, {} };

                // Tones wrap round the octave: root 9 with quality 1 sets classes 9, 0 and 4.
                // Among the triads this template is number 9 x 4 + 1 = 37.
                for (auto tone : tonesOf (q))
                    t.weights[(size_t) ((root + tone) % 12)] = 1.0f;

                list.push_back (t);
            }

        return list;
    }
} // namespace

const std::vector<ChordTemplate>& chordTemplates()
{
    // Built on first use and kept for the whole run, which lets a ChordRecognizer hold just a
    // pointer to the list. Twelve roots by nine qualities make 108 templates.
    static const auto list = makeTemplates (9);
    return list;
}

const std::vector<ChordTemplate>& triadTemplates()
{
    static const auto list = makeTemplates (4);
    return list;
}

// Rates how well a chroma vector fits a chord: the cosine of the angle between them, adjusted by
// small musical bonuses and penalties. The result may exceed 1. A vector of ones on classes 0, 4
// and 7 against root 0, quality 0 gives 1 + 0.1 + 0.08 + 0.03 = 1.21, and matchTemplates cuts it
// to 1 at the end.
float scoreTemplate (const ChordTemplate& t, const std::array<float, 12>& x)
{
    float dot = 0.0f, xx = 0.0f, tt = 0.0f;

    for (size_t k = 0; k < 12; ++k)
    {
        dot += x[k] * t.weights[k];
        xx += x[k] * x[k];
        tt += t.weights[k] * t.weights[k];
    }

    const auto root = std::sqrt (xx * tt);

    // A silent vector has no direction, so it scores 0 for every template instead of dividing by
    // 0.
    if (root < 1.0e-10f)
        return 0.0f;

    const auto cosine = dot / root;
    float m = 0.0f;

    for (auto v : x)
        m = std::max (m, v);

    if (m < 1.0e-10f)
        return cosine;

    const auto at = [&] (int offset) { return x[(size_t) ((t.root + offset) % 12)]; };
    const auto q = (ChordQuality) t.quality;
    float score = cosine;

    // Rewards a strong root relative to the loudest class. This also separates chords the cosine
    // cannot: the augmented chords on 0, 4 and 8 contain the same three tones and differ only in
    // the root.
    if (const auto a = at (0) / m; a >= 0.4f)
        score += 0.1f * a;

    // third is the chord's own third and other the opposite one. A clear own third adds up to
    // 0.08, while an opposite third more than 1.2 times as strong costs 0.05, which keeps major
    // and minor on the same root apart.
    const auto thirdTerm = [&] (int third, int other)
    {
        float term = 0.0f;

        if (const auto a = at (third) / m; a >= 0.3f)
            term += 0.08f * a;

        if (at (other) > 1.2f * at (third))
            term -= 0.05f;

        return term;
    };

    // Qualities 7 and 8 have no third among their tones, so neither branch takes them.
    if (q == ChordQuality::Major || q == ChordQuality::Augmented || q == ChordQuality::Dominant7 || q == ChordQuality::Major7)
        score += thirdTerm (4, 3);
    else if (q == ChordQuality::Minor || q == ChordQuality::Diminished || q == ChordQuality::Minor7)
        score += thirdTerm (3, 4);

    if (const auto a = at (7) / m; a >= 0.25f)
        score += 0.03f * a;

    // Every class outside the chord that exceeds half the loudest one costs 0.02, so a template
    // that leaves strong tones unexplained loses ground.
    for (size_t k = 0; k < 12; ++k)
        if (t.weights[k] < 0.5f && x[k] > 0.5f * m)
            score -= 0.02f;

    // A fixed handicap: these two qualities have to fit clearly better than the alternatives to be
    // chosen.
    if (q == ChordQuality::Diminished || q == ChordQuality::Augmented)
        score -= 0.05f;

    return score;
}

ChordRecognizer::ChordRecognizer (const Chroma& c, const std::vector<float>& beatTimes, const ChordConfig& cfg)
    : templates (cfg.triadsOnly ? &triadTemplates() : &chordTemplates()), chroma (c), config (cfg)
{
    // Chords are matched at beats only if that is configured and there are beats; with an empty
    // list the frames are used, so a recording without a detected beat still gets chords.
    if (config.beatSync && ! beatTimes.empty())
        recognizeBeats (beatTimes);
    else
        recognizeFrames();
}

std::pair<int, float> ChordRecognizer::matchTemplates (const std::array<float, 12>& x) const
{
    int bestTriad = -1, bestExtended = -1;
    float triadScore = -1.0f, extendedScore = -1.0f;

    for (int i = 0; i < (int) templates->size(); ++i)
    {
        const auto& t = (*templates)[(size_t) i];
        const auto s = scoreTemplate (t, x);

        if (t.quality <= 3 && s > triadScore)        { triadScore = s; bestTriad = i; }
        else if (t.quality > 3 && s > extendedScore) { extendedScore = s; bestExtended = i; }
    }

    // A seventh chord contains a triad and easily scores close to it, so an extended chord must
    // lead by more than 0.15: against a triad at 0.9 it needs over 1.05, which is why scores are
    // limited only afterwards. For silence all scores are 0, and template 0 is returned with
    // confidence 0.
    const bool extended = bestExtended >= 0 && extendedScore > triadScore + 0.15f;
    const auto score = extended ? extendedScore : triadScore;
    return { extended ? bestExtended : bestTriad, score > 0.0f ? std::min (1.0f, score) : 0.0f };
}

std::array<float, 12> ChordRecognizer::meanOfFrames (int from, int to) const
{
    std::array<float, 12> mean {};

    for (int p = 0; p < 12; ++p)
    {
        float sum = 0.0f;

        for (int f = from; f < to; ++f)
            sum += chroma.at (p, f);

        // The range excludes to. An empty range gives zeros, as the divisor is at least 1; frames
        // outside the chroma make at() throw, so callers cut the range to the chroma first.
        mean[(size_t) p] = sum / (float) std::max (1, to - from);
    }

    return mean;
}

void ChordRecognizer::recognizeFrames()
{
    const auto n = chroma.nFrames;

    if (n == 0 || chroma.nChroma == 0)
        return;

    // Smoothing uses 2 x half + 1 frames, so an even w is widened by one. For 0.5 s at 22050 Hz
    // and a hop of 2048, w is 5 and half is 2, and each frame is averaged with two neighbours on
    // both sides.
    const auto w = std::max (1, (int) ((float) chroma.sampleRate * config.smoothingSec / (float) chroma.hopLength));
    const auto half = w / 2;
    std::vector<float> scores;

    for (int i = 0; i < n; ++i)
    {
        const auto [index, score] = matchTemplates (meanOfFrames (std::max (0, i - half), std::min (n, i + half + 1)));
        indices.push_back (index);
        scores.push_back (score);
    }

    const auto secondsPerFrame = (float) chroma.hopLength / (float) chroma.sampleRate;

    // Joins runs of equal template numbers: 5, 5, 5, 8 gives the frames 0 to 3 and 3 to 4. Each
    // segment ends where the next begins, and its confidence is the mean over its frames.
    for (int i = 0; i < n;)
    {
        int j = i;
        float sum = 0.0f;

        while (j < n && indices[(size_t) j] == indices[(size_t) i])
            sum += scores[(size_t) j++];

        const auto& t = (*templates)[(size_t) indices[(size_t) i]];
        segments.push_back ({ t.root, t.quality, (float) i * secondsPerFrame, (float) j * secondsPerFrame, sum / (float) (j - i) });
        i = j;
    }

    mergeSegments();
}

void ChordRecognizer::recognizeBeats (const std::vector<float>& beatTimes)
{
    const auto n = chroma.nFrames;

    if (n == 0 || chroma.nChroma == 0)
        return;

    std::vector<float> scores;
    const auto secondsPerFrame = (float) chroma.hopLength / (float) chroma.sampleRate;

    for (auto b : beatTimes)
    {
        // A beat time beyond the last frame is pulled back to it. The chord is then read from up
        // to five frames around the beat, fewer at either end of the chroma.
        const auto c = std::clamp ((int) (b / secondsPerFrame), 0, n - 1);
        const auto [index, score] = matchTemplates (meanOfFrames (std::max (0, c - 2), std::min (n, c + 3)));
        indices.push_back (index);
        scores.push_back (score);
    }

    const auto k = (int) beatTimes.size();

    for (int i = 0; i < k;)
    {
        int j = i;
        float sum = 0.0f;

        while (j < k && indices[(size_t) j] == indices[(size_t) i])
            sum += scores[(size_t) j++];

        const auto& t = (*templates)[(size_t) indices[(size_t) i]];
        // The last chord has no following beat to end it, so it is given half a second after the
        // last one. Nothing is reported before the first beat, and the times must be in ascending
        // order.
        const auto end = j < k ? beatTimes[(size_t) j] : beatTimes.back() + 0.5f;
        segments.push_back ({ t.root, t.quality, beatTimes[(size_t) i], end, sum / (float) (j - i) });
        i = j;
    }

    mergeSegments();
}

void ChordRecognizer::mergeSegments()
{
    if (segments.size() <= 1)
        return;

    std::vector<ChordSegment> merged;

    for (size_t i = 0; i < segments.size(); ++i)
    {
        const auto& s = segments[i];

        // A short segment is swallowed by the one before it. With none before it, it is dropped,
        // unless it is the last in the list, so a list made only of short segments still keeps
        // one.
        if (s.end - s.start < config.minSegmentSec)
        {
            if (! merged.empty())
            {
                merged.back().end = s.end;
                continue;
            }

            if (i + 1 < segments.size())
                continue;
        }

        // Rejoins a chord that a swallowed segment had interrupted: root 7 for 2 s, root 2 for 0.1
        // s and root 7 for 2 s become one chord of 4.1 s. Its confidence is the plain mean of the
        // two, not weighted by their lengths.
        if (! merged.empty() && merged.back().root == s.root && merged.back().quality == s.quality)
        {
            merged.back().end = s.end;
            merged.back().confidence = (merged.back().confidence + s.confidence) * 0.5f;
        }
        else
        {
            merged.push_back (s);
        }
    }

    segments = std::move (merged);
}

//==============================================================================
namespace
{
    // Entry k is the weight of the class k semitones above the tonic; mode 0 picks the first row
    // and mode 1 the second. A profile number other than 1 selects kk.
    const std::array<float, 12>& profileTable (int profile, int mode)
    {
        static const std::array<float, 12> kk[] {
            { 6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f, 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f },
            { 6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f, 2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f } };
        static const std::array<float, 12> temperley[] {
            { 5.0f, 2.0f, 3.5f, 2.0f, 4.5f, 4.0f, 2.0f, 4.5f, 2.0f, 3.5f, 1.5f, 4.0f },
            { 5.0f, 2.0f, 3.5f, 4.5f, 2.0f, 4.0f, 2.0f, 4.5f, 3.5f, 2.0f, 1.5f, 4.0f } };
        return profile == 1 ? temperley[mode] : kk[mode];
    }

    // Correlation of two vectors after their means are removed, between -1 and 1. It does not
    // depend on the scale of either, and a flat vector, which has no shape to compare, gives 0.
    float pearson (const std::array<float, 12>& x, const std::array<float, 12>& y)
    {
        float mx = 0.0f, my = 0.0f;

        for (size_t k = 0; k < 12; ++k) { mx += x[k]; my += y[k]; }

        mx /= 12.0f;
        my /= 12.0f;
        float num = 0.0f, sx = 0.0f, sy = 0.0f;

        for (size_t k = 0; k < 12; ++k)
        {
            num += (x[k] - mx) * (y[k] - my);
            sx += (x[k] - mx) * (x[k] - mx);
            sy += (y[k] - my) * (y[k] - my);
        }

        const auto root = std::sqrt (sx * sy);
        return root < 1.0e-10f ? 0.0f : num / root;
    }
} // namespace

KeyProfileDetector::KeyProfileDetector (const Chroma& chroma, int profile)
{
    if (chroma.nFrames == 0 || chroma.nChroma == 0)
        invalid();

    const auto mean = chroma.meanVector();

    for (int t = 0; t < 12; ++t)
    {
        for (int mode = 0; mode < 2; ++mode)
        {
            const auto& table = profileTable (profile, mode);
            std::array<float, 12> p {};

            // Turns the profile so that its entry 0 falls on tonic t: for t = 7, class 7 gets
            // entry 0 and class 6 gets entry 11.
            for (int k = 0; k < 12; ++k)
                p[(size_t) k] = table[(size_t) ((k - t + 12) % 12)];

            // Raises chosen degrees above the tonic t, so that a key whose main chord tones are
            // strong stands out from its close relatives, which share most of its scale.
            const auto weigh = [&] (int offset, float factor) { p[(size_t) ((t + offset) % 12)] *= factor; };

            if (mode == 0) { weigh (0, 1.5f); weigh (4, 1.3f); weigh (7, 1.2f); weigh (11, 1.0f); }
            else           { weigh (0, 1.1f); weigh (3, 1.3f); weigh (7, 1.2f); weigh (10, 1.2f); }

            float sum = 0.0f;

            for (auto v : p)
                sum += v;

            for (auto& v : p)
                v = sum > 1.0e-10f ? v / sum : 1.0f / 12.0f;

            candidates.push_back ({ t, mode, 0.0f, pearson (mean, p) });
        }
    }

    // Equal scores keep their generation order, so the key never depends on the sort.
    std::stable_sort (candidates.begin(), candidates.end(), [] (const KeyCandidate& a, const KeyCandidate& b) { return a.score > b.score; });

    for (auto& c : candidates)
        c.confidence = (c.score + 1.0f) * 0.5f;

    const auto s1 = candidates[0].score, s2 = candidates.size() > 1 ? candidates[1].score : 0.0f;
    // Half of the winner's confidence comes from its score and half from its lead, a lead of 0.2
    // counting in full: 0.8 ahead of 0.7 gives 0.45 + 0.25 = 0.7. The others keep the plain
    // conversion, so the runner-up may show a higher figure, 0.85 here.
    candidates[0].confidence = std::min (1.0f, (s1 + 1.0f) * 0.5f * 0.5f + std::min (1.0f, (s1 - s2) / 0.2f) * 0.5f);
    estimate = { candidates[0].root, candidates[0].mode, candidates[0].confidence };
}

// Scores all 24 keys by how many seconds of chords belong to them, with extra credit for main
// chords and for how the piece starts and ends. In each round a major key is tried and then its
// relative minor, and the best total wins.
KeyEstimate keyFromSegments (const std::vector<ChordSegment>& segments)
{
    if (segments.empty())
        return {};

    float total = 0.0f;

    for (const auto& s : segments)
        total += s.end - s.start;

    const auto count = segments.size();
    const auto& last = segments.back();
    const bool twoOrMore = count >= 2;
    const auto& previous = segments[twoOrMore ? count - 2 : 0];
    // A major chord followed by a final major chord five semitones higher, such as 7 and then 0,
    // points to the final root as tonic: (0 - 7 + 12) % 12 = 5. With fewer than two chords this
    // stays -1 and matches no key.
    const int cadenceRoot = twoOrMore && last.quality == 0 && previous.quality == 0 && (last.root - previous.root + 12) % 12 == 5 ? last.root : -1;
    const bool bookend = twoOrMore && segments.front().root == last.root && segments.front().quality == last.quality;
    const auto& first = segments.front();

    KeyEstimate key;
    float best = -1.0f;

    for (int i = 0; i < 12; ++i)
    {
        float major = 0.0f;

        for (const auto& s : segments)
        {
            // h is the chord's root counted in semitones from the tonic under test, so one set of
            // rules serves all 12 keys. Chords outside the key add nothing but are not punished.
            const auto h = (s.root - i + 12) % 12, q = s.quality;
            const auto d = s.end - s.start;
            const bool fits = (q == 0 && (h == 0 || h == 5 || h == 7)) || (q == 1 && (h == 2 || h == 4 || h == 9))
                           || (h == 11 && (q == 1 || q == 2));

            if (! fits)
                continue;

            major += d;

            // The tonic chord counts 1.5 times its length and the major chord on the fifth 1.3
            // times, which separates keys that share most of their chords.
            if (s.root == i && q == 0)  major += 0.5f * d;
            if (h == 7 && q == 0)       major += 0.3f * d;
        }

        // These three add up. A piece that starts and ends on a key's major chord and closes with
        // the cadence earns 0.85 of the whole duration on top of its chords.
        if (cadenceRoot == i)                                   major += 0.4f * total;
        if (bookend && first.quality == 0 && first.root == i)   major += 0.3f * total;
        if (first.quality == 0 && first.root == i)              major += 0.15f * total;

        // best starts at -1, so the first key is taken even with no fitting chord. The strict
        // comparison leaves ties with the key tried first, which favours a major key over its
        // relative minor.
        if (major > best)
        {
            best = major;
            key = { i, 0, 0.0f };
        }

        // The relative minor lies nine semitones up: major key 0 is followed by minor key 9.
        const auto o = (i + 9) % 12;
        float minor = 0.0f;

        for (const auto& s : segments)
        {
            const auto h = (s.root - o + 12) % 12, q = s.quality;
            const auto d = s.end - s.start;

            if (h == 0 && q == 1)                                       minor += 1.5f * d;
            else if (h == 2 && (q == 1 || q == 2))                      minor += d;
            else if ((h == 3 || h == 8 || h == 10) && q == 0)           minor += d;
            else if (h == 5 && q == 1)                                  minor += d;
            else if (h == 7 && q == 1)                                  minor += d;
            else if (h == 7 && q == 0)                                  minor += 1.3f * d;
        }

        if (minor > best)
        {
            best = minor;
            key = { o, 1, 0.0f };
        }
    }

    // The weights and bonuses can push the best score past the total duration, hence the limit of
    // 1.
    key.confidence = total > 0.0f ? std::min (1.0f, best / total) : 0.0f;
    return key;
}

// Settles on one key from the profile result k and the key the chords suggest. The rules are tried
// from top to bottom and the first that applies decides, so their order matters.
KeyEstimate reconcileKey (const KeyEstimate& k, const std::vector<ChordSegment>& segments)
{
    if (segments.empty())
        return k;

    const auto c = keyFromSegments (segments);

    // Agreement is rewarded: confidences of 0.7 and 0.6 give their mean plus 0.1, which is 0.75.
    if (c.root == k.root && c.mode == k.mode)
        return { k.root, k.mode, std::min (1.0f, (c.confidence + k.confidence) * 0.5f + 0.1f) };

    if (c.confidence > 0.7f && c.confidence > k.confidence)
        return c;

    const auto d = (c.root - k.root + 12) % 12;

    // Three semitones up or down is the distance between relative keys, such as major 0 and minor
    // 9, which share their scale and are easily confused. The surer one wins and a tie keeps the
    // profile's; the modes themselves are not compared.
    if (d == 3 || d == 9)
        return c.confidence > k.confidence ? c : k;

    // When the chords point to the major key a fifth above the profile's, the chords are believed
    // whatever their confidence.
    if (c.mode == 0 && k.mode == 0 && d == 7)
        return c;

    return k.confidence > 0.6f ? k : c;
}

//==============================================================================
KeyAnalyzer::KeyAnalyzer (const Audio& audio, const KeyAnalyzerConfig& c)
    : input (audio), config (c)
{
    if (audio.empty())
        invalid();

    // Lower rates are kept as they are, so later steps must use analysisRate, not the rate of the
    // input, to turn frames into seconds.
    if (audio.sampleRate > 22050)
    {
        analysis = resampleInWorkspace (audio, 22050);
        analysisRate = 22050;
    }
    else
    {
        analysis = audio;
        analysisRate = audio.sampleRate;
    }
}

const BeatTracker& KeyAnalyzer::beats()
{
    if (beatStage == nullptr)
    {
        // These mel settings and the transform settings below have to equal those in chroma(),
        // which may have prepared the bands already; otherwise the beats would depend on which
        // stage was asked for first.
        const MelConfig melConfig { 128, 0.0f, 0.0f, false, 1 };
        const auto mel = sharedMel != nullptr ? std::move (*sharedMel)
                                              : melSpectrogram (analysis, { melConfig, { config.fftSize, config.hopLength, 0, 0, true } });
        // The bands have been moved out and beatStage will exist from now on, so the emptied
        // object is of no further use.
        sharedMel.reset();
        auto envelope = onsetStrength (mel, { 1, true, true });
        beatStage = std::make_unique<BeatTracker> (std::move (envelope), analysisRate, config.hopLength,
                                                   BeatTrackerConfig { config.startBpm, config.minBpm, config.maxBpm, 100.0f, true,
                                                                       config.fftSize, config.hopLength });
    }

    return *beatStage;
}

namespace
{
    /** Gives a buffer back to the workspace when the scope ends, however it ends. */
    template <typename T>
    struct GiveBack
    {
        // Holds a reference, so the buffer must be declared before this object: locals are
        // destroyed in reverse order, and the buffer is then still alive when it is handed back.
        std::vector<T>& values;
        ~GiveBack()     { workspace::give (std::move (values)); }
    };

    /** Keeps the harmonic part of s in place: every value times its harmonic mask, as
        harmonicSpectrogram computes it, with the magnitudes and both filters in buffers of
        the workspace. */
    void keepHarmonicPart (Spectrogram& s, const HpssConfig& c)
    {
        if (s.nFrames == 0 || s.nBins == 0)
            invalid();

        const auto count = s.values.size();
        workspace::Lease<float> magnitudes (count), harmonic (count), percussive (count);

        // Qualified because the local buffer of the same name hides the function.
        melvara::magnitudes (s.values.data(), count, magnitudes.data());

        const auto workers = (int) std::thread::hardware_concurrency();
        checkMedianArguments (magnitudes.data(), c.harmonicKernel);
        medianFilterTimeInto (magnitudes.data(), s.nBins, s.nFrames, c.harmonicKernel, workers, harmonic.data());
        checkMedianArguments (magnitudes.data(), c.percussiveKernel);
        medianFilterFrequencyInto (magnitudes.data(), s.nBins, s.nFrames, c.percussiveKernel, workers, percussive.data());

        // The masks come from the two filtered buffers alone, so overwriting the spectrum value by
        // value does not affect later cells.
        for (size_t i = 0; i < count; ++i)
            s.values[i] = s.values[i] * hpssMasks (harmonic.values[i], percussive.values[i], c).first;
    }
} // namespace

const Chroma& KeyAnalyzer::chroma()
{
    if (chromaStage != nullptr)
        return *chromaStage;

    // The signal the chroma reads, in a buffer of the workspace: the harmonic part (or the
    // analysis signal), then high-passed and pre-emphasised in place.
    std::vector<float> buffer;
    const GiveBack<float> giveBuffer { buffer };
    size_t from = 0, length = 0;

    if (config.harmonicSeparation)
    {
        auto s = stftInWorkspace (analysis, { config.fftSize, config.hopLength, 0, 0, true });
        const GiveBack<Complex> giveSpectrum { s.values };

        // The separation transforms the signal exactly as the beat stage does: that
        // spectrogram's mel bands serve the beats when they are still to come.
        if (beatStage == nullptr && sharedMel == nullptr)
            sharedMel = std::make_unique<MelSpectrogram> (melSpectrogram (s, analysisRate, { 128, 0.0f, 0.0f, false, 1 }));

        // Overwrites the spectrum, so the mel bands for the beats have to be taken before this
        // call.
        keepHarmonicPart (s, {});
        const auto [start, end] = overlapAdd (s, (int) analysis.length, WindowType::Hann, buffer, true);
        // The trimmed signal is used where it lies inside the buffer, from start on, instead of
        // being copied to the front.
        from = start;
        length = end - start;
    }
    else
    {
        buffer = workspace::takeFloats (analysis.length);
        // A copy is needed because the filters below work in place, while the beat stage may still
        // read the analysis signal.
        std::copy (analysis.data(), analysis.data() + analysis.length, buffer.begin());
        length = analysis.length;
    }

    auto* signal = buffer.data() + from;

    if (length == 0)
        invalid();

    // A cutoff of 0 or below turns the high-pass off; one at or above half the analysis rate makes
    // butterworthHighpass throw.
    if (config.highpassHz > 0.0f)
        filtfiltInPlace (signal, length, butterworthHighpass (config.highpassHz, analysisRate));

    // 84 bins at 12 per octave cover seven octaves from 32.7 Hz, the lowest C on a piano's first
    // full octave, up to about 3951 Hz. Starting on a C is what makes row 0 of the chroma the
    // class C.
    CqtParams params { config.chromaHopFactor * config.hopLength, 32.7f, 84, 12, 1.0f, 0 };
    checkCqtParams (params);
    auto first = cqtOfSamples (signal, length, analysisRate, params, {});
    auto a = chromaFromCqt (first, 12);
    const auto n = first.nFrames;

    if (config.preEmphasisPass && n > 0)
    {
        // The second pass covers only the lowest four octaves, up to about 494 Hz. It changes the
        // signal in place, so it must come after the first transform.
        params.nBins = 48;
        preEmphasisInPlace (signal, length, 0.97f);
        auto second = cqtOfSamples (signal, length, analysisRate, params, {});
        const auto b = chromaFromCqt (second, 12);
        const auto frames = std::min (n, second.nFrames);

        // Each pass was scaled to a peak of 1 per frame, so the halves weigh equally. The rows are
        // indexed with each pass's own frame count, and frames the second pass does not reach keep
        // the first one's values.
        for (int p = 0; p < 12; ++p)
            for (int k = 0; k < frames; ++k)
                a[(size_t) p * (size_t) n + (size_t) k] = 0.5f * b[(size_t) p * (size_t) second.nFrames + (size_t) k]
                                                        + 0.5f * a[(size_t) p * (size_t) n + (size_t) k];
    }

    auto result = std::make_unique<Chroma>();
    result->values = std::move (a);
    result->nChroma = 12;
    result->nFrames = n;
    result->sampleRate = analysisRate;
    // The chroma's hop is a multiple of the configured one. ChordRecognizer computes its times
    // from this field, so it must match the hop used for the transform.
    result->hopLength = config.chromaHopFactor * config.hopLength;
    // Stored only when complete, so after an exception the stage is still missing and the next
    // call computes it again.
    chromaStage = std::move (result);
    return *chromaStage;
}

std::vector<ChordSegment> KeyAnalyzer::segments()
{
    if (chordStage == nullptr)
    {
        // The order saves work: with harmonic separation on, chroma() leaves the mel bands that
        // beats() would otherwise compute from a transform of its own.
        const auto& c = chroma();
        const auto times = beats().beatTimes();
        chordStage = std::make_unique<ChordRecognizer> (c, times, ChordConfig { 0.3f, 2.0f, 0.5f, config.triadsOnly,
                                                                                 config.fftSize, config.hopLength, true });
    }

    return chordStage->getSegments();
}

KeyEstimate KeyAnalyzer::key()
{
    // The key needs only the chroma, so asking for it alone runs neither the beat stage nor the
    // chord stage. Profile 0 selects the kk tables.
    if (keyStage == nullptr)
        keyStage = std::make_unique<KeyProfileDetector> (chroma(), 0);

    return keyStage->getEstimate();
}

} // namespace melvara
