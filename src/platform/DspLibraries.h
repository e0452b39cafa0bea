#pragma once

#include <string>

namespace ostrevane::platform::dsplibraries
{

/** The program does not link the analyses' signal libraries: KissFFT (the analyses'
    transforms), soxr (their resampling, with the OpenMP runtime behind it) and
    libebur128 (the mastering measurement). A start that runs no analysis never maps
    them. Their functions are entry points of the program's own (DspEntryPoints.cpp,
    linked into the program only) that lead to the libraries once opened; each caller
    opens its library before its first call. A program linked to the libraries itself
    (the tests, the benchmarks) has nothing to open.

    Each answers false with the loader's reason when the library is not installed;
    later calls, from any thread, answer the first outcome. */
bool loadKissFft (std::string& error);
bool loadSoxr (std::string& error);
bool loadEbur128 (std::string& error);

} // namespace ostrevane::platform::dsplibraries
