#include "platform/webview/LineSplitter.h"

#include <benchmark/benchmark.h>

// The headless page's input cut into lines as the reader receives it: 64 KiB reads.
namespace
{
    constexpr size_t readSize = 65536;

    void feed (const std::string& input, benchmark::State& state)
    {
        for (auto _ : state)
        {
            ostrevane::platform::LineSplitter splitter;
            size_t lines = 0, bytes = 0;

            for (size_t at = 0; at < input.size(); at += readSize)
                splitter.append (input.data() + at, std::min (readSize, input.size() - at),
                                 [&] (std::string&& line) { ++lines; bytes += line.size(); });

            benchmark::DoNotOptimize (lines);
            benchmark::DoNotOptimize (bytes);
        }

        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) input.size());
    }
}

// One request line of range(0) MiB (an upload request): linear in its length.
static void BM_HeadlessOneLongLine (benchmark::State& state)
{
    std::string input ((size_t) state.range (0) << 20, 'x');
    input.back() = '\n';
    feed (input, state);
}
BENCHMARK (BM_HeadlessOneLongLine)->Arg (1)->Arg (16)->Arg (150)->Unit (benchmark::kMillisecond);

// Many short request lines, several per read.
static void BM_HeadlessManyShortLines (benchmark::State& state)
{
    const std::string line = R"({"call":"{\"method\":\"tracks.getAll\",\"id\":\"1\"}"})" "\n";
    std::string input;
    for (int i = 0; i < 200000; ++i)
        input += line;
    feed (input, state);
}
BENCHMARK (BM_HeadlessManyShortLines)->Unit (benchmark::kMillisecond);
