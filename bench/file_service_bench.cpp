/*
 * Measures hashing, chunked atomic writes and large file copies, with JUCE's SHA-256, cp and
 * sha256sum as yardsticks. Two lazily built inputs feed the benchmarks: a 200 MiB block in memory
 * and a file made of five copies of it plus one byte. The chunked writes report their own time
 * through FsyncExcluded, whose observer splits each transaction into phases and lets the loop
 * subtract the fsync. That only works if the loop sets lastStep before it begins a write and the
 * benchmark is registered with manual time.
 */
#include "bridge/commands/ChooserCommands.h"
#include "base/AtomicReplace.h"
#include "services/AtomicWriteTransactions.h"
#include "services/Base64Text.h"
#include "services/FileService.h"
#include "services/Sha256.h"

#include <benchmark/benchmark.h>
#include <juce_cryptography/juce_cryptography.h>

#include <chrono>
#include <cstdlib>
#include <string>

/*  The file service's hot path is saving a large session: a 200 MB payload that arrives
    in chunks, lands in a temporary sibling and is hashed back from disk before the
    replace. Writes go to the build machine's local disk (the system temporary folder
    unless OSTREVANE_BENCH_DIR names another). The fsync before the rename is timed
    apart and left out, so the figures show our own cost, not the disk's flush.
*/
namespace
{
    constexpr size_t payloadBytes = 200u << 20;

    // Built on the first call and shared from then on. Callers fetch it before their timed loop,
    // so filling it is not measured.
    const juce::MemoryBlock& payload()
    {
        static const juce::MemoryBlock block = []
        {
            // The memory is left uninitialised because the loop below writes every byte:
            // 209,715,200 bytes are exactly 52,428,800 four-byte words.
            juce::MemoryBlock b (payloadBytes, false);
            auto* bytes = static_cast<juce::uint32*> (b.getData());
            juce::uint32 x = 2463534242u;

            for (size_t i = 0; i < payloadBytes / 4; ++i)
            {
                // An xorshift generator: the same start value gives the same bytes in each run.
                // The state must not start at zero, since shifts and XORs would keep it there and
                // the payload would be all zeros.
                x ^= x << 13; x ^= x >> 17; x ^= x << 5;
                bytes[i] = x;
            }

            return b;
        }();

        return block;
    }

    // The folder is kept between runs, which lets largeRender find its file again. A chosen folder
    // should be an absolute path, as juce::File expects one.
    juce::File benchFolder()
    {
        const auto* chosen = std::getenv ("OSTREVANE_BENCH_DIR");
        auto folder = (chosen != nullptr ? juce::File (chosen) : juce::File::getSpecialLocation (juce::File::tempDirectory))
                          .getChildFile ("ostrevane-file-service-bench");
        folder.createDirectory();
        return folder;
    }

    using Clock = std::chrono::steady_clock;

    /** Times everything but the fsync of the temporary file. */
    struct FsyncExcluded
    {
        // The observer captures this, so the object must stay in place and outlive whatever
        // receives the hooks. The benchmarks ensure it by declaring timing before the transactions
        // or the service.
        ostrevane::services::AtomicWriteTransactions::Hooks hooks()
        {
            ostrevane::services::AtomicWriteTransactions::Hooks h;
            h.observer = [this] (ostrevane::services::AtomicWriteTransactions::Step step)
            {
                using S = ostrevane::services::AtomicWriteTransactions::Step;
                // Chunk steps must not move lastStep, or the write phase would shrink to the
                // stretch after the last chunk.
                if (step == S::chunkWritten)
                    return;

                // A phase runs from the previous recorded step to this one. With the loop starting
                // at 0 ms and steps only at syncing 300, temporarySynced 420, verified 600 and
                // replaced 605, the write gets 300 ms, the fsync 120, the verify 180 and the
                // replace 5.
                const auto now = Clock::now();
                if (step == S::syncing)          { syncStart = now; writeTime += now - lastStep; }
                if (step == S::temporarySynced)  { syncTime += now - syncStart; }
                if (step == S::verified)         { hashTime += now - lastStep; }
                if (step == S::replaced)         { replaceTime += now - lastStep; }
                lastStep = now;
            };
            return h;
        }


        // Per-iteration means of the phases, in milliseconds.
        void report (benchmark::State& state) const
        {
            const auto ms = [&] (Clock::duration d) { return std::chrono::duration<double, std::milli> (d).count(); };
            state.counters["write_ms"] = benchmark::Counter (ms (writeTime), benchmark::Counter::kAvgIterations);
            state.counters["fsync_ms"] = benchmark::Counter (ms (syncTime), benchmark::Counter::kAvgIterations);
            state.counters["verify_ms"] = benchmark::Counter (ms (hashTime), benchmark::Counter::kAvgIterations);
            state.counters["replace_ms"] = benchmark::Counter (ms (replaceTime), benchmark::Counter::kAvgIterations);
        }

