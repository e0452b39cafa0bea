/*
 * Turns the nodes of a snapshot into a graph that can run. Routing is first gathered as edges,
 * from which the running order comes; edges that close a cycle are cut out of the nodes again.
 * What survives is then written back as send lists, inputs, dependency counts, delay lengths and
 * groups of sums. The steps of compile() build on each other: inputs and sends must be connected
 * before dependencies and latency are worked out, and the delays must be set before sums are
 * grouped.
 */
#include "te/graph/PlaybackGraphImpl.h"

#include "te/graph/GraphOrder.h"
#include "te/plugins/LevelMeterPlugin.h"

#include <algorithm>

namespace te
{

using namespace graph;

namespace
{
    using Impl = PlaybackGraph::Impl;

    /** What an edge stands for, beside the edge itself. */
    struct EdgeOrigin
    {
        // `sendIndex` counts in the graph's `sends`, `pluginIndex` in the chain of the node the
        // edge leads to. Both stay -1 for outputs and inputs, which need neither.
        int sendIndex = -1, pluginIndex = -1;
    };

    /** Every reason one node must run before another: outputs into tracks, live and
        track-wave inputs, keys, and sends into returns. */
    void collectEdges (const Impl& impl, std::vector<graph::Edge>& edges, std::vector<EdgeOrigin>& origins)
    {
        // Both lists grow together, so one index finds an edge and its origin. unroute() and
        // connectSends() rely on that.
        auto add = [&] (int from, int to, graph::EdgeKind kind, EdgeOrigin origin = {})
        {
            edges.push_back ({ from, to, kind });
            origins.push_back (origin);
        };

        const auto& nodes = impl.nodes;

        for (int n = 0; n < (int) nodes.size(); ++n)
        {
            auto& node = *nodes[(size_t) n];

            // An output into the master gets no edge, as the master is expected to run last
            // anyway; connectInputs() still makes it an input there.
            if (node.destination >= 0 && node.destination != impl.masterNode)
                add (n, node.destination, graph::EdgeKind::output);

            for (auto& in : node.liveInputs)
                if (in.source >= 0)
                    add (in.source, n, graph::EdgeKind::input);

            for (auto source : node.inputDeviceSources)
                add (source, n, graph::EdgeKind::input);

            for (int pi = 0; pi < (int) node.plugins.size(); ++pi)
            {
                auto& pn = node.plugins[(size_t) pi];

                if (pn.keySource >= 0)
                    add (pn.keySource, n, graph::EdgeKind::key, { -1, pi });

                if (pn.ret != nullptr && ! node.isMaster)
                {
                    const auto bus = pn.ret->getBusNumber();

                    // Each matching pair of send and return gets its own edge: two sends and two
                    // returns on one bus make four. The origin names both ends, so that
                    // connectSends() can join exactly that pair.
                    for (int s = 0; s < (int) impl.sends.size(); ++s)
                        if (impl.sends[(size_t) s]->bus == bus)
                            add (impl.sends[(size_t) s]->node, n, graph::EdgeKind::send, { s, pi });
                }
            }
        }
    }

    /** Takes the routing a broken cycle went through out of the nodes. */
    void unroute (Impl& impl, const graph::Edge& edge, const EdgeOrigin& origin)
    {
        // There is no branch for sends: `busSends` is still empty at this point, and
        // connectSends() skips the edges flagged as dropped.
        juce::Logger::writeToLog ("[te] graph cycle broken at " + impl.nodes[(size_t) edge.to]->id.toString());

        auto& target = *impl.nodes[(size_t) edge.to];

        if (edge.kind == graph::EdgeKind::input)
        {
            // An input edge does not say which of the two lists it came from, so the source is
            // taken out of both, however often it occurs there.
            for (auto& in : target.liveInputs)
                if (in.source == edge.from)
                    in.source = -1;

            auto& sources = target.inputDeviceSources;
            sources.erase (std::remove (sources.begin(), sources.end(), edge.from), sources.end());
        }
        else if (edge.kind == graph::EdgeKind::key)
        {
            // Only the source goes. The wires and the input channel count chosen in
            // snapshotPluginDetails() stay as they are.
            target.plugins[(size_t) origin.pluginIndex].keySource = -1;
        }
        else if (edge.kind == graph::EdgeKind::output)
        {
            // The track is not sent to the master instead: connectInputs() passes over a negative
            // destination, so no node hears its output.
            impl.nodes[(size_t) edge.from]->destination = -1;
        }
    }

