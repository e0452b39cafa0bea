/*
 * Turns a routing graph into a playback order, then works out the delays that bring paths of
 * different latency together. Ordering keeps a count of unplaced sources per node: placing a node
 * lowers the counts of its targets, and a target whose count reaches zero joins the heap. When the
 * heap runs dry, a cycle is found and broken, which lowers a count so that the loop can go on. The
 * latency pass walks such an order once, reading output latencies that a node's sources must
 * already have written.
 */
#include "te/graph/GraphOrder.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <queue>

namespace te::graph
{

namespace
{
    /** Kahn's order with the ready nodes in a min-heap, so that the lowest ready index
        always runs next; counts only edges that can still hold a node back. */
    struct OrderState
    {
        // Needs numNodes above zero and edges whose ends lie in [0, numNodes), as both ends are
        // used as indices unchecked.
        OrderState (int numNodes, const std::vector<Edge>& e)
            : edges (e), last (numNodes - 1),
              placed ((size_t) numNodes, false), waitingFor ((size_t) numNodes, 0),
              incoming ((size_t) numNodes), outgoing ((size_t) numNodes)
        {
            result.dropped.assign (edges.size(), false);

            for (int i = 0; i < (int) edges.size(); ++i)
            {
                const auto& edge = edges[(size_t) i];
                incoming[(size_t) edge.to].push_back (i);
                outgoing[(size_t) edge.from].push_back (i);

                if (holdsBack (edge))
                    ++waitingFor[(size_t) edge.to];
            }

            // The last node is left out: its count stays zero because no edge holds it back, and
            // orderNodes appends it itself.
            for (int n = 0; n < last; ++n)
                if (waitingFor[(size_t) n] == 0)
                    ready.push (n);
        }

        const std::vector<Edge>& edges;
        const int last;
        std::vector<bool> placed;
        // Counts edges, not distinct sources: two edges between the same nodes add two here and
        // must be released one by one.
        std::vector<int> waitingFor;
        std::vector<std::vector<int>> incoming, outgoing;     // edge indices, in edge order
        std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
        Ordering result;

        bool holdsBack (const Edge& edge) const noexcept    { return edge.from != last && edge.to != last; }

        void place (int node)
        {
            placed[(size_t) node] = true;
            result.order.push_back (node);

            for (auto e : outgoing[(size_t) node])
                if (! result.dropped[(size_t) e])
                    release (edges[(size_t) e]);
        }

        void release (const Edge& edge)
        {
            if (holdsBack (edge) && --waitingFor[(size_t) edge.to] == 0)
                ready.push (edge.to);
        }

        // An edge whose source is already placed was released by place(), so releasing it again
        // would count it twice. One dropped earlier is released here, and place() then skips it.
        void drop (int e)
        {
            result.dropped[(size_t) e] = true;

            if (! placed[(size_t) edges[(size_t) e].from])
                release (edges[(size_t) e]);
        }

        /** The first edge into `node` that still holds it back. */
        int firstWaitingEdgeInto (int node) const
        {
            for (auto e : incoming[(size_t) node])
            {
                const auto& edge = edges[(size_t) e];

                if (! result.dropped[(size_t) e] && ! placed[(size_t) edge.from] && holdsBack (edge))
                    return e;
            }

            return -1;
        }

        /** Walks back from the lowest waiting node until a node repeats; the edges from
            there on form the cycle. */
        std::vector<int> findCycle() const
        {
            // Stops before the last node, because orderNodes asks for a cycle only while some
            // lower node is unplaced.
            int start = 0;

            while (placed[(size_t) start])
                ++start;

            std::vector<int> path { start }, viaEdge;

            for (;;)
            {
                const auto e = firstWaitingEdgeInto (path.back());
                assert (e >= 0);    // every waiting node waits for another waiting node
                const auto from = edges[(size_t) e].from;
                viaEdge.push_back (e);

                // viaEdge[i] leads into path[i], so the two share positions. With path 0, 2, 3 and
                // source 2 met again, the match is at position 1: the edge into 0 only led to the
                // cycle and is cut off. A node that feeds itself gives a cycle of one edge.
                if (const auto it = std::find (path.begin(), path.end(), from); it != path.end())
                    return { viaEdge.begin() + (it - path.begin()), viaEdge.end() };

                path.push_back (from);
            }
        }

