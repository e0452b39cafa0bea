#pragma once

#include "te/graph/PlaybackGraph.h"

#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/TempoInternalSequence.h"
#include "te/graph/ClipResampler.h"
#include "te/graph/DelayLine.h"
#include "te/graph/FileCache.h"
#include "te/graph/GraphThreadPool.h"
#include "te/devices/MidiInputDevice.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/plugins/PluginList.h"
#include "te/plugins/VolumeAndPanPlugin.h"

#include <algorithm>
#include <cmath>
#include <mutex>

/*  The inside of a PlaybackGraph, shared by the files that make one:
      GraphBuilder.cpp   the snapshot of tracks, clips, plug-ins and inputs;
      GraphCompiler.cpp  edges, order, sends, inputs and latency compensation;
      GraphRender.cpp    the audio-thread render of clips, MIDI and chains;
      GraphAutomation.cpp  live automation edits reaching a built graph;
      PlaybackGraph.cpp  buffers, plug-in preparation and the public face.
*/

namespace te
{

namespace graph
{
//==============================================================================
/** The tempo map as it was when the graph was built. */
struct TempoMap
{
    std::vector<TempoSection> sections;     // never empty

    double toBeats (double t) const noexcept    { return tempo::timeToBeat (sections, t); }
    double toTime (double b) const noexcept     { return tempo::beatToTime (sections, b); }
};

//==============================================================================
struct CurvePoint
{
    double beat = 0.0;
    float value = 0.0f, curve = 0.0f;

    /** The power that bends the segment from this point: worked out once, as it is
        needed at every step of a moving curve. */
    float bend = curveBend (curve);

    static float curveBend (float c) noexcept  { return c != 0.0f ? std::exp (-3.0f * std::clamp (c, -1.0f, 1.0f)) : 1.0f; }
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
            x = std::pow (x, from.bend);

        return from.value + (to.value - from.value) * x;
    }

    /** True when the curve keeps one value from `b0` to `b1` (both included). */
    bool isConstantBetween (double b0, double b1) const noexcept
    {
        auto byBeat = [] (double b, const CurvePoint& p) { return b < p.beat; };
        const auto afterStart = std::upper_bound (points.begin(), points.end(), b0, byBeat);
        const auto first = afterStart == points.begin() ? afterStart : afterStart - 1;
        auto last = std::upper_bound (afterStart, points.end(), b1, byBeat);

        // The point after `b1` counts only when the curve is on its way there.
        if (last == points.end() || (last != points.begin() && (last - 1)->beat >= b1))
            --last;

        for (auto p = first; p <= last; ++p)
            if (p->value != first->value)
                return false;

        return true;
    }
};

/** Curves that move within a block reach the built-in plug-ins in steps of at most
    this many frames. The steps lie on a grid of edit samples, so every block size
    meets the curve at the same points. */
constexpr int automationStepFrames = 32;

/** Where, within a block of `numSamples` starting at edit sample `blockStart`, the
    step that begins at `from` ends. */
constexpr int automationStepEnd (juce::int64 blockStart, int from, int numSamples) noexcept
{
    const auto intoStep = (int) (((blockStart + from) % automationStepFrames + automationStepFrames) % automationStepFrames);
    return std::min (numSamples, from + automationStepFrames - intoStep);
}

/** The automation of one plug-in as playback reads it: every parameter whose curve is
    active, with its points. Immutable once published; a curve edit publishes a whole
    new one, and the old one is freed on the message thread once no block can be
    reading it. */
struct PluginAutomation
{
    std::vector<AutomatedParameter> params;

    /** The plug-in ramps its gains over each call from where the previous call left
        them (the fader, the sends and a two-channel track's pan), so calling it in
        short steps, each told the curves' values where it ends, makes what it plays
        follow the curves. Other plug-ins hear their curves' values once a block. */
    bool followsWithinBlock = false;

    /** The plug-in is its track's fader, whose level sends that follow the fader take. */
    bool isTrackFader = false;

    /** The pan of a two-channel track, which ramps over each call as the fader does. */
    static constexpr const char* channelPanType = "channelpan";

