#pragma once

#include <cstdint>
#include <cstring>

#if defined (__SSE__)
 #include <xmmintrin.h>
#endif

namespace ostrevane::processors::dsp
{

/** Four floats side by side (SSE on x86-64). Each lane is the same IEEE single-precision
    operation as scalar code, so the results are the scalar results. */
typedef float Lanes4 __attribute__ ((vector_size (16)));

/** Four 32-bit integers side by side: comparison masks (-1 true, 0 false) and bit patterns. */
typedef std::int32_t IntLanes4 __attribute__ ((vector_size (16)));

inline Lanes4 loadLanes (const float* p) noexcept
{
    Lanes4 v;
    std::memcpy (&v, p, sizeof v);
    return v;
}

inline void storeLanes (float* p, Lanes4 v) noexcept      { std::memcpy (p, &v, sizeof v); }
inline Lanes4 broadcastLanes (float x) noexcept           { return Lanes4 { x, x, x, x }; }

/** |x| of each lane (the sign bit cleared, as std::abs does). */
inline Lanes4 absLanes (Lanes4 x) noexcept
{
    return (Lanes4) ((IntLanes4) x & 0x7fffffff);
}

/** True when any lane of a comparison mask is set. */
inline bool anyLane (IntLanes4 mask) noexcept
{
   #if defined (__SSE__)
    // The sign bits in one instruction, not four lanes taken out one by one.
    return _mm_movemask_ps ((__m128) mask) != 0;
   #else
    return (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
   #endif
}

} // namespace ostrevane::processors::dsp
