#include "te/graph/PlaybackGraphImpl.h"

namespace te
{

using namespace graph;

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

        const auto* automation = pn.automation->current.load (std::memory_order_seq_cst);

        if (automation != nullptr)
            setAutomatedValues (*automation, args.startBeat);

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

        // A plug-in whose gains ramp over each call follows moving curves in short steps,
        // each told the values where it ends; a call with no samples first tells it where
        // the block starts, in case nothing has played through it since a jump. A send
        // also takes the fader's level, so it steps with the fader's curves too.
        auto applyAutomated = [&] (const graph::PluginAutomation* fader, auto&& process)
        {
            auto setValuesAt = [&] (double beat)
            {
                for (const auto* a : { automation, fader })
                    if (a != nullptr)
                        setAutomatedValues (*a, beat);
            };

            // A send ahead of the fader must not take the level the fader's curve had
            // in the previous block.
            setValuesAt (args.startBeat);

            if (! curvesMoveInBlock (automation) && ! curvesMoveInBlock (fader))
                return process();

            const auto t0 = args.editTime.getStart().inSeconds();
            const auto secondsPerSample = args.editTime.getLength().inSeconds() / n;
            rc.bufferNumSamples = 0;
            process();

            for (int i = 0; i < n;)
            {
                const auto end = graph::automationStepEnd (args.startSample, i, n);
                setValuesAt (tempo.toBeats (t0 + end * secondsPerSample));
                rc.bufferStartSample = i;
                rc.bufferNumSamples = end - i;
                process();
                i = end;
            }

            rc.bufferStartSample = 0;
            rc.bufferNumSamples = n;
        };

        if (pn.send != nullptr)
        {
            if (pn.sendIndex >= 0)
            {
                auto& s = *sends[(size_t) pn.sendIndex];
                s.buffer.clear (0, n);

                if (plugin.isEnabled())
                    applyAutomated (faderAutomation (node), [&] { pn.send->applyToBus (rc, s.buffer); });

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

            applyAutomated (nullptr, [&] { plugin.applyToBuffer (rc); });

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

} // namespace te