    /** Message thread. Null when no curve of the plug-in plays. */
    static std::unique_ptr<const PluginAutomation> capture (Plugin& plugin)
    {
        auto a = std::make_unique<PluginAutomation>();
        a->followsWithinBlock = dynamic_cast<VolumeAndPanPlugin*> (&plugin) != nullptr
                                 || dynamic_cast<AuxSendPlugin*> (&plugin) != nullptr
                                 || plugin.getPluginType() == channelPanType;

        if (auto* track = dynamic_cast<AudioTrack*> (plugin.getOwnerTrack()))
            a->isTrackFader = track->getVolumePlugin() == &plugin;

        for (auto* param : plugin.getAutomatableParameters())
        {
            if (! param->isAutomationActive())
                continue;

            AutomatedParameter ap;
            ap.param = param;
            const auto& curve = param->getCurve();
            ap.points.reserve ((size_t) curve.getNumPoints());

            for (int i = 0; i < curve.getNumPoints(); ++i)
                ap.points.push_back ({ curve.getPointBeat (i).inBeats(), curve.getPointValue (i), curve.getPointCurve (i) });

            if (! ap.points.empty())
                a->params.push_back (std::move (ap));
        }

        if (a->params.empty())
            return {};

        return a;
    }
};

/** Where a plug-in's automation is published to the blocks that play it. */
struct AutomationSlot
{
    std::atomic<const PluginAutomation*> current { nullptr };
    std::unique_ptr<const PluginAutomation> owned;      // message thread: what `current` points to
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
    std::shared_ptr<FileCache::Stream> stream;          // live graphs, while the source is being decoded
    std::shared_ptr<const ClipResampler> resampler;     // a source at another rate than the graph
    juce::int64 startSample = 0, endSample = 0;        // edit time, in graph samples
    double offsetSeconds = 0.0, gain = 1.0, fadeInSamples = 0.0, fadeOutSamples = 0.0;
    bool looping = false;
    double loopStartSeconds = 0.0, loopLengthSeconds = 0.0;
};

//==============================================================================
inline std::uint64_t continuityKey (EditItemID owner, int role, std::uint64_t other) noexcept
{
    return (owner.getRawID() * 0x100000001b3ull) ^ ((std::uint64_t) role << 56) ^ (other * 0x9e3779b97f4a7c15ull);
}

// Inputs a plug-in can be wired to take (its own audio and its key share them).
constexpr int maxPluginInputChannels = 16;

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

} // namespace graph

//==============================================================================
struct PlaybackGraph::Impl
{
    /** One step of a return's sum of its sends: `source` times a gain into a bus
        channel, copied over the bus where the bus is still clear (as an add to a clear
        buffer does), or ramped over the whole block from `startGain` to `endGain`. */
    struct BusOp
    {
        const float* source = nullptr;
        int out = 0;
        float startGain = 1.0f, endGain = 1.0f;
        bool copy = false;
    };

    /*  A sum of many parts (a node's inputs, or a return's sends) is made in groups of
        `size` parts in a row, counted back from the last part: the thread that finishes
        the last member of a group adds the group up straight away, while the members'
        buffers are still in the caches of the cores that wrote them, and the node then
        adds the groups' sums in order. Which adds are made, and in which order, depends
        only on the graph, never on the threads, so a block on the pool, the same block on
        one thread, live playback and a render at the same block size give the same bits;
        and only one buffer a group, not one a part, crosses between cores. */
    struct SumGroup
    {
        static constexpr int size = 8;
        static constexpr int minParts = 2 * size;   // fewer are summed in one go

        int node = -1;                      // whose sum this is a part of
        int pluginIndex = -1;               // the return, for its sends; -1 for inputs
        std::vector<int> parts;             // source nodes (inputs) or sends, in order
        juce::AudioBuffer<float> partial;   // this block's sum of the parts
        std::vector<BusOp> ops;             // inputs: the sum's steps, set when allocated;
                                            // sends: this block's, capacity reserved
        bool hasSound = false;              // this block: the partial holds something
        std::atomic<int> pending { 0 };     // parts not yet finished this block
    };

    struct PluginNode
    {
        Plugin::Ptr plugin;
        AuxSendPlugin* send = nullptr;
        AuxReturnPlugin* ret = nullptr;
        int sendIndex = -1;                 // into sends, for a send
        std::vector<int> busSends;          // sends summed by a return, in a fixed order
        std::vector<BusOp> busOps;          // a return's sum this block; capacity reserved
        std::vector<SumGroup*> sendGroups;  // a return's sends in groups, when they are many
        int keySource = -1;                 // node index of the key's track
        bool keyWired = false;              // a key source is set: the plug-in's inputs follow its wires
        int numInputChannels = 2;
        std::vector<Plugin::Wire> wires;
        std::unique_ptr<graph::AutomationSlot> automation;
        DelayLine ownDelay, keyDelay, returnDelay, bypassDelay;
        int latencySamples = 0;
        bool lowLatencyBypass = false;      // live only: left out while low-latency monitoring asks for it
    };

    struct SendNode
    {
        int node = -1, bus = 0, latency = 0;
        int pluginIndex = -1;               // in the node's plugins
        bool feedsAnyReturn = false;

        // A send that needs no delay and is followed in its chain only by other sends
        // sees what its track leaves in `work`. When the track also plays at full level in
        // a block whose curves stand still, the return adds it from there (`fromSource`, set
        // by the track each block before the return runs) and `buffer` is not touched:
        // with hundreds of sends the per-send buffers cost more than the sums.
        bool canReadSource = false;
        bool fromSource = false;
        juce::AudioBuffer<float> buffer;
        DelayLine delay;
    };

