/*
 * Measures the throughput of two JSON parsers on identical input. Each text is built before the
 * timed loop starts, and run() then times one parse per iteration through a small adapter that
 * gives both parsers the same signature. The byte count set at the end lets the library print a
 * rate, which makes the small and the large texts comparable.
 */
#include "base/JsonReader.h"

#include <benchmark/benchmark.h>

#include <string>

// The request reader against the framework's parser on the same texts: a typical small
// request, a 1 MB upload (one long string) and a 1 MB structured document (a session's
// worth of objects and numbers).
namespace
{

juce::String smallRequest()
{
    return R"({"method":"regions.update","id":"1734","params":{"regionId":"r-17","startTicks":1920,)"
           R"("endTicks":3840,"name":"Verse take 3","gain":-3.5,"muted":false,"fades":[120,240]}})";
}

juce::String uploadRequest()
{
    std::string text (R"({"method":"fs.writeFileAtomic","id":"88","params":{"path":"/tmp/x.json","content":")");
    // Mixes plain ASCII, escapes and a two-byte UTF-8 letter. The doubled backslashes leave
    // escapes in the JSON text itself, a backslash followed by n for instance, which the parser
    // has to decode.
    const std::string chunk ("0123456789abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\\n\\\"quoted\\\" caf\xc3\xa9 ");

    // Only whole chunks are added, so the text never ends inside an escape and passes the limit by
    // less than one chunk.
    while (text.size() < 1000000)
        text += chunk;

    text += "\"}}";
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

juce::String structuredDocument()
{
    std::string text ("{\"tracks\":[");

    // The size ends the loop, while i only numbers the tracks. It is tested between tracks, so
    // each one is complete.
    for (int i = 0; text.size() < 1000000; ++i)
    {
        if (i > 0)
            text += ",";

        // The gain runs from zero down to -9 and std::to_string writes six decimals: track 2 gets
        // -1.500000.
        text += "{\"id\":\"track-" + std::to_string (i) + "\",\"name\":\"Track " + std::to_string (i) + "\",\"gainDb\":"
              + std::to_string ((i % 13) * -0.75) + ",\"pan\":0.25,\"muted\":false,\"solo\":false,\"colour\":\"#a0b0c0\",\"points\":[";

        // Eight points for each track; the one with p = 3 has ticks 2880 and value 0.375000.
        for (int p = 0; p < 8; ++p)
            text += (p > 0 ? ",{\"ticks\":" : "{\"ticks\":") + std::to_string (p * 960) + ",\"value\":" + std::to_string (p * 0.125) + "}";

        text += "]}";
    }

    text += "]}";
    // This constructor is meant for ASCII, which is all the text holds.
    return juce::String (text.data());
}

// The parsed value is destroyed at the end of each iteration, so freeing the tree is part of the
// time for both parsers.
template <typename Parse>
void run (benchmark::State& state, const juce::String& text, Parse parse)
{
    for (auto _ : state)
    {
        auto value = parse (text);
        benchmark::DoNotOptimize (value);
    }

    state.SetBytesProcessed (state.iterations() * (int64_t) text.getNumBytesAsUTF8());
}

juce::var readerParse (const juce::String& text)       { return ostrevane::json::parse (text).value; }
juce::var frameworkParse (const juce::String& text)    { return juce::JSON::parse (text); }

} // namespace

static void BM_JsonReader_SmallRequest (benchmark::State& state)      { run (state, smallRequest(), readerParse); }
static void BM_JuceJson_SmallRequest (benchmark::State& state)        { run (state, smallRequest(), frameworkParse); }
static void BM_JsonReader_Upload1MB (benchmark::State& state)         { run (state, uploadRequest(), readerParse); }
static void BM_JuceJson_Upload1MB (benchmark::State& state)           { run (state, uploadRequest(), frameworkParse); }
static void BM_JsonReader_Structured1MB (benchmark::State& state)     { run (state, structuredDocument(), readerParse); }
static void BM_JuceJson_Structured1MB (benchmark::State& state)       { run (state, structuredDocument(), frameworkParse); }

BENCHMARK (BM_JsonReader_SmallRequest);
BENCHMARK (BM_JuceJson_SmallRequest);
BENCHMARK (BM_JsonReader_Upload1MB)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_JuceJson_Upload1MB)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_JsonReader_Structured1MB)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_JuceJson_Structured1MB)->Unit (benchmark::kMillisecond);
