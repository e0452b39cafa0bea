#include "te/render/EditRenderer.h"

#include "base/DenormalGuard.h"
#include "base/ThreadNames.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/graph/PlaybackGraph.h"
#include "te/graph/RealtimeThread.h"
#include "te/render/IntegerSamples.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace te
{

EditRenderer::Handle::~Handle()
{
    hasBeenCancelled = true;

    if (! thread.joinable())
        return;

    // The completion may hold the last reference: the thread then ends by itself.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

namespace
{
    /** The larger graph of a render that builds it on a later turn of the message loop. */
    struct LaterBuild
    {
        enum class State { pending, building, done, abandoned };

        std::mutex lock;
        std::condition_variable changed;
        State state = State::pending;
        GraphSettings settings;
    };

    struct Job
    {
        Renderer::Parameters params;
        std::function<void (const RenderOutcome&)> completion;
        std::unique_ptr<PlaybackGraph> graph;
        juce::String earlyError;
        EditRenderer::Handle* handle = nullptr;
        std::unique_ptr<PlaybackGraph> discarded;   // released; freed on the render thread
        std::unique_ptr<LaterBuild> later;
    };

    /** Swaps the graph for one built with `settings`. The first lets go of its plug-ins
        before the second initialises them at its own size, but lives until the render
        thread frees it: the message thread then neither waits for its helper threads to
        end nor frees its buffers, and the second build finds the clips' sources it
        opened. Message thread. */
    void rebuildGraph (Job& job, const GraphSettings& settings)
    {
        job.graph->releaseResources();
        job.discarded = std::move (job.graph);
        job.graph = PlaybackGraph::build (*job.params.edit, settings);
    }

    /** Message thread: the later build, unless the render was called off first. */
    void buildLaterGraph (Job& job)
    {
        auto& later = *job.later;

        {
            const std::lock_guard<std::mutex> sl (later.lock);

            if (later.state != LaterBuild::State::pending)
                return;

            later.state = LaterBuild::State::building;
        }

        // The render thread now waits for this, so the handle outlives it.
        if (! job.handle->hasBeenCancelled)
            rebuildGraph (job, later.settings);

        {
            const std::lock_guard<std::mutex> sl (later.lock);
            later.state = LaterBuild::State::done;
        }

        later.changed.notify_all();
    }

    /** Render thread: waits for the later build. False when the render is cancelled
        before it begins: it is then called off, and the first graph is the one to free. */
    bool waitForLaterGraph (Job& job)
    {
        auto& later = *job.later;
        std::unique_lock<std::mutex> sl (later.lock);

        for (;;)
        {
            if (later.state == LaterBuild::State::done)
                return true;

            if (later.state == LaterBuild::State::pending && job.handle->hasBeenCancelled)
            {
                later.state = LaterBuild::State::abandoned;
                return false;
            }

            // A cancel sets its flag without a notification: looked at every few milliseconds.
            later.changed.wait_for (sl, std::chrono::milliseconds (2));
        }
    }

    // Writes into a sibling of the destination, renamed over it when complete, so a
    // failed or cancelled render never leaves a partial file under the real name.
    struct FileOutput
    {
        juce::File dest, temp;
        std::unique_ptr<juce::AudioFormatWriter> writer;
        juce::WavAudioFormat wav;
        std::vector<int> rounded;

        juce::String open (const Renderer::Parameters& p)
        {
            dest = p.destFile;

            if (! dest.getParentDirectory().createDirectory())
                return "Can't create the folder for " + dest.getFullPathName();

            temp = dest.getSiblingFile ("." + dest.getFileName() + ".partial");
            temp.deleteFile();

            auto* format = p.audioFormat != nullptr ? p.audioFormat : &wav;
            auto stream = temp.createOutputStream();

            if (stream == nullptr)
                return "Can't write " + dest.getFullPathName();

            writer.reset (format->createWriterFor (stream.get(), p.sampleRateForAudio, 2, p.bitDepth, {}, 0));

            if (writer == nullptr)
            {
                stream.reset();
                temp.deleteFile();
                return "Can't write " + juce::String (p.bitDepth) + "-bit " + format->getFormatName() + " at "
                       + juce::String (p.sampleRateForAudio) + " Hz";
            }

            stream.release();
            return {};
        }

        bool write (const juce::AudioBuffer<float>& b, int start, int num)
        {
            if (writer == nullptr || num <= 0)
                return true;

            const float* chans[2] { b.getReadPointer (0, start), b.getReadPointer (1, start) };

            // Integer files get each sample rounded to the nearest step of their depth.
            return writeFloatChannelsRounded (*writer, chans, 2, num, rounded);
        }

        bool finish()
        {
            if (writer == nullptr)
                return true;

            writer.reset();
            return temp.moveFileTo (dest);
        }

        void abandon()
        {
            writer.reset();
            temp.deleteFile();
        }
    };

    /** Writes a render's file on a thread of its own, one buffer behind the graph: the
        render fills one buffer while the writer converts and writes the other. Each
        buffer holds several of the graph's blocks, so that the two threads hand over
        tens of times a second, not at every block: each hand-over wakes a thread, and
        waiting for one at every block cost the render more than the graph's own work
        on a few tracks. The pieces reach the file in the order they were added,
        exactly as they would from the render thread. */
    class BackgroundWriter
    {
    public:
        /** Frames the graph renders before the writer is handed them, at least. */
        static constexpr int framesPerHandOver = 16384;

        BackgroundWriter (FileOutput& o, int blockSize, int maxPiecesPerBlock)
            : out (o), graphBlockSize (blockSize), blocksPerBuffer (std::max (1, framesPerHandOver / std::max (1, blockSize)))
        {
            for (auto& b : buffers)
            {
                b.audio.setSize (2, graphBlockSize * blocksPerBuffer);
                b.pieces.reserve ((size_t) (maxPiecesPerBlock * blocksPerBuffer));
            }

            thread = std::thread ([this] { run(); });
        }

        ~BackgroundWriter()     { stop (false); }

        /** The buffer the graph fills next, and where in it the next block goes. */
        juce::AudioBuffer<float>& current() noexcept    { return buffers[filling].audio; }
        int blockStart() const noexcept                 { return blocksFilled * graphBlockSize; }

        /** Queues samples [start, start + num) of the current block. */
        void add (int start, int num)
        {
            if (num > 0)
                buffers[filling].pieces.push_back ({ blockStart() + start, num });
        }

        /** The current block is complete: once the buffer is full of them, it goes to the
            writer, and the other one becomes current once the writer has finished with it. */
        void endBlock()
        {
            if (++blocksFilled == blocksPerBuffer)
                submit();
        }

        /** Writes what is queued (the blocks of a buffer not yet full too, when `flush`),
            and waits for it to be written; false if any write failed. */
        bool stop (bool flush = true)
        {
            if (flush && blocksFilled > 0 && thread.joinable())
                submit();

            {
                const std::lock_guard<std::mutex> sl (lock);
                stopping = true;
                changed.notify_all();
            }

            if (thread.joinable())
                thread.join();

            return ! hasFailed();
        }

        bool hasFailed() const noexcept     { return failed.load(); }

    private:
        struct Buffer
        {
            juce::AudioBuffer<float> audio;
            std::vector<std::pair<int, int>> pieces;
        };

        FileOutput& out;
        const int graphBlockSize, blocksPerBuffer;
        Buffer buffers[2];
        int filling = 0, blocksFilled = 0;

        void submit()
        {
            std::unique_lock<std::mutex> sl (lock);
            changed.wait (sl, [this] { return queued < 0; });
            queued = filling;
            changed.notify_all();
            filling = 1 - filling;
            blocksFilled = 0;
        }

        std::mutex lock;
        std::condition_variable changed;
        int queued = -1;            // the buffer the writer owns, or -1
        bool stopping = false;
        std::atomic<bool> failed { false };
        std::thread thread;

        void run()
        {
            ostrevane::threads::setCurrentThreadName ("te render writer");
            std::unique_lock<std::mutex> sl (lock);

            for (;;)
            {
                changed.wait (sl, [this] { return queued >= 0 || stopping; });

                if (queued < 0)
                    return;

                auto& b = buffers[queued];
                sl.unlock();

                for (auto [start, num] : b.pieces)
                    if (! failed.load() && ! out.write (b.audio, start, num))
                        failed = true;

                b.pieces.clear();
                sl.lock();
                queued = -1;
                changed.notify_all();
            }
        }
    };

    int writeBlockSizeFor (const Renderer::Parameters& p) noexcept
    {
        return juce::jlimit (16, 8192, p.blockSizeForAudio);
    }

    /** The block size a render graph processes at. Where the sound does not depend on
        the block size, a render runs whole multiples of the requested size at once, up
        to `largestRenderBlock` when helper threads share the work (that cuts the cost
        of handing every block to the helpers several times over) and up to
        `largestSingleThreadBlock` on one thread (that spreads each track's fixed cost
        per block over more frames, while every track's output still stays in the
        processor's caches until the mix reads it). */
    constexpr int largestRenderBlock = 4096;
    constexpr int largestSingleThreadBlock = 2048;

    int renderBlockSizeFor (int requested, bool anySizeSoundsTheSame, bool helpersShareTheWork) noexcept
    {
        const auto largest = helpersShareTheWork ? largestRenderBlock : largestSingleThreadBlock;

        if (! anySizeSoundsTheSame || requested >= largest)
            return requested;

        return requested * (largest / requested);
    }

    RenderOutcome runRender (Job& job)
    {
        auto& p = job.params;
        auto& handle = *job.handle;
        auto& graph = *job.graph;
        const auto rate = p.sampleRateForAudio;
        const auto processSize = graph.getSettings().blockSize;
        const auto blockSize = std::min (processSize, writeBlockSizeFor (p));

        if (! graph.prepareSources (120000, &handle.hasBeenCancelled) && handle.hasBeenCancelled)
            return { false, {}, "Render cancelled" };

        FileOutput out;

        if (p.destFile != juce::File())
            if (auto error = out.open (p); error.isNotEmpty())
                return { false, {}, error };

        // Positions and lengths arrive in seconds from outside: one that is not finite, or
        // that no 64-bit sample count holds with room for the sums below, renders nothing.
        const auto samplesOf = [rate] (double seconds) -> std::optional<juce::int64>
        {
            constexpr double limit = 1.0e18;
            const auto samples = seconds * rate;

            if (! std::isfinite (samples) || std::abs (samples) > limit)
                return std::nullopt;

            return (juce::int64) std::llround (samples);
        };

        const auto start = samplesOf (p.time.getStart().inSeconds()), end = samplesOf (p.time.getEnd().inSeconds());
        const auto allowanceSamples = samplesOf (p.endAllowance), silenceSamples = samplesOf (p.tailSilenceSeconds);

        if (! start || ! end || ! allowanceSamples || ! silenceSamples)
            return { false, {}, "Invalid render range" };

        const auto startSample = *start;
        const auto rangeLength = *end - startSample;
        const auto allowance = std::max<juce::int64> (0, *allowanceSamples);
        const auto silenceNeeded = std::max<juce::int64> (0, *silenceSamples);
        const auto threshold = juce::Decibels::decibelsToGain (EditRenderer::silenceThresholdDb);
        const auto total = (double) (rangeLength + allowance);

        // The graph may process several of the requested blocks at once (see
        // renderBlockSizeFor); what is written, and where the tail ends, still goes
        // block by block at the requested size.
        BackgroundWriter writer (out, processSize, 2 * (processSize / blockSize + 1));
        auto toSkip = (juce::int64) graph.getLatencySamples();   // the graph's output trails its input by this
        juce::int64 position = startSample, written = 0, silentRun = 0;
        bool done = false;

        auto fail = [&] (const juce::String& error) -> RenderOutcome
        {
            writer.stop (false);
            out.abandon();
            return { false, {}, error };
        };

        const auto writeError = "Writing " + p.destFile.getFullPathName() + " failed";

        while (! done)
        {
            if (handle.hasBeenCancelled)
                return fail ("Render cancelled");

            if (writer.hasFailed())
                return fail (writeError);

            auto& processed = writer.current();
            const auto offset = writer.blockStart();
            GraphBlock block;
            block.editTime = { TimePosition::fromSeconds ((double) position / rate),
                               TimePosition::fromSeconds ((double) (position + processSize) / rate) };
            block.output = &processed;
            block.startSample = offset;
            block.numSamples = processSize;
            block.isPlaying = true;
            block.isRendering = true;

            {
                // The graph's share of a render keeps the real-time rules; writing the
                // file (on the writer's thread) does not have to.
                const RealtimeThread::Scope realtime;
                graph.process (block);
            }

            position += processSize;

            for (int blockStart = 0; blockStart < processSize && ! done; blockStart += blockSize)
            {
                const juce::AudioBuffer<float> buffer (processed.getArrayOfWritePointers(), 2, offset + blockStart, blockSize);
                int from = 0;

                if (toSkip > 0)
                {
                    from = (int) std::min<juce::int64> (toSkip, blockSize);
                    toSkip -= from;
                }

                // The range itself is always written whole.
                const auto inRange = (int) std::clamp<juce::int64> (rangeLength - written, 0, blockSize - from);
                writer.add (blockStart + from, inRange);

                written += inRange;
                from += inRange;

                done = written >= rangeLength && allowance == 0;

                if (from < blockSize && written >= rangeLength && ! done)
                {
                    // The tail: on until the allowance ends or the output has been silent long enough.
                    const auto tailWritten = written - rangeLength;
                    const auto num = (int) std::min<juce::int64> (blockSize - from, allowance - tailWritten);
                    const auto peak = std::max (buffer.getMagnitude (0, from, num), buffer.getMagnitude (1, from, num));
                    const bool silent = peak <= threshold;
                    silentRun = silent ? silentRun + num : 0;

                    if (silent && silenceNeeded == 0)
                    {
                        done = true;
                    }
                    else
                    {
                        writer.add (blockStart + from, num);
                        written += num;
                        done = (silent && silentRun >= silenceNeeded) || written - rangeLength >= allowance;
                    }
                }
            }

            writer.endBlock();
            handle.progress = total > 0 ? (float) std::min (1.0, (double) written / total) : 1.0f;
        }

        if (! writer.stop())
            return fail (writeError);

        if (! out.finish())
        {
            out.abandon();
            return { false, {}, "Can't write " + p.destFile.getFullPathName() };
        }

        handle.progress = 1.0f;
        return { true, p.destFile, {} };
    }
} // namespace

std::shared_ptr<EditRenderer::Handle> EditRenderer::render (Renderer::Parameters params,
                                                           std::function<void (const RenderOutcome&)> completion)
{
    return start (std::move (params), std::move (completion), false);
}

std::shared_ptr<EditRenderer::Handle> EditRenderer::renderInTurns (Renderer::Parameters params,
                                                                  std::function<void (const RenderOutcome&)> completion)
{
    return start (std::move (params), std::move (completion), true);
}

std::shared_ptr<EditRenderer::Handle> EditRenderer::start (Renderer::Parameters params,
                                                          std::function<void (const RenderOutcome&)> completion,
                                                          bool largerGraphOnLaterTurn)
{
    auto handle = std::make_shared<Handle>();
    auto job = std::make_shared<Job> (Job { params, std::move (completion), {}, {}, handle.get(), {}, {} });

    // An empty range renders only when it has a tail to render (an edit without clips).
    const auto rangeOk = params.time.getStart() < params.time.getEnd()
                          || (params.time.getStart() == params.time.getEnd() && params.endAllowance > 0);

    if (params.edit == nullptr || ! rangeOk)
    {
        job->earlyError = "Invalid render range";
    }
    else
    {
        params.edit->addRenderInProgress (1);

        GraphSettings settings;
        settings.sampleRate = params.sampleRateForAudio > 0 ? params.sampleRateForAudio : 44100.0;
        settings.blockSize = writeBlockSizeFor (params);
        settings.forRendering = true;
        settings.tracksToDo = params.tracksToDo;
        settings.sourceOnlyTracks = params.sourceOnlyTracks;
        settings.usePlugins = params.usePlugins;
        settings.useMasterPlugins = params.useMasterPlugins;
        settings.useThreadPool = params.useThreadPool;
        job->params.sampleRateForAudio = settings.sampleRate;
        job->graph = PlaybackGraph::build (*params.edit, settings);

        // Both graphs have the same tracks and clips: the first one answers this.
        if (params.checkNodesForAudio && ! job->graph->canProduceAudio())
            job->earlyError = "Nothing to render";

        const auto helpers = job->graph->sharesBlocksWithHelpers();

        if (const auto larger = renderBlockSizeFor (settings.blockSize, job->graph->soundsTheSameAtAnyBlockSize(), helpers);
            larger != settings.blockSize && job->earlyError.isEmpty())
        {
            settings.blockSize = larger;

            if (! largerGraphOnLaterTurn)
            {
                rebuildGraph (*job, settings);
            }
            else
            {
                job->later = std::make_unique<LaterBuild>();
                job->later->settings = settings;

                if (! juce::MessageManager::callAsync ([job] { buildLaterGraph (*job); }))
                    buildLaterGraph (*job);
            }
        }
    }

    handle->thread = std::thread ([job] () mutable
    {
        ostrevane::threads::setCurrentThreadName ("te render");
        const ostrevane::ScopedFlushDenormals noDenormals;

        const auto graphReady = job->later == nullptr || waitForLaterGraph (*job);
        job->discarded.reset();

        RenderOutcome outcome;

        if (job->earlyError.isNotEmpty())
            outcome = { false, {}, job->earlyError };
        else if (! graphReady)
            outcome = { false, {}, "Render cancelled" };
        else
            outcome = runRender (*job);

        if (job->graph != nullptr)
        {
            job->graph->releaseResources();
            job->graph.reset();
            job->params.edit->addRenderInProgress (-1);
        }

        // Last: the completion may drop the handle, after which nothing here may touch it.
        auto done = std::move (job->completion);
        job.reset();

        if (done != nullptr)
            done (outcome);
    });

    return handle;
}

} // namespace te
