#include "te/graph/PlaybackGraph.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/graph/DelayLine.h"
#include "te/graph/FileCache.h"
#include "te/graph/GraphThreadPool.h"
#include "te/devices/EditInputDevices.h"
#include "te/devices/MidiInputDevice.h"
#include "te/devices/WaveInputDevice.h"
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

/** The automation of one plug-in as playback reads it: every parameter whose curve is
    active, with its points. Immutable once published; a curve edit publishes a whole
    new one, and the old one is freed on the message thread once no block can be
    reading it. */
struct PluginAutomation
{
    std::vector<AutomatedParameter> params;

    /** Message thread. Null when no curve of the plug-in plays. */
    static std::unique_ptr<const PluginAutomation> capture (Plugin& plugin)
    {
        auto a = std::make_unique<PluginAutomation>();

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
        bool keyWired = false;              // a key source is set: the plug-in's inputs follow its wires
        int numInputChannels = 2;
        std::vector<Plugin::Wire> wires;
        std::unique_ptr<AutomationSlot> automation;
        DelayLine ownDelay, keyDelay, returnDelay, bypassDelay;
        int latencySamples = 0;
        bool lowLatencyBypass = false;      // live only: left out while low-latency monitoring asks for it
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
        int editIndex = 0;
        bool isMaster = false, sourceOnly = false, runsChain = true;
        int destination = -1;                   // node index the output is mixed into; -1 nowhere

        std::vector<AudioClipNode> audioClips;
        std::vector<MidiEvent> midiEvents;      // in beat order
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
        bool isPlaying = false, isRendering = false, isRecording = false;
        int inputOffset = 0;
    };

    BlockArgs args;

    // Odd while process() runs: the message thread frees an unpublished automation
    // array only once it has seen the count move on (or even).
    std::atomic<std::uint64_t> passes { 0 };

    struct RetiredAutomation
    {
        std::unique_ptr<const PluginAutomation> automation;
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
    void compile();
    void allocate();
    void initialisePlugins();
    void readInputDevices();
    int nodeIndexFor (EditItemID) const noexcept;
    void startWatchingAutomation();
    void publishAutomation (PluginNode&);
    void freeRetiredAutomation (bool all);
    void stopWatchingAutomation();

    void processChunk (const GraphBlock&, int startInOutput, int num, TimeRange editTime) noexcept;
    void runNode (Node&) noexcept;
    void renderClips (Node&) noexcept;
    void renderAudioClip (Node&, AudioClipNode&) noexcept;
    void renderMidi (Node&) noexcept;
    void releaseNotes (Node&, bool (&notes)[16][128], bool& any) noexcept;
    void releaseHeldNotes (Node& node) noexcept     { releaseNotes (node, node.heldNotes, node.anyHeld); }
    void runChain (Node&) noexcept;
    void wireInputs (Node&, PluginNode&) noexcept;
    bool clipsMutedForRecording (const Node&) const noexcept;
    void applyRamp (Node&) noexcept;

    int toSamples (double seconds) const noexcept   { return (int) std::llround (seconds * settings.sampleRate); }

    struct BlockRunner;
};

//==============================================================================
/** Follows automation edits for a live graph: any change under an `AUTOMATIONCURVE`
    marks its plug-in, and a few milliseconds later (coalescing a drag's many edits)
    the plug-in's curves are published again. Message thread only. */
class PlaybackGraph::Impl::AutomationWatcher : private juce::ValueTree::Listener,
                                               private juce::Timer
{
public:
    explicit AutomationWatcher (Impl& i) : impl (i), root (i.edit.state)   { root.addListener (this); }
    ~AutomationWatcher() override                                          { root.removeListener (this); }

    void publishDirty()
    {
        for (auto* pn : dirty)
            impl.publishAutomation (*pn);

        dirty.clear();
        impl.freeRetiredAutomation (false);

        if (impl.retiredAutomation.empty())
            stopTimer();
    }

private:
    Impl& impl;
    juce::ValueTree root;
    std::vector<PluginNode*> dirty;

    static constexpr int publishDelayMs = 2, retirePollMs = 10;

    void timerCallback() override
    {
        publishDirty();

        if (! impl.retiredAutomation.empty())
            startTimer (retirePollMs);
    }

    void curveTouched (juce::ValueTree v)
    {
        bool inCurve = false;

        for (; v.isValid(); v = v.getParent())
        {
            if (v.hasType (IDs::AUTOMATIONCURVE))
                inCurve = true;
            else if (v.hasType (IDs::PLUGIN))
                break;
        }

        if (inCurve && v.isValid())
            pluginTouched (v);
    }

    void pluginTouched (const juce::ValueTree& pluginState)
    {
        const auto id = EditItemID::fromID (pluginState).getRawID();
        const auto it = std::lower_bound (impl.pluginsByID.begin(), impl.pluginsByID.end(), id,
                                          [] (const auto& p, std::uint64_t value) { return p.first < value; });

        if (it == impl.pluginsByID.end() || it->first != id)
            return;

        if (std::find (dirty.begin(), dirty.end(), it->second) == dirty.end())
            dirty.push_back (it->second);

        startTimer (publishDelayMs);
    }

    void valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier&) override
    {
        if (v.hasType (IDs::POINT) || v.hasType (IDs::AUTOMATIONCURVE))
            curveTouched (v);
    }

