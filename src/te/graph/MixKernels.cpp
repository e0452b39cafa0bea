/*
 * Adds, scales and copies runs of float samples for mixing. On x86 a flag set during static
 * initialisation sends the three arithmetic loops to AVX2 versions; without AVX2, or on another
 * processor, they go to JUCE's vector operations.
 */
#include "te/graph/MixKernels.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <cstring>

#if defined (__x86_64__) || defined (__i386__)
 #include <immintrin.h>
 #define TE_MIX_X86 1
#endif

namespace te::mix
{

namespace
{
   #if TE_MIX_X86
    // Read once at start-up, before any audio thread runs.
    const bool hasAvx2 = []
    {
        // Static initialisers can run before the runtime has filled in the processor data that the
        // next call reads, so it is filled in here first.
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") != 0;
    }();

    // Eight samples a step, then one at a time. No fused multiply-add: the target
    // leaves FMA out, so the compiler cannot contract a multiply and an add.
    __attribute__ ((target ("avx2")))
    void addAvx2 (float* d, const float* s, int num) noexcept
    {
        int i = 0;

        // With num = 19 this handles samples 0 to 15 in two steps and leaves 16 to 18 to the loop
        // below. Loads and stores are the unaligned kind, so the pointers may start at any sample.
        for (; i + 8 <= num; i += 8)
            _mm256_storeu_ps (d + i, _mm256_add_ps (_mm256_loadu_ps (d + i), _mm256_loadu_ps (s + i)));

        for (; i < num; ++i)
            d[i] += s[i];
    }

    __attribute__ ((target ("avx2")))
    void addScaledAvx2 (float* d, const float* s, float gain, int num) noexcept
    {
        const auto g = _mm256_set1_ps (gain);
        int i = 0;

        for (; i + 8 <= num; i += 8)
            _mm256_storeu_ps (d + i, _mm256_add_ps (_mm256_loadu_ps (d + i), _mm256_mul_ps (_mm256_loadu_ps (s + i), g)));

        // Multiplies, then adds, with the same two roundings as the vector loop, so a sample's
        // result does not depend on which loop reaches it.
        for (; i < num; ++i)
            d[i] += s[i] * gain;
    }

    __attribute__ ((target ("avx2")))
    void copyScaledAvx2 (float* d, const float* s, float gain, int num) noexcept
    {
        const auto g = _mm256_set1_ps (gain);
        int i = 0;

        for (; i + 8 <= num; i += 8)
            _mm256_storeu_ps (d + i, _mm256_mul_ps (_mm256_loadu_ps (s + i), g));

        for (; i < num; ++i)
            d[i] = s[i] * gain;
    }
   #endif
} // namespace

void add (float* dest, const float* src, int num) noexcept
{
   #if TE_MIX_X86
    if (hasAvx2)
        return addAvx2 (dest, src, num);
   #endif

    juce::FloatVectorOperations::add (dest, src, num);
}

void addScaled (float* dest, const float* src, float gain, int num) noexcept
{
   #if TE_MIX_X86
    if (hasAvx2)
        return addScaledAvx2 (dest, src, gain, num);
   #endif

    juce::FloatVectorOperations::addWithMultiply (dest, src, gain, num);
}

void copyScaled (float* dest, const float* src, float gain, int num) noexcept
{
   #if TE_MIX_X86
    if (hasAvx2)
        return copyScaledAvx2 (dest, src, gain, num);
   #endif

    juce::FloatVectorOperations::copyWithMultiply (dest, src, gain, num);
}

void copy (float* dest, const float* src, int num) noexcept
{
    // A negative count cast to size_t would become a huge length, so only positive counts reach
    // memcpy.
    if (num > 0)
        std::memcpy (dest, src, (size_t) num * sizeof (float));
}

} // namespace te::mix