    struct InputNode
    {
        int source = -1;
        bool gated = false;
        DelayLine delay;
    };

    /** A live input of a track, with the node of the track it takes its audio from. */
    struct LiveInput
    {
        std::unique_ptr<TrackInput> input;
        int source = -1;
    };

    struct Node
    {
        Track::Ptr track;
        AudioTrack* audioTrack = nullptr;
        EditItemID id;
        int index = 0;                          // in nodes
        int editIndex = 0;
        bool isMaster = false, sourceOnly = false, runsChain = true;
        int destination = -1;                   // node index the output is mixed into; -1 nowhere
        bool usesExtraChannels = true;          // something may write work channels past the stereo pair

        std::vector<graph::AudioClipNode> audioClips;
        std::vector<graph::MidiEvent> midiEvents;      // in beat order
        std::vector<InputNode> inputs;
        std::vector<PluginNode> plugins;
        std::vector<LiveInput> liveInputs;
        std::vector<int> inputDeviceSources;    // tracks whose track-wave device this one records or monitors

        // Mute while recording: an armed audio input always silences the clips during a
        // take; an armed MIDI input does unless its device keeps them audible.
        bool armedAudioInput = false;
        std::vector<std::shared_ptr<MidiInputDevice>> armedMidiInputs;

        DelayLine clipDelay;
        int inputLatency = 0, outputLatency = 0;

        // `output` is the first two channels of `work`, not a copy: what a node leaves
        // there stays untouched until its next block, after every reader has run.
        juce::AudioBuffer<float> work, output, scratch, keyScratch, readScratch;
        float* mixDest[2] {};                   // the stereo pair of `work`, for threads sharing its input sum
        std::vector<double> positions;
        MidiMessageArray midi { MidiMessageArray::defaultCapacity };

        // Audio-thread state, carried across graph swaps by takeContinuityFrom().
        float rampGain = 1.0f;
        float rampTarget = 1.0f;                // this block's: taken once, as the track's sends read it
        bool heldNotes[16][128] {};             // notes the clips started and have not ended
        bool anyHeld = false;
        bool carriedNotes[16][128] {};          // notes a previous graph left sounding
        bool anyCarried = false;

        // A live message taken from the track's queue that falls in a later part of the
        // device block than the one being processed.
        LiveMidiQueue::Message pendingLive;
        bool hasPendingLive = false;
        double lastBlockEnd = -1.0e300;

        std::vector<SumGroup*> inputGroups;     // the inputs in groups, when they are many
        std::vector<SumGroup*> partOf;          // groups with this node's output or sends in them

        // Scheduling.
        int participant = 0;                    // the pool thread running this block's job
        std::vector<int> dependents;
        int numDependencies = 0;
        std::atomic<int> pending { 0 };
    };

    Impl (Edit&, const GraphSettings&);
    ~Impl();

    Edit& edit;
    GraphSettings settings;
    graph::TempoMap tempo;
    std::vector<std::unique_ptr<Node>> nodes;       // tracks in edit order, then the master
    std::vector<std::unique_ptr<SendNode>> sends;
    std::vector<std::unique_ptr<SumGroup>> sumGroups;
    std::vector<int> order;                         // topological, master last
    int masterNode = -1;
    int latencySamples = 0;
    int helpersPerBlock = 0;                        // pool threads that join each block
    bool producesAudio = false;
    bool released = false;
    juce::Array<Plugin*> initialisedPlugins;
    juce::ReferenceCountedArray<Plugin> heldPlugins;

    std::vector<std::pair<EditItemID, int>> nodesByID;                  // sorted
    std::vector<std::pair<std::uint64_t, DelayLine*>> delayLinesByKey;  // sorted

    std::shared_ptr<GraphThreadPool> pool;
    juce::SharedResourcePointer<FileCache> fileCache;
    std::vector<std::shared_ptr<FileCache::Reader>> renderReaders;  // renders: one per source, shared by its clips
    juce::SharedResourcePointer<graph::ParameterNotifier> notifier;
    std::shared_ptr<graph::ParameterNotifier::List> automatedParameters = std::make_shared<graph::ParameterNotifier::List>();

    // Per-block scheduling state.
    std::unique_ptr<std::atomic<int>[]> readySlots;
    std::atomic<int> readWrite { 0 }, readRead { 0 }, jobsDone { 0 };

    // On the pool, the nodes that wait for nothing (the tracks' own sources, mostly) are
    // dealt out to the block's threads once: thread p takes ownedJobs [ownedStart[p],
    // ownedStart[p + 1]) in every block, so a track's reads, buffers and plug-ins stay in
    // the caches of one core. A thread with none of its own left takes another's.
    struct alignas (64) OwnedCursor { std::atomic<int> next { 0 }; };
    std::vector<int> ownedJobs, ownedStart;
    std::unique_ptr<OwnedCursor[]> ownedCursors;
    std::atomic<int> ownedLeft { 0 };

