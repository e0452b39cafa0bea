#include "te/graph/PlaybackGraphImpl.h"

#include "te/devices/EditInputDevices.h"
#include "te/devices/WaveInputDevice.h"
#include "te/plugins/LevelMeterPlugin.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace te
{

using namespace graph;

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
namespace
{
    using Impl = PlaybackGraph::Impl;

    /** A wave clip as the graph plays it; false when it has nothing to play. */
    bool snapshotWaveClip (Impl& impl, WaveAudioClip& wave, AudioClipNode& c)
    {
        auto& engine = impl.edit.engine;
        const auto rate = impl.settings.sampleRate;
        c.source = impl.fileCache->getSource (wave.getAudioFile(), engine.getAudioFileFormatManager(), engine.getTemporaryFolder());

        if (c.source == nullptr)
            return false;

        const auto pos = wave.getPosition();
        c.startSample = std::llround (pos.getStart().inSeconds() * rate);
        c.endSample = std::llround (pos.getEnd().inSeconds() * rate);
        c.offsetSeconds = pos.getOffset().inSeconds();
        c.gain = juce::Decibels::decibelsToGain ((double) wave.getGainDB(), -100.0);
        c.fadeInSamples = wave.getFadeIn().inSeconds() * rate;
        c.fadeOutSamples = wave.getFadeOut().inSeconds() * rate;
        c.looping = wave.isLooping();
        c.loopStartSeconds = wave.getLoopRange().getStart().inSeconds();
        c.loopLengthSeconds = wave.getLoopRange().getLength().inSeconds();
        c.looping = c.looping && c.loopLengthSeconds > 0.0;
        c.reader = impl.readerFor (c.source);

        // Still being decoded: play from the decoder meanwhile rather than stay silent.
        if (c.reader == nullptr && ! impl.settings.forRendering)
            c.stream = impl.fileCache->createStream (c.source, engine.getAudioFileFormatManager());

        return c.endSample > c.startSample;
    }

    /** The short messages of a sequence, stamped as the sequence stamps them. */
    void appendShortMessages (const juce::MidiMessageSequence& sequence, std::vector<MidiEvent>& events)
    {
        for (auto* e : sequence)
        {
            const auto& m = e->message;

            if (m.getRawDataSize() < 1 || m.getRawDataSize() > 3 || m.isMetaEvent() || m.isSysEx())
                continue;

            MidiEvent ev;
            ev.beat = m.getTimeStamp();
            ev.size = (std::uint8_t) m.getRawDataSize();
            std::copy (m.getRawData(), m.getRawData() + ev.size, ev.data);
            events.push_back (ev);
        }
    }

    /** The graph's events of playback sequences that someone keeps between rebuilds (the
        behaviour's sequence cache): a rebuild that is handed the same sequence again
        copies its events in one block instead of reading every message of it, which
        costs a cache miss per message. An entry is found only while its sequence lives
        (a sequence never changes once made); entries of sequences that died are dropped
        as the table grows. Any thread: one lock, held only around the table. */
    class SharedSequenceEvents
    {
    public:
        using Events = std::shared_ptr<const std::vector<MidiEvent>>;
        using Sequence = std::shared_ptr<const juce::MidiMessageSequence>;

        Events find (const Sequence& sequence)
        {
            const std::lock_guard lock (mutex);
            const auto it = entries.find (sequence.get());

            if (it == entries.end())
                return {};

            if (it->second.sequence.lock() == sequence)
                return it->second.events;

            entries.erase (it);   // another sequence that died at the same address
            return {};
        }

        void add (const Sequence& sequence, Events events)
        {
            const std::lock_guard lock (mutex);

            if (entries.size() >= pruneAt)
            {
                for (auto it = entries.begin(); it != entries.end();)
                    it = it->second.sequence.expired() ? entries.erase (it) : std::next (it);

                pruneAt = std::max<size_t> (256, 2 * entries.size());
            }

            entries[sequence.get()] = { sequence, std::move (events) };
        }

    private:
        struct Entry
        {
            std::weak_ptr<const juce::MidiMessageSequence> sequence;
            Events events;
        };

        std::mutex mutex;
        std::unordered_map<const juce::MidiMessageSequence*, Entry> entries;
        size_t pruneAt = 256;
    };

    SharedSequenceEvents& sharedSequenceEvents()
    {
        static SharedSequenceEvents table;
        return table;
    }

    /** The short messages of a MIDI clip, stamped in beats. */
    void snapshotMidiClip (Impl& impl, MidiClip& midiClip, std::vector<MidiEvent>& events)
    {
        const auto sequence = impl.edit.engine.getEngineBehaviour().createPlaybackMidiSequence (midiClip.getListForPlayback(), midiClip,
                                                                                                 MidiList::TimeBase::beats, false);

        // A sequence only this call holds was made for it and dies with it: read it once.
        if (sequence.use_count() <= 1)
        {
            appendShortMessages (*sequence, events);
            return;
        }

        auto& table = sharedSequenceEvents();
        auto converted = table.find (sequence);

        if (converted == nullptr)
        {
            auto made = std::make_shared<std::vector<MidiEvent>>();
            made->reserve ((size_t) sequence->getNumEvents());
            appendShortMessages (*sequence, *made);
            converted = made;
            table.add (sequence, converted);
        }

        events.insert (events.end(), converted->begin(), converted->end());
    }

    void snapshotClips (Impl& impl, Impl::Node& node)
    {
        auto& track = *node.audioTrack;

        if (impl.settings.forRendering && (bool) track.state[IDs::clipsMutedWhenRendering])
            return;

        for (auto* clip : track.getClips())
        {
            if (clip->isMuted())
                continue;

            if (auto* wave = dynamic_cast<WaveAudioClip*> (clip))
            {
                AudioClipNode c;

                if (snapshotWaveClip (impl, *wave, c))
                    node.audioClips.push_back (std::move (c));
            }
            else if (auto* midiClip = dynamic_cast<MidiClip*> (clip))
            {
                snapshotMidiClip (impl, *midiClip, node.midiEvents);
            }
        }

        // Each clip's sequence comes in time order, and a track's clips usually follow one
        // another: then the events are in order already, and a stable sort would leave
        // them as they are.
        const auto earlier = [] (const MidiEvent& a, const MidiEvent& b) { return a.beat < b.beat; };

        if (! std::is_sorted (node.midiEvents.begin(), node.midiEvents.end(), earlier))
            std::stable_sort (node.midiEvents.begin(), node.midiEvents.end(), earlier);
    }

    /** Where the output goes: the destination when it is in this graph, the master when
        the destination was left out, nowhere for "(no output)" or another device. */
    void routeOutput (Impl& impl, Impl::Node& node)
    {
        if (node.sourceOnly)
            return;

        auto& output = node.audioTrack->getOutput();

        if (auto* dest = output.getDestinationTrack())
        {
            const auto destIndex = impl.nodeIndexFor (dest->itemID);
            node.destination = destIndex >= 0 ? destIndex : impl.masterNode;
        }
        else if (output.usesDefaultAudioOut())
        {
            node.destination = impl.masterNode;
        }
    }

    /** The plug-ins of a chain that the graph runs. A level meter leaves the sound as
        it is and is read only by the page's live meters: a render leaves it out, so
        that its audio neither costs a pass over every block nor reaches those meters. */
    void snapshotChain (const GraphSettings& settings, PluginList& list, Impl::Node& node)
    {
        for (auto* p : list)
            if (! (settings.forRendering && dynamic_cast<LevelMeterPlugin*> (p) != nullptr))
                node.plugins.push_back ({ p });
    }

    void snapshotChainAndInputs (Impl& impl, Impl::Node& node)
    {
        auto& track = *node.audioTrack;
        const auto rendering = impl.settings.forRendering;

        // The chain runs on the track's two channels. A plug-in with other channel
        // counts is wired so that both are processed alike: a mono input takes their
        // average, a mono output feeds both, ports beyond them read silence or write to
        // scratch (ChannelWiring).
        if (node.runsChain)
            snapshotChain (impl.settings, track.getPluginList(), node);

        // Low-latency monitoring (live only); compile() keeps it for plug-ins with latency.
        if (! rendering)
            for (auto& pn : node.plugins)
                pn.lowLatencyBypass = EditInputDevices (impl.edit).shouldBypassForLowLatencyMonitoring (track.itemID, pn.plugin->itemID);

        if (! rendering && impl.settings.createTrackInputs != nullptr)
        {
            std::vector<std::unique_ptr<TrackInput>> inputs;
            impl.settings.createTrackInputs (track, inputs);

            for (auto& in : inputs)
                if (in != nullptr)
                    node.liveInputs.push_back ({ std::move (in), -1 });
        }
    }
} // namespace

void PlaybackGraph::Impl::snapshot()
{
    for (auto& s : edit.tempoSequence.getTempoSections())
        tempo.sections.push_back (s);

    if (tempo.sections.empty())
        tempo.sections.push_back ({});

    makeNodes();

    for (auto& nodePtr : nodes)
    {
        auto& node = *nodePtr;
        node.rampGain = node.track != nullptr && ! node.track->isAudible() ? 0.0f : 1.0f;

        if (node.isMaster)
        {
            if (node.runsChain)
                snapshotChain (settings, edit.getMasterPluginList(), node);

            continue;
        }

        routeOutput (*this, node);
        snapshotClips (*this, node);
        snapshotChainAndInputs (*this, node);
    }

    for (auto& nodePtr : nodes)
        for (auto& in : nodePtr->liveInputs)
            if (const auto source = in.input->getSourceTrack(); source.isValid())
                in.source = nodeIndexFor (source);

    if (! settings.forRendering)
        readInputDevices();

    for (int n = 0; n < (int) nodes.size(); ++n)
        snapshotPluginDetails (n);
}

/** Nodes: the selected audio tracks in edit order, then the master. */
void PlaybackGraph::Impl::makeNodes()
{
    const auto allTracks = getAllTracks (edit);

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
}

/** Sends, returns, keys, automation and whether the node can make a sound at all. */
void PlaybackGraph::Impl::snapshotPluginDetails (int n)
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
            s->pluginIndex = (int) (&pn - node.plugins.data());
            pn.sendIndex = (int) sends.size();
            sends.push_back (std::move (s));
        }

        if (! node.isMaster && p->getSidechainSourceID().isValid())
        {
            pn.keySource = nodeIndexFor (p->getSidechainSourceID());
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

} // namespace te