    void valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child) override
    {
        if (child.hasType (IDs::AUTOMATIONCURVE) || parent.hasType (IDs::AUTOMATIONCURVE))
            curveTouched (child);
    }

    void valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int) override
    {
        if (child.hasType (IDs::AUTOMATIONCURVE) || parent.hasType (IDs::AUTOMATIONCURVE))
        {
            if (child.hasType (IDs::AUTOMATIONCURVE) && parent.hasType (IDs::PLUGIN))
                pluginTouched (parent);
            else
                curveTouched (parent);
        }
    }

    void valueTreeChildOrderChanged (juce::ValueTree& parent, int, int) override
    {
        if (parent.hasType (IDs::AUTOMATIONCURVE))
            curveTouched (parent);
    }
};

void PlaybackGraph::Impl::startWatchingAutomation()
{
    for (auto& node : nodes)
        for (auto& pn : node->plugins)
            pluginsByID.push_back ({ pn.plugin->itemID.getRawID(), &pn });

    std::sort (pluginsByID.begin(), pluginsByID.end(), [] (auto& a, auto& b) { return a.first < b.first; });
    automationWatcher = std::make_unique<AutomationWatcher> (*this);
}

void PlaybackGraph::Impl::publishAutomation (PluginNode& pn)
{
    auto next = PluginAutomation::capture (*pn.plugin);

    if (next != nullptr)
        for (auto& ap : next->params)
            if (std::find (automatedParameters->begin(), automatedParameters->end(), ap.param) == automatedParameters->end())
                automatedParameters->push_back (ap.param);

    // Sequentially consistent with the count read below: if the count is even here,
    // any block that starts later sees the new array.
    pn.automation->current.store (next.get(), std::memory_order_seq_cst);
    auto old = std::exchange (pn.automation->owned, std::move (next));

    if (old != nullptr)
        retiredAutomation.push_back ({ std::move (old), passes.load (std::memory_order_seq_cst) });
}

void PlaybackGraph::Impl::freeRetiredAutomation (bool all)
{
    const auto now = passes.load (std::memory_order_seq_cst);
    std::vector<AutomatedParameter> leaving;

    for (auto it = retiredAutomation.begin(); it != retiredAutomation.end();)
    {
        // Even when retired: no block was running. Otherwise the block that was has ended.
        if (all || (it->passesWhenRetired & 1) == 0 || now != it->passesWhenRetired)
        {
            // A parameter whose curve stopped playing goes back to its explicit value,
            // now that no block can write the curve's value over it any more.
            for (auto& ap : it->automation->params)
                if (! ap.param->isAutomationActive())
                    ap.param->updateFromAutomationSources (TimePosition());

            it = retiredAutomation.erase (it);
        }
        else
        {
            ++it;
        }
    }
}

void PlaybackGraph::Impl::stopWatchingAutomation()
{
    automationWatcher = nullptr;
    freeRetiredAutomation (true);

    for (auto& node : nodes)
        for (auto& pn : node->plugins)
            if (pn.automation != nullptr && pn.automation->owned != nullptr)
                for (auto& ap : pn.automation->owned->params)
                    if (! ap.param->isAutomationActive())
                        ap.param->updateFromAutomationSources (TimePosition());
}

int PlaybackGraph::Impl::nodeIndexFor (EditItemID id) const noexcept
{
    const auto it = std::lower_bound (nodesByID.begin(), nodesByID.end(), id,
                                      [] (const std::pair<EditItemID, int>& p, EditItemID v) { return p.first.getRawID() < v.getRawID(); });
    return it != nodesByID.end() && it->first == id ? it->second : -1;
}

