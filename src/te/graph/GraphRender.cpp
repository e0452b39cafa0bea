#include "te/graph/PlaybackGraphImpl.h"
#include "te/graph/Futex.h"
#include "te/graph/MixKernels.h"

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

void PlaybackGraph::Impl::takeLiveMidi (Node& node) noexcept
{
    const auto& timing = args.liveMidiTiming;
    auto& queue = node.audioTrack->getLiveMidiQueue();
    int frame = 0;

    for (;;)
    {
        if (! node.hasPendingLive && ! queue.pop (node.pendingLive))
            return;

        // Frames of the device block, made relative to this part of it; never ahead of
        // a message queued before it.
        frame = std::max (frame, timing.frameFor (node.pendingLive.time) - args.inputOffset);

        if (frame >= args.numSamples)
        {
            // Due in a later part of this device block (past a loop wrap, say).
            node.hasPendingLive = true;
            return;
        }

        node.hasPendingLive = false;
        const auto& m = node.pendingLive;
        node.midi.addMidiMessage (m.data, m.size, frame / settings.sampleRate, liveSourceID);
    }
}

namespace
{
    /** The edit samples of a clip that lie outside both of its fades, where its gain is
        the clip gain alone. A frame `k` samples into a fade of `f` samples is faded
        while k < f, that is while k < ceil (f). Empty when the fades meet. */
    juce::Range<juce::int64> steadyGainFrames (const AudioClipNode& clip) noexcept
    {
        auto wholeFrames = [] (double fade) noexcept
        {
            return fade > 0.0 ? (juce::int64) std::ceil (std::min (fade, 1.0e15)) : (juce::int64) 0;
        };

        const auto start = clip.startSample + wholeFrames (clip.fadeInSamples);
        const auto end = clip.endSample - std::max<juce::int64> (0, wholeFrames (clip.fadeOutSamples) - 1);
        return { start, std::max (start, end) };
    }

    // dest += gain * src: a plain add at unity, which gives the same bits as a multiply by 1.
    void addWithGain (float* dest, const float* src, float gain, int num) noexcept
    {
        if (gain == 1.0f)
            juce::FloatVectorOperations::add (dest, src, num);
        else
            juce::FloatVectorOperations::addWithMultiply (dest, src, gain, num);
    }
} // namespace

