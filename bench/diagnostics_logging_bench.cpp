// spdlog's asynchronous logger taking the same lines as BM_ConsolePrefixToFile and
// BM_ConsolePrefixToFileWithTrace: a queue and a worker thread that formats and writes.
// Built only when Debian's libspdlog-dev is installed.
#if OSTREVANE_BENCH_SPDLOG

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>
#include <unistd.h>

static void BM_SpdlogAsyncToFile (benchmark::State& state)
{
    char path[] = "/tmp/ostrevane-bench-spdlog-XXXXXX";
    const int fd = ::mkstemp (path);
    ::close (fd);

    spdlog::init_thread_pool (8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt> (path, true);
    auto logger = std::make_shared<spdlog::async_logger> ("bench", sink, spdlog::thread_pool(), spdlog::async_overflow_policy::block);

    // The console prefixer's form: thread, local time, then the text.
    logger->set_pattern ("[thread %t] %M:%S.%e - %v");

    for (auto _ : state)
        logger->info ("[Ostrevane][lifecycle] audio device scan starting (worker thread) {}", state.iterations());

    // Every line written, as the synchronous forms are when their loop ends.
    logger->flush();
    spdlog::shutdown();
    ::unlink (path);
    state.SetItemsProcessed (state.iterations());
}
BENCHMARK (BM_SpdlogAsyncToFile);

#endif