void PlaybackGraph::Impl::readInputDevices()
{
    muteContentsWhileRecording = edit.engine.getEngineBehaviour().muteTrackContentsWhilstRecording();
    auto& devicesManager = edit.engine.getDeviceManager();

    for (const auto& device : edit.state.getChildWithName (IDs::INPUTDEVICES))
    {
        if (! device.hasType (IDs::INPUTDEVICE))
            continue;

        const auto deviceID = device[IDs::deviceID].toString();
        const auto midi = devicesManager.findMidiInputDeviceForID (deviceID);
        EditItemID trackWaveSource;

        if (midi == nullptr)
        {
            for (int i = 0; i < devicesManager.getNumWaveInDevices(); ++i)
            {
                if (auto* wave = devicesManager.getWaveInDevice (i); wave != nullptr && wave->getDeviceID() == deviceID)
                {
                    if (wave->getSourceEdit() == &edit)
                        trackWaveSource = wave->getSourceTrackID();

                    break;
                }
            }
        }

        for (const auto& destination : device)
        {
            if (! destination.hasType (IDs::INPUTDEVICEDESTINATION))
                continue;

            const auto target = nodeIndexFor (EditItemID::fromVar (destination[IDs::targetID]));

            if (target < 0 || nodes[(size_t) target]->isMaster)
                continue;

            auto& node = *nodes[(size_t) target];
            const bool armed = destination[IDs::armed], monitoring = destination[IDs::monitoring];

            if (armed)
            {
                if (midi != nullptr)
                    node.armedMidiInputs.push_back (midi);
                else
                    node.armedAudioInput = true;
            }

            if ((armed || monitoring) && trackWaveSource.isValid())
            {
                const auto source = nodeIndexFor (trackWaveSource);

                if (source >= 0 && source != target && ! nodes[(size_t) source]->isMaster)
                    node.inputDeviceSources.push_back (source);
            }
        }
    }
}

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

                    // Still being decoded: play from the decoder meanwhile rather than stay silent.
                    if (c.reader == nullptr && ! rendering)
                        c.stream = fileCache->createStream (c.source, engine.getAudioFileFormatManager());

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

        // Low-latency monitoring (live only); compile() keeps it for plug-ins with latency.
        if (! rendering)
            for (auto& pn : node.plugins)
                pn.lowLatencyBypass = EditInputDevices (edit).shouldBypassForLowLatencyMonitoring (track.itemID, pn.plugin->itemID);

        if (! rendering && settings.createTrackInputs != nullptr)
        {
            std::vector<std::unique_ptr<TrackInput>> inputs;
            settings.createTrackInputs (track, inputs);

            for (auto& in : inputs)
                if (in != nullptr)
                    node.liveInputs.push_back ({ std::move (in), -1 });
        }
    }

    for (auto& nodePtr : nodes)
        for (auto& in : nodePtr->liveInputs)
            if (const auto source = in.input->getSourceTrack(); source.isValid())
                in.source = findNode (source);

    if (! rendering)
        readInputDevices();

    // Plug-in details: sends, returns, keys, automation, latency.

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
            {
                pn.keySource = findNode (p->getSidechainSourceID());
                pn.keyWired = true;

                // Source channels 0 and 1 are the track's own audio, 2 and 3 the key's.
                for (int w = 0; w < p->getNumWires(); ++w)
                {
                    const auto wire = p->getWire (w);

                    if (wire.sourceChannelIndex >= 0 && wire.sourceChannelIndex < 4
                         && wire.destChannelIndex >= 0 && wire.destChannelIndex < maxPluginInputChannels)
                        pn.wires.push_back (wire);
                }

                // Nothing wired yet: the usual layout, own audio in 0 and 1, key in 2 and 3.
                if (p->getNumWires() == 0)
                    for (int ch = 0; ch < 4; ++ch)
                        pn.wires.push_back ({ ch, ch });

                pn.numInputChannels = 2;

                for (auto& wire : pn.wires)
                    pn.numInputChannels = std::max (pn.numInputChannels, wire.destChannelIndex + 1);
            }

            if (pn.keySource == masterNode)
                pn.keySource = -1;

            pn.automation = std::make_unique<AutomationSlot>();
            pn.automation->owned = PluginAutomation::capture (*p);
            pn.automation->current.store (pn.automation->owned.get(), std::memory_order_relaxed);

            if (pn.automation->owned != nullptr)
                for (auto& ap : pn.automation->owned->params)
                    automatedParameters->push_back (ap.param);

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
    // Weakest first: a cycle is broken at the weakest edge on it.
    enum EdgeKind { inputEdge = 0, keyEdge = 1, sendEdge = 2, outputEdge = 3 };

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

        for (auto& in : node.liveInputs)
            if (in.source >= 0)
                edges.push_back ({ in.source, n, inputEdge });

        for (auto source : node.inputDeviceSources)
            edges.push_back ({ source, n, inputEdge });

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

        if (dropped.kind == inputEdge)
        {
            for (auto& in : target.liveInputs)
                if (in.source == dropped.from)
                    in.source = -1;

            auto& sources = target.inputDeviceSources;
            sources.erase (std::remove (sources.begin(), sources.end(), dropped.from), sources.end());

            for (auto& e : edges)
                if (e.kind == inputEdge && e.from == dropped.from && e.to == dropped.to)
                    e.dropped = true;
        }
        else if (dropped.kind == keyEdge)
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

            auto latency = (pn.send != nullptr || pn.ret != nullptr) ? 0 : std::max (0, toSamples (pn.plugin->getLatencySeconds()));

            // A plug-in left out for low-latency monitoring takes its delay with it.
            pn.lowLatencyBypass = pn.lowLatencyBypass && latency > 0;

            if (pn.lowLatencyBypass)
                latency = 0;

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
        int workChannels = 4;

        for (auto& pn : node.plugins)
            workChannels = std::max (workChannels, pn.numInputChannels);

        node.work.setSize (workChannels, block);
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
    auto* mapped = clip.reader.get();

    if (mapped == nullptr && clip.stream != nullptr)
        mapped = clip.stream->getMappedReader();

    if (mapped == nullptr && clip.stream == nullptr)
        return;

    const auto s0 = args.startSample;
    const auto n = args.numSamples;
    const auto i0 = (int) (std::max (s0, clip.startSample) - s0);
    const auto i1 = (int) (std::min (s0 + n, clip.endSample) - s0);

    if (i0 >= i1)
        return;

    const auto& source = *clip.source;

    auto readFrames = [&clip, mapped] (float* const* dest, int numChannels, juce::int64 start, int num) noexcept
    {
        if (mapped != nullptr)
        {
            mapped->reader->read (dest, numChannels, start, num);
            mapped->playPosition.store (start, std::memory_order_relaxed);
        }
        else
        {
            clip.stream->read (dest, numChannels, start, num);
        }
    };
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
            readFrames (scratch, sourceChannels, sourcePos, runLength);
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
        readFrames (scratch, sourceChannels, first, std::min (count, scratchSize));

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

    if (clipsMutedForRecording (node))
    {
        releaseHeldNotes (node);
        return;
    }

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

        if (const auto* automation = pn.automation->current.load (std::memory_order_seq_cst))
            for (auto& ap : automation->params)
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

        if (plugin.isEnabled() && ! pn.lowLatencyBypass)
        {
            if (pn.keyWired)
            {
                wireInputs (node, pn);
                rc.destBufferChannels = juce::AudioChannelSet::discreteChannels (pn.numInputChannels);
            }

            plugin.applyToBuffer (rc);

            for (int ch = 2; ch < pn.numInputChannels; ++ch)
                node.work.clear (ch, 0, n);
        }
        else
        {
            pn.bypassDelay.process (node.work, 0, n);   // a bypassed plug-in keeps its delay, so paths stay aligned
        }
    }
}