        void breakCycle()
        {
            const auto cycle = findCycle();
            auto victim = cycle.front();

            for (auto e : cycle)
                if (edges[(size_t) e].kind < edges[(size_t) victim].kind)
                    victim = e;

            result.brokenAt.push_back (victim);
            drop (victim);

            const auto& broken = edges[(size_t) victim];

            // Parallel input edges would each keep the target waiting. The chosen edge is already
            // marked dropped, so this loop passes over it and its count is not lowered twice; only
            // the chosen edge goes into brokenAt.
            if (broken.kind == EdgeKind::input)
                for (int e = 0; e < (int) edges.size(); ++e)
                    if (! result.dropped[(size_t) e] && edges[(size_t) e].kind == EdgeKind::input
                         && edges[(size_t) e].from == broken.from && edges[(size_t) e].to == broken.to)
                        drop (e);
        }
    };
} // namespace

Ordering orderNodes (int numNodes, const std::vector<Edge>& edges)
{
    if (numNodes <= 0)
        return {};

    OrderState state (numNodes, edges);
    const auto last = numNodes - 1;

    // Each pass either places a node or drops at least one edge, so the loop ends.
    while ((int) state.result.order.size() < last)
    {
        if (state.ready.empty())
        {
            state.breakCycle();
            continue;
        }

        const auto next = state.ready.top();
        state.ready.pop();
        state.place (next);
    }

    state.result.order.push_back (last);
    // A member of a local is not moved implicitly, so without std::move the vectors would be
    // copied.
    return std::move (state.result);
}

//==============================================================================
int LatencyPlan::getInputDelay (int node, const LatencyNode::Input& input) const
{
    // With sources at 100 and 30 samples the node's input latency is 100, so their delays are 0
    // and 70. This stays non-negative as long as the source came before the node in the order.
    return input.gated ? 0 : inputLatency[(size_t) node] - outputLatency[(size_t) input.source];
}

LatencyPlan compensateLatency (const std::vector<LatencyNode>& nodes, const std::vector<LatencySend>& sends,
                               const std::vector<int>& order)
{
    LatencyPlan plan;
    plan.inputLatency.assign (nodes.size(), 0);
    plan.outputLatency.assign (nodes.size(), 0);
    plan.sendLatency.assign (sends.size(), 0);
    plan.sendDelay.assign (sends.size(), 0);
    plan.plugins.resize (nodes.size());

    for (size_t n = 0; n < nodes.size(); ++n)
        plan.plugins[n].resize (nodes[n].plugins.size());

    // The latest send into a bus that reaches a return, as far as the walk has come.
    auto busLatency = [&] (int bus)
    {
        int latest = 0;

        // Sends not yet walked still hold zero and so cannot raise the result.
        for (size_t s = 0; s < sends.size(); ++s)
            if (sends[s].bus == bus && sends[s].feedsAnyReturn)
                latest = std::max (latest, plan.sendLatency[s]);

        return latest;
    };

    for (auto n : order)
    {
        const auto& node = nodes[(size_t) n];
        int latency = 0;

        for (auto& in : node.inputs)
            if (! in.gated)
                latency = std::max (latency, plan.outputLatency[(size_t) in.source]);

        plan.inputLatency[(size_t) n] = latency;

        for (size_t p = 0; p < node.plugins.size(); ++p)
        {
            const auto& plugin = node.plugins[p];
            auto& delays = plan.plugins[(size_t) n][p];

            if (plugin.keySource >= 0)
            {
                const auto keyLatency = plan.outputLatency[(size_t) plugin.keySource];

                // Only the earlier path is delayed. At latency 100, a key at 160 gives ownDelay
                // 60, while a key at 40 gives keyDelay 60.
                if (keyLatency > latency)
                    delays.ownDelay = keyLatency - latency;
                else
                    delays.keyDelay = latency - keyLatency;
            }

            if (plugin.returnsBus)
            {
                const auto latest = busLatency (plugin.bus);

                // Compared with the wait for a key included, so ownDelay can only grow here. At
                // latency 50 with no key, a bus at 80 gives ownDelay 30 and a bus at 20 gives
                // returnDelay 30.
                if (latest > latency + delays.ownDelay)
                    delays.ownDelay = latest - latency;
                else
                    delays.returnDelay = latency + delays.ownDelay - latest;
            }

            latency += delays.ownDelay;

            // Taken after the plug-in's own wait but before its processing latency, which is the
            // point where the send picks up the audio.
            if (plugin.sendIndex >= 0)
                plan.sendLatency[(size_t) plugin.sendIndex] = latency;

            latency += plugin.latency;
        }

        plan.outputLatency[(size_t) n] = latency;
    }

    // A second pass, since a bus's latest send is known only once the whole order is walked. Sends
    // at 20 and 50 samples get delays 30 and 0; a send that feeds no return gets 0.
    for (size_t s = 0; s < sends.size(); ++s)
    {
        auto latest = plan.sendLatency[s];

        if (sends[s].feedsAnyReturn)
            latest = std::max (latest, busLatency (sends[s].bus));

        plan.sendDelay[s] = latest - plan.sendLatency[s];
    }

    return plan;
}

} // namespace te::graph
