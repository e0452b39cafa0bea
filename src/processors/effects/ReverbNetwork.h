#pragma once

#include "processors/effects/VectorLanes.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <vector>

namespace ostrevane::dsp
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
    All eight are written at one position, so row k of the memory holds the eight combs'
    samples of that tick and a tick's writes are two vector stores. Sized off the audio
    thread; processing allocates nothing. */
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

        for (int done = 0; done < n;)
        {
            std::array<const float*, lanes> read;
            const int run = plan (delays, n - done, read);
            float* write = writePointer();

            for (int t = 0; t < run; ++t)
                out[done + t] = step (read, write, (size_t) t * lanes, tick (done + t), x[done + t], low, high);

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

        for (int done = 0; done < n;)
        {
            std::array<const float*, lanes> readA, readB;
            const int run = b.plan (delaysB, a.plan (delaysA, n - done, readA), readB);
            float* writeA = a.writePointer();
            float* writeB = b.writePointer();

            for (int t = 0; t < run; ++t)
            {
                const size_t offset = (size_t) t * lanes;
                outA[done + t] = step (readA, writeA, offset, tickA, x[done + t], lowA, highA);
                outB[done + t] = step (readB, writeB, offset, tickB, x[done + t], lowB, highB);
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
        return memory[(size_t) row * lanes + (size_t) lane];
    }

    /** Comb `lane`'s loop for this tick after its tap `y`: returns nothing, writes. */
    void feed (int lane, float y, float damping, float feedback, float x) noexcept
    {
        auto& state = last[(size_t) lane];
        state = flushTiny ((1.0f - damping) * y + damping * state);
        memory[(size_t) writeRow * lanes + (size_t) lane] = flushTiny (state * feedback + x);
    }

    /** Ends a tick of feed calls. */
    void advance() noexcept
    {
        if (++writeRow >= numRows)
            writeRow = 0;
    }

private:
    /** The longest run from here, at most `limit` ticks, in which neither the write row
        nor any read row wraps; `read` gets each comb's read position. */
    int plan (const std::array<int, lanes>& delays, int limit, std::array<const float*, lanes>& read) const noexcept
    {
        const float* const base = memory.data();
        int run = std::min (limit, numRows - writeRow);

        for (int j = 0; j < lanes; ++j)
        {
            int row = writeRow - delays[(size_t) j];
            if (row < 0)
                row += numRows;

            run = std::min (run, numRows - row);
            read[(size_t) j] = base + (size_t) row * lanes + j;
        }

        return run;
    }

    float* writePointer() noexcept          { return memory.data() + (size_t) writeRow * lanes; }

    void advanceBy (int ticks) noexcept
    {
        writeRow += ticks;
        if (writeRow >= numRows)
            writeRow = 0;
    }

    /** One tick of the eight combs at `offset` into the run; returns their sum. */
    static float step (const std::array<const float*, lanes>& read, float* write, size_t offset, const Tick& c,
                       float x, Lanes4& low, Lanes4& high) noexcept
    {
        const float y0 = read[0][offset], y1 = read[1][offset], y2 = read[2][offset], y3 = read[3][offset];
        const float y4 = read[4][offset], y5 = read[5][offset], y6 = read[6][offset], y7 = read[7][offset];

        float sum = 0.0f + y0;
        sum += y1; sum += y2; sum += y3; sum += y4; sum += y5; sum += y6; sum += y7;

        const Lanes4 keep = broadcastLanes (c.damping), pass = broadcastLanes (1.0f - c.damping);
        const Lanes4 input = broadcastLanes (x);

        low = flushTiny (Lanes4 { y0, y1, y2, y3 } * pass + low * keep);
        high = flushTiny (Lanes4 { y4, y5, y6, y7 } * pass + high * keep);
        storeLanes (write + offset, flushTiny (low * c.feedbackLow + input));
        storeLanes (write + offset + 4, flushTiny (high * c.feedbackHigh + input));
        return sum;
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

} // namespace ostrevane::dsp