void PlaybackGraph::Impl::renderAudioClip (Node& node, AudioClipNode& clip, bool clipFillsWork) noexcept
{
    auto* mapped = clip.reader.get();

    if (mapped == nullptr && clip.stream != nullptr)
        mapped = clip.stream->getMappedReader();

    if (mapped == nullptr && clip.stream == nullptr)
        return;

    const auto s0 = args.startSample;
    const auto n = args.numSamples;
    // Clamped while still 64-bit: a block far from the clip is billions of samples away
    // from it, which no int holds.
    const auto i0 = (int) std::clamp<juce::int64> (clip.startSample - s0, 0, n);
    const auto i1 = (int) std::clamp<juce::int64> (clip.endSample - s0, 0, n);

    if (i0 >= i1)
        return;

    const auto& source = *clip.source;

    auto readFrames = [&clip, mapped] (float* const* dest, int numChannels, juce::int64 start, int num) noexcept
    {
        if (mapped != nullptr)
        {
            mapped->read (dest, numChannels, start, num);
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

    // Outside the fades a clip's gain is one constant: those frames are mixed with
    // vector operations. Inside a fade the gain is worked out per frame, in double
    // precision, so a fade sounds the same whatever the block size.
    const auto steady = steadyGainFrames (clip);
    const auto steadyGain = (float) clip.gain;

    auto addRun = [&] (int outStart, int runLength, const float* const* data, int dataOffset) noexcept
    {
        const auto* l = data[0] + dataOffset;
        const auto* r = sourceChannels > 1 ? data[1] + dataOffset : l;
        const auto runStart = s0 + outStart;
        const auto steadyFrom = (int) std::clamp<juce::int64> (steady.getStart() - runStart, 0, runLength);
        const auto steadyTo = (int) std::clamp<juce::int64> (steady.getEnd() - runStart, steadyFrom, runLength);

        auto addFaded = [&] (int from, int to) noexcept
        {
            for (int i = from; i < to; ++i)
            {
                const auto g = gainAt (runStart + i);
                outL[outStart + i] += g * l[i];
                outR[outStart + i] += g * r[i];
            }
        };

        addFaded (0, steadyFrom);

        if (const auto num = steadyTo - steadyFrom; num > 0)
        {
            addWithGain (outL + outStart + steadyFrom, l + steadyFrom, steadyGain, num);
            addWithGain (outR + outStart + steadyFrom, r + steadyFrom, steadyGain, num);
        }

        addFaded (steadyTo, runLength);
    };

    if (sourceRate == rate)
    {
        // Whole samples: exact, and the same whatever the block size.
        const auto offset = std::llround (clip.offsetSeconds * sourceRate);

        if (clipFillsWork)
        {
            // The only sound of an uncleared block: read straight into it and scale in
            // place. Adding to silence would give the same bits, since the integer
            // source and the positive gain make no negative zero.
            float* dest[2] { outL, outR };
            readFrames (dest, 2, offset + (s0 - clip.startSample), n);

            if (steadyGain != 1.0f)
                for (auto* d : dest)
                    juce::FloatVectorOperations::multiply (d, steadyGain, n);

            return;
        }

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

    // Another rate: a band-limited kernel evaluated at each output sample's exact
    // source position (worked out from the timeline, so block sizes don't matter).
    if (clip.resampler == nullptr)
        return;

    auto* positions = node.positions.data();

    for (int i = i0; i < i1; ++i)
    {
        auto seconds = clip.offsetSeconds + (double) (s0 + i - clip.startSample) / rate;

        if (clip.looping)
            seconds = clip.loopStartSeconds + std::fmod (seconds, clip.loopLengthSeconds);

        positions[i] = seconds * sourceRate;
    }

    float* converted[2] { node.scratch.getWritePointer (0), node.scratch.getWritePointer (1) };

    for (int i = i0; i < i1;)
    {
        const auto run = clip.resampler->planRun (positions + i, i1 - i, scratchSize);

        if (run.numOutputs <= 0)
            break;

        readFrames (scratch, sourceChannels, run.firstFrame, run.numFrames);
        clip.resampler->process (scratch, sourceChannels, run.firstFrame, positions + i, run.numOutputs, converted);
        addRun (i, run.numOutputs, converted, 0);
        i += run.numOutputs;
    }
}

/*  Whether this block of the node's work is exactly its one clip: one same-rate stereo
    clip from integer samples, not looping, at a steady positive gain over the whole
    block, and playing. The node's work is then not cleared first, and the clip is read
    straight into it instead of into a scratch buffer added to silence. */
bool PlaybackGraph::Impl::clipFillsBlock (const Node& node) const noexcept
{
    if (node.isMaster || node.audioClips.size() != 1 || ! args.isPlaying || clipsMutedForRecording (node))
        return false;

    const auto& clip = node.audioClips.front();
    const auto* mapped = clip.reader != nullptr ? clip.reader.get()
                                                : clip.stream != nullptr ? clip.stream->getMappedReader() : nullptr;

    if (mapped == nullptr || mapped->reader == nullptr || mapped->reader->usesFloatingPointData
         || clip.looping || clip.source == nullptr || clip.source->sampleRate != settings.sampleRate
         || clip.source->numChannels < 2 || ! ((float) clip.gain > 0.0f))
        return false;

    const auto steady = steadyGainFrames (clip);
    return steady.getStart() <= args.startSample && steady.getEnd() >= args.startSample + args.numSamples;
}

void PlaybackGraph::Impl::renderClips (Node& node, bool clipFillsWork) noexcept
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
        renderAudioClip (node, clip, clipFillsWork);
}

PluginRenderContext PlaybackGraph::Impl::blockContext() const noexcept
{
    PluginRenderContext rc;
    rc.destBufferChannels = juce::AudioChannelSet::stereo();
    rc.bufferStartSample = 0;
    rc.bufferNumSamples = args.numSamples;
    rc.editTime = args.editTime;
    rc.isPlaying = args.isPlaying;
    rc.isRendering = args.isRendering;
    return rc;
}

void PlaybackGraph::Impl::runChain (Node& node) noexcept
{
    const auto n = args.numSamples;

    // One context for the whole chain: each plug-in gets the whole block on the stereo
    // pair unless said otherwise below, and every change is undone before the next.
    auto rc = blockContext();
    rc.destBuffer = &node.work;
    rc.bufferForMidiMessages = &node.midi;

    for (auto& pn : node.plugins)
    {
        auto& plugin = *pn.plugin;

        const auto* automation = pn.automation->current.load (std::memory_order_seq_cst);

        if (automation != nullptr)
            setAutomatedValues (*automation, args.startBeat);

        pn.ownDelay.process (node.work, 0, n);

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
                const auto* fader = faderAutomation (node);

                s.fromSource = s.canReadSource && node.rampGain == 1.0f && node.rampTarget == 1.0f
                                 && ! curvesMoveInBlock (automation) && ! curvesMoveInBlock (fader);

                if (s.fromSource)
                {
                    // The values stand for the whole block; the return applies them.
                    for (const auto* a : { automation, fader })
                        if (a != nullptr)
                            setAutomatedValues (*a, args.startBeat);

                    continue;
                }

                s.buffer.clear (0, n);

                if (plugin.isEnabled())
                    applyAutomated (fader, [&] { pn.send->applyToBus (rc, s.buffer); });

                s.delay.process (s.buffer, 0, n);
            }

            continue;
        }

        if (pn.ret != nullptr)
        {
            sumSends (node, pn, rc);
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

            if (pn.keyWired)
                rc.destBufferChannels = juce::AudioChannelSet::stereo();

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
    const auto target = node.rampTarget;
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

//==============================================================================
/*  A node that sums many inputs (the master, a folder, a return's sends) would leave
    every other thread idle while it adds them up. On the pool it shares the sum out in
    runs of frames: each run adds every input in the usual order, so each sample gets
    exactly the sum one thread would make. One split is open at a time, described by
    one word that helpers claim runs from:
        generation (24 bits) | node (16) | runs (8) | claimed runs, one bit each (16).
    A thread takes the run of its own participant number first: the same frames of
    every input in every block, and of every sum in a block, so the inputs' lines it
    has read once are still in its caches and move between cores once a block.
*/
namespace
{
    namespace SplitMix
    {
        constexpr int minInputs = 8;            // fewer are summed sooner than handed out
        constexpr int minFramesPerRun = 256;
        constexpr int frameAlignment = 16;
        constexpr int maxRuns = 16;

        // A processor hint inside the short wait for runs still being added elsewhere.
        inline void pause() noexcept
        {
           #if defined (__x86_64__) || defined (__i386__)
            __builtin_ia32_pause();
           #elif defined (__aarch64__)
            asm volatile ("yield");
           #endif
        }

        constexpr std::uint64_t generation (std::uint64_t w) noexcept   { return w >> 40; }
        constexpr int node (std::uint64_t w) noexcept                   { return (int) ((w >> 24) & 0xffff); }
        constexpr int runs (std::uint64_t w) noexcept                   { return (int) ((w >> 16) & 0xff); }
        constexpr std::uint32_t claimedMask (std::uint64_t w) noexcept  { return (std::uint32_t) (w & 0xffff); }

        constexpr int numClaimed (std::uint64_t w) noexcept
        {
            return __builtin_popcount (claimedMask (w));
        }

        constexpr std::uint64_t make (std::uint64_t gen, int nodeIndex, int numRuns) noexcept
        {
            return ((gen & 0xffffff) << 40) | ((std::uint64_t) (nodeIndex & 0xffff) << 24) | ((std::uint64_t) numRuns << 16);
        }

        /** The run `participant` takes from this word: its own if still there, else the
            first one left; -1 when every run is taken. */
        inline int runFor (std::uint64_t w, int participant) noexcept
        {
            const auto all = (std::uint32_t) ((1u << runs (w)) - 1u);
            const auto left = all & ~claimedMask (w);

            if (left == 0)
                return -1;

            if (participant < runs (w) && (left & (1u << participant)) != 0)
                return participant;

            return __builtin_ctz (left);
        }

        /** Frames per run for `numRuns` runs over `numFrames`. */
        constexpr int runLength (int numFrames, int numRuns) noexcept
        {
            const auto len = (numFrames + numRuns - 1) / numRuns;
            return (len + frameAlignment - 1) / frameAlignment * frameAlignment;
        }

        /** How many runs a sum over `numFrames` is cut into, for this many threads. */
        constexpr int numRunsFor (int numFrames, int numThreads) noexcept
        {
            const auto byLength = std::max (1, numFrames / minFramesPerRun);
            return std::clamp (std::min (numThreads, byLength), 1, maxRuns);
        }
    } // namespace SplitMix
} // namespace

/*  A return's sum of its sends into the node's scratch, in send order. Each send is
    either its own buffer or its track's audio times the send's gains; the sum is
    first written down as steps, exactly the adds the sends would make one after the
    other (copies where the bus is still clear, as adding to a clear buffer copies),
    and then made. Where no gain ramps within the block, each frame's sum is
    independent of the others, so on the pool the steps are made in runs of frames
    shared out like an input mix: every sample gets the same sum in the same order.
*/
void PlaybackGraph::Impl::sumSends (Node& node, PluginNode& pn, PluginRenderContext& rc) noexcept
{
    if (pn.sendGroups.empty())
    {
        sumSendsInto (pn.busSends, node.scratch, pn.busOps, node, rc, true);
        return;
    }

    // The groups' sums, made as their last sends finished, added in order.
    const auto n = args.numSamples;
    auto& bus = node.scratch;
    bus.clear (0, n);

    auto& ops = pn.busOps;
    ops.clear();
    auto busIsClear = bus.hasBeenCleared();

    for (const auto* g : pn.sendGroups)
    {
        if (! g->hasSound)
            continue;

        for (int ch = 0; ch < 2; ++ch)
        {
            ops.push_back ({ g->partial.getReadPointer (ch), ch, 1.0f, 1.0f, busIsClear });
            busIsClear = false;
        }
    }

    if (! ops.empty())
    {
        float* dest[2] { bus.getWritePointer (0), bus.getWritePointer (1) };
        runBusOps (ops.data(), (int) ops.size(), dest, 0, n);
    }
}

/*  Sends summed into `bus`, in the order given; on the pool, and where `mayShare`, the
    sum may be shared out in runs of frames as the node's. False when nothing was added
    (the bus is then left clear). */
bool PlaybackGraph::Impl::sumSendsInto (const std::vector<int>& busSends, juce::AudioBuffer<float>& bus, std::vector<BusOp>& ops,
                                        Node& node, const PluginRenderContext& rc, bool mayShare) noexcept
{
    const auto n = args.numSamples;
    bus.clear (0, n);
    ops.clear();
    auto busIsClear = bus.hasBeenCleared();
    bool anyRamp = false;
    int numSources = 0;
    PluginRenderContext sourceContext (rc);

    auto add = [&] (const float* source, int out, float startGain, float endGain)
    {
        const auto ramps = startGain != endGain;
        ops.push_back ({ source, out, startGain, endGain, busIsClear && ! ramps });
        busIsClear = false;
        anyRamp = anyRamp || ramps;
    };

    for (auto s : busSends)
    {
        auto& send = *sends[(size_t) s];

        if (send.fromSource)
        {
            auto& source = *nodes[(size_t) send.node];
            auto& sendPlugin = *source.plugins[(size_t) send.pluginIndex].send;
            AuxSendPlugin::BusGains gains;
            sourceContext.destBuffer = &source.work;

            if (! sendPlugin.isEnabled() || ! sendPlugin.takeBusGains (sourceContext, bus.getNumChannels(), gains))
                continue;

            ++numSources;

            for (int in = 0; in < gains.numSourceChannels; ++in)
                for (int out = 0; out < gains.numBusChannels; ++out)
                    if (const auto g0 = gains.start[in][out], g1 = gains.end[in][out]; g0 != 0.0f || g1 != 0.0f)
                        add (source.work.getReadPointer (in), out, g0, g1);

            continue;
        }

        // A send's own buffer is added at unity, and not at all while it is clear.
        if (send.buffer.hasBeenCleared())
            continue;

        ++numSources;

        for (int ch = 0; ch < 2; ++ch)
            add (send.buffer.getReadPointer (ch), ch, 1.0f, 1.0f);
    }

    if (ops.empty())
        return false;

    float* dest[2] { bus.getWritePointer (0), bus.getWritePointer (1) };

    if (anyRamp)
    {
        // A ramp steps on from sample to sample over the whole block: made in order.
        for (auto& op : ops)
        {
            if (op.startGain != op.endGain)
                bus.addFromWithRamp (op.out, 0, op.source, n, op.startGain, op.endGain);
            else
                runBusOps (&op, 1, dest, 0, n);
        }

        return true;
    }

    const auto numRuns = mayShare && args.pooled && numSources >= SplitMix::minInputs
                            ? SplitMix::numRunsFor (n, helpersPerBlock + 1) : 1;

    if (numRuns > 1)
    {
        splitBusOps = &ops;
        splitBus[0] = dest[0];
        splitBus[1] = dest[1];

        if (shareOutSum (node, numRuns))
            return true;
    }

    runBusOps (ops.data(), (int) ops.size(), dest, 0, n);
    return true;
}

void PlaybackGraph::Impl::runBusOps (const BusOp* ops, int numOps, float* const* bus, int start, int num) noexcept
{
    // What AudioBuffer::addFrom does with each gain, on these frames.
    for (int i = 0; i < numOps; ++i)
    {
        const auto& op = ops[i];
        auto* d = bus[op.out] + start;
        const auto* src = op.source + start;
        const auto g = op.startGain;

        if (op.copy)
        {
            if (g != 1.0f)
                mix::copyScaled (d, src, g, num);
            else
                mix::copy (d, src, num);
        }
        else
        {
            if (g != 1.0f)
                mix::addScaled (d, src, g, num);
            else
                mix::add (d, src, num);
        }
    }
}

void PlaybackGraph::Impl::mixUndelayedInputs (Node& node, int start, int num) noexcept
{
    for (auto& in : node.inputs)
    {
        if (in.gated)
            continue;

        auto& src = nodes[(size_t) in.source]->output;

        for (int ch = 0; ch < 2; ++ch)
            mix::add (node.mixDest[ch] + start, src.getReadPointer (ch, start), num);
    }
}

int PlaybackGraph::Impl::numSplitSlicesLeft() const noexcept
{
    const auto w = splitMix.load (std::memory_order_acquire);
    return SplitMix::runs (w) - SplitMix::numClaimed (w);
}

bool PlaybackGraph::Impl::runSplitSlice (int participant) noexcept
{
    auto w = splitMix.load (std::memory_order_acquire);

    for (;;)
    {
        const auto numRuns = SplitMix::runs (w), index = SplitMix::runFor (w, participant);

        if (index < 0)
            return false;

        if (splitMix.compare_exchange_weak (w, w | (1u << index), std::memory_order_acq_rel, std::memory_order_acquire))
        {
            const auto n = args.numSamples;
            const auto len = SplitMix::runLength (n, numRuns);
            const auto start = index * len;

            if (start < n)
            {
                if (splitBusOps != nullptr)
                    runBusOps (splitBusOps->data(), (int) splitBusOps->size(), splitBus, start, std::min (len, n - start));
                else
                    mixUndelayedInputs (*nodes[(size_t) SplitMix::node (w)], start, std::min (len, n - start));
            }

            // Sequentially consistent on both sides, as the pool's progress is.
            splitSlicesDone.fetch_add (1, std::memory_order_seq_cst);

            if (splitOpenerWaiting.load (std::memory_order_seq_cst))
                futex::wakeAll (splitSlicesDone);

            return true;
        }
    }
}

/*  Opens a split of the node's sum in `numRuns` runs, takes runs until none is left
    and waits for the ones helpers took. False, with nothing done, when another node's
    split is open: the caller then sums on its own. */
bool PlaybackGraph::Impl::shareOutSum (Node& node, int numRuns) noexcept
{
    // Opened only from closed, so a helper holding an old word can't claim from a new split.
    auto w = splitMix.load (std::memory_order_acquire);

    if (SplitMix::runs (w) != 0 || node.index > 0xffff
         || ! splitMix.compare_exchange_strong (w, SplitMix::make (SplitMix::generation (w) + 1, node.index, numRuns),
                                                std::memory_order_acq_rel, std::memory_order_acquire))
        return false;

    pool->wakeHelpers (numRuns - 1);

    while (runSplitSlice (node.participant)) {}

    // The runs left are being added on helpers and usually end soon; a helper that has
    // lost its core meanwhile gets this one after a while.
    GraphThreadPool::SpinBudget budget (args.numSamples / settings.sampleRate);

    for (;;)
    {
        const auto done = splitSlicesDone.load (std::memory_order_acquire);

        if (done >= numRuns)
            break;

        if (budget.spinOn())
            continue;

        splitOpenerWaiting.store (true, std::memory_order_seq_cst);

        if (splitSlicesDone.load (std::memory_order_seq_cst) == done)
            futex::wait (splitSlicesDone, done);

        splitOpenerWaiting.store (false, std::memory_order_relaxed);
        budget.restart();
    }

    splitSlicesDone.store (0, std::memory_order_relaxed);
    splitMix.store (SplitMix::make (SplitMix::generation (w) + 1, 0, 0), std::memory_order_release);
    return true;
}

void PlaybackGraph::Impl::mixInputs (Node& node) noexcept
{
    const auto n = args.numSamples;

    // Inputs in groups: each group's sum was made as its last input finished.
    if (! node.inputGroups.empty())
    {
        for (const auto* g : node.inputGroups)
            for (int ch = 0; ch < 2; ++ch)
                node.work.addFrom (ch, 0, g->partial, ch, 0, n);

        return;
    }

    int numUndelayed = 0;
    bool anyDelayed = false;

    for (auto& in : node.inputs)
    {
        if (in.gated)
            continue;     // processed by its own job, but not heard here

        if (in.delay.getDelay() == 0)
            ++numUndelayed;
        else
            anyDelayed = true;
    }

    // A buffer still marked clear takes its first input as a copy: that stays serial.
    const auto numRuns = args.pooled && ! anyDelayed && numUndelayed >= SplitMix::minInputs && ! node.work.hasBeenCleared()
                            ? SplitMix::numRunsFor (n, helpersPerBlock + 1) : 1;

    bool shared = false;

    if (numRuns > 1)
    {
        splitBusOps = nullptr;
        shared = shareOutSum (node, numRuns);
    }

    for (auto& in : node.inputs)
    {
        if (in.gated)
            continue;

        auto& src = nodes[(size_t) in.source]->output;

        // Without a delay to line it up, the source is mixed straight in.
        if (in.delay.getDelay() == 0)
        {
            if (! shared)
                for (int ch = 0; ch < 2; ++ch)
                    node.work.addFrom (ch, 0, src, ch, 0, n);

            continue;
        }

        for (int ch = 0; ch < 2; ++ch)
            node.scratch.copyFrom (ch, 0, src, ch, 0, n);

        in.delay.process (node.scratch, 0, n);

        for (int ch = 0; ch < 2; ++ch)
            node.work.addFrom (ch, 0, node.scratch, ch, 0, n);
    }
}

void PlaybackGraph::Impl::startSumGroups() noexcept
{
    for (auto& g : sumGroups)
        g->pending.store ((int) g->parts.size(), std::memory_order_relaxed);
}

// After a node's job, before its dependents may start: the groups it finishes are summed.
void PlaybackGraph::Impl::finishParts (Node& node) noexcept
{
    for (auto* g : node.partOf)
        if (g->pending.fetch_sub (1, std::memory_order_acq_rel) == 1)
            sumGroup (*g);
}

void PlaybackGraph::Impl::sumGroup (SumGroup& g) noexcept
{
    if (g.pluginIndex >= 0)
    {
        g.hasSound = sumSendsInto (g.parts, g.partial, g.ops, *nodes[(size_t) g.node], blockContext(), false);
        return;
    }

    float* dest[2] { g.partial.getWritePointer (0), g.partial.getWritePointer (1) };
    runBusOps (g.ops.data(), (int) g.ops.size(), dest, 0, args.numSamples);
    g.hasSound = true;
}

void PlaybackGraph::Impl::runNode (Node& node) noexcept
{
    const auto n = args.numSamples;

    // Channels past the stereo pair stay silent from allocation on unless a plug-in
    // or an input of the node may write them.
    const auto channelsToClear = node.usesExtraChannels ? node.work.getNumChannels() : 2;
    const auto clipFillsWork = clipFillsBlock (node);

    // A block its one clip fills is written whole by it: only extra channels need clearing.
    for (int ch = clipFillsWork ? 2 : 0; ch < channelsToClear; ++ch)
        node.work.clear (ch, 0, n);

    node.midi.clear();
    node.rampTarget = node.track == nullptr || node.track->isAudible() ? 1.0f : 0.0f;

    // Notes a previous graph left sounding end here, before anything new starts.
    releaseNotes (node, node.carriedNotes, node.anyCarried);

    if (node.audioTrack != nullptr && ! args.isRendering)
        takeLiveMidi (node);

    if (! node.isMaster)
        renderClips (node, clipFillsWork);

    node.clipDelay.process (node.work, 0, n);

    mixInputs (node);

    for (auto& in : node.liveInputs)
    {
        const TrackInputBlock b { node.work, node.midi, in.source >= 0 ? &nodes[(size_t) in.source]->output : nullptr,
                                  n, args.inputOffset, args.editTime, args.isPlaying, args.isRecording };
        in.input->process (b);
    }

    node.midi.sortByTimestamp();
    runChain (node);
    applyRamp (node);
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

        // The nodes that wait for nothing are each thread's own; the rest are shared out
        // as they become ready.
        for (size_t p = 0; p + 1 < impl.ownedStart.size(); ++p)
            impl.ownedCursors[p].next.store (0, std::memory_order_relaxed);

        impl.startSumGroups();
        impl.ownedLeft.store ((int) impl.ownedJobs.size(), std::memory_order_release);
    }

    void push (int n) noexcept
    {
        const auto slot = impl.readWrite.fetch_add (1, std::memory_order_acq_rel);
        impl.readySlots[(size_t) slot].store (n, std::memory_order_release);
    }

    void runJob (int job, int participant) noexcept
    {
        auto& node = *impl.nodes[(size_t) job];
        node.participant = participant;
        impl.runNode (node);
        impl.finishParts (node);

        for (auto d : node.dependents)
            if (impl.nodes[(size_t) d]->pending.fetch_sub (1, std::memory_order_acq_rel) == 1)
                push (d);

        impl.jobsDone.fetch_add (1, std::memory_order_release);
    }

    /** The next of participant `p`'s own jobs, run by participant `taker`. */
    bool runOwnedJob (int p, int taker) noexcept
    {
        const auto first = impl.ownedStart[(size_t) p];
        const auto size = impl.ownedStart[(size_t) p + 1] - first;
        auto& cursor = impl.ownedCursors[(size_t) p].next;

        // Looked at before it is claimed from, so that threads out of work of their own
        // don't keep writing to the cursors of lists already taken.
        if (cursor.load (std::memory_order_acquire) >= size)
            return false;

        const auto i = cursor.fetch_add (1, std::memory_order_acq_rel);

        if (i >= size)
            return false;

        impl.ownedLeft.fetch_sub (1, std::memory_order_acq_rel);
        runJob (impl.ownedJobs[(size_t) (first + i)], taker);
        return true;
    }

    bool runReadyJob (int participant) noexcept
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
                runJob (job, participant);
                return true;
            }
        }
    }

    bool runNextJob (int participant) noexcept override
    {
        if (impl.runSplitSlice (participant))
            return true;

        // Nodes that became ready are on the way to the master: they go first.
        if (runReadyJob (participant))
            return true;

        const auto numOwners = (int) impl.ownedStart.size() - 1;

        if (impl.ownedLeft.load (std::memory_order_acquire) <= 0)
            return false;

        if (participant < numOwners && runOwnedJob (participant, participant))
            return true;

        // Out of work of its own: another thread's, from the next one on.
        for (int i = 1; i <= numOwners; ++i)
            if (const auto p = (participant + i) % numOwners; p != participant && runOwnedJob (p, participant))
                return true;

        return false;
    }

    int numReadyJobs() const noexcept override
    {
        return impl.readWrite.load (std::memory_order_acquire) - impl.readRead.load (std::memory_order_acquire)
                + impl.ownedLeft.load (std::memory_order_acquire) + impl.numSplitSlicesLeft();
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
    args.liveMidiTiming = block.liveMidiTiming;

    if (pool != nullptr && helpersPerBlock > 0)
    {
        args.pooled = true;
        BlockRunner runner (*this);
        runner.start();
        pool->run (runner, helpersPerBlock, num / settings.sampleRate);
    }
    else
    {
        args.pooled = false;
        startSumGroups();

        for (auto n : order)
        {
            auto& node = *nodes[(size_t) n];
            runNode (node);
            finishParts (node);
        }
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
