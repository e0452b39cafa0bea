/*
 * Checks two calculations on small hand-written graphs, with no audio run. The first test gives
 * orderNodes a node count and a list of edges, then compares the processing order and the edges
 * given up to break cycles. The second gives compensateLatency nodes that are already in a valid
 * order and compares the delays it plans. Nodes are known by index alone in both, so edges,
 * inputs, key sources and expected results all depend on position.
 */
#include "te/graph/GraphOrder.h"

#include <gtest/gtest.h>

namespace
{
using namespace te::graph;

// An edge reads as from, to, kind, and the first node must run before the second. In the cycles
// below an output edge outlasts each other kind, and an input edge gives way to a key.
constexpr auto input = EdgeKind::input, key = EdgeKind::key, send = EdgeKind::send, output = EdgeKind::output;

// Small graphs whose last node is the master: the order every edge allows (lowest index
// first among the ready), and where a cycle is broken when there is one.
TEST (GraphOrder, OrdersByEdgesLowestFirstAndBreaksEachCycleAtItsWeakestEdge)
{
    struct Case
    {
        const char* name;
        int numNodes;
        std::vector<Edge> edges;
        std::vector<int> order;
        // Indices into edges, not nodes, with one entry per cycle in the order they were broken.
        std::vector<int> brokenAt;
        // One flag per edge. Parallel edges can go together, so this may mark more than brokenAt
        // lists: dropping input edges 0 and 2 gives brokenAt { 0 } but flags { true, false, true
        // }.
        std::vector<bool> dropped;
    };

    // In "two cycles", dropping key edge 1 frees node 0, then 1 follows. Nodes 2 and 3 still block
    // each other, so send edge 2 goes and 3 runs before 2.
    const Case cases[] {
        { "no routing: edit order, master last", 4, {}, { 0, 1, 2, 3 }, {}, {} },
        { "a chain against edit order", 4, { { 2, 1, output }, { 1, 0, output } }, { 2, 1, 0, 3 }, {}, { false, false } },
        { "the lowest ready node runs first", 4, { { 0, 2, output } }, { 0, 1, 2, 3 }, {}, { false } },
        { "a bus waits for all its tracks", 4, { { 2, 0, output }, { 1, 0, output } }, { 1, 2, 0, 3 }, {}, { false, false } },
        { "edges from the master hold nothing back", 3, { { 2, 0, input } }, { 0, 1, 2 }, {}, { false } },

        { "a send against an output: the send goes", 3, { { 0, 1, output }, { 1, 0, send } },
          { 0, 1, 2 }, { 1 }, { false, true } },
        { "a key against an output: the key goes", 3, { { 1, 0, output }, { 0, 1, key } },
          { 1, 0, 2 }, { 1 }, { false, true } },
        { "an input against a key: the input goes", 3, { { 0, 1, key }, { 1, 0, input } },
          { 0, 1, 2 }, { 1 }, { false, true } },
        { "every input edge between the two nodes goes with it", 3, { { 1, 0, input }, { 0, 1, output }, { 1, 0, input } },
          { 0, 1, 2 }, { 0 }, { true, false, true } },
        { "a node feeding itself", 2, { { 0, 0, input } }, { 0, 1 }, { 0 }, { true } },
        { "equal kinds: the first edge of the walk goes", 4, { { 0, 1, output }, { 1, 2, output }, { 2, 0, output } },
          { 0, 1, 2, 3 }, { 2 }, { false, false, true } },
        { "two cycles, broken as they are met", 5, { { 0, 1, output }, { 1, 0, key }, { 2, 3, send }, { 3, 2, output } },
          { 0, 1, 3, 2, 4 }, { 1, 2 }, { false, true, true, false } },
        { "a cycle behind a ready chain", 5, { { 3, 2, output }, { 2, 3, key }, { 1, 3, output } },
          { 0, 1, 3, 2, 4 }, { 1 }, { false, true, false } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = orderNodes (c.numNodes, c.edges);
        EXPECT_EQ (result.order, c.order);
        EXPECT_EQ (result.brokenAt, c.brokenAt);

        // A case that leaves the list empty has its flags unchecked.
        if (! c.dropped.empty())
        {
            EXPECT_EQ (result.dropped, c.dropped);
        }
    }
}

// Latency compensation over small graphs: what every mixing point waits for.
TEST (GraphOrder, LinesEveryMixingPointsPathsUpToTheLatest)
{
    using Node = LatencyNode;
    using Plugin = LatencyNode::Plugin;

    auto plugin = [] (int latency) { Plugin p; p.latency = latency; return p; };
    auto keyed = [] (int source) { Plugin p; p.keySource = source; return p; };
    // The index is the send's place in the list given to compensateLatency, so the two must be
    // numbered alike.
    auto sendTo = [] (int bus, int index) { Plugin p; p.bus = bus; p.sendIndex = index; return p; };
    auto returnOf = [] (int bus) { Plugin p; p.bus = bus; p.returnsBus = true; return p; };

    {
        SCOPED_TRACE ("two tracks into a bus, one with a plug-in of 100 samples");
        const std::vector<Node> nodes { { {}, { plugin (100) } }, {}, { { { 0, false }, { 1, false } }, {} }, { { { 2, false } }, {} } };
        const auto plan = compensateLatency (nodes, {}, { 0, 1, 2, 3 });

        // Node 2 waits for the later of its inputs, max (100, 0) = 100, and passes that on to node
        // 3.
        EXPECT_EQ (plan.inputLatency, (std::vector<int> { 0, 0, 100, 100 }));
        EXPECT_EQ (plan.outputLatency, (std::vector<int> { 100, 0, 100, 100 }));
        EXPECT_EQ (plan.getInputDelay (2, nodes[2].inputs[0]), 0);
        EXPECT_EQ (plan.getInputDelay (2, nodes[2].inputs[1]), 100);
    }

    {
        SCOPED_TRACE ("a gated input is processed but not waited for");
        const std::vector<Node> nodes { { {}, { plugin (500) } }, {}, { { { 0, true }, { 1, false } }, {} }, {} };
        const auto plan = compensateLatency (nodes, {}, { 0, 1, 2, 3 });

        // Only the ungated input from node 1 counts, so the 500 samples of node 0 don't show here.
        EXPECT_EQ (plan.inputLatency[2], 0);
        // The gated input arrives 500 late against a mix at 0; its delay stays at 0 rather than
        // going negative.
        EXPECT_EQ (plan.getInputDelay (2, nodes[2].inputs[0]), 0);
    }

    {
        SCOPED_TRACE ("a key later than the track's audio delays the audio, an earlier one is delayed");
        const std::vector<Node> nodes { { {}, { plugin (64) } }, { {}, { keyed (0) } },
                                        { {}, { plugin (70), keyed (0) } }, {} };
        const auto plan = compensateLatency (nodes, {}, { 0, 1, 2, 3 });

        EXPECT_EQ (plan.plugins[1][0].ownDelay, 64);
        EXPECT_EQ (plan.plugins[1][0].keyDelay, 0);
        EXPECT_EQ (plan.outputLatency[1], 64);
        EXPECT_EQ (plan.plugins[2][1].ownDelay, 0);
        // The audio reaches the second plug-in at 70 and the key at 64, so the key is held for 70
        // - 64 = 6.
        EXPECT_EQ (plan.plugins[2][1].keyDelay, 6);
        EXPECT_EQ (plan.outputLatency[2], 70);
    }

    {
        SCOPED_TRACE ("sends of one bus line up to the latest; the return waits for it or holds the bus back");
        const std::vector<Node> nodes { { {}, { plugin (30), sendTo (1, 0) } },
                                        { {}, { sendTo (1, 1) } },
                                        { {}, { returnOf (1) } },
                                        { {}, { plugin (50), returnOf (1) } },
                                        {} };
        // One entry per send, in sendIndex order: its bus, and whether a return hears it.
        const std::vector<LatencySend> sends { { 1, true }, { 1, true } };
        const auto plan = compensateLatency (nodes, sends, { 0, 1, 2, 3, 4 });

        EXPECT_EQ (plan.sendLatency, (std::vector<int> { 30, 0 }));
        EXPECT_EQ (plan.sendDelay, (std::vector<int> { 0, 30 }));
        // The bus is ready at 30 but this track's audio at 0, so the audio waits.
        EXPECT_EQ (plan.plugins[2][0].ownDelay, 30);
        EXPECT_EQ (plan.plugins[2][0].returnDelay, 0);
        EXPECT_EQ (plan.outputLatency[2], 30);
        EXPECT_EQ (plan.plugins[3][1].ownDelay, 0);
        // Here the audio is the later one, at 50, so the bus is held for 50 - 30 = 20.
        EXPECT_EQ (plan.plugins[3][1].returnDelay, 20);
        EXPECT_EQ (plan.outputLatency[3], 50);
    }

    {
        SCOPED_TRACE ("a send no return hears is not lined up");
        const std::vector<Node> nodes { { {}, { plugin (30), sendTo (1, 0) } }, { {}, { sendTo (1, 1) } }, {} };
        const auto plan = compensateLatency (nodes, { { 1, false }, { 1, false } }, { 0, 1, 2 });

        // The sends are still 30 samples apart, but with no listener neither is delayed.
        EXPECT_EQ (plan.sendDelay, (std::vector<int> { 0, 0 }));
    }
}

} // namespace