    /** The sends feeding each return, in send order, for the edges that survived. */
    void connectSends (Impl& impl, const std::vector<graph::Edge>& edges, const std::vector<EdgeOrigin>& origins,
                       const std::vector<bool>& dropped)
    {
        for (size_t e = 0; e < edges.size(); ++e)
            if (edges[e].kind == graph::EdgeKind::send && ! dropped[e])
            {
                impl.nodes[(size_t) edges[e].to]->plugins[(size_t) origins[e].pluginIndex].busSends.push_back (origins[e].sendIndex);
                impl.sends[(size_t) origins[e].sendIndex]->feedsAnyReturn = true;
            }

        for (auto& node : impl.nodes)
            for (auto& pn : node->plugins)
                std::sort (pn.busSends.begin(), pn.busSends.end());
    }

    /** Each node's output becomes an input of its destination; the consumer hears its
        gated source only in renders that ask for it. */
    void connectInputs (Impl& impl)
    {
        auto& nodes = impl.nodes;

        for (int n = 0; n < (int) nodes.size(); ++n)
        {
            auto& node = *nodes[(size_t) n];

            if (node.destination < 0)
                continue;

            auto& dest = *nodes[(size_t) node.destination];
            Impl::InputNode input;
            input.source = n;

            if (! dest.isMaster && dest.audioTrack != nullptr)
            {
                const auto gatedID = EditItemID::fromVar (dest.audioTrack->state[IDs::gatedInputTrack]);

                // A gated source stays in the list of inputs, marked, rather than being left out.
                // The node therefore still waits for it in addDependencies(), while groupSums()
                // does not count it among the sources heard. In live playback `forRendering` is
                // false, so the source is gated whatever the second property says.
                if (gatedID.isValid() && gatedID == node.id)
                    input.gated = ! (impl.settings.forRendering && (bool) dest.audioTrack->state[IDs::gatedInputAudibleWhenRendering]);
            }

            dest.inputs.push_back (std::move (input));
        }

        for (auto& node : nodes)
            std::sort (node->inputs.begin(), node->inputs.end(),
                       [] (const Impl::InputNode& a, const Impl::InputNode& b) { return a.source < b.source; });
    }

    /** Who waits for whom when the nodes run on several threads. */
    void addDependencies (Impl& impl)
    {
        auto& nodes = impl.nodes;

        auto addDependency = [&nodes] (int from, int to)
        {
            auto& deps = nodes[(size_t) from]->dependents;

            // One node may feed another in several ways, say by its output and as a key. It is
            // entered once, so `numDependencies` is the number of different nodes to wait for: one
            // here, not two.
            if (std::find (deps.begin(), deps.end(), to) == deps.end())
            {
                deps.push_back (to);
                ++nodes[(size_t) to]->numDependencies;
            }
        };

        for (int n = 0; n < (int) nodes.size(); ++n)
        {
            auto& node = *nodes[(size_t) n];

            for (auto& in : node.inputs)
                addDependency (in.source, n);

            for (auto& in : node.liveInputs)
                if (in.source >= 0)
                    addDependency (in.source, n);

            for (auto source : node.inputDeviceSources)
                addDependency (source, n);

            for (auto& pn : node.plugins)
            {
                if (pn.keySource >= 0)
                    addDependency (pn.keySource, n);

                for (auto s : pn.busSends)
                    addDependency (impl.sends[(size_t) s]->node, n);
            }
        }
    }

    /** The plug-in's own delay as the graph runs it: none for sends and returns, none
        for one left out for low-latency monitoring (which takes its delay with it). */
    int effectiveLatency (const Impl& impl, Impl::PluginNode& pn)
    {
        // Negative latencies count as 0. The bypass flag is changed here too: it survives only on
        // a plug-in that has a delay to save. With 256 samples and the flag set, the flag stays
        // and the result is 0; with 0 samples the flag is cleared.
        auto latency = (pn.send != nullptr || pn.ret != nullptr) ? 0 : std::max (0, impl.toSamples (pn.plugin->getLatencySeconds()));
        pn.lowLatencyBypass = pn.lowLatencyBypass && latency > 0;
        return pn.lowLatencyBypass ? 0 : latency;
    }