    // A node's sum of many inputs, shared out in runs of frames (see SplitMix). For a
    // return's sum of its sends, the steps and the bus they add into; written by the
    // job that opens the split, before it opens it.
    std::atomic<std::uint64_t> splitMix { 0 };
    std::atomic<int> splitSlicesDone { 0 };
    std::atomic<bool> splitOpenerWaiting { false };     // asleep until the last run is added
    const std::vector<BusOp>* splitBusOps = nullptr;
    float* splitBus[2] {};

    struct BlockArgs
    {
        juce::int64 startSample = 0;
        int numSamples = 0;
        TimeRange editTime;
        double startBeat = 0.0, endBeat = 0.0;
        bool isPlaying = false, isRendering = false, isRecording = false;
        bool pooled = false;        // the block's jobs run on the pool
        int inputOffset = 0;
        MidiBlockTiming liveMidiTiming;
    };

    BlockArgs args;

    // Odd while process() runs: the message thread frees an unpublished automation
    // array only once it has seen the count move on (or even).
    std::atomic<std::uint64_t> passes { 0 };

    struct RetiredAutomation
    {
        std::unique_ptr<const graph::PluginAutomation> automation;
        std::uint64_t passesWhenRetired = 0;
    };

    std::vector<RetiredAutomation> retiredAutomation;
    std::vector<std::pair<std::uint64_t, PluginNode*>> pluginsByID;     // sorted; live graphs
    bool muteContentsWhileRecording = false;

    class AutomationWatcher;
    std::unique_ptr<AutomationWatcher> automationWatcher;
    const MidiMessageSourceID clipSourceID = createUniqueMidiMessageSourceID();
    const MidiMessageSourceID liveSourceID = createUniqueMidiMessageSourceID();

    //==============================================================================
    void snapshot();
    void makeNodes();
    void snapshotPluginDetails (int node);
    void compile();
    void groupSums();
    void allocate();
    std::shared_ptr<FileCache::Reader> readerFor (const std::shared_ptr<FileCache::Source>&);
    void dealOutOwnedJobs();
    void initialisePlugins();
    void readInputDevices();
    int nodeIndexFor (EditItemID) const noexcept;
    void startWatchingAutomation();
    void publishAutomation (PluginNode&);
    void freeRetiredAutomation (bool all);
    void stopWatchingAutomation();
    void publishDirtyAutomation();
    void setAutomatedValues (const graph::PluginAutomation&, double beat) noexcept;
    bool curvesMoveInBlock (const graph::PluginAutomation*) const noexcept;
    const graph::PluginAutomation* faderAutomation (const Node&) const noexcept;

    void processChunk (const GraphBlock&, int startInOutput, int num, TimeRange editTime) noexcept;
    void runNode (Node&) noexcept;
    void mixInputs (Node&) noexcept;
    void mixUndelayedInputs (Node&, int start, int num) noexcept;
    bool runSplitSlice (int participant) noexcept;
    bool shareOutSum (Node&, int numRuns) noexcept;
    void sumSends (Node&, PluginNode&, PluginRenderContext&) noexcept;
    bool sumSendsInto (const std::vector<int>& busSends, juce::AudioBuffer<float>& bus, std::vector<BusOp>& ops,
                       Node& node, const PluginRenderContext& rc, bool mayShare) noexcept;
    void startSumGroups() noexcept;
    void finishParts (Node&) noexcept;
    void sumGroup (SumGroup&) noexcept;
    static void runBusOps (const BusOp*, int numOps, float* const* bus, int start, int num) noexcept;
    int numSplitSlicesLeft() const noexcept;
    void renderClips (Node&, bool clipFillsWork) noexcept;
    void renderAudioClip (Node&, graph::AudioClipNode&, bool clipFillsWork) noexcept;
    bool clipFillsBlock (const Node&) const noexcept;
    void renderMidi (Node&) noexcept;
    void takeLiveMidi (Node&) noexcept;
    void releaseNotes (Node&, bool (&notes)[16][128], bool& any) noexcept;
    void releaseHeldNotes (Node& node) noexcept     { releaseNotes (node, node.heldNotes, node.anyHeld); }
    PluginRenderContext blockContext() const noexcept;
    void runChain (Node&) noexcept;
    void wireInputs (Node&, PluginNode&) noexcept;
    bool clipsMutedForRecording (const Node&) const noexcept;
    void applyRamp (Node&) noexcept;

    int toSamples (double seconds) const noexcept   { return (int) std::llround (seconds * settings.sampleRate); }

    struct BlockRunner;
};

} // namespace te
