#pragma once

#if defined (__SSE__) || defined (__x86_64__) || defined (_M_X64)
 #include <xmmintrin.h>
 #define OSTREVANE_DENORMAL_GUARD_SSE 1
#elif defined (__aarch64__)
 #define OSTREVANE_DENORMAL_GUARD_ARM64 1
#endif

namespace ostrevane
{

/** Runs the enclosing scope with flush-to-zero and denormals-are-zero, then puts the
    thread's floating-point mode back as it was.

    A decaying tail (a filter's state, a delay line's feedback, an envelope) passes
    through subnormal numbers on its way to silence, and arithmetic on those costs a
    hundred times its usual price on x86: a processor fed silence after a loud passage
    would take most of a core for seconds. Every thread that runs audio holds one of
    these for as long as it processes; processors take one of their own as well, so
    they are safe under a host that does not. Costs two control-register writes. */
class ScopedFlushDenormals
{
public:
    ScopedFlushDenormals() noexcept
    {
       #if OSTREVANE_DENORMAL_GUARD_SSE
        saved = _mm_getcsr();
        _mm_setcsr (saved | flushBits);
       #elif OSTREVANE_DENORMAL_GUARD_ARM64
        asm volatile ("mrs %0, fpcr" : "=r" (saved));
        const unsigned long long on = saved | flushBits;
        asm volatile ("msr fpcr, %0" : : "r" (on));
       #endif
    }

    ~ScopedFlushDenormals() noexcept
    {
       #if OSTREVANE_DENORMAL_GUARD_SSE
        _mm_setcsr (saved);
       #elif OSTREVANE_DENORMAL_GUARD_ARM64
        asm volatile ("msr fpcr, %0" : : "r" (saved));
       #endif
    }

    /** Whether the calling thread flushes subnormal results to zero now. */
    static bool isActive() noexcept
    {
       #if OSTREVANE_DENORMAL_GUARD_SSE
        return (_mm_getcsr() & flushBits) == flushBits;
       #elif OSTREVANE_DENORMAL_GUARD_ARM64
        unsigned long long mode;
        asm volatile ("mrs %0, fpcr" : "=r" (mode));
        return (mode & flushBits) == flushBits;
       #else
        return false;
       #endif
    }

    ScopedFlushDenormals (const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator= (const ScopedFlushDenormals&) = delete;

private:
   #if OSTREVANE_DENORMAL_GUARD_SSE
    static constexpr unsigned int flushBits = 0x8040;    // FTZ (bit 15) and DAZ (bit 6) of MXCSR
    unsigned int saved = 0;
   #elif OSTREVANE_DENORMAL_GUARD_ARM64
    static constexpr unsigned long long flushBits = 1ull << 24;   // FZ of FPCR
    unsigned long long saved = 0;
   #endif
};

} // namespace ostrevane