    /** Every mixing point lines its paths up to the latest one; the delay lines are
        sized for it. */
    void compensateLatency (Impl& impl)
    {
        auto& nodes = impl.nodes;
        // The description mirrors `nodes`, their plug-ins and `sends` index for index, and the
        // plan is read back by the same indices. Nothing may be skipped or reordered while filling
        // it.
        std::vector<graph::LatencyNode> description (nodes.size());
        std::vector<graph::LatencySend> sends;

        for (auto& s : impl.sends)
            sends.push_back ({ s->bus, s->feedsAnyReturn });

        for (size_t n = 0; n < nodes.size(); ++n)
        {
            for (auto& in : nodes[n]->inputs)
                description[n].inputs.push_back ({ in.source, in.gated });

            for (auto& pn : nodes[n]->plugins)
            {
                graph::LatencyNode::Plugin p;
                p.keySource = pn.keySource;
                // A return whose sends were all cut, or that never had any, is described as an
                // ordinary plug-in, so it has no bus to line up with.
                p.returnsBus = pn.ret != nullptr && ! pn.busSends.empty();
                p.bus = pn.ret != nullptr ? pn.ret->getBusNumber() : 0;
                p.sendIndex = pn.sendIndex;
                // Stored on the plug-in as well, because `bypassDelay` is sized from it further
                // down.
                p.latency = pn.latencySamples = effectiveLatency (impl, pn);
                description[n].plugins.push_back (p);
            }
        }

        const auto plan = graph::compensateLatency (description, sends, impl.order);

        for (size_t n = 0; n < nodes.size(); ++n)
        {
            auto& node = *nodes[n];
            node.inputLatency = plan.inputLatency[n];
            node.outputLatency = plan.outputLatency[n];

            for (size_t p = 0; p < node.plugins.size(); ++p)
            {
                auto& pn = node.plugins[p];
                const auto& delays = plan.plugins[n][p];
                const auto pluginID = pn.plugin->itemID.getRawID();
                // The keys are made from item IDs and a role, not from indices, so a delay line
                // keeps its key when its node or plug-in sits at another position in the next
                // graph. The role keeps the four lines of one plug-in apart.
                pn.ownDelay.prepare (2, delays.ownDelay, continuityKey (node.id, ownDelayRole, pluginID));
                pn.keyDelay.prepare (2, delays.keyDelay, continuityKey (node.id, keyDelayRole, pluginID));
                pn.returnDelay.prepare (2, delays.returnDelay, continuityKey (node.id, returnDelayRole, pluginID));
                pn.bypassDelay.prepare (2, pn.latencySamples, continuityKey (node.id, bypassDelayRole, pluginID));
            }
        }

        for (size_t s = 0; s < impl.sends.size(); ++s)
        {
            auto& send = *impl.sends[s];
            send.latency = plan.sendLatency[s];
            send.delay.prepare (2, plan.sendDelay[s], continuityKey (nodes[(size_t) send.node]->id, sendDelayRole, (std::uint64_t) send.bus));
            // Cleared for every send first; the walk below sets it again only where it holds.
            send.canReadSource = false;
            send.fromSource = false;
        }

        for (auto& node : nodes)
        {
            // Walking back from the chain's end: sends reached before any plug-in that may
            // change the audio (a meter only reads it) see the track's final audio.
            auto leavesAudioAlone = [] (const Impl::PluginNode& pn)
            {
                return pn.send != nullptr || dynamic_cast<LevelMeterPlugin*> (pn.plugin.get()) != nullptr;
            };

            // In a chain of send A, equaliser, send B, meter, the walk passes the meter and B and
            // stops at the equaliser. B may read the track's final audio, A may not. The send must
            // also have no delay of its own, so this has to come after the send delays are
            // prepared.
            for (auto p = node->plugins.rbegin(); p != node->plugins.rend() && leavesAudioAlone (*p); ++p)
                if (p->sendIndex >= 0)
                {
                    auto& send = *impl.sends[(size_t) p->sendIndex];
                    send.canReadSource = send.delay.getDelay() == 0;
                }
        }

        for (int n = 0; n < (int) nodes.size(); ++n)
        {
            auto& node = *nodes[(size_t) n];
            // Clips have no delay of their own, so they are held back by the node's input latency
            // to meet the inputs that arrive latest.
            node.clipDelay.prepare (2, node.inputLatency, continuityKey (node.id, clipDelayRole, 0));

            for (auto& in : node.inputs)
                in.delay.prepare (2, plan.getInputDelay (n, { in.source, in.gated }),
                                  continuityKey (node.id, inputDelayRole, nodes[(size_t) in.source]->id.getRawID()));
        }

        impl.latencySamples = nodes[(size_t) impl.masterNode]->outputLatency;
    }
} // namespace

//==============================================================================
void PlaybackGraph::Impl::compile()
{
    std::vector<graph::Edge> edges;
    std::vector<EdgeOrigin> origins;
    collectEdges (*this, edges, origins);

    // The master runs last, after everything.
    jassert (masterNode == (int) nodes.size() - 1);
    auto ordering = graph::orderNodes ((int) nodes.size(), edges);

    // `brokenAt` holds positions in `edges`, which fit `origins` too. The cuts come before
    // connectInputs(), which reads the destinations they change.
    for (auto e : ordering.brokenAt)
        unroute (*this, edges[(size_t) e], origins[(size_t) e]);

    order = std::move (ordering.order);

    connectSends (*this, edges, origins, ordering.dropped);
    connectInputs (*this);
    addDependencies (*this);
    compensateLatency (*this);
    groupSums();
}

/*  The sums made in groups (see SumGroup): a node's inputs when none of those it hears
    is delayed, and a return's sends when no other return sums any of them (each send's
    gains ramp on from the last call, so its calls must stay in one order). */
void PlaybackGraph::Impl::groupSums()
{
    // `sumGroups` owns the groups; the nodes and plug-ins keep plain pointers to them. Each group
    // has its own allocation, so those pointers hold while the list grows.
    sumGroups.clear();

    // Parts are node indices for inputs and send indices for returns; `memberOf` gives the node
    // behind a part. An empty result means there were too few parts to group.
    auto cutIntoGroups = [this] (const std::vector<int>& parts, int nodeIndex, int pluginIndex, auto&& memberOf)
    {
        std::vector<SumGroup*> groups;

        if ((int) parts.size() < SumGroup::minParts)
            return groups;

        // Counted back from the end, so that a short group, if any, comes first.
        const auto num = (int) parts.size();
        // Rounded up, so a remainder gets a group of its own. With 10 parts and a size of 4, say,
        // there are 3 groups: parts 0 to 1, 2 to 5 and 6 to 9.
        const auto numGroups = (num + SumGroup::size - 1) / SumGroup::size;

        for (int g = 0; g < numGroups; ++g)
        {
            const auto end = num - (numGroups - 1 - g) * SumGroup::size;
            const auto first = std::max (0, end - SumGroup::size);
            auto group = std::make_unique<SumGroup>();
            group->node = nodeIndex;
            group->pluginIndex = pluginIndex;
            group->parts.assign (parts.begin() + first, parts.begin() + end);

            // One entry for each part, so a node with two sends in the same group lists that group
            // twice.
            for (auto part : group->parts)
                nodes[(size_t) memberOf (part)]->partOf.push_back (group.get());

            groups.push_back (group.get());
            sumGroups.push_back (std::move (group));
        }

        return groups;
    };

    // Counted over all nodes before any return is grouped, since a later node may hold another
    // return for the same send.
    std::vector<int> returnsPerSend (sends.size(), 0);

    for (auto& node : nodes)
        for (auto& pn : node->plugins)
            for (auto s : pn.busSends)
                ++returnsPerSend[(size_t) s];

    for (int n = 0; n < (int) nodes.size(); ++n)
    {
        auto& node = nodes[(size_t) n];
        std::vector<int> heard;
        bool anyDelayed = false;

        for (auto& in : node->inputs)
        {
            if (in.gated)
                continue;

            heard.push_back (in.source);
            anyDelayed = anyDelayed || in.delay.getDelay() != 0;
        }

        // A single delayed source that is heard keeps all of the node's inputs ungrouped; gated
        // ones don't matter. The -1 marks a group of inputs rather than of a return's sends.
        if (! anyDelayed)
            node->inputGroups = cutIntoGroups (heard, n, -1, [] (int source) { return source; });

        for (int p = 0; p < (int) node->plugins.size(); ++p)
        {
            auto& pn = node->plugins[(size_t) p];

            // Two returns on one bus share its sends, so each of these counts 2 and neither return
            // is grouped.
            if (pn.ret == nullptr
                 || std::any_of (pn.busSends.begin(), pn.busSends.end(), [&] (int s) { return returnsPerSend[(size_t) s] != 1; }))
                continue;

            pn.sendGroups = cutIntoGroups (pn.busSends, n, p, [this] (int s) { return sends[(size_t) s]->node; });
        }
    }
}

} // namespace te
