#pragma once

#include "processors/effects/VectorLanes.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <vector>

namespace ostrevane::processors::dsp
{

// The building blocks of the Schroeder-Moorer reverbs (the built-in reverb and the
// designer's reverb module): eight damped feedback combs side by side and the series
// all-passes. They compute exactly what one comb or all-pass at a time computes, sample
// for sample and bit for bit, only laid out so that the processor does the eight combs'
// arithmetic four at a time and each all-pass over a whole run of samples.

/** Adding and removing 0.1 flushes values too small to survive the addition, which keeps
    denormals out of the recirculating memories. (Strict IEEE arithmetic keeps the
    compiler from folding it away: this code is never built with fast-math.) */
inline float flushTiny (float v) noexcept                 { return (v + 0.1f) - 0.1f; }

inline Lanes4 flushTiny (Lanes4 v) noexcept
{
    const Lanes4 tenth = broadcastLanes (0.1f);
    return (v + tenth) - tenth;
}

//==============================================================================
/** Eight feedback combs, each with a one-pole low-pass in its loop:
        y = the sample written `delay` ticks ago
        last = flush ((1 − d) × y + d × last)
        write flush (last × g + x)
    All eight write at one position of their own column of the memory, so four ticks of
    one comb's reads are one vector load: four ticks at a time, the loads are turned into
    one vector per tick with a comb in each lane (the loop filters run across the combs),
    the sums of four ticks are vector additions in comb order, and the writes are turned
    back into four-tick runs per comb. Sized off the audio thread; processing allocates
    nothing. */
class CombLanes
{
public:
    static constexpr int lanes = 8;

    /** Room for delays of 1 to `maximumDelay` samples; clears. */
    void prepare (int maximumDelay)
    {
        numRows = std::max (2, maximumDelay);
        memory.assign ((size_t) numRows * lanes, 0.0f);
        clear();
    }

    void clear() noexcept
    {
        std::fill (memory.begin(), memory.end(), 0.0f);
        last.fill (0.0f);
        writeRow = 0;
    }

    int getNumRows() const noexcept                      { return numRows; }

    /** Per comb coefficients of one tick. */
    struct Tick
    {
        float damping;
        Lanes4 feedbackLow, feedbackHigh;    // combs 0–3 and 4–7
    };

    /** `n` ticks with whole delays (1 to getNumRows()): x[i] in, out[i] the eight outputs
        summed in comb order (0 + y0 + … + y7). `tick (i)` gives tick i's coefficients. */
    template <class TickCoefficients>
    void process (const std::array<int, lanes>& delays, const float* x, float* out, int n, TickCoefficients&& tick) noexcept
    {
        Lanes4 low = loadLanes (last.data()), high = loadLanes (last.data() + 4);
        const bool grouped = allAtLeast (delays, group);

        for (int done = 0; done < n;)
        {
            Run r;
            const int run = plan (delays, n - done, r);
            int t = 0;

            if (grouped)
                for (; t + group <= run; t += group)
                {
                    const Tick ticks[group] { tick (done + t), tick (done + t + 1), tick (done + t + 2), tick (done + t + 3) };
                    stepGroup (r, t, ticks, x + done + t, out + done + t, low, high);
                }

            for (; t < run; ++t)
                out[done + t] = step (r, t, tick (done + t), x[done + t], low, high);

            done += run;
            advanceBy (run);
        }

        storeLanes (last.data(), low);
        storeLanes (last.data() + 4, high);
    }

    /** process() of two sets of combs over the same input with still coefficients, the
        two side by side: each set's loop filters wait on their previous values, so two
        independent sets overlap in the processor. Every value is that set's own
        process() value. */
    static void processTwo (CombLanes& a, const std::array<int, lanes>& delaysA, const Tick& tickA, float* outA,
                            CombLanes& b, const std::array<int, lanes>& delaysB, const Tick& tickB, float* outB,
                            const float* x, int n) noexcept
    {
        jassert (&a != &b);
        Lanes4 lowA = loadLanes (a.last.data()), highA = loadLanes (a.last.data() + 4);
        Lanes4 lowB = loadLanes (b.last.data()), highB = loadLanes (b.last.data() + 4);
        const bool grouped = allAtLeast (delaysA, group) && allAtLeast (delaysB, group);
        const Tick ticksA[group] { tickA, tickA, tickA, tickA }, ticksB[group] { tickB, tickB, tickB, tickB };

        for (int done = 0; done < n;)
        {
            Run ra, rb;
            const int run = b.plan (delaysB, a.plan (delaysA, n - done, ra), rb);
            int t = 0;

            if (grouped)
                for (; t + group <= run; t += group)
                {
                    stepGroup (ra, t, ticksA, x + done + t, outA + done + t, lowA, highA);
                    stepGroup (rb, t, ticksB, x + done + t, outB + done + t, lowB, highB);
                }

            for (; t < run; ++t)
            {
                outA[done + t] = step (ra, t, tickA, x[done + t], lowA, highA);
                outB[done + t] = step (rb, t, tickB, x[done + t], lowB, highB);
            }

            done += run;
            a.advanceBy (run);
            b.advanceBy (run);
        }

        storeLanes (a.last.data(), lowA);
        storeLanes (a.last.data() + 4, highA);
        storeLanes (b.last.data(), lowB);
        storeLanes (b.last.data() + 4, highB);
    }

