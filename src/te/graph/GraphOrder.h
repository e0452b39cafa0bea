#pragma once

#include <vector>

namespace te::graph
{

/** The rules that turn the routing of an Edit into a playback order and the delays that
    line its paths up. Pure functions over small plain descriptions, so that tables of
    small graphs can check them.
*/

//==============================================================================
/** Why one node must run before another, weakest first: a cycle is broken at its
    weakest edge. */
enum class EdgeKind { input = 0, key = 1, send = 2, output = 3 };

struct Edge
{
    int from = 0, to = 0;
    EdgeKind kind = EdgeKind::output;
};

struct Ordering
{
    std::vector<int> order;             // every node once, the last node at the end
    std::vector<bool> dropped;          // per edge: left out to break a cycle
    std::vector<int> brokenAt;          // the edge chosen to break each cycle, as they were met
};

/** Orders the nodes [0, numNodes) so that every edge's source runs before its target,
    the lowest index first among those ready. The last node (the master) goes at the end
    whatever its edges; edges from it are not waited for.

    When no node is ready the rest holds a cycle: walking back from the lowest waiting
    node along the first edge into each node finds it, and it is broken at its weakest
    edge (the first of the weakest kind along the walk). Dropping an input edge drops
    every input edge between the same two nodes.
*/
Ordering orderNodes (int numNodes, const std::vector<Edge>& edges);

//==============================================================================
/** One node as latency compensation sees it. */
struct LatencyNode
{
    struct Input
    {
        int source = -1;
        bool gated = false;         // processed, but not heard here: its delay does not count
    };

    struct Plugin
    {
        int keySource = -1;         // node whose output is the key, or -1
        bool returnsBus = false;    // a return that at least one send reaches
        int bus = 0;                // the bus of a send or a return
        int sendIndex = -1;         // a send: its index among the sends
        int latency = 0;            // its own processing delay, in samples
    };

    std::vector<Input> inputs;
    std::vector<Plugin> plugins;
};

struct LatencySend
{
    int bus = 0;
    bool feedsAnyReturn = false;
};

/** The delays that line every mixing point's paths up, in samples. */
struct LatencyPlan
{
    struct Plugin
    {
        int ownDelay = 0;       // before the plug-in, on the track's own audio
        int keyDelay = 0;       // on the key, when the track's audio is the later one
        int returnDelay = 0;    // on what a return takes from its bus
    };

    std::vector<int> inputLatency, outputLatency;       // per node
    std::vector<std::vector<Plugin>> plugins;           // per node, per plug-in
    std::vector<int> sendLatency, sendDelay;            // per send

    /** The delay of one input of a node (0 for a gated one). */
    int getInputDelay (int node, const LatencyNode::Input&) const;
};

/** Walks the nodes in `order`: a node's inputs line up to the latest of them; along its
    chain a plug-in with a key waits for the later of its two paths, a return waits for
    the latest send into its bus (or holds the bus back), and each plug-in adds its own
    latency. Sends of one bus are then brought up to its latest send.
*/
LatencyPlan compensateLatency (const std::vector<LatencyNode>& nodes, const std::vector<LatencySend>& sends,
                               const std::vector<int>& order);

} // namespace te::graph
