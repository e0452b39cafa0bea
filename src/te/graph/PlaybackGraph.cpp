#include "te/graph/PlaybackGraph.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/graph/DelayLine.h"
#include "te/graph/FileCache.h"
#include "te/graph/GraphThreadPool.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/plugins/PluginList.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace te
{

namespace
{
//==============================================================================
/** The tempo map as it was when the graph was built. */
struct TempoMap
{
    std::vector<TempoSection> sections;

    const TempoSection& sectionForTime (double t) const noexcept
    {
        size_t i = 0;
        while (i + 1 < sections.size() && sections[i + 1].startTime <= t)
            ++i;
        return sections[i];
    }

    const TempoSection& sectionForBeat (double b) const noexcept
    {
        size_t i = 0;
        while (i + 1 < sections.size() && sections[i + 1].startBeat <= b)
            ++i;
        return sections[i];
    }

    double toBeats (double t) const noexcept
    {
        const auto& s = sectionForTime (t);
        return s.startBeat + (t - s.startTime) * s.beatsPerSecond;
    }

    double toTime (double b) const noexcept
    {
        const auto& s = sectionForBeat (b);
        return s.startTime + (b - s.startBeat) * s.secondsPerBeat;
    }
};

//==============================================================================
struct CurvePoint
{
    double beat = 0.0;
    float value = 0.0f, curve = 0.0f;
};

/** A parameter whose curve plays, with the curve's points as they were at build time. */
struct AutomatedParameter
{
    AutomatableParameter::Ptr param;
    std::vector<CurvePoint> points;

    float valueAt (double beat) const noexcept
    {
        const auto it = std::upper_bound (points.begin(), points.end(), beat,
                                          [] (double b, const CurvePoint& p) { return b < p.beat; });
        if (it == points.begin())
            return points.front().value;

        if (it == points.end())
            return points.back().value;

        const auto& from = *(it - 1);
        const auto& to = *it;
        auto x = (float) ((beat - from.beat) / (to.beat - from.beat));

        if (from.curve != 0.0f)
            x = std::pow (x, std::exp (-3.0f * std::clamp (from.curve, -1.0f, 1.0f)));

        return from.value + (to.value - from.value) * x;
    }
};

//==============================================================================
struct MidiEvent
{
    double beat = 0.0;
    std::uint8_t data[3] {};
    std::uint8_t size = 0;
};

/** The sound of one audio clip: where it sits, what it reads, and how it is shaped. */
struct AudioClipNode
{
    std::shared_ptr<FileCache::Source> source;
    std::shared_ptr<FileCache::Reader> reader;
    juce::int64 startSample = 0, endSample = 0;        // edit time, in graph samples
    double offsetSeconds = 0.0, gain = 1.0, fadeInSamples = 0.0, fadeOutSamples = 0.0;
    bool looping = false;
    double loopStartSeconds = 0.0, loopLengthSeconds = 0.0;
};

//==============================================================================
std::uint64_t continuityKey (EditItemID owner, int role, std::uint64_t other) noexcept
{
    return (owner.getRawID() * 0x100000001b3ull) ^ ((std::uint64_t) role << 56) ^ (other * 0x9e3779b97f4a7c15ull);
}

enum DelayRole { clipDelayRole = 1, inputDelayRole, ownDelayRole, keyDelayRole, returnDelayRole, bypassDelayRole, sendDelayRole };

//==============================================================================
/** Delivers on the message thread the parameter changes that automation playback made
    on the audio thread. */
struct ParameterNotifier : private juce::Timer
{
    using List = std::vector<AutomatableParameter::Ptr>;

    void add (const std::shared_ptr<List>& list)
    {
        {
            const std::lock_guard<std::mutex> sl (lock);
            lists.push_back (list);
        }

        if (! isTimerRunning())
            startTimer (10);
    }

    void timerCallback() override
    {
        std::vector<std::shared_ptr<List>> live;

        {
            const std::lock_guard<std::mutex> sl (lock);

            for (auto it = lists.begin(); it != lists.end();)
            {
                if (auto l = it->lock())
                {
                    live.push_back (std::move (l));
                    ++it;
                }
                else
                {
                    it = lists.erase (it);
                }
            }
        }

        for (auto& l : live)
            for (auto& p : *l)
                p->dispatchPlaybackChange();
    }

    std::mutex lock;
    std::vector<std::weak_ptr<List>> lists;
};

} // namespace

//==============================================================================
struct PlaybackGraph::Impl
{
    struct PluginNode
    {
        Plugin::Ptr plugin;
        AuxSendPlugin* send = nullptr;
        AuxReturnPlugin* ret = nullptr;
        int sendIndex = -1;                 // into sends, for a send
        std::vector<int> busSends;          // sends summed by a return, in a fixed order
        int keySource = -1;                 // node index of the key's track
        std::vector<AutomatedParameter> automation;
        DelayLine ownDelay, keyDelay, returnDelay, bypassDelay;
        int latencySamples = 0;
    };

    struct SendNode
    {
        int node = -1, bus = 0, latency = 0;
        bool feedsAnyReturn = false;
        juce::AudioBuffer<float> buffer;
        DelayLine delay;
    };

    struct InputNode
    {
        int source = -1;
        bool gated = false;
        DelayLine delay;
    };

    struct Node
    {
        Track::Ptr track;
        AudioTrack* audioTrack = nullptr;
        EditItemID id;
        int editIndex = 0;
        bool isMaster = false, sourceOnly = false, runsChain = true;
        int destination = -1;                   // node index the output is mixed into; -1 nowhere

        std::vector<AudioClipNode> audioClips;
        std::vector<MidiEvent> midiEvents;      // in beat order
        std::vector<InputNode> inputs;
        std::vector<PluginNode> plugins;
        DelayLine clipDelay;
        int inputLatency = 0, outputLatency = 0;

        juce::AudioBuffer<float> work, output, scratch, keyScratch, readScratch;
        std::vector<double> positions;
        MidiMessageArray midi { MidiMessageArray::defaultCapacity };

        // Audio-thread state, carried across graph swaps by takeContinuityFrom().
        float rampGain = 1.0f;
        bool heldNotes[16][128] {};             // notes the clips started and have not ended
        bool anyHeld = false;
        bool carriedNotes[16][128] {};          // notes a previous graph left sounding
        bool anyCarried = false;
        double lastBlockEnd = -1.0e300;

        // Scheduling.
        std::vector<int> dependents;
        int numDependencies = 0;
        std::atomic<int> pending { 0 };
    };

    Impl (Edit& e, const GraphSettings& s) : edit (e), settings (s) {}

    Edit& edit;
    GraphSettings settings;
    TempoMap tempo;
    std::vector<std::unique_ptr<Node>> nodes;       // tracks in edit order, then the master
    std::vector<std::unique_ptr<SendNode>> sends;
    std::vector<int> order;                         // topological, master last
    int masterNode = -1;
    int latencySamples = 0;
    bool producesAudio = false;
    bool released = false;
    juce::Array<Plugin*> initialisedPlugins;
    juce::ReferenceCountedArray<Plugin> heldPlugins;

    std::vector<std::pair<EditItemID, int>> nodesByID;                  // sorted
    std::vector<std::pair<std::uint64_t, DelayLine*>> delayLinesByKey;  // sorted

    std::shared_ptr<GraphThreadPool> pool;
    juce::SharedResourcePointer<FileCache> fileCache;
    juce::SharedResourcePointer<ParameterNotifier> notifier;
    std::shared_ptr<ParameterNotifier::List> automatedParameters = std::make_shared<ParameterNotifier::List>();

    // Per-block scheduling state.
    std::unique_ptr<std::atomic<int>[]> readySlots;
    std::atomic<int> readWrite { 0 }, readRead { 0 }, jobsDone { 0 };

    struct BlockArgs
    {
        juce::int64 startSample = 0;
        int numSamples = 0;
        TimeRange editTime;
        double startBeat = 0.0, endBeat = 0.0;
        bool isPlaying = false, isRendering = false;
    };

    BlockArgs args;
    const MidiMessageSourceID clipSourceID = createUniqueMidiMessageSourceID();
    const MidiMessageSourceID liveSourceID = createUniqueMidiMessageSourceID();

    //==============================================================================
    void snapshot();
    void compile();
    void allocate();
    void initialisePlugins();

    void processChunk (const GraphBlock&, int startInOutput, int num, TimeRange editTime) noexcept;
    void runNode (Node&) noexcept;
    void renderClips (Node&) noexcept;
    void renderAudioClip (Node&, AudioClipNode&) noexcept;
    void renderMidi (Node&) noexcept;
    void releaseNotes (Node&, bool (&notes)[16][128], bool& any) noexcept;
    void releaseHeldNotes (Node& node) noexcept     { releaseNotes (node, node.heldNotes, node.anyHeld); }
    void runChain (Node&) noexcept;
    void applyRamp (Node&) noexcept;

    int toSamples (double seconds) const noexcept   { return (int) std::llround (seconds * settings.sampleRate); }

    struct BlockRunner;
};

//==============================================================================
void PlaybackGraph::Impl::snapshot()
{
    for (auto& s : edit.tempoSequence.getTempoSections())
        tempo.sections.push_back (s);

    if (tempo.sections.empty())
        tempo.sections.push_back ({});

    auto& engine = edit.engine;
    auto& behaviour = engine.getEngineBehaviour();
    const auto allTracks = getAllTracks (edit);
    const auto rendering = settings.forRendering;
    const auto rate = settings.sampleRate;

    // Nodes: selected audio tracks, then the master.
    for (int i = 0; i < allTracks.size(); ++i)
    {
        auto* t = allTracks.getUnchecked (i);

        if (t->isMasterTrack() || ! t->isAudioTrack())
            continue;

        // Source-only tracks are processed even when not selected: their sends and
        // keys are what the selected tracks are rendered through.
        if (! settings.tracksToDo.isZero() && ! settings.tracksToDo[i] && ! settings.sourceOnlyTracks[i])
            continue;

        auto node = std::make_unique<Node>();
        node->track = t;
        node->audioTrack = dynamic_cast<AudioTrack*> (t);
        node->id = t->itemID;
        node->editIndex = i;
        node->sourceOnly = settings.sourceOnlyTracks[i];
        node->runsChain = settings.usePlugins;
        nodes.push_back (std::move (node));
    }

    {
        auto master = std::make_unique<Node>();
        master->track = edit.getMasterTrack();
        master->id = edit.getMasterTrack() != nullptr ? edit.getMasterTrack()->itemID : EditItemID();
        master->editIndex = allTracks.size() - 1;
        master->isMaster = true;
        master->runsChain = settings.useMasterPlugins;
        masterNode = (int) nodes.size();
        nodes.push_back (std::move (master));
    }

    for (int i = 0; i < (int) nodes.size(); ++i)
        nodesByID.push_back ({ nodes[(size_t) i]->id, i });

    std::sort (nodesByID.begin(), nodesByID.end(), [] (auto& a, auto& b) { return a.first.getRawID() < b.first.getRawID(); });

    auto findNode = [this] (EditItemID id) -> int
    {
        for (auto& [nid, index] : nodesByID)
            if (nid == id)
                return index;
        return -1;
    };

    for (auto& nodePtr : nodes)
    {
        auto& node = *nodePtr;
        node.rampGain = node.track != nullptr && ! node.track->isAudible() ? 0.0f : 1.0f;

        if (node.isMaster)
        {
            if (node.runsChain)
                for (auto* p : edit.getMasterPluginList())
                    node.plugins.push_back ({ p });

            continue;
        }

        auto& track = *node.audioTrack;

        // Where the output goes: the destination when it is in this graph, the master
        // when the destination was left out, nowhere for "(no output)" or another device.
        if (! node.sourceOnly)
        {
            if (auto* dest = track.getOutput().getDestinationTrack())
            {
                const auto destIndex = findNode (dest->itemID);
                node.destination = destIndex >= 0 ? destIndex : masterNode;
            }
            else if (track.getOutput().usesDefaultAudioOut())
            {
                node.destination = masterNode;
            }
        }

        const bool clipsOmitted = rendering && (bool) track.state[IDs::clipsMutedWhenRendering];

        if (! clipsOmitted)
        {
            for (auto* clip : track.getClips())
            {
                if (clip->isMuted())
                    continue;

                if (auto* wave = dynamic_cast<WaveAudioClip*> (clip))
                {
                    AudioClipNode c;
                    c.source = fileCache->getSource (wave->getAudioFile(), engine.getAudioFileFormatManager(), engine.getTemporaryFolder());

                    if (c.source == nullptr)
                        continue;

                    const auto pos = wave->getPosition();
                    c.startSample = std::llround (pos.getStart().inSeconds() * rate);
                    c.endSample = std::llround (pos.getEnd().inSeconds() * rate);
                    c.offsetSeconds = pos.getOffset().inSeconds();
                    c.gain = juce::Decibels::decibelsToGain ((double) wave->getGainDB(), -100.0);
                    c.fadeInSamples = wave->getFadeIn().inSeconds() * rate;
                    c.fadeOutSamples = wave->getFadeOut().inSeconds() * rate;
                    c.looping = wave->isLooping();
                    c.loopStartSeconds = wave->getLoopRange().getStart().inSeconds();
                    c.loopLengthSeconds = wave->getLoopRange().getLength().inSeconds();
                    c.looping = c.looping && c.loopLengthSeconds > 0.0;
                    c.reader = fileCache->createReader (c.source);

                    if (c.endSample > c.startSample)
                        node.audioClips.push_back (std::move (c));
                }
                else if (auto* midiClip = dynamic_cast<MidiClip*> (clip))
                {
                    const auto sequence = behaviour.createPlaybackMidiSequence (midiClip->getListForPlayback(), *midiClip,
                                                                                MidiList::TimeBase::beats, false);

                    for (auto* e : sequence)
                    {
                        const auto& m = e->message;

                        if (m.getRawDataSize() < 1 || m.getRawDataSize() > 3 || m.isMetaEvent() || m.isSysEx())
                            continue;

                        MidiEvent ev;
                        ev.beat = m.getTimeStamp();
                        ev.size = (std::uint8_t) m.getRawDataSize();
                        std::copy (m.getRawData(), m.getRawData() + ev.size, ev.data);
                        node.midiEvents.push_back (ev);
                    }
                }
            }

            std::stable_sort (node.midiEvents.begin(), node.midiEvents.end(),
                              [] (const MidiEvent& a, const MidiEvent& b) { return a.beat < b.beat; });
        }

        if (node.runsChain)
            for (auto* p : track.getPluginList())
                node.plugins.push_back ({ p });
    }

    // Plug-in details: sends, returns, keys, automation, latency.
    const bool readsAutomation = edit.getAutomationRecordManager().isReadingAutomation();

    for (int n = 0; n < (int) nodes.size(); ++n)
    {
        auto& node = *nodes[(size_t) n];

        for (auto& pn : node.plugins)
        {
            auto* p = pn.plugin.get();
            heldPlugins.add (p);
            pn.send = dynamic_cast<AuxSendPlugin*> (p);
            pn.ret = dynamic_cast<AuxReturnPlugin*> (p);

            if (pn.send != nullptr && ! node.isMaster)
            {
                auto s = std::make_unique<SendNode>();
                s->node = n;
                s->bus = pn.send->getBusNumber();
                pn.sendIndex = (int) sends.size();
                sends.push_back (std::move (s));
            }

            if (! node.isMaster && p->getSidechainSourceID().isValid())
                pn.keySource = findNode (p->getSidechainSourceID());

            if (pn.keySource == masterNode)
                pn.keySource = -1;

            if (readsAutomation)
            {
                for (auto* param : p->getAutomatableParameters())
                {
                    if (! param->isAutomationActive())
                        continue;

                    AutomatedParameter ap;
                    ap.param = param;
                    const auto& curve = param->getCurve();

                    for (int i = 0; i < curve.getNumPoints(); ++i)
                        ap.points.push_back ({ curve.getPointBeat (i).inBeats(), curve.getPointValue (i), curve.getPointCurve (i) });

                    if (! ap.points.empty())
                    {
                        automatedParameters->push_back (param);
                        pn.automation.push_back (std::move (ap));
                    }
                }
            }

            if (p->producesAudioWhenNoAudioInput())
                producesAudio = true;
        }

        if (! node.audioClips.empty())
            producesAudio = true;
    }
}

//==============================================================================
void PlaybackGraph::Impl::compile()
{
    enum EdgeKind { keyEdge = 0, sendEdge = 1, outputEdge = 2 };

    struct Edge
    {
        int from, to;
        EdgeKind kind;
        int sendIndex = -1, pluginIndex = -1;
        bool dropped = false;
    };

    std::vector<Edge> edges;
    const auto numNodes = (int) nodes.size();

    for (int n = 0; n < numNodes; ++n)
    {
        auto& node = *nodes[(size_t) n];

        if (node.destination >= 0 && node.destination != masterNode)
            edges.push_back ({ n, node.destination, outputEdge });

        for (int pi = 0; pi < (int) node.plugins.size(); ++pi)
        {
            auto& pn = node.plugins[(size_t) pi];

            if (pn.keySource >= 0)
                edges.push_back ({ pn.keySource, n, keyEdge, -1, pi });

            if (pn.ret != nullptr && ! node.isMaster)
            {
                const auto bus = pn.ret->getBusNumber();

                for (int s = 0; s < (int) sends.size(); ++s)
                    if (sends[(size_t) s]->bus == bus)
                        edges.push_back ({ sends[(size_t) s]->node, n, sendEdge, s, pi });
            }
        }
    }

    // Kahn's order, lowest edit position first among the ready; a stall means a cycle,
    // which is broken at its weakest edge: a key before a send before an output.
    std::vector<bool> placed ((size_t) numNodes, false);
    const auto trackNodes = masterNode;   // the master goes last, after everything

    auto indegree = [&] (int n)
    {
        int d = 0;
        for (auto& e : edges)
            if (! e.dropped && e.to == n && ! placed[(size_t) e.from] && e.from != masterNode)
                ++d;
        return d;
    };

    while ((int) order.size() < trackNodes)
    {
        int next = -1;

        for (int n = 0; n < trackNodes; ++n)
            if (! placed[(size_t) n] && indegree (n) == 0)
            {
                next = n;
                break;
            }

        if (next >= 0)
        {
            placed[(size_t) next] = true;
            order.push_back (next);
            continue;
        }

        // Walk back along unplaced edges from any unplaced node until a node repeats.
        int start = 0;
        while (placed[(size_t) start])
            ++start;

        std::vector<int> path { start };
        std::vector<int> viaEdge;
        std::vector<int> cycleEdges;

        for (;;)
        {
            const auto current = path.back();
            int edgeIndex = -1;

            for (int e = 0; e < (int) edges.size(); ++e)
                if (! edges[(size_t) e].dropped && edges[(size_t) e].to == current && ! placed[(size_t) edges[(size_t) e].from])
                {
                    edgeIndex = e;
                    break;
                }

            jassert (edgeIndex >= 0);
            const auto from = edges[(size_t) edgeIndex].from;
            viaEdge.push_back (edgeIndex);

            if (const auto it = std::find (path.begin(), path.end(), from); it != path.end())
            {
                const auto firstOnCycle = (size_t) (it - path.begin());
                cycleEdges.assign (viaEdge.begin() + (long) firstOnCycle, viaEdge.end());
                break;
            }

            path.push_back (from);
        }

        int victim = cycleEdges.front();

        for (auto e : cycleEdges)
            if (edges[(size_t) e].kind < edges[(size_t) victim].kind)
                victim = e;

        auto& dropped = edges[(size_t) victim];
        dropped.dropped = true;
        juce::Logger::writeToLog ("[te] graph cycle broken at " + nodes[(size_t) dropped.to]->id.toString());

        auto& target = *nodes[(size_t) dropped.to];

        if (dropped.kind == keyEdge)
            target.plugins[(size_t) dropped.pluginIndex].keySource = -1;
        else if (dropped.kind == outputEdge)
            nodes[(size_t) dropped.from]->destination = -1;
    }

    order.push_back (masterNode);

    // Sends feeding each return, in send order, for the edges that survived.
    for (auto& e : edges)
        if (e.kind == sendEdge && ! e.dropped)
        {
            nodes[(size_t) e.to]->plugins[(size_t) e.pluginIndex].busSends.push_back (e.sendIndex);
            sends[(size_t) e.sendIndex]->feedsAnyReturn = true;
        }

    for (auto& node : nodes)
        for (auto& pn : node->plugins)
            std::sort (pn.busSends.begin(), pn.busSends.end());

    // Inputs and dependencies.
    for (int n = 0; n < numNodes; ++n)
    {
        auto& node = *nodes[(size_t) n];

        if (node.destination >= 0)
        {
            auto& dest = *nodes[(size_t) node.destination];
            InputNode input;
            input.source = n;

            // The consumer hears its gated source only in renders that ask for it.
            if (! dest.isMaster && dest.audioTrack != nullptr)
            {
                const auto gatedID = EditItemID::fromVar (dest.audioTrack->state[IDs::gatedInputTrack]);

                if (gatedID.isValid() && gatedID == node.id)
                    input.gated = ! (settings.forRendering && (bool) dest.audioTrack->state[IDs::gatedInputAudibleWhenRendering]);
            }

            dest.inputs.push_back (std::move (input));
        }
    }

    for (auto& node : nodes)
        std::sort (node->inputs.begin(), node->inputs.end(), [] (const InputNode& a, const InputNode& b) { return a.source < b.source; });

    auto addDependency = [this] (int from, int to)
    {
        auto& deps = nodes[(size_t) from]->dependents;

        if (std::find (deps.begin(), deps.end(), to) == deps.end())
        {
            deps.push_back (to);
            ++nodes[(size_t) to]->numDependencies;
        }
    };

    for (int n = 0; n < numNodes; ++n)
    {
        auto& node = *nodes[(size_t) n];

        for (auto& in : node.inputs)
            addDependency (in.source, n);

        for (auto& pn : node.plugins)
        {
            if (pn.keySource >= 0)
                addDependency (pn.keySource, n);

            for (auto s : pn.busSends)
                addDependency (sends[(size_t) s]->node, n);
        }
    }

    // Latency, in order: every mixing point lines its paths up to the latest one.

    for (auto n : order)
    {
        auto& node = *nodes[(size_t) n];
        int inLatency = 0;

        for (auto& in : node.inputs)
            if (! in.gated)
                inLatency = std::max (inLatency, nodes[(size_t) in.source]->outputLatency);

        node.inputLatency = inLatency;
        int cur = inLatency;

        for (auto& pn : node.plugins)
        {
            int ownDelay = 0, keyDelay = 0, returnDelay = 0;

            if (pn.keySource >= 0)
            {
                const auto keyLatency = nodes[(size_t) pn.keySource]->outputLatency;

                if (keyLatency > cur)
                    ownDelay = keyLatency - cur;
                else
                    keyDelay = cur - keyLatency;
            }

            if (pn.ret != nullptr && ! pn.busSends.empty())
            {
                // The bus lines its sends up to the latest send into it (see below).
                int bl = 0;

                for (auto& s : sends)
                    if (s->bus == pn.ret->getBusNumber() && s->feedsAnyReturn)
                        bl = std::max (bl, s->latency);

                if (bl > cur + ownDelay)
                    ownDelay = bl - cur;
                else
                    returnDelay = cur + ownDelay - bl;
            }

            cur += ownDelay;
            pn.ownDelay.prepare (2, ownDelay, continuityKey (node.id, ownDelayRole, pn.plugin->itemID.getRawID()));
            pn.keyDelay.prepare (2, keyDelay, continuityKey (node.id, keyDelayRole, pn.plugin->itemID.getRawID()));
            pn.returnDelay.prepare (2, returnDelay, continuityKey (node.id, returnDelayRole, pn.plugin->itemID.getRawID()));

            if (pn.sendIndex >= 0)
                sends[(size_t) pn.sendIndex]->latency = cur;

            const auto latency = (pn.send != nullptr || pn.ret != nullptr) ? 0 : std::max (0, toSamples (pn.plugin->getLatencySeconds()));
            pn.latencySamples = latency;
            pn.bypassDelay.prepare (2, latency, continuityKey (node.id, bypassDelayRole, pn.plugin->itemID.getRawID()));
            cur += latency;
        }

        node.outputLatency = cur;
    }

    // Send delays: each send is brought up to the latest send of its bus.
    for (auto& s : sends)
    {
        int bl = s->latency;

        if (s->feedsAnyReturn)
            for (auto& other : sends)
                if (other->bus == s->bus && other->feedsAnyReturn)
                    bl = std::max (bl, other->latency);

        s->delay.prepare (2, bl - s->latency, continuityKey (nodes[(size_t) s->node]->id, sendDelayRole, (std::uint64_t) s->bus));
    }

    for (auto& node : nodes)
    {
        node->clipDelay.prepare (2, node->inputLatency, continuityKey (node->id, clipDelayRole, 0));

        for (auto& in : node->inputs)
            in.delay.prepare (2, in.gated ? 0 : node->inputLatency - nodes[(size_t) in.source]->outputLatency,
                              continuityKey (node->id, inputDelayRole, nodes[(size_t) in.source]->id.getRawID()));
    }

    latencySamples = nodes[(size_t) masterNode]->outputLatency;
}

//==============================================================================
void PlaybackGraph::Impl::allocate()
{
    const auto block = settings.blockSize;

    for (auto& nodePtr : nodes)
    {
        auto& node = *nodePtr;
        node.work.setSize (4, block);
        node.output.setSize (2, block);
        node.scratch.setSize (2, block);
        node.keyScratch.setSize (2, block);
        node.positions.resize ((size_t) block);
        node.work.clear();
        node.output.clear();

        double maxRatio = 1.0;

        for (auto& c : node.audioClips)
            if (c.source != nullptr && c.source->sampleRate > 0.0)
                maxRatio = std::max (maxRatio, c.source->sampleRate / settings.sampleRate);

        node.readScratch.setSize (2, (int) std::ceil (block * maxRatio) + 8);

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

    std::sort (delayLinesByKey.begin(), delayLinesByKey.end(), [] (auto& a, auto& b) { return a.first < b.first; });

    readySlots.reset (new std::atomic<int>[nodes.size()]);

    if (settings.useThreadPool && nodes.size() > 2)
    {
        const auto threads = edit.engine.getEngineBehaviour().getNumberOfGraphThreads();

        if (threads > 0)
            pool = settings.forRendering ? std::make_shared<GraphThreadPool> (threads)
                                         : GraphThreadPool::getSharedLivePool (threads);
    }

    if (! automatedParameters->empty())
        notifier->add (automatedParameters);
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
// Audio thread from here on: no allocation, no lock, no logging.

void PlaybackGraph::Impl::releaseNotes (Node& node, bool (&notes)[16][128], bool& any) noexcept
{
    if (! any)
        return;

    for (int ch = 0; ch < 16; ++ch)
        for (int note = 0; note < 128; ++note)
            if (notes[ch][note])
            {
                const std::uint8_t off[3] { (std::uint8_t) (0x80 | ch), (std::uint8_t) note, 0 };
                node.midi.addMidiMessage (off, 3, 0.0, clipSourceID);
                notes[ch][note] = false;
            }

    any = false;
}

void PlaybackGraph::Impl::renderMidi (Node& node) noexcept
{
    if (node.midiEvents.empty())
        return;

    const auto b0 = args.startBeat, b1 = args.endBeat;
    auto it = std::lower_bound (node.midiEvents.begin(), node.midiEvents.end(), b0,
                                [] (const MidiEvent& e, double b) { return e.beat < b; });
    const auto t0 = args.editTime.getStart().inSeconds();
    const auto maxTime = (args.numSamples - 1) / settings.sampleRate;

    for (; it != node.midiEvents.end() && it->beat < b1; ++it)
    {
        const auto when = std::clamp (tempo.toTime (it->beat) - t0, 0.0, std::max (0.0, maxTime));
        node.midi.addMidiMessage (it->data, it->size, when, clipSourceID);

        const auto status = it->data[0] & 0xf0;
        const auto ch = it->data[0] & 0x0f;

        if (status == 0x90 && it->size == 3 && it->data[2] > 0)
        {
            node.heldNotes[ch][it->data[1] & 0x7f] = true;
            node.anyHeld = true;
        }
        else if ((status == 0x80 || status == 0x90) && it->size == 3)
        {
            node.heldNotes[ch][it->data[1] & 0x7f] = false;
        }
    }
}

void PlaybackGraph::Impl::renderAudioClip (Node& node, AudioClipNode& clip) noexcept
{
    if (clip.reader == nullptr)
        return;

    const auto s0 = args.startSample;
    const auto n = args.numSamples;
    const auto i0 = (int) (std::max (s0, clip.startSample) - s0);
    const auto i1 = (int) (std::min (s0 + n, clip.endSample) - s0);

    if (i0 >= i1)
        return;

    auto& reader = *clip.reader->reader;
    const auto& source = *clip.reader->source;
    const auto sourceRate = source.sampleRate;
    const auto rate = settings.sampleRate;
    const auto sourceChannels = std::min (2, source.numChannels);
    auto* outL = node.work.getWritePointer (0);
    auto* outR = node.work.getWritePointer (1);
    float* scratch[2] { node.readScratch.getWritePointer (0), node.readScratch.getWritePointer (1) };
    const auto scratchSize = node.readScratch.getNumSamples();

    auto gainAt = [&clip] (juce::int64 sample) noexcept
    {
        auto g = clip.gain;
        const auto fromStart = (double) (sample - clip.startSample);
        const auto toEnd = (double) (clip.endSample - sample);

        if (fromStart < clip.fadeInSamples)
            g *= fromStart / clip.fadeInSamples;

        if (toEnd < clip.fadeOutSamples)
            g *= toEnd / clip.fadeOutSamples;

        return (float) g;
    };

    auto addRun = [&] (int outStart, int runLength, const float* const* data, int dataOffset) noexcept
    {
        for (int i = 0; i < runLength; ++i)
        {
            const auto g = gainAt (s0 + outStart + i);
            const auto l = data[0][dataOffset + i];
            outL[outStart + i] += g * l;
            outR[outStart + i] += g * (sourceChannels > 1 ? data[1][dataOffset + i] : l);
        }
    };

    if (sourceRate == rate)
    {
        // Whole samples: exact, and the same whatever the block size.
        const auto offset = std::llround (clip.offsetSeconds * sourceRate);
        const auto loopStart = std::llround (clip.loopStartSeconds * sourceRate);
        const auto loopLength = std::llround (clip.loopLengthSeconds * sourceRate);
        int i = i0;

        while (i < i1)
        {
            const auto elapsed = s0 + i - clip.startSample;
            auto sourcePos = offset + elapsed;
            auto runLength = i1 - i;

            if (clip.looping && loopLength > 0)
            {
                const auto inLoop = sourcePos % loopLength;
                sourcePos = loopStart + inLoop;
                runLength = (int) std::min<juce::int64> (runLength, loopLength - inLoop);
            }

            runLength = std::min (runLength, scratchSize);
            reader.read (scratch, sourceChannels, sourcePos, runLength);
            clip.reader->playPosition.store (sourcePos, std::memory_order_relaxed);
            addRun (i, runLength, scratch, 0);
            i += runLength;
        }

        return;
    }

    // Another rate: four-point Lagrange interpolation at each output sample's exact
    // source position (worked out from the timeline, so block sizes don't matter).
    auto* positions = node.positions.data();

    for (int i = i0; i < i1; ++i)
    {
        auto seconds = clip.offsetSeconds + (double) (s0 + i - clip.startSample) / rate;

        if (clip.looping)
            seconds = clip.loopStartSeconds + std::fmod (seconds, clip.loopLengthSeconds);

        positions[i] = seconds * sourceRate;
    }

    int i = i0;

    while (i < i1)
    {
        int end = i + 1;
        while (end < i1 && positions[end] >= positions[end - 1]
               && (juce::int64) positions[end] + 3 - ((juce::int64) positions[i] - 1) <= scratchSize)
            ++end;

        const auto first = (juce::int64) std::floor (positions[i]) - 1;
        const auto count = (int) ((juce::int64) std::floor (positions[end - 1]) + 3 - first);
        reader.read (scratch, sourceChannels, first, std::min (count, scratchSize));
        clip.reader->playPosition.store (first, std::memory_order_relaxed);

        for (int k = i; k < end; ++k)
        {
            const auto base = (juce::int64) std::floor (positions[k]);
            const auto x = (float) (positions[k] - (double) base);
            const auto idx = (int) (base - first);     // points idx-1 .. idx+2
            const auto c0 = -x * (x - 1.0f) * (x - 2.0f) / 6.0f;
            const auto c1 = (x + 1.0f) * (x - 1.0f) * (x - 2.0f) / 2.0f;
            const auto c2 = -(x + 1.0f) * x * (x - 2.0f) / 2.0f;
            const auto c3 = (x + 1.0f) * x * (x - 1.0f) / 6.0f;
            const auto g = gainAt (s0 + k);

            auto interp = [&] (const float* d) noexcept
            {
                return c0 * d[idx - 1] + c1 * d[idx] + c2 * d[idx + 1] + c3 * d[idx + 2];
            };

            const auto l = interp (scratch[0]);
            outL[k] += g * l;
            outR[k] += g * (sourceChannels > 1 ? interp (scratch[1]) : l);
        }

        i = end;
    }
}

void PlaybackGraph::Impl::renderClips (Node& node) noexcept
{
    if (! args.isPlaying)
    {
        releaseHeldNotes (node);
        return;
    }

    // A jump (seek, loop wrap) ends the notes the clips were holding.
    if (std::abs (args.editTime.getStart().inSeconds() - node.lastBlockEnd) > 0.5 / settings.sampleRate)
        releaseHeldNotes (node);

    node.lastBlockEnd = args.editTime.getEnd().inSeconds();
    renderMidi (node);

    for (auto& clip : node.audioClips)
        renderAudioClip (node, clip);
}

void PlaybackGraph::Impl::runChain (Node& node) noexcept
{
    const auto n = args.numSamples;

    for (auto& pn : node.plugins)
    {
        auto& plugin = *pn.plugin;

        for (auto& ap : pn.automation)
            ap.param->setCurrentValueFromPlayback (ap.param->valueRange.snapToLegalValue (ap.valueAt (args.startBeat)));

        pn.ownDelay.process (node.work, 0, n);

        PluginRenderContext rc;
        rc.destBuffer = &node.work;
        rc.destBufferChannels = juce::AudioChannelSet::stereo();
        rc.bufferStartSample = 0;
        rc.bufferNumSamples = n;
        rc.bufferForMidiMessages = &node.midi;
        rc.editTime = args.editTime;
        rc.isPlaying = args.isPlaying;
        rc.isRendering = args.isRendering;

        if (pn.send != nullptr)
        {
            if (pn.sendIndex >= 0)
            {
                auto& s = *sends[(size_t) pn.sendIndex];
                s.buffer.clear (0, n);

                if (plugin.isEnabled())
                    pn.send->applyToBus (rc, s.buffer);

                s.delay.process (s.buffer, 0, n);
            }

            continue;
        }

        if (pn.ret != nullptr)
        {
            node.scratch.clear (0, n);

            for (auto s : pn.busSends)
                for (int ch = 0; ch < 2; ++ch)
                    node.scratch.addFrom (ch, 0, sends[(size_t) s]->buffer, ch, 0, n);

            pn.returnDelay.process (node.scratch, 0, n);

            if (plugin.isEnabled())
                pn.ret->applyFromBus (rc, node.scratch);

            continue;
        }

        const bool keyed = pn.keySource >= 0;

        if (keyed)
        {
            auto& src = nodes[(size_t) pn.keySource]->output;

            for (int ch = 0; ch < 2; ++ch)
                node.keyScratch.copyFrom (ch, 0, src, ch, 0, n);

            pn.keyDelay.process (node.keyScratch, 0, n);

            for (int ch = 0; ch < 2; ++ch)
                node.work.copyFrom (ch + 2, 0, node.keyScratch, ch, 0, n);

            rc.destBufferChannels = juce::AudioChannelSet::discreteChannels (4);
        }

        if (plugin.isEnabled())
            plugin.applyToBuffer (rc);
        else
            pn.bypassDelay.process (node.work, 0, n);   // a bypassed plug-in keeps its delay, so paths stay aligned

        if (keyed)
        {
            node.work.clear (2, 0, n);
            node.work.clear (3, 0, n);
        }
    }
}

void PlaybackGraph::Impl::applyRamp (Node& node) noexcept
{
    const auto target = node.track == nullptr || node.track->isAudible() ? 1.0f : 0.0f;
    const auto n = args.numSamples;

    if (node.rampGain == target)
    {
        if (target == 0.0f)
        {
            node.work.clear (0, 0, n);
            node.work.clear (1, 0, n);
        }

        return;
    }

    // A 5 ms ramp, so that muting never clicks.
    const auto step = (float) (1.0 / (0.005 * settings.sampleRate));
    auto* l = node.work.getWritePointer (0);
    auto* r = node.work.getWritePointer (1);
    auto g = node.rampGain;

    for (int i = 0; i < n; ++i)
    {
        g = target > g ? std::min (target, g + step) : std::max (target, g - step);
        l[i] *= g;
        r[i] *= g;
    }

    node.rampGain = g;
}

void PlaybackGraph::Impl::runNode (Node& node) noexcept
{
    const auto n = args.numSamples;

    for (int ch = 0; ch < node.work.getNumChannels(); ++ch)
        node.work.clear (ch, 0, n);

    node.midi.clear();

    // Notes a previous graph left sounding end here, before anything new starts.
    releaseNotes (node, node.carriedNotes, node.anyCarried);

    if (node.audioTrack != nullptr && ! args.isRendering)
    {
        LiveMidiQueue::Message m;

        while (node.audioTrack->getLiveMidiQueue().pop (m))
            node.midi.addMidiMessage (m.data, m.size, 0.0, liveSourceID);
    }

    if (! node.isMaster)
        renderClips (node);

    node.clipDelay.process (node.work, 0, n);

    for (auto& in : node.inputs)
    {
        if (in.gated)
            continue;     // processed by its own job, but not heard here

        auto& src = nodes[(size_t) in.source]->output;

        for (int ch = 0; ch < 2; ++ch)
            node.scratch.copyFrom (ch, 0, src, ch, 0, n);

        in.delay.process (node.scratch, 0, n);

        for (int ch = 0; ch < 2; ++ch)
            node.work.addFrom (ch, 0, node.scratch, ch, 0, n);
    }

    node.midi.sortByTimestamp();
    runChain (node);
    applyRamp (node);

    for (int ch = 0; ch < 2; ++ch)
        node.output.copyFrom (ch, 0, node.work, ch, 0, n);
}

//==============================================================================
struct PlaybackGraph::Impl::BlockRunner : public GraphThreadPool::Block
{
    explicit BlockRunner (Impl& i) : impl (i) {}

    void start() noexcept
    {
        const auto num = (int) impl.nodes.size();

        for (int i = 0; i < num; ++i)
            impl.readySlots[(size_t) i].store (-1, std::memory_order_relaxed);

        impl.readWrite.store (0, std::memory_order_relaxed);
        impl.readRead.store (0, std::memory_order_relaxed);
        impl.jobsDone.store (0, std::memory_order_relaxed);

        for (auto n : impl.order)
        {
            auto& node = *impl.nodes[(size_t) n];
            node.pending.store (node.numDependencies, std::memory_order_relaxed);
        }

        for (auto n : impl.order)
            if (impl.nodes[(size_t) n]->numDependencies == 0)
                push (n);
    }

    void push (int n) noexcept
    {
        const auto slot = impl.readWrite.fetch_add (1, std::memory_order_acq_rel);
        impl.readySlots[(size_t) slot].store (n, std::memory_order_release);
    }

    bool runNextJob() noexcept override
    {
        auto i = impl.readRead.load (std::memory_order_acquire);

        for (;;)
        {
            if (i >= impl.readWrite.load (std::memory_order_acquire))
                return false;

            const auto job = impl.readySlots[(size_t) i].load (std::memory_order_acquire);

            if (job < 0)
                return false;

            if (impl.readRead.compare_exchange_weak (i, i + 1, std::memory_order_acq_rel))
            {
                auto& node = *impl.nodes[(size_t) job];
                impl.runNode (node);

                for (auto d : node.dependents)
                    if (impl.nodes[(size_t) d]->pending.fetch_sub (1, std::memory_order_acq_rel) == 1)
                        push (d);

                impl.jobsDone.fetch_add (1, std::memory_order_release);
                return true;
            }
        }
    }

    bool isFinished() const noexcept override
    {
        return impl.jobsDone.load (std::memory_order_acquire) >= (int) impl.nodes.size();
    }

    Impl& impl;
};

void PlaybackGraph::Impl::processChunk (const GraphBlock& block, int startInOutput, int num, TimeRange editTime) noexcept
{
    args.startSample = std::llround (editTime.getStart().inSeconds() * settings.sampleRate);
    args.numSamples = num;
    args.editTime = editTime;
    args.startBeat = tempo.toBeats (editTime.getStart().inSeconds());
    args.endBeat = tempo.toBeats (editTime.getEnd().inSeconds());
    args.isPlaying = block.isPlaying;
    args.isRendering = block.isRendering;

    if (pool != nullptr)
    {
        BlockRunner runner (*this);
        runner.start();
        pool->run (runner, pool->getNumThreads());
    }
    else
    {
        for (auto n : order)
            runNode (*nodes[(size_t) n]);
    }

    auto& master = nodes[(size_t) masterNode]->output;

    for (int ch = 0; ch < block.output->getNumChannels(); ++ch)
    {
        if (ch < 2)
            block.output->copyFrom (ch, startInOutput, master, ch, 0, num);
        else
            block.output->clear (ch, startInOutput, num);
    }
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
}

void PlaybackGraph::releaseResources()
{
    if (impl == nullptr || impl->released)
        return;

    impl->released = true;

    for (auto* p : impl->initialisedPlugins)
    {
        p->removeActiveGraph();
        p->baseClassDeinitialise();
    }

    impl->initialisedPlugins.clear();
}

double PlaybackGraph::getLatencySeconds() const noexcept    { return impl->latencySamples / impl->settings.sampleRate; }
int PlaybackGraph::getLatencySamples() const noexcept       { return impl->latencySamples; }
bool PlaybackGraph::canProduceAudio() const noexcept        { return impl->producesAudio; }
const GraphSettings& PlaybackGraph::getSettings() const noexcept    { return impl->settings; }

double PlaybackGraph::getTailLengthSeconds() const noexcept
{
    double tail = 0.0;

    for (auto& node : impl->nodes)
        for (auto& pn : node->plugins)
            tail += std::max (0.0, pn.plugin->getTailLength());

    return tail;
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

            c.reader = impl->fileCache->createReader (c.source);
            allReady = allReady && c.reader != nullptr;
        }

    return allReady;
}

} // namespace te
