#include "te/graph/PlaybackGraphImpl.h"
#include "te/plugins/LevelMeterPlugin.h"
#include "te/plugins/VolumeAndPanPlugin.h"

#include <utility>

namespace te
{

using namespace graph;

namespace
{
    /** The engine's own mixing steps: they touch the stereo pair only and sound the
        same whatever the block size. */
    bool isMixingPlugin (const PlaybackGraph::Impl::PluginNode& pn) noexcept
    {
        auto* p = pn.plugin.get();
        return pn.send != nullptr || pn.ret != nullptr
                || dynamic_cast<VolumeAndPanPlugin*> (p) != nullptr
                || dynamic_cast<LevelMeterPlugin*> (p) != nullptr;
    }

    /** How many pool threads join each block. Waking a helper costs several
        microseconds and splits the caches, so a graph with few jobs side by side takes
        one helper (which also keeps the pooled path in use), and one more for each
        further `jobsPerThread` jobs that are ready together at the start of a block. */
    constexpr int jobsPerThread = 4;

    int helpersFor (int jobsReadyAtStart, int poolThreads) noexcept
    {
        return std::clamp (jobsReadyAtStart / jobsPerThread, std::min (1, poolThreads), poolThreads);
    }
} // namespace

//==============================================================================
void PlaybackGraph::Impl::allocate()
{
    const auto block = settings.blockSize;

    for (size_t i = 0; i < nodes.size(); ++i)
    {
        auto& node = *nodes[i];
        node.index = (int) i;
        int workChannels = 4;

        for (auto& pn : node.plugins)
            workChannels = std::max (workChannels, pn.numInputChannels);

        node.work.setSize (workChannels, block);
        node.work.clear();
        node.output.setDataToReferTo (node.work.getArrayOfWritePointers(), 2, block);
        node.mixDest[0] = node.work.getWritePointer (0);
        node.mixDest[1] = node.work.getWritePointer (1);
        node.scratch.setSize (2, block);
        node.keyScratch.setSize (2, block);
        node.positions.resize ((size_t) block);

        node.usesExtraChannels = ! node.liveInputs.empty()
                                  || std::any_of (node.plugins.begin(), node.plugins.end(),
                                                  [] (const PluginNode& pn) { return ! isMixingPlugin (pn); });

        auto readFrames = block + 8;

        for (auto& c : node.audioClips)
        {
            if (c.source == nullptr || c.source->sampleRate <= 0.0 || c.source->sampleRate == settings.sampleRate)
                continue;

            c.resampler = ClipResampler::forRates (c.source->sampleRate, settings.sampleRate);
            readFrames = std::max (readFrames, c.resampler->getFramesNeeded (block, c.source->sampleRate / settings.sampleRate));
        }

        node.readScratch.setSize (2, readFrames);

        for (auto& pn : node.plugins)
            pn.busOps.reserve (pn.busSends.size() * 4);

        for (auto& pn : node.plugins)
            delayLinesByKey.push_back ({ pn.ownDelay.getKey(), &pn.ownDelay }),
            delayLinesByKey.push_back ({ pn.keyDelay.getKey(), &pn.keyDelay }),
            delayLinesByKey.push_back ({ pn.returnDelay.getKey(), &pn.returnDelay }),
            delayLinesByKey.push_back ({ pn.bypassDelay.getKey(), &pn.bypassDelay });

        delayLinesByKey.push_back ({ node.clipDelay.getKey(), &node.clipDelay });

        for (auto& in : node.inputs)
            delayLinesByKey.push_back ({ in.delay.getKey(), &in.delay });
    }

    for (auto& s : sends)
    {
        s->buffer.setSize (2, block);
        s->buffer.clear();
        delayLinesByKey.push_back ({ s->delay.getKey(), &s->delay });
    }

    for (auto& g : sumGroups)
    {
        g->partial.setSize (2, block);
        g->partial.clear();
        g->ops.clear();
        g->ops.reserve (g->parts.size() * 4);

        // A group of inputs always takes the same steps: its first part copied, the rest
        // added, channel by channel, from buffers that stay where they are until the
        // graph is allocated again.
        if (g->pluginIndex < 0)
            for (size_t i = 0; i < g->parts.size(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                    g->ops.push_back ({ nodes[(size_t) g->parts[i]]->output.getReadPointer (ch), ch, 1.0f, 1.0f, i == 0 });
    }

    std::sort (delayLinesByKey.begin(), delayLinesByKey.end(), [] (auto& a, auto& b) { return a.first < b.first; });

    readySlots.reset (new std::atomic<int>[nodes.size()]);

    if (settings.useThreadPool && nodes.size() > 2)
    {
        const auto threads = edit.engine.getEngineBehaviour().getNumberOfGraphThreads();

        const auto ready = (int) std::count_if (nodes.begin(), nodes.end(),
                                                [] (const std::unique_ptr<Node>& n) { return n->numDependencies == 0; });

        // A track that only plays its clips through the fader and its sends costs a few
        // passes over memory a block, so a render needs many of them before helpers pay
        // for taking their buffers across cores; a track with any other processor (an
        // effect, an instrument, a hosted plug-in) is worth a helper by itself.
        const auto anyReadyProcesses = std::any_of (nodes.begin(), nodes.end(), [&] (const std::unique_ptr<Node>& n)
                                                    { return n->numDependencies == 0 && n->usesExtraChannels; });

        const auto enoughJobs = ! settings.forRendering || anyReadyProcesses
                                || ready >= edit.engine.getEngineBehaviour().getMinimumJobsForRenderHelpers();

        if (threads > 0 && enoughJobs)
        {
            helpersPerBlock = helpersFor (ready, threads);
            // A render's own pool needs no more threads than will ever join.
            pool = settings.forRendering ? std::make_shared<GraphThreadPool> (helpersPerBlock)
                                         : GraphThreadPool::getSharedLivePool (threads);
            dealOutOwnedJobs();
        }
    }

    if (! automatedParameters->empty())
        notifier->add (automatedParameters);
}

/*  The nodes that wait for nothing, in order, cut into one run per thread of a block
    (the caller and its helpers): each thread takes its own run first in every block. */
void PlaybackGraph::Impl::dealOutOwnedJobs()
{
    const auto participants = helpersPerBlock + 1;
    ownedJobs.clear();

    for (auto n : order)
        if (nodes[(size_t) n]->numDependencies == 0)
            ownedJobs.push_back (n);

    const auto num = (int) ownedJobs.size();
    ownedStart.resize ((size_t) participants + 1);

    for (int p = 0; p <= participants; ++p)
        ownedStart[(size_t) p] = (int) ((juce::int64) num * p / participants);

    ownedCursors.reset (new OwnedCursor[(size_t) participants]);
}

void PlaybackGraph::Impl::initialisePlugins()
{
    const PluginInitialisationInfo info { TimePosition(), settings.sampleRate, settings.blockSize };

    for (auto* p : heldPlugins)
    {
        if (initialisedPlugins.contains (p))
            continue;

        p->baseClassInitialise (info);
        initialisedPlugins.add (p);
    }

    for (auto* p : initialisedPlugins)
        p->addActiveGraph();
}

//==============================================================================
PlaybackGraph::PlaybackGraph (std::unique_ptr<Impl> i) : impl (std::move (i)) {}

PlaybackGraph::~PlaybackGraph()
{
    releaseResources();
}

std::unique_ptr<PlaybackGraph> PlaybackGraph::build (Edit& edit, const GraphSettings& settings)
{
    auto s = settings;
    s.blockSize = std::max (1, s.blockSize);
    s.sampleRate = s.sampleRate > 0.0 ? s.sampleRate : 44100.0;

    auto impl = std::make_unique<Impl> (edit, s);
    impl->snapshot();
    impl->initialisePlugins();   // before compiling: latencies are known once initialised
    impl->compile();
    impl->allocate();

    if (! s.forRendering)
        impl->startWatchingAutomation();

    return std::unique_ptr<PlaybackGraph> (new PlaybackGraph (std::move (impl)));
}

void PlaybackGraph::takeContinuityFrom (PlaybackGraph& previous) noexcept
{
    auto& prev = *previous.impl;
    auto& next = *impl;

    for (auto& [id, index] : next.nodesByID)
    {
        const auto it = std::lower_bound (prev.nodesByID.begin(), prev.nodesByID.end(), id,
                                          [] (const std::pair<EditItemID, int>& p, EditItemID v) { return p.first.getRawID() < v.getRawID(); });

        if (it == prev.nodesByID.end() || it->first != id)
            continue;

        auto& from = *prev.nodes[(size_t) it->second];
        auto& to = *next.nodes[(size_t) index];

        // Held notes are released in this graph's first block; the ramp and the
        // clip position carry on where they were.
        std::copy (&from.heldNotes[0][0], &from.heldNotes[0][0] + 16 * 128, &to.carriedNotes[0][0]);
        to.anyCarried = from.anyHeld;
        from.anyHeld = false;
        to.rampGain = from.rampGain;
        to.lastBlockEnd = from.lastBlockEnd;

        // A live message already out of the track's queue must not be lost.
        to.pendingLive = from.pendingLive;
        to.hasPendingLive = std::exchange (from.hasPendingLive, false);
    }

    // Delay lines of the same mixing point and size carry their audio over.
    auto a = prev.delayLinesByKey.begin();

    for (auto& [key, line] : next.delayLinesByKey)
    {
        while (a != prev.delayLinesByKey.end() && a->first < key)
            ++a;

        if (a != prev.delayLinesByKey.end() && a->first == key)
            line->copyStateFrom (*a->second);
    }
}

void PlaybackGraph::process (const GraphBlock& block) noexcept
{
    if (block.output == nullptr || block.numSamples <= 0)
        return;

    // Odd from here to the end: automation arrays seen in this call stay alive.
    impl->passes.fetch_add (1, std::memory_order_seq_cst);

    // Blocks larger than the prepared size are cut into pieces the plug-ins can take.
    const auto rate = impl->settings.sampleRate;
    const auto maxBlock = impl->settings.blockSize;
    const auto totalLength = block.editTime.getLength().inSeconds();

    for (int done = 0; done < block.numSamples;)
    {
        const auto num = std::min (maxBlock, block.numSamples - done);
        const auto start = block.editTime.getStart() + TimeDuration::fromSeconds (totalLength * done / block.numSamples);
        const auto end = done + num == block.numSamples ? block.editTime.getEnd()
                                                        : block.editTime.getStart() + TimeDuration::fromSeconds (totalLength * (done + num) / block.numSamples);
        juce::ignoreUnused (rate);
        impl->processChunk (block, block.startSample + done, num, { start, end });
        done += num;
    }

    impl->passes.fetch_add (1, std::memory_order_seq_cst);
}

void PlaybackGraph::releaseResources()
{
    if (impl == nullptr || impl->released)
        return;

    impl->released = true;

    if (! impl->settings.forRendering)
        impl->stopWatchingAutomation();

    for (auto* p : impl->initialisedPlugins)
    {
        p->removeActiveGraph();
        p->baseClassDeinitialise();
    }

    impl->initialisedPlugins.clear();
}

void PlaybackGraph::publishAutomationNow()
{
    impl->publishDirtyAutomation();
}

bool PlaybackGraph::sharesBlocksWithHelpers() const noexcept   { return impl->pool != nullptr && impl->helpersPerBlock > 0; }
double PlaybackGraph::getLatencySeconds() const noexcept    { return impl->latencySamples / impl->settings.sampleRate; }
int PlaybackGraph::getLatencySamples() const noexcept       { return impl->latencySamples; }
bool PlaybackGraph::canProduceAudio() const noexcept        { return impl->producesAudio; }
const GraphSettings& PlaybackGraph::getSettings() const noexcept    { return impl->settings; }

bool PlaybackGraph::soundsTheSameAtAnyBlockSize() const noexcept
{
    for (auto& node : impl->nodes)
    {
        if (! node->liveInputs.empty())
            return false;

        for (auto& c : node->audioClips)
            if (c.source == nullptr || c.source->sampleRate != impl->settings.sampleRate)
                return false;

        for (auto& pn : node->plugins)
        {
            if (! isMixingPlugin (pn) || pn.keyWired || pn.latencySamples != 0
                 || (pn.automation != nullptr && pn.automation->owned != nullptr))
                return false;
        }
    }

    return true;
}

double PlaybackGraph::getTailLengthSeconds() const noexcept
{
    double tail = 0.0;

    for (auto& node : impl->nodes)
        for (auto& pn : node->plugins)
            tail += std::max (0.0, pn.plugin->getTailLength());

    return tail;
}

/*  A clip's reader. Live clips each get their own, since the file cache reads ahead of
    where each one plays. A render's clips of one file share one: a render has no
    read-ahead, and one map of the file is mapped in and torn down once however many
    clips play it. Only a reader of plain PCM frames is shared, as only those reads
    touch nothing but the map, so that the pool's threads may read it at once. */
std::shared_ptr<FileCache::Reader> PlaybackGraph::Impl::readerFor (const std::shared_ptr<FileCache::Source>& source)
{
    if (! settings.forRendering)
        return fileCache->createReader (source);

    for (auto& r : renderReaders)
        if (r->source == source)
            return r;

    auto reader = fileCache->createReader (source, true);

    if (reader != nullptr && reader->frames.isValid())
        renderReaders.push_back (reader);

    return reader;
}

bool PlaybackGraph::prepareSources (int timeoutMs, const std::atomic<bool>* cancel)
{
    bool allReady = true;

    for (auto& node : impl->nodes)
        for (auto& c : node->audioClips)
        {
            if (c.reader != nullptr || c.source == nullptr)
                continue;

            const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) std::max (0, timeoutMs);

            while (! c.source->isReady() && ! c.source->hasFailed()
                   && juce::Time::getMillisecondCounter() < end
                   && (cancel == nullptr || ! cancel->load()))
                juce::Thread::sleep (5);

            c.reader = impl->readerFor (c.source);
            allReady = allReady && c.reader != nullptr;
        }

    return allReady;
}

} // namespace te