        // The time points have no useful value until the loop sets lastStep and a syncing step
        // sets syncStart. The durations add up over all iterations; report() lets the library
        // divide them.
        Clock::time_point syncStart, lastStep;
        Clock::duration syncTime {}, writeTime {}, hashTime {}, replaceTime {};
    };

    void hashWithLibcrypto (benchmark::State& state)
    {
        const auto& data = payload();

        for (auto _ : state)
            benchmark::DoNotOptimize (ostrevane::services::Sha256::ofBytes (data.getData(), data.getSize()));

        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) data.getSize());
    }

    void hashWithJuce (benchmark::State& state)
    {
        const auto& data = payload();

        for (auto _ : state)
            benchmark::DoNotOptimize (juce::SHA256 (data.getData(), data.getSize()).toHexString());

        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) data.getSize());
    }

    // Raw 1 MiB chunks straight into the transactions: begin, 200 appends, commit.
    void chunkedWriteRawChunks (benchmark::State& state)
    {
        const auto& data = payload();
        const auto chunkBytes = (size_t) state.range (0);
        // Hashed once outside the timed loop; begin receives it as the expected digest of the
        // whole payload.
        const auto hash = ostrevane::services::Sha256::ofBytes (data.getData(), data.getSize());
        const auto target = benchFolder().getChildFile ("raw.ovs");

        FsyncExcluded timing;
        ostrevane::services::AtomicWriteTransactions::Limits limits;
        // The limit follows the benchmark's argument, so the chunk size sent is also the largest
        // one allowed.
        limits.maxChunkBytes = (juce::int64) chunkBytes;
        ostrevane::services::AtomicWriteTransactions writes (limits, timing.hooks());

        for (auto _ : state)
        {
            const auto start = Clock::now();
            // syncTime is a running total, so its value before the write is needed to find this
            // iteration's share.
            const auto syncBefore = timing.syncTime;
            // Without this reset the write phase would be counted from the last step of the
            // previous iteration, or from the clock's epoch in the first.
            timing.lastStep = start;

            const auto id = writes.begin (target, (juce::int64) data.getSize(), hash)["writeId"].toString();

            // The min trims the last chunk when the size does not divide the payload; at 1 MiB it
            // divides evenly into 200.
            for (size_t offset = 0; offset < data.getSize(); offset += chunkBytes)
                writes.append (id, (juce::int64) offset, data.begin() + offset, std::min (chunkBytes, data.getSize() - offset));

            if (! writes.commit (id)["success"])
                state.SkipWithError ("commit failed");

            // The whole iteration less its own fsync: 606 ms in total with 120 ms of fsync is
            // reported as 486 ms.
            state.SetIterationTime (std::chrono::duration<double> (Clock::now() - start - (timing.syncTime - syncBefore)).count());
        }

        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) data.getSize());
        timing.report (state);
        target.deleteFile();
    }

    // The page's road: 8 KiB chunks as RFC 4648 text through the service.
    void chunkedWriteThroughTheService (benchmark::State& state)
    {
        const auto& data = payload();
        constexpr size_t chunkBytes = 8192;
        const auto hash = ostrevane::services::Sha256::ofBytes (data.getData(), data.getSize());

        // All 25,600 chunks are encoded ahead of the loop, so the cost of making the text stays
        // out of the figures. Each 8192-byte chunk becomes 10,924 characters.
        juce::StringArray chunks;
        for (size_t offset = 0; offset < data.getSize(); offset += chunkBytes)
            chunks.add (ostrevane::services::base64::encodeRfc4648 (data.begin() + offset, std::min (chunkBytes, data.getSize() - offset)));

        const auto home = benchFolder().getChildFile ("home");
        FsyncExcluded timing;
        ostrevane::services::FileService::Hooks hooks;
        // The same observer is handed down through the service, so both write benchmarks report
        // the same phases.
        hooks.atomicWrites = timing.hooks();
        ostrevane::services::FileService service (ostrevane::KnownFolders ({ { "HOME", home.getFullPathName() } }),
                                        benchFolder().getChildFile ("tmp"), std::move (hooks));
        const auto target = service.getSessionsDir().getChildFile ("service.ovs").getFullPathName();

        for (auto _ : state)
        {
            const auto start = Clock::now();
            const auto syncBefore = timing.syncTime;
            timing.lastStep = start;

            const auto id = service.beginAtomicWrite (target, (juce::int64) data.getSize(), hash)["writeId"].toString();

            // Offsets count decoded bytes, not characters: chunk 1 starts at 8192, although the
            // text before it is longer.
            for (int i = 0; i < chunks.size(); ++i)
                service.appendAtomicWriteChunk (id, (juce::int64) i * (juce::int64) chunkBytes, chunks[i]);

            if (! service.commitAtomicWrite (id)["success"])
                state.SkipWithError ("commit failed");

            state.SetIterationTime (std::chrono::duration<double> (Clock::now() - start - (timing.syncTime - syncBefore)).count());
        }

        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) data.getSize());
        timing.report (state);
        home.deleteRecursively();
    }
    // The save dialog's copy mode on a 1 GiB render: the copy through a temporary sibling
    // and the SHA-256 read back, each beside the coreutils tool doing the same.
    const juce::File& largeRender()
    {
        static const juce::File file = []
        {
            const auto f = benchFolder().getChildFile ("render-1GiB.wav");
            // The size is the only check on a file left by an earlier run: 1,048,576,001 bytes are
            // reused, and a partly written file is made again.
            if (f.getSize() != (juce::int64) payloadBytes * 5 + 1)
            {
                // JUCE opens an existing file at its end, so the stream goes back to 0 and
                // truncates there before writing. It closes at the end of this block, which
                // flushes it before the file is used.
                juce::FileOutputStream out (f);
                out.setPosition (0);
                out.truncate();
                for (int i = 0; i < 5; ++i)
                    out.write (payload().getData(), payload().getSize());
                // The extra byte makes the length odd, so copying or hashing in even-sized blocks
                // has to deal with a short last one.
                out.writeByte (1);
            }
            return f;
        }();
        return file;
    }

    // True only if the tool starts, ends within ten minutes and exits with 0. The flags value 0
    // asks for no output, so no pipe can fill up and stall the tool. The arguments go as a list,
    // which keeps paths with spaces whole.
    bool runTool (const juce::StringArray& arguments)
    {
        juce::ChildProcess tool;
        return tool.start (arguments, 0) && tool.waitForProcessToFinish (600000) && tool.getExitCode() == 0;
    }

    void saveDialogCopyMode (benchmark::State& state)
    {
        const auto& source = largeRender();
        const auto target = benchFolder().getChildFile ("saved.wav");
        ostrevane::services::FileService files;

        // The target stays in place between iterations: the first creates it and the later ones
        // meet an existing file. It is deleted only after the loop, untimed.
        for (auto _ : state)
        {
            const auto answer = ostrevane::bridge::writeChosenSaveFile ({ {}, source.getFullPathName(), "bench" }, target, files);
            if (! (bool) answer["success"])
                state.SkipWithError ("the copy failed");
        }

        target.deleteFile();
        state.SetBytesProcessed ((int64_t) state.iterations() * source.getSize());
    }

    void copyAlone (benchmark::State& state)
    {
        const auto& source = largeRender();
        // copyWithCpTool uses the same name. Each of the two deletes the file when done, so
        // neither starts with the other's copy.
        const auto target = benchFolder().getChildFile ("copied.wav");

        for (auto _ : state)
            if (! ostrevane::files::copyFile (source, target).wasOk())
                state.SkipWithError ("the copy failed");

        target.deleteFile();
        state.SetBytesProcessed ((int64_t) state.iterations() * source.getSize());
    }

    void copyWithCpTool (benchmark::State& state)
    {
        const auto& source = largeRender();
        const auto target = benchFolder().getChildFile ("copied.wav");

        // Starting the process is part of the measured time, unlike in copyAlone, which copies
        // inside this process.
        for (auto _ : state)
            if (! runTool ({ "cp", source.getFullPathName(), target.getFullPathName() }))
                state.SkipWithError ("cp failed");

        target.deleteFile();
        state.SetBytesProcessed ((int64_t) state.iterations() * source.getSize());
    }

    void hashFileWithLibcrypto (benchmark::State& state)
    {
        const auto& source = largeRender();

        for (auto _ : state)
            benchmark::DoNotOptimize (ostrevane::services::Sha256::ofFile (source));

        state.SetBytesProcessed ((int64_t) state.iterations() * source.getSize());
    }

    void hashFileWithSha256sumTool (benchmark::State& state)
    {
        const auto& source = largeRender();

        // The printed digest is not read; only the exit code counts.
        for (auto _ : state)
            if (! runTool ({ "sha256sum", source.getFullPathName() }))
                state.SkipWithError ("sha256sum failed");

        state.SetBytesProcessed ((int64_t) state.iterations() * source.getSize());
    }
} // namespace

// Wall-clock time is needed for the comparison, since the CPU time of this process would miss the
// work cp and sha256sum do in their own. The fixed count keeps runs over such a large file short.
BENCHMARK (saveDialogCopyMode)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (copyAlone)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (copyWithCpTool)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (hashFileWithLibcrypto)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (hashFileWithSha256sumTool)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (hashWithLibcrypto)->Unit (benchmark::kMillisecond);
BENCHMARK (hashWithJuce)->Unit (benchmark::kMillisecond)->Iterations (2);
// Manual time makes the library use the values given to SetIterationTime; without it the fsync
// would be counted again.
BENCHMARK (chunkedWriteRawChunks)->Arg (1 << 20)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (chunkedWriteThroughTheService)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);
