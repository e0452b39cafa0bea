/*
 * Compares the speed of two JSON writers on equal content. The document is built on first use and
 * then shared read-only by both benchmarks, so building it is never timed. Each benchmark adds up
 * the bytes it wrote for the rate and also reports the length of its last text, which shows
 * whether the two writers produced the same amount.
 */
#include "base/JsonWriter.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

namespace
{

/*  The same ~10 MB document twice: as a juce::var tree for our writer and as an
    nlohmann::json for comparison. Shaped like the bulk texts the bridge sends: lists of
    records holding names, flags, numbers and arrays of doubles (peaks, automation).
*/
struct Document
{
    juce::var tree;
    nlohmann::json reference;

    Document()
    {
        // The fixed seed gives the same values on each run with the same standard library, so
        // results can be compared between runs.
        std::mt19937 random (42);
        std::uniform_real_distribution<double> unit (0.0, 1.0);
        std::uniform_real_distribution<double> seconds (0.0, 600.0);

        juce::Array<juce::var> records;
        auto referenceRecords = nlohmann::json::array();

        for (int i = 0; i < 32000; ++i)
        {
            // Each name needs escaping: quotes when i is a multiple of 7, a tab otherwise. The
            // literal is split before the last "e" because that letter is a hex digit and would be
            // read as part of the escape.
            const auto name = "Track " + std::to_string (i) + ((i % 7) == 0 ? " (Gr\xc3\xbc\xc3\x9f" "e) \"lead\"" : " bass\tDI");
            // Drawn once and stored in both trees. A second draw would give the reference a
            // different number.
            const auto gain = unit (random) * 2.0;
            const auto start = seconds (random);

            // DynamicObject is reference counted. The var made from this pointer when the record
            // is added takes ownership, so nothing here deletes it.
            auto* record = new juce::DynamicObject();
            record->setProperty ("id", i);
            record->setProperty ("name", juce::String::fromUTF8 (name.c_str()));
            record->setProperty ("muted", (i % 3) == 0);
            record->setProperty ("gain", gain);
            record->setProperty ("startSec", start);
            record->setProperty ("sampleRate", 48000.0);

            nlohmann::json referenceRecord;
            referenceRecord["id"] = i;
            referenceRecord["name"] = name;
            referenceRecord["muted"] = (i % 3) == 0;
            referenceRecord["gain"] = gain;
            referenceRecord["startSec"] = start;
            referenceRecord["sampleRate"] = 48000.0;

            juce::Array<juce::var> peaks;
            auto referencePeaks = nlohmann::json::array();

            for (int p = 0; p < 8; ++p)
            {
                const auto peak = unit (random);
                peaks.add (peak);
                referencePeaks.push_back (peak);
            }

            // The var takes a copy of the array, so the peaks have to be complete before this
            // call.
            record->setProperty ("peaks", peaks);
            referenceRecord["peaks"] = std::move (referencePeaks);

            auto* colour = new juce::DynamicObject();
            colour->setProperty ("hex", "#3fa7d6");
            colour->setProperty ("alpha", 1.0);
            record->setProperty ("colour", juce::var (colour));
            referenceRecord["colour"] = { { "hex", "#3fa7d6" }, { "alpha", 1.0 } };

            records.add (juce::var (record));
            referenceRecords.push_back (std::move (referenceRecord));
        }

        auto* root = new juce::DynamicObject();
        root->setProperty ("tracks", records);
        tree = juce::var (root);
        // nlohmann reads a list of pairs that start with a string as an object, so this is an
        // object with the single key "tracks", like root above.
        reference = { { "tracks", std::move (referenceRecords) } };
    }
};

// The library may call a benchmark function several times to settle the iteration count; the
// static keeps those calls from building the document again.
const Document& document()
{
    static const Document d;
    return d;
}

void BM_JsonWriterCompact (benchmark::State& state)
{
    const auto& tree = document().tree;
    std::string out;
    size_t bytes = 0;

    for (auto _ : state)
    {
        // Clearing normally keeps the string's storage, so later iterations write into memory that
        // is already there.
        out.clear();
        ostrevane::json::write (out, tree, ostrevane::json::Layout::compact);
        benchmark::DoNotOptimize (out.data());
        bytes += out.size();
    }

    state.SetBytesProcessed ((int64_t) bytes);
    state.counters["textBytes"] = (double) out.size();
}

void BM_JsonNlohmannDump (benchmark::State& state)
{
    const auto& reference = document().reference;
    std::string out;
    size_t bytes = 0;

    for (auto _ : state)
    {
        // dump() returns a new string every time, so its allocation is part of this figure, unlike
        // the reused buffer above.
        out = reference.dump();
        benchmark::DoNotOptimize (out.data());
        bytes += out.size();
    }

    state.SetBytesProcessed ((int64_t) bytes);
    state.counters["textBytes"] = (double) out.size();
}

} // namespace

BENCHMARK (BM_JsonWriterCompact)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_JsonNlohmannDump)->Unit (benchmark::kMillisecond);