    // One comb at a time, for ticks whose delays glide (fractions interpolate).

    /** The sample comb `lane` wrote `ticksAgo` ticks ago (1 ≤ ticksAgo ≤ getNumRows()). */
    float tap (int lane, int ticksAgo) const noexcept
    {
        int row = writeRow - ticksAgo;
        if (row < 0)
            row += numRows;
        return memory[(size_t) lane * (size_t) numRows + (size_t) row];
    }

    /** Comb `lane`'s loop for this tick after its tap `y`: returns nothing, writes. */
    void feed (int lane, float y, float damping, float feedback, float x) noexcept
    {
        auto& state = last[(size_t) lane];
        state = flushTiny ((1.0f - damping) * y + damping * state);
        memory[(size_t) lane * (size_t) numRows + (size_t) writeRow] = flushTiny (state * feedback + x);
    }

    /** Ends a tick of feed calls. */
    void advance() noexcept
    {
        if (++writeRow >= numRows)
            writeRow = 0;
    }

private:
    /** Ticks done together; every delay must be at least this long, so that a group reads
        nothing it writes itself. */
    static constexpr int group = 4;

    /** Each comb's read and write positions for a run. */
    struct Run
    {
        std::array<const float*, lanes> read;
        std::array<float*, lanes> write;
    };

    static bool allAtLeast (const std::array<int, lanes>& delays, int minimum) noexcept
    {
        return std::all_of (delays.begin(), delays.end(), [minimum] (int d) { return d >= minimum; });
    }

    /** The longest run from here, at most `limit` ticks, in which neither the write row
        nor any read row wraps. */
    int plan (const std::array<int, lanes>& delays, int limit, Run& r) noexcept
    {
        float* const base = memory.data();
        int run = std::min (limit, numRows - writeRow);

        for (int j = 0; j < lanes; ++j)
        {
            int row = writeRow - delays[(size_t) j];
            if (row < 0)
                row += numRows;

            run = std::min (run, numRows - row);
            float* column = base + (size_t) j * (size_t) numRows;
            r.read[(size_t) j] = column + row;
            r.write[(size_t) j] = column + writeRow;
        }

        return run;
    }

    void advanceBy (int ticks) noexcept
    {
        writeRow += ticks;
        if (writeRow >= numRows)
            writeRow = 0;
    }

    /** The loop filters and writes of one tick from its eight taps. */
    __attribute__ ((always_inline)) static void filterTick (Lanes4 tapsLow, Lanes4 tapsHigh, const Tick& c, float x, Lanes4& low, Lanes4& high,
                            Lanes4& writeLow, Lanes4& writeHigh) noexcept
    {
        const Lanes4 keep = broadcastLanes (c.damping), pass = broadcastLanes (1.0f - c.damping);
        const Lanes4 input = broadcastLanes (x);

        low = flushTiny (tapsLow * pass + low * keep);
        high = flushTiny (tapsHigh * pass + high * keep);
        writeLow = flushTiny (low * c.feedbackLow + input);
        writeHigh = flushTiny (high * c.feedbackHigh + input);
    }

    /** One tick of the eight combs at tick `t` of the run; returns their sum. */
    static float step (const Run& r, int t, const Tick& c, float x, Lanes4& low, Lanes4& high) noexcept
    {
        float y[lanes];
        for (int j = 0; j < lanes; ++j)
            y[j] = r.read[(size_t) j][t];

        float sum = 0.0f + y[0];
        for (int j = 1; j < lanes; ++j)
            sum += y[j];

        Lanes4 writeLow, writeHigh;
        filterTick (loadLanes (y), loadLanes (y + 4), c, x, low, high, writeLow, writeHigh);

        for (int j = 0; j < 4; ++j)
        {
            r.write[(size_t) j][t] = writeLow[j];
            r.write[(size_t) j + 4][t] = writeHigh[j];
        }

        return sum;
    }

