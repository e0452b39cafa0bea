// The analyses' KissFFT, soxr and libebur128 functions, opened by
// platform::dsplibraries. Only the workstation itself links this file: programs that link
// the libraries (the tests, the benchmarks) call them directly.

#include "platform/LazyLibrary.h"

#include <string>

// Every function of these libraries the program calls. A call to one missing here fails
// at link time with an undefined reference: add its name to its library's list.
#define OSTREVANE_KISSFFT_ENTRIES(X, table) \
    X (table, kiss_fft) \
    X (table, kiss_fft_alloc) \
    X (table, kiss_fftr) \
    X (table, kiss_fftr_alloc) \
    X (table, kiss_fftri)

#define OSTREVANE_SOXR_ENTRIES(X, table) \
    X (table, soxr_create) \
    X (table, soxr_delete) \
    X (table, soxr_io_spec) \
    X (table, soxr_process) \
    X (table, soxr_quality_spec) \
    X (table, soxr_runtime_spec)

#define OSTREVANE_EBUR128_ENTRIES(X, table) \
    X (table, ebur128_add_frames_float) \
    X (table, ebur128_destroy) \
    X (table, ebur128_init) \
    X (table, ebur128_loudness_global) \
    X (table, ebur128_true_peak)

OSTREVANE_LAZY_ENTRY_POINTS (ostrevaneKissFftTargets, OSTREVANE_KISSFFT_SONAME, OSTREVANE_KISSFFT_ENTRIES)
OSTREVANE_LAZY_ENTRY_POINTS (ostrevaneSoxrTargets, OSTREVANE_SOXR_SONAME, OSTREVANE_SOXR_ENTRIES)
OSTREVANE_LAZY_ENTRY_POINTS (ostrevaneEbur128Targets, OSTREVANE_EBUR128_SONAME, OSTREVANE_EBUR128_ENTRIES)

extern "C" bool ostrevaneOpenKissFftEntryPoints (std::string& error)
{
    return ostrevane::platform::lazylibrary::load (ostrevaneKissFftTargetsLibrary, error);
}

extern "C" bool ostrevaneOpenSoxrEntryPoints (std::string& error)
{
    return ostrevane::platform::lazylibrary::load (ostrevaneSoxrTargetsLibrary, error);
}

extern "C" bool ostrevaneOpenEbur128EntryPoints (std::string& error)
{
    return ostrevane::platform::lazylibrary::load (ostrevaneEbur128TargetsLibrary, error);
}