// The plug-in's inputs, as its wires say: source channels 0 and 1 are the track's own
// audio as it reaches the plug-in, 2 and 3 the key track's output, lined up in time.
void PlaybackGraph::Impl::wireInputs (Node& node, PluginNode& pn) noexcept
{
    const auto n = args.numSamples;

    for (int ch = 0; ch < 2; ++ch)
        node.scratch.copyFrom (ch, 0, node.work, ch, 0, n);

    if (pn.keySource >= 0)
    {
        auto& src = nodes[(size_t) pn.keySource]->output;

        for (int ch = 0; ch < 2; ++ch)
            node.keyScratch.copyFrom (ch, 0, src, ch, 0, n);

        pn.keyDelay.process (node.keyScratch, 0, n);
    }
    else
    {
        node.keyScratch.clear (0, n);
    }

    for (int ch = 0; ch < pn.numInputChannels; ++ch)
        node.work.clear (ch, 0, n);

    for (auto& wire : pn.wires)
    {
        const auto* from = wire.sourceChannelIndex < 2 ? node.scratch.getReadPointer (wire.sourceChannelIndex)
                                                       : node.keyScratch.getReadPointer (wire.sourceChannelIndex - 2);
        node.work.addFrom (wire.destChannelIndex, 0, from, n);
    }
}

bool PlaybackGraph::Impl::clipsMutedForRecording (const Node& node) const noexcept
{
    if (! args.isRecording || args.isRendering || ! muteContentsWhileRecording)
        return false;

    if (node.armedAudioInput)
        return true;

    for (auto& device : node.armedMidiInputs)
        if (! device->getKeepTrackContentsAudible())
            return true;

    return false;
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

    for (auto& in : node.liveInputs)
    {
        const TrackInputBlock b { node.work, node.midi, in.source >= 0 ? &nodes[(size_t) in.source]->output : nullptr,
                                  n, args.inputOffset, args.editTime, args.isPlaying, args.isRecording };
        in.input->process (b);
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
    args.isRecording = block.isRecording && ! block.isRendering;
    args.inputOffset = block.liveInputOffset + (startInOutput - block.startSample);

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
    if (impl->automationWatcher != nullptr)
        impl->automationWatcher->publishDirty();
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