    /** Rows of four vectors become columns (a 4 × 4 transpose). */
    __attribute__ ((always_inline)) static void transpose (Lanes4& a, Lanes4& b, Lanes4& c, Lanes4& d) noexcept
    {
        const Lanes4 ab0 = __builtin_shuffle (a, b, IntLanes4 { 0, 4, 1, 5 });
        const Lanes4 ab1 = __builtin_shuffle (a, b, IntLanes4 { 2, 6, 3, 7 });
        const Lanes4 cd0 = __builtin_shuffle (c, d, IntLanes4 { 0, 4, 1, 5 });
        const Lanes4 cd1 = __builtin_shuffle (c, d, IntLanes4 { 2, 6, 3, 7 });
        a = __builtin_shuffle (ab0, cd0, IntLanes4 { 0, 1, 4, 5 });
        b = __builtin_shuffle (ab0, cd0, IntLanes4 { 2, 3, 6, 7 });
        c = __builtin_shuffle (ab1, cd1, IntLanes4 { 0, 1, 4, 5 });
        d = __builtin_shuffle (ab1, cd1, IntLanes4 { 2, 3, 6, 7 });
    }

    /** Four ticks from tick `t` of the run: the same values as four step() calls. */
    __attribute__ ((always_inline)) static void stepGroup (const Run& r, int t, const Tick (&c)[group], const float* x, float* out,
                           Lanes4& low, Lanes4& high) noexcept
    {
        // (Loops over the combs unrolled, so that the vectors stay in registers.)
        Lanes4 y[lanes];
       #pragma GCC unroll 8
        for (int j = 0; j < lanes; ++j)
            y[j] = loadLanes (r.read[(size_t) j] + t);

        // Four ticks' sums, each in comb order from 0.
        Lanes4 sum = broadcastLanes (0.0f) + y[0];
       #pragma GCC unroll 8
        for (int j = 1; j < lanes; ++j)
            sum += y[j];
        storeLanes (out, sum);

        // Per tick vectors: combs 0–3 in y[0..3], 4–7 in y[4..7].
        transpose (y[0], y[1], y[2], y[3]);
        transpose (y[4], y[5], y[6], y[7]);

        Lanes4 w[lanes];
       #pragma GCC unroll 4
        for (int k = 0; k < group; ++k)
            filterTick (y[k], y[k + 4], c[k], x[k], low, high, w[k], w[k + 4]);

        // Back to four ticks per comb.
        transpose (w[0], w[1], w[2], w[3]);
        transpose (w[4], w[5], w[6], w[7]);

       #pragma GCC unroll 8
        for (int j = 0; j < lanes; ++j)
            storeLanes (r.write[(size_t) j] + t, w[j]);
    }

    std::vector<float> memory;
    std::array<float, lanes> last {};
    int numRows = 2, writeRow = 0;
};

//==============================================================================
/** One all-pass of the diffusion chain: out = b − x, write flush (x + 0.5 b), b the
    sample written `length` ticks ago. A run of ticks no longer than the line reads only
    earlier writes, so it is done four samples at a time. */
class AllpassLine
{
public:
    void prepare (int length)
    {
        buffer.assign ((size_t) std::max (1, length), 0.0f);
        index = 0;
    }

    void clear() noexcept       { std::fill (buffer.begin(), buffer.end(), 0.0f); }

    /** In place. */
    void process (float* samples, int n) noexcept
    {
        const int size = (int) buffer.size();
        const Lanes4 half = broadcastLanes (0.5f);

        while (n > 0)
        {
            const int run = std::min (n, size - index);
            float* b = buffer.data() + index;
            int t = 0;

            for (; t + 4 <= run; t += 4)
            {
                const Lanes4 x = loadLanes (samples + t), v = loadLanes (b + t);
                storeLanes (b + t, flushTiny (x + half * v));
                storeLanes (samples + t, v - x);
            }

            for (; t < run; ++t)
            {
                const float x = samples[t], v = b[t];
                b[t] = flushTiny (x + 0.5f * v);
                samples[t] = v - x;
            }

            samples += run;
            n -= run;
            index += run;
            if (index >= size)
                index = 0;
        }
    }

private:
    std::vector<float> buffer;
    int index = 0;
};

} // namespace ostrevane::processors::dsp
