#pragma once

namespace te::mix
{

/*  The loops a graph's sums are made of, over raw frames. Each gives exactly the bits
    juce::FloatVectorOperations gives for the same call (a multiply, then an add, per
    sample, never fused), so sums made here and sums made through AudioBuffer agree;
    on processors with AVX2 they run eight samples a step instead of four. Audio thread:
    they never allocate or lock. */

/** dest[i] += src[i] */
void add (float* dest, const float* src, int num) noexcept;

/** dest[i] += src[i] * gain */
void addScaled (float* dest, const float* src, float gain, int num) noexcept;

/** dest[i] = src[i] * gain */
void copyScaled (float* dest, const float* src, float gain, int num) noexcept;

/** dest[i] = src[i] */
void copy (float* dest, const float* src, int num) noexcept;

} // namespace te::mix
