#include "base/PrefixingStreamBuf.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <ostream>
#include <unistd.h>

// Lines per second through the console prefixer into a file, one thread: the cost every
// log line in the program pays (prefix, thread name, local time, one lock, one write).
static void BM_ConsolePrefixToFile (benchmark::State& state)
{
    char path[] = "/tmp/ostrevane-bench-XXXXXX";
    const int fd = ::mkstemp (path);
    ::unlink (path);

    __gnu_cxx::stdio_filebuf<char> file (fd, std::ios::out, 1 << 16);
    ostrevane::PrefixingStreamBuf prefixing (&file);
    std::ostream out (&prefixing);

    for (auto _ : state)
        out << "[Ostrevane][lifecycle] audio device scan starting (worker thread) " << state.iterations() << '\n';

    state.SetItemsProcessed (state.iterations());
}
BENCHMARK (BM_ConsolePrefixToFile);
