#include "te/playback/EditPlaybackContext.h"

#include "te/AudioTrack.h"
#include "te/DeviceManager.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/MidiClip.h"
#include "te/WaveAudioClip.h"
#include "te/devices/InputDeviceInstance.h"
#include "te/graph/PlaybackGraph.h"
#include "te/recording/RecordingTakes.h"
#include "te/playback/DeviceCallback.h"
#include "te/playback/TransportControl.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace te
{

//==============================================================================
/** Everything the audio side needs for one graph: the graph, the scratch buffer it
    renders into, and the metronome data for its rate. Built and freed on the message
    thread only. */
struct EditPlaybackContext::GraphUnit
{
    std::unique_ptr<PlaybackGraph> graph;
    double sampleRate = 44100.0;
    int blockSize = 256;
    juce::AudioBuffer<float> scratch;
    std::shared_ptr<const ClickSounds> click;
    std::vector<tempo::TimeSigChange> timeSigs;     // sorted by start beat, never empty

    // The input instances the graph reads keep alive as long as the graph; the
    // track-wave ones are handed the tracks' output by the graph in each part.
    std::vector<std::shared_ptr<InputSlot>> inputs;
    std::vector<InputDeviceInstance*> trackWaveInstances;
};

namespace
{
    /** A hardware input heard live on a track, by its device's monitor mode. */
    struct LiveAudioInput : TrackInput
    {
        LiveAudioInput (InputDeviceInstance& i, EditItemID t) : instance (i), track (t) {}

        void process (const TrackInputBlock& b) noexcept override
        {
            instance.addMonitoredAudio (track, ! b.isPlaying || b.isRecording, b.trackAudio, 0, b.inputOffset, b.numSamples);
        }

        InputDeviceInstance& instance;
        const EditItemID track;
    };

    /** Another track's output as the input of a track: handed to the track-wave
        instance (for its takes and consumers) and heard live by the monitor rule. */
    struct TrackOutputInput : TrackInput
    {
        TrackOutputInput (InputDeviceInstance& i, EditItemID t, EditItemID s, bool d)
            : instance (i), track (t), source (s), deliver (d) {}

        EditItemID getSourceTrack() const override     { return source; }

        void process (const TrackInputBlock& b) noexcept override
        {
            if (b.sourceTrackOutput == nullptr || b.sourceTrackOutput->getNumChannels() < 2)
                return;

            const float* channels[2] = { b.sourceTrackOutput->getReadPointer (0), b.sourceTrackOutput->getReadPointer (1) };

            if (deliver)
                instance.deliverAudio ({ channels, 0, 2, b.numSamples });

            if (instance.shouldMonitorInto (track, ! b.isPlaying || b.isRecording))
                for (int ch = 0; ch < 2; ++ch)
                    b.trackAudio.addFrom (ch, 0, channels[ch], b.numSamples);
        }

        InputDeviceInstance& instance;
        const EditItemID track, source;
        const bool deliver;
    };
}

/** One input device's instance in this Edit; a MIDI device is kept alive with it. */
struct EditPlaybackContext::InputSlot
{
    std::shared_ptr<MidiInputDevice> midiDevice;
    std::unique_ptr<InputDeviceInstance> instance;
};

/** The transport as the audio side runs it. Only the holder of `owner` touches it. */
struct EditPlaybackContext::AudioState
{
    explicit AudioState (const tempo::Sequence& s) noexcept : tempoPosition (s) {}

    GraphUnit* current = nullptr;
    double rate = 44100.0;

    juce::int64 playhead = 0, unlooped = 0;
    bool playing = false, recording = false, countingIn = false;

    bool looping = false;
    double loopStartSeconds = 0.0, loopEndSeconds = 0.0;

    double takeStartSeconds = 0.0, takeStartBeat = 0.0;
    int countInBeats = 0;

    juce::uint32 lastSequence = 0;

    TakeSet* takes = nullptr;           // being captured into; owned by the context
    bool midiCaptured = false;          // this callback's MIDI already went into the takes

    tempo::Sequence::Position tempoPosition;

    // The click that is sounding: which sound, how far into it, at what gain.
    const juce::AudioBuffer<float>* clickVoice = nullptr;
    int clickVoicePosition = 0;
    float clickVoiceGain = 0.0f;

    juce::int64 toSamples (double seconds) const noexcept   { return (juce::int64) std::llround (seconds * rate); }
};

class EditPlaybackContext::RetireTimer : public juce::Timer
{
public:
    explicit RetireTimer (EditPlaybackContext& c) : owner (c)   { startTimer (50); }
    void timerCallback() override                                { owner.timerTick(); }

private:
    EditPlaybackContext& owner;
};

//==============================================================================
EditPlaybackContext::EditPlaybackContext (TransportControl& t, DeviceCallback& callback)
    : transport (t),
      edit (t.edit),
      deviceCallback (callback),
      audio (std::make_unique<AudioState> (t.edit.tempoSequence.getInternalSequence()))
{
    audio->rate = deviceCallback.getSampleRate();
    audio->playhead = audio->toSamples (transport.getPosition().inSeconds());
    audio->unlooped = audio->playhead;
    audio->lastSequence = transport.acknowledgedSequence.load (std::memory_order_acquire);
    currentSampleRate.store (audio->rate, std::memory_order_release);
    unloopedPosition.store (audio->unlooped, std::memory_order_release);

    inputFeed = &edit.engine.getDeviceManager().getInputFeed();
    syncInputInstances();

    registered = deviceCallback.addContext (*this);

    if (! registered)
        juce::Logger::writeToLog ("[te] too many playback contexts: one is driven by the message thread only");

    retireTimer = std::make_unique<RetireTimer> (*this);
}

EditPlaybackContext::~EditPlaybackContext()
{
    retireTimer = nullptr;

    bool audioHasLeft = ! registered || deviceCallback.removeContext (*this);

    if (audioHasLeft)
    {
        int expected = 0;
        audioHasLeft = owner.compare_exchange_strong (expected, 2, std::memory_order_acquire);
    }

    if (! audioHasLeft)
    {
        // A callback is stuck inside this context. Freeing what it reads would crash
        // the audio thread, so the graphs are left behind instead.
        juce::Logger::writeToLog ("[te] audio callback did not leave the playback graph within 2 s; graph kept");
        (void) audio.release();
        (void) pending.exchange (nullptr);

        // The instances it may be reading stay too (deliberately never freed).
        for (auto& slot : inputSlots)
            (void) new std::shared_ptr<InputSlot> (slot);

        (void) writerThread.release();
        return;
    }

    // A take still running ends where the playhead stopped; its file is finished.
    if (audio->takes != nullptr)
    {
        finishTakes (*audio->takes, false);
        audio->takes = nullptr;
    }

    for (auto& set : recordings)
        if (! set->clock.finished.load())
            finishTakes (*set, false);

    if (makeClipsWhenFreed)
    {
        completeFinishedRecordings (3000);
    }
    else
    {
        if (writerThread != nullptr)
            writerThread->waitUntilIdle (3000);

        for (auto& set : recordings)
            if (set->clock.discard.load())
                for (auto& take : set->audio)
                    (void) take->file.deleteFile();
    }

    releaseUnit (pending.exchange (nullptr, std::memory_order_acq_rel));
    releaseUnit (audio->current);
    audio->current = nullptr;
    releaseRetiredUnits();
    deferredUnit = nullptr;

    writerThread = nullptr;
    recordings.clear();
    inputSlots.clear();
}

//==============================================================================
bool EditPlaybackContext::rebuildGraph()
{
    return publish (createUnit());
}

std::unique_ptr<EditPlaybackContext::GraphUnit> EditPlaybackContext::createUnit()
{
    GraphSettings settings;
    settings.sampleRate = deviceCallback.getSampleRate();
    settings.blockSize = juce::jmax (1, deviceCallback.getBlockSize());
    settings.forRendering = false;

    syncInputInstances();

    auto unit = std::make_unique<GraphUnit>();
    unit->inputs = inputSlots;

    for (auto& slot : inputSlots)
        if (slot->instance->owner.getDeviceType() == InputDevice::trackWaveDevice)
            unit->trackWaveInstances.push_back (slot->instance.get());

    // The graph holds these slots (through the function) for as long as it lives.
    settings.createTrackInputs = [slots = inputSlots] (AudioTrack& track, std::vector<std::unique_ptr<TrackInput>>& out)
    {
        for (auto& slot : slots)
        {
            auto& instance = *slot->instance;
            const auto type = instance.owner.getDeviceType();

            if (type != InputDevice::waveDevice && type != InputDevice::trackWaveDevice)
                continue;

            const auto targets = instance.getTargets();

            if (! targets.contains (track.itemID))
                continue;

            if (type == InputDevice::waveDevice)
            {
                out.push_back (std::make_unique<LiveAudioInput> (instance, track.itemID));
            }
            else
            {
                const auto source = static_cast<WaveInputDevice&> (instance.owner).getSourceTrackID();

                // One target hands the instance its block; every target may monitor it.
                out.push_back (std::make_unique<TrackOutputInput> (instance, track.itemID, source, targets.getFirst() == track.itemID));
            }
        }
    };

    unit->graph = PlaybackGraph::build (edit, settings);
    unit->sampleRate = settings.sampleRate;
    unit->blockSize = settings.blockSize;
    unit->scratch.setSize (2, settings.blockSize);
    unit->scratch.clear();

    auto& storage = edit.engine.getPropertyStorage();

    if (clickSounds == nullptr || clickSounds->sampleRate != settings.sampleRate
         || clickSounds->bigPath != storage.getProperty (SettingID::clickTrackSampleBig).toString()
         || clickSounds->smallPath != storage.getProperty (SettingID::clickTrackSampleSmall).toString())
        clickSounds = loadClickSounds (edit, settings.sampleRate);

    unit->click = clickSounds;

    for (int i = 0; i < edit.tempoSequence.getNumTimeSigs(); ++i)
        if (auto* sig = edit.tempoSequence.getTimeSig (i))
            unit->timeSigs.push_back ({ sig->getStartBeat().inBeats(), { sig->numerator.get(), sig->denominator.get() } });

    std::sort (unit->timeSigs.begin(), unit->timeSigs.end(),
               [] (const auto& a, const auto& b) { return a.startBeat < b.startBeat; });

    if (unit->timeSigs.empty())
        unit->timeSigs.push_back ({});

    return unit;
}

bool EditPlaybackContext::publish (std::unique_ptr<GraphUnit> unit)
{
    releaseRetiredUnits();

    // The audio side must always find room to hand back the graph it replaces.
    if (freeRetireSlots() < 1)
    {
        deferredUnit = std::move (unit);
        return false;
    }

    deferredUnit = nullptr;

    // A graph published earlier and not yet taken up never reached the audio side.
    releaseUnit (pending.exchange (unit.release(), std::memory_order_acq_rel));
    takeOverIfAudioIdle();
    return true;
}

void EditPlaybackContext::releaseUnit (GraphUnit* unit)
{
    if (unit == nullptr)
        return;

    if (unit->graph != nullptr)
        unit->graph->releaseResources();

    delete unit;
}

void EditPlaybackContext::releaseRetiredUnits()
{
    auto read = retireRead.load (std::memory_order_relaxed);
    const auto write = retireWrite.load (std::memory_order_acquire);

    while (read != write)
    {
        releaseUnit (std::exchange (retireRing[read % retireRingSize], nullptr));
        ++read;
    }

    retireRead.store (read, std::memory_order_release);
}

int EditPlaybackContext::getNumGraphsAwaitingRelease() const noexcept
{
    return (int) (retireWrite.load (std::memory_order_acquire) - retireRead.load (std::memory_order_acquire));
}

int EditPlaybackContext::freeRetireSlots() const noexcept
{
    return retireRingSize - (int) (retireWrite.load (std::memory_order_acquire) - retireRead.load (std::memory_order_acquire));
}

bool EditPlaybackContext::pushRetired (GraphUnit* unit) noexcept
{
    const auto write = retireWrite.load (std::memory_order_relaxed);

    if ((int) (write - retireRead.load (std::memory_order_acquire)) >= retireRingSize)
        return false;

    retireRing[write % retireRingSize] = unit;
    retireWrite.store (write + 1, std::memory_order_release);
    return true;
}

//==============================================================================
bool EditPlaybackContext::sendCommand (const TransportCommand& command)
{
    for (int attempt = 0;; ++attempt)
    {
        const auto write = commandWrite.load (std::memory_order_relaxed);

        if ((int) (write - commandRead.load (std::memory_order_acquire)) < commandQueueSize)
        {
            commandQueue[write % commandQueueSize] = command;
            commandWrite.store (write + 1, std::memory_order_release);
            takeOverIfAudioIdle();
            return true;
        }

        // Full: the audio side is behind. Give it a moment (message thread only,
        // bounded) rather than drop a stop.
        takeOverIfAudioIdle();

        if (attempt >= 100)
        {
            juce::Logger::writeToLog ("[te] transport command queue full; command dropped");
            return false;
        }

        juce::Thread::sleep (1);
    }
}

void EditPlaybackContext::setClickSettings (bool enabled, bool emphasiseBars, float gain) noexcept
{
    clickEnabled.store (enabled, std::memory_order_relaxed);
    clickEmphasis.store (emphasiseBars, std::memory_order_relaxed);
    clickGain.store (gain, std::memory_order_relaxed);
}

void EditPlaybackContext::takeOverIfAudioIdle()
{
    if (registered && deviceCallback.hasRunRecently (2.0))
        return;

    int expected = 0;

    if (! owner.compare_exchange_strong (expected, 2, std::memory_order_acquire, std::memory_order_relaxed))
        return;

    applyCommands();
    installPendingUnit (true);
    publishState();
    owner.store (0, std::memory_order_release);
}

void EditPlaybackContext::timerTick()
{
    releaseRetiredUnits();
    completeFinishedRecordings();

    if (deferredUnit != nullptr)
        publish (std::move (deferredUnit));

    // A device restart at another rate or block size: nothing plays the old graph any
    // more (the audio side keeps silent), so build one for the new settings.
    if (deferredUnit == nullptr)
    {
        const auto* newest = pending.load (std::memory_order_acquire);
        const auto rate = deviceCallback.getSampleRate();
        const auto block = deviceCallback.getBlockSize();

        if (newest == nullptr)
        {
            int expected = 0;

            if (owner.compare_exchange_strong (expected, 2, std::memory_order_acquire, std::memory_order_relaxed))
            {
                const bool stale = audio->current == nullptr
                                    || audio->current->sampleRate != rate
                                    || audio->current->blockSize != block;
                owner.store (0, std::memory_order_release);

                if (stale)
                    rebuildGraph();
            }
        }
        else if (newest->sampleRate != rate || newest->blockSize != block)
        {
            rebuildGraph();
        }
    }

    takeOverIfAudioIdle();
    transport.audioStateMayHaveChanged();
}

//==============================================================================
void EditPlaybackContext::processBlock (const float* const* inputs, int numInputs,
                                        float* const* outputs, int numOutputs, int numSamples) noexcept
{
    int expected = 0;

    // The message thread is doing this context's audio-side work: stay silent for one
    // block rather than wait.
    if (! owner.compare_exchange_strong (expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;

    applyCommands();
    installPendingUnit (false);

    auto& a = *audio;
    auto* unit = a.current;
    a.midiCaptured = false;

    // A graph made for other device settings must not run: its plug-ins were prepared
    // for them. Silence until the message thread has built a new one.
    if (unit != nullptr
         && unit->sampleRate == deviceCallback.getSampleRate()
         && unit->blockSize == deviceCallback.getBlockSize())
    {
        int offset = 0;

        while (offset < numSamples)
        {
            auto part = juce::jmin (numSamples - offset, unit->blockSize);

            if (a.playing)
            {
                if (a.looping)
                {
                    const auto loopStart = a.toSamples (a.loopStartSeconds);
                    const auto loopEnd = a.toSamples (a.loopEndSeconds);

                    if (loopEnd > loopStart && a.playhead < loopEnd && a.playhead + part > loopEnd)
                        part = (int) (loopEnd - a.playhead);
                }

                // The take starts on a sample of its own, so capture begins exactly there.
                if (a.countingIn)
                {
                    const auto takeStart = a.toSamples (a.takeStartSeconds);

                    if (a.playhead < takeStart && a.playhead + part > takeStart)
                        part = (int) (takeStart - a.playhead);
                }
            }

            // The graph hands the track-wave inputs this part of their tracks' output.
            for (auto* instance : unit->trackWaveInstances)
                instance->invalidateCurrentBlock();

            renderPart (*unit, outputs, numOutputs, offset, part);
            feedInputInstances (inputs, numInputs, offset, part, a.playhead, a.recording && ! a.countingIn);

            if (a.playing)
            {
                a.playhead += part;
                a.unlooped += part;

                if (a.countingIn && a.playhead >= a.toSamples (a.takeStartSeconds))
                    a.countingIn = false;

                if (a.looping)
                {
                    const auto loopStart = a.toSamples (a.loopStartSeconds);
                    const auto loopEnd = a.toSamples (a.loopEndSeconds);

                    if (loopEnd > loopStart && a.playhead == loopEnd)
                    {
                        a.playhead = loopStart;

                        // A take that is being captured starts its next loop pass here.
                        if (a.takes != nullptr && a.recording && ! a.countingIn
                             && a.takes->clock.started.load (std::memory_order_relaxed))
                        {
                            auto& clock = a.takes->clock;

                            if (clock.firstWrapFrame.load (std::memory_order_relaxed) < 0)
                                clock.firstWrapFrame.store (a.unlooped - clock.startUnlooped.load (std::memory_order_relaxed),
                                                            std::memory_order_release);

                            clock.passIndex.store (clock.passIndex.load (std::memory_order_relaxed) + 1, std::memory_order_release);
                        }
                    }
                }
            }

            offset += part;
        }
    }

    publishState();
    owner.store (0, std::memory_order_release);
}

void EditPlaybackContext::applyCommands() noexcept
{
    auto read = commandRead.load (std::memory_order_relaxed);
    const auto write = commandWrite.load (std::memory_order_acquire);

    while (read != write)
    {
        applyCommand (commandQueue[read % commandQueueSize]);
        ++read;
    }

    commandRead.store (read, std::memory_order_release);
}

void EditPlaybackContext::applyCommand (const TransportCommand& c) noexcept
{
    auto& a = *audio;

    switch (c.type)
    {
        case TransportCommand::Type::play:
            if (! a.playing)
            {
                a.playing = true;
                a.unlooped = a.playhead;
            }
            break;

        case TransportCommand::Type::stop:
            if (a.takes != nullptr)
            {
                finishTakes (*a.takes, false);
                a.takes = nullptr;
            }

            a.playing = false;
            a.recording = false;
            a.countingIn = false;
            a.clickVoice = nullptr;
            break;

        case TransportCommand::Type::seek:
            a.playhead = a.toSamples (c.timeA);
            a.unlooped = a.playhead;
            a.clickVoice = nullptr;

            if (a.countingIn && a.playhead >= a.toSamples (a.takeStartSeconds))
                a.countingIn = false;
            break;

        case TransportCommand::Type::setLoop:
            a.loopStartSeconds = c.timeA;
            a.loopEndSeconds = c.timeB;
            a.looping = c.flag;
            break;

        case TransportCommand::Type::record:
            if (c.count > 0 && ! a.playing)
            {
                a.takeStartSeconds = c.timeA;
                a.tempoPosition.set (TimePosition::fromSeconds (c.timeA));
                a.takeStartBeat = a.tempoPosition.getBeats().inBeats();
                a.countInBeats = c.count;
                a.playhead = a.toSamples (c.timeB);
                a.unlooped = a.playhead;
                a.clickVoice = nullptr;
                a.countingIn = a.playhead < a.toSamples (a.takeStartSeconds);
            }
            else
            {
                // Already rolling (or no count-in): the take starts where the playhead is.
                a.takeStartSeconds = a.playing ? (double) a.playhead / a.rate : c.timeA;
                a.countInBeats = 0;
                a.countingIn = false;

                if (! a.playing)
                {
                    a.playhead = a.toSamples (c.timeA);
                    a.unlooped = a.playhead;
                }
            }

            a.playing = true;
            a.recording = true;

            if (a.takes != nullptr && a.takes != c.takes)
                finishTakes (*a.takes, false);

            a.takes = c.takes;
            break;

        case TransportCommand::Type::stopRecording:
            if (a.takes != nullptr)
            {
                finishTakes (*a.takes, c.flag);
                a.takes = nullptr;
            }

            a.recording = false;
            a.countingIn = false;
            break;
    }

    a.lastSequence = c.sequence;
}

void EditPlaybackContext::installPendingUnit (bool onMessageThread) noexcept
{
    if (pending.load (std::memory_order_relaxed) == nullptr)
        return;

    // The audio side only swaps when it can hand the old graph back.
    if (! onMessageThread && audio->current != nullptr && freeRetireSlots() < 1)
        return;

    auto* next = pending.exchange (nullptr, std::memory_order_acq_rel);

    if (next == nullptr)
        return;

    auto& a = *audio;
    auto* previous = a.current;

    if (previous != nullptr && previous->graph != nullptr && next->graph != nullptr)
        next->graph->takeContinuityFrom (*previous->graph);

    if (next->sampleRate != a.rate && a.rate > 0.0)
    {
        // The same place in the Edit at the new rate.
        const auto ratio = next->sampleRate / a.rate;
        a.playhead = (juce::int64) std::llround ((double) a.playhead * ratio);
        a.unlooped = (juce::int64) std::llround ((double) a.unlooped * ratio);
        a.clickVoice = nullptr;
    }

    a.rate = next->sampleRate;
    a.current = next;
    numGraphRebuilds.fetch_add (1, std::memory_order_acq_rel);

    if (previous != nullptr)
    {
        if (onMessageThread)
            releaseUnit (previous);
        else
            pushRetired (previous);     // room was checked above
    }
}

void EditPlaybackContext::renderPart (GraphUnit& unit, float* const* outputs, int numOutputs,
                                      int outputOffset, int numSamples) noexcept
{
    auto& a = *audio;
    const auto start = TimePosition::fromSeconds ((double) a.playhead / a.rate);
    const auto end = TimePosition::fromSeconds ((double) (a.playhead + numSamples) / a.rate);

    if (unit.graph != nullptr)
    {
        GraphBlock block;
        block.editTime = TimeRange (start, end);
        block.output = &unit.scratch;
        block.startSample = 0;
        block.numSamples = numSamples;
        block.isPlaying = a.playing;
        block.isRendering = false;
        block.isRecording = a.recording && ! a.countingIn;
        block.liveInputOffset = outputOffset;
        unit.graph->process (block);
    }
    else
    {
        unit.scratch.clear (0, numSamples);
    }

    // After the master chain: the click is never part of the Edit's own output.
    addClicks (unit, a.playhead, numSamples);

    for (int ch = 0; ch < juce::jmin (numOutputs, 2); ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::add (outputs[ch] + outputOffset, unit.scratch.getReadPointer (ch), numSamples);
}

namespace
{
    bool isBarStart (const std::vector<tempo::TimeSigChange>& sigs, double beat) noexcept
    {
        const auto* sig = &sigs.front();

        for (const auto& s : sigs)
            if (s.startBeat <= beat + 1.0e-9)
                sig = &s;

        const auto barLength = sig->signature.numerator * 4.0 / juce::jmax (1, sig->signature.denominator);
        const auto bars = (beat - sig->startBeat) / barLength;
        return std::abs (bars - std::round (bars)) < 1.0e-6;
    }
}

void EditPlaybackContext::addClicks (GraphUnit& unit, juce::int64 partStart, int numSamples) noexcept
{
    auto& a = *audio;
    const bool metronome = a.playing && clickEnabled.load (std::memory_order_relaxed);
    const bool countIn = a.playing && a.countingIn;

    if (! metronome && ! countIn && a.clickVoice == nullptr)
        return;

    auto* left = unit.scratch.getWritePointer (0);
    auto* right = unit.scratch.getWritePointer (1);
    int written = 0;

    auto soundUntil = [&] (int end)
    {
        while (a.clickVoice != nullptr && written < end)
        {
            const auto n = juce::jmin (end - written, a.clickVoice->getNumSamples() - a.clickVoicePosition);
            const auto* src = a.clickVoice->getReadPointer (0, a.clickVoicePosition);
            juce::FloatVectorOperations::addWithMultiply (left + written, src, a.clickVoiceGain, n);
            juce::FloatVectorOperations::addWithMultiply (right + written, src, a.clickVoiceGain, n);
            written += n;
            a.clickVoicePosition += n;

            if (a.clickVoicePosition >= a.clickVoice->getNumSamples())
                a.clickVoice = nullptr;
        }

        written = end;
    };

    if ((metronome || countIn) && unit.click != nullptr)
    {
        const auto partEnd = partStart + numSamples;
        a.tempoPosition.set (TimePosition::fromSeconds ((double) partStart / a.rate));
        const auto firstBeat = std::ceil (a.tempoPosition.getBeats().inBeats() - 1.0e-6);

        for (auto beat = firstBeat;; beat += 1.0)
        {
            a.tempoPosition.set (BeatPosition::fromBeats (beat));
            const auto onset = a.toSamples (a.tempoPosition.getTime().inSeconds());

            if (onset >= partEnd)
                break;

            if (onset < partStart)
                continue;

            const bool countInBeat = countIn && beat >= a.takeStartBeat - a.countInBeats - 1.0e-9
                                              && beat < a.takeStartBeat - 1.0e-9;

            if (! (metronome || countInBeat))
                continue;

            soundUntil ((int) (onset - partStart));

            const bool big = clickEmphasis.load (std::memory_order_relaxed) && isBarStart (unit.timeSigs, beat);
            a.clickVoice = big ? &unit.click->big : &unit.click->small;
            a.clickVoicePosition = 0;
            a.clickVoiceGain = clickGain.load (std::memory_order_relaxed);

            if (a.clickVoice->getNumSamples() == 0)
                a.clickVoice = nullptr;
        }
    }

    soundUntil (numSamples);
}

void EditPlaybackContext::feedInputInstances (const float* const*, int, int startSample, int numSamples,
                                              juce::int64 partStart, bool capturing) noexcept
{
    auto& a = *audio;
    auto* set = a.takes;

    if (set == nullptr || ! capturing || numSamples <= 0)
        return;

    auto& clock = set->clock;

    if (! clock.started.load (std::memory_order_relaxed))
    {
        clock.sampleRate.store (a.rate, std::memory_order_relaxed);
        clock.startUnlooped.store (a.unlooped, std::memory_order_relaxed);
        clock.startEditSample.store (partStart, std::memory_order_relaxed);
        clock.looped.store (a.looping, std::memory_order_relaxed);
        clock.loopStartSample.store (a.toSamples (a.loopStartSeconds), std::memory_order_relaxed);
        clock.loopEndSample.store (a.toSamples (a.loopEndSeconds), std::memory_order_relaxed);
        clock.started.store (true, std::memory_order_release);
    }

    for (auto& take : set->audio)
    {
        const auto& block = take->instance->getCurrentAudioBlock();

        // Hardware inputs deliver the whole device block; a track-wave input gets just
        // this part from the graph.
        const auto index = take->instance->owner.getDeviceType() == InputDevice::trackWaveDevice ? 0 : startSample;
        bool pushed = false;

        if (block.channels != nullptr && block.numChannels > 0 && index + numSamples <= block.numFrames)
            pushed = take->push (block.channels, block.numChannels, block.startOffset + index, numSamples);
        else
            pushed = take->pushSilence (numSamples);    // keeps the file in time with the Edit

        if (! pushed)
            takeOverflows.fetch_add (1, std::memory_order_relaxed);
    }

    if (! a.midiCaptured)
    {
        a.midiCaptured = true;
        const auto pass = clock.passIndex.load (std::memory_order_relaxed);

        for (auto& take : set->midi)
            if (take->instance->owner.isMidi())
                take->capture (static_cast<MidiInputDevice&> (take->instance->owner).getMessagesForCurrentBlock(), partStart, pass);
    }
}

void EditPlaybackContext::finishTakes (TakeSet& set, bool discard) noexcept
{
    auto& a = *audio;
    auto& clock = set.clock;

    if (! clock.started.load (std::memory_order_relaxed))
    {
        // Stopped before the take began (during the count-in): an empty take.
        clock.sampleRate.store (a.rate, std::memory_order_relaxed);
        clock.startUnlooped.store (a.unlooped, std::memory_order_relaxed);
        clock.startEditSample.store (a.playhead, std::memory_order_relaxed);
        clock.started.store (true, std::memory_order_release);
    }

    clock.endUnlooped.store (a.unlooped, std::memory_order_relaxed);
    clock.endEditSample.store (a.playhead, std::memory_order_relaxed);
    clock.discard.store (discard, std::memory_order_release);
    clock.finished.store (true, std::memory_order_release);
}

//==============================================================================
juce::Array<InputDeviceInstance*> EditPlaybackContext::getAllInputs() const
{
    juce::Array<InputDeviceInstance*> result;

    for (auto& slot : inputSlots)
        result.add (slot->instance.get());

    return result;
}

juce::Array<InputDeviceInstance*> EditPlaybackContext::getWaveInputs() const
{
    juce::Array<InputDeviceInstance*> result;

    for (auto& slot : inputSlots)
        if (! slot->instance->owner.isMidi())
            result.add (slot->instance.get());

    return result;
}

juce::Array<InputDeviceInstance*> EditPlaybackContext::getMidiInputs() const
{
    juce::Array<InputDeviceInstance*> result;

    for (auto& slot : inputSlots)
        if (slot->instance->owner.isMidi())
            result.add (slot->instance.get());

    return result;
}

InputDeviceInstance* EditPlaybackContext::getInputFor (const InputDevice& device) const
{
    for (auto& slot : inputSlots)
        if (&slot->instance->owner == &device)
            return slot->instance.get();

    return nullptr;
}

void EditPlaybackContext::syncInputInstances()
{
    auto& dm = edit.engine.getDeviceManager();
    const auto devices = dm.getAllInputDevices();

    std::vector<std::shared_ptr<InputSlot>> next;

    for (auto* device : devices)
    {
        // A track-wave device of another Edit is not this Edit's input.
        if (device->getDeviceType() == InputDevice::trackWaveDevice)
            if (auto* wave = dynamic_cast<WaveInputDevice*> (device); wave == nullptr || wave->getSourceEdit() != &edit)
                continue;

        auto existing = std::find_if (inputSlots.begin(), inputSlots.end(),
                                      [device] (auto& s) { return &s->instance->owner == device; });

        if (existing != inputSlots.end())
        {
            next.push_back (*existing);
            continue;
        }

        if (device->getNumInstances() >= InputDevice::maxInstances)
            continue;

        auto slot = std::make_shared<InputSlot>();

        if (device->isMidi())
            slot->midiDevice = dm.findMidiInputDeviceForID (device->getDeviceID());

        slot->instance = std::make_unique<InputDeviceInstance> (*device, edit);
        next.push_back (std::move (slot));
    }

    // An instance a take is still capturing from stays until the take is over.
    for (auto& slot : inputSlots)
        if (std::find (next.begin(), next.end(), slot) == next.end())
            for (auto& set : recordings)
                for (auto& take : set->audio)
                    if (take->instance == slot->instance.get()
                         && std::find (next.begin(), next.end(), slot) == next.end())
                        next.push_back (slot);

    // Slots left out here are freed once no graph holds them any more.
    inputSlots = std::move (next);
}

int EditPlaybackContext::getNumRecordEnabledInputs() const
{
    int n = 0;

    for (auto& slot : inputSlots)
    {
        auto* instance = slot->instance.get();

        for (auto track : instance->getTargets())
            if (instance->isRecordingEnabled (track) && findAudioTrackForID (edit, track) != nullptr)
            {
                ++n;
                break;
            }
    }

    return n;
}

bool EditPlaybackContext::hasUnfinishedRecording() const noexcept
{
    for (auto& set : recordings)
        if (! set->clock.finished.load (std::memory_order_acquire))
            return true;

    return false;
}

TakeSet* EditPlaybackContext::prepareRecording (double takeStartSeconds)
{
    auto set = std::make_shared<TakeSet>();
    set->takeStartSeconds = takeStartSeconds;

    auto& engine = edit.engine;
    const auto rate = deviceCallback.getSampleRate();
    juce::WavAudioFormat wav;

    for (auto& slot : inputSlots)
    {
        auto* instance = slot->instance.get();
        bool any = false;

        for (auto trackID : instance->getTargets())
        {
            if (! instance->isRecordingEnabled (trackID))
                continue;

            auto* track = findAudioTrackForID (edit, trackID);

            if (track == nullptr)
                continue;

            any = true;

            if (instance->owner.isMidi())
            {
                set->midi.push_back (std::make_shared<MidiTake> (instance, trackID));
                continue;
            }

            auto& wave = static_cast<WaveInputDevice&> (instance->owner);
            const auto numChannels = wave.getDeviceType() == InputDevice::trackWaveDevice ? 2 : juce::jlimit (1, 2, wave.getChannels().size());
            const auto file = wave.getNextTakeFile (edit, track->getName(), engine.getTemporaryFolder());
            std::unique_ptr<juce::AudioFormatWriter> writer;

            (void) file.getParentDirectory().createDirectory();

            // Made now, so the next take of this record finds the name taken.
            if (auto out = std::unique_ptr<juce::FileOutputStream> (file.createOutputStream()); out != nullptr && out->openedOk())
            {
                writer.reset (wav.createWriterFor (out.get(), rate, (unsigned int) numChannels, 24, {}, 0));

                if (writer != nullptr)
                    (void) out.release();
            }

            if (writer == nullptr)
            {
                juce::Logger::writeToLog ("[te] could not create the take file " + file.getFullPathName());
                (void) file.deleteFile();
            }

            // Four seconds of room: the writer thread drains every few milliseconds, so
            // this only has to ride out a stalled disk.
            set->audio.push_back (std::make_shared<AudioTake> (instance, trackID, file, std::move (writer),
                                                               numChannels, (int) std::ceil (rate * 4.0)));
        }

        if (any)
        {
            set->recordAdjustmentSeconds = juce::jmax (set->recordAdjustmentSeconds, instance->getRecordAdjustmentSeconds());
            instance->setTakes (set);
            instance->setRecordingActive (true);
        }
    }

    if (! set->audio.empty())
    {
        if (writerThread == nullptr)
            writerThread = std::make_unique<TakeWriterThread>();

        writerThread->add (set);
    }

    recordings.push_back (set);
    return set.get();
}

void EditPlaybackContext::completeFinishedRecordings (int waitMs)
{
    if (waitMs > 0 && writerThread != nullptr)
        writerThread->waitUntilIdle (waitMs);

    for (auto it = recordings.begin(); it != recordings.end();)
    {
        auto& set = **it;

        const bool ready = set.clock.finished.load (std::memory_order_acquire)
                            && std::all_of (set.audio.begin(), set.audio.end(), [] (auto& t) { return t->isClosed(); });

        if (! ready)
        {
            ++it;
            continue;
        }

        for (auto& take : set.audio)
            take->instance->setRecordingActive (false);

        for (auto& take : set.midi)
            take->instance->setRecordingActive (false);

        if (set.clock.discard.load (std::memory_order_acquire))
        {
            for (auto& take : set.audio)
                (void) take->file.deleteFile();
        }
        else
        {
            makeClips (set);
        }

        it = recordings.erase (it);
    }
}

void EditPlaybackContext::makeClips (TakeSet& set)
{
    if (set.clipsMade)
        return;

    set.clipsMade = true;

    const auto& clock = set.clock;
    const auto rate = clock.sampleRate.load();
    const auto frames = clock.getFramesCaptured (0);
    const auto startSeconds = (double) clock.startEditSample.load() / rate;
    const auto endSeconds = startSeconds + (double) frames / rate;
    const auto loopStart = (double) clock.loopStartSample.load() / rate;
    const auto loopEnd = (double) clock.loopEndSample.load() / rate;
    const auto loopFrames = clock.loopEndSample.load() - clock.loopStartSample.load();
    const auto lastPass = clock.passIndex.load();
    const bool looped = clock.looped.load() && lastPass > 0 && loopFrames > 0;

    for (auto& take : set.audio)
    {
        if (! take->hasFile())
            continue;

        auto* track = findAudioTrackForID (edit, take->track);

        if (track == nullptr || frames <= 0 || take->getFramesWritten() <= 0)
        {
            if (frames <= 0 || take->getFramesWritten() <= 0)
                (void) take->file.deleteFile();

            continue;
        }

        ClipPosition position;
        position.time = { TimePosition::fromSeconds (startSeconds), TimePosition::fromSeconds (endSeconds) };
        auto offsetFrames = (juce::int64) 0;

        if (looped)
        {
            // The whole take is in the file; the clip plays the last complete pass.
            const auto firstWrap = clock.firstWrapFrame.load();
            const auto completeAfterWrap = (frames - firstWrap) / loopFrames;

            if (completeAfterWrap >= 1)
            {
                offsetFrames = firstWrap + (completeAfterWrap - 1) * loopFrames;
                position.time = { TimePosition::fromSeconds (loopStart), TimePosition::fromSeconds (loopEnd) };
            }
            else
            {
                position.time = { TimePosition::fromSeconds (startSeconds), TimePosition::fromSeconds (loopEnd) };
            }
        }

        position.offset = TimeDuration::fromSeconds ((double) offsetFrames / rate + juce::jmax (0.0, set.recordAdjustmentSeconds));
        track->insertWaveClip (take->file.getFileNameWithoutExtension(), take->file, position);
    }

    for (auto& take : set.midi)
    {
        auto* track = findAudioTrackForID (edit, take->track);

        if (track == nullptr || take->getNumEvents() == 0)
            continue;

        if (looped)
        {
            auto clip = track->insertMIDIClip ("Recording", { TimePosition::fromSeconds (loopStart), TimePosition::fromSeconds (loopEnd) });

            if (clip == nullptr)
                continue;

            for (int pass = 0; pass <= lastPass; ++pass)
            {
                if (pass > 0)
                    clip->addEmptyTake();

                if (auto* list = clip->getTakeSequence (pass))
                    list->importMidiSequence (take->getSequence (clock, pass, loopStart, loopEnd), &edit,
                                              TimePosition::fromSeconds (loopStart), nullptr);
            }

            // The pass under way when recording stopped is incomplete.
            clip->setCurrentTake (juce::jmax (0, lastPass - 1));
        }
        else
        {
            auto clip = track->insertMIDIClip ("Recording", { TimePosition::fromSeconds (startSeconds), TimePosition::fromSeconds (endSeconds) });

            if (clip != nullptr)
                clip->getSequence().importMidiSequence (take->getSequence (clock, -1, startSeconds, endSeconds), &edit,
                                                        TimePosition::fromSeconds (startSeconds), nullptr);
        }
    }
}

void EditPlaybackContext::publishState() noexcept
{
    const auto& a = *audio;
    transport.playing.store (a.playing, std::memory_order_release);
    transport.recording.store (a.recording, std::memory_order_release);
    transport.countingIn.store (a.countingIn, std::memory_order_release);
    transport.playheadSeconds.store ((double) a.playhead / a.rate, std::memory_order_release);
    unloopedPosition.store (a.unlooped, std::memory_order_release);
    currentSampleRate.store (a.rate, std::memory_order_release);

    // Last: a reader that sees the sequence also sees the state it produced.
    transport.acknowledgedSequence.store (a.lastSequence, std::memory_order_release);
}

//==============================================================================
juce::AudioBuffer<float> EditPlaybackContext::synthesiseClick (double frequency, double sampleRate)
{
    const auto length = (int) std::ceil (0.041 * sampleRate);
    juce::AudioBuffer<float> buffer (1, length);

    for (int i = 0; i < length; ++i)
    {
        const auto t = i / sampleRate;
        double envelope = 0.0;

        if (t < 0.001)
            envelope = 0.5 * t / 0.001;
        else if (t < 0.031)
            envelope = 0.5 * std::pow (0.002, (t - 0.001) / 0.03);

        buffer.setSample (0, i, (float) (std::sin (juce::MathConstants<double>::twoPi * frequency * t) * envelope));
    }

    return buffer;
}

namespace
{
    // Long enough for any click; a longer file is cut rather than held in memory.
    constexpr double maxClickSeconds = 2.0;

    std::optional<juce::AudioBuffer<float>> readClickFile (juce::AudioFormatManager& formats, const juce::String& path, double sampleRate)
    {
        if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
            return {};

        const juce::File file (path);

        if (! file.existsAsFile())
            return {};

        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

        if (reader == nullptr || reader->lengthInSamples <= 0 || reader->sampleRate <= 0 || reader->numChannels == 0)
            return {};

        const auto sourceLength = (int) juce::jmin<juce::int64> (reader->lengthInSamples, (juce::int64) (maxClickSeconds * reader->sampleRate));
        juce::AudioBuffer<float> source (1, sourceLength);

        if (! reader->read (&source, 0, sourceLength, 0, true, false))
            return {};

        if (reader->sampleRate == sampleRate)
            return source;

        const auto ratio = reader->sampleRate / sampleRate;
        const auto length = (int) std::ceil (sourceLength / ratio);
        juce::AudioBuffer<float> resampled (1, length);
        resampled.clear();

        juce::LagrangeInterpolator interpolator;
        interpolator.process (ratio, source.getReadPointer (0), resampled.getWritePointer (0),
                              length, sourceLength, 0);
        return resampled;
    }
}

std::shared_ptr<const EditPlaybackContext::ClickSounds> EditPlaybackContext::loadClickSounds (Edit& e, double sampleRate)
{
    auto& storage = e.engine.getPropertyStorage();
    auto& formats = e.engine.getAudioFileFormatManager();

    auto sounds = std::make_shared<ClickSounds>();
    sounds->sampleRate = sampleRate;
    sounds->bigPath = storage.getProperty (SettingID::clickTrackSampleBig).toString();
    sounds->smallPath = storage.getProperty (SettingID::clickTrackSampleSmall).toString();

    auto big = readClickFile (formats, sounds->bigPath, sampleRate);
    auto small = readClickFile (formats, sounds->smallPath, sampleRate);

    sounds->big = big ? std::move (*big) : synthesiseClick (880.0, sampleRate);
    sounds->small = small ? std::move (*small) : synthesiseClick (660.0, sampleRate);
    return sounds;
}

} // namespace te
