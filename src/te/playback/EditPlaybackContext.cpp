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
#include "te/playback/TakeRecorder.h"
#include "te/playback/TransportControl.h"

#include <algorithm>
#include <cmath>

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
      audio (std::make_unique<AudioTransport> (t.edit.tempoSequence.getInternalSequence())),
      recorder (std::make_unique<TakeRecorder> (t.edit))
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
        auto expected = AudioSideOwner::none;
        audioHasLeft = owner.compare_exchange_strong (expected, AudioSideOwner::messageThread, std::memory_order_acquire);
    }

    if (! audioHasLeft)
    {
        // A callback is stuck inside this context. Freeing what it reads would crash
        // the audio thread, so the graphs are left behind instead.
        juce::Logger::writeToLog ("[te] audio callback did not leave the playback graph within 2 s; graph kept");
        (void) audio.release();
        graphs.abandon();

        // The instances it may be reading stay too (deliberately never freed).
        for (auto& slot : inputSlots)
            (void) new std::shared_ptr<InputSlot> (slot);

        recorder->abandon();
        return;
    }

    // A take still running ends where the playhead stopped; its file is finished.
    if (audio->takes != nullptr)
    {
        audio->finishTake (*audio->takes, false);
        audio->takes = nullptr;
    }

    recorder->closeAll (*audio, makeClipsWhenFreed);

    graphs.releasePending();
    graphs.retire (std::exchange (current, nullptr), true);
    graphs.releaseAll();

    recorder = nullptr;
    inputSlots.clear();
}

//==============================================================================
bool EditPlaybackContext::rebuildGraph()
{
    const bool published = graphs.publish (decltype (graphs)::Owned (createUnit().release()));

    if (published)
        takeOverIfAudioIdle();

    return published;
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

    if (! Metronome::isCurrent (clickSounds.get(), edit, settings.sampleRate))
        clickSounds = Metronome::loadClickSounds (edit, settings.sampleRate);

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

void EditPlaybackContext::ReleaseUnit::operator() (GraphUnit* unit) const noexcept
{
    if (unit->graph != nullptr)
        unit->graph->releaseResources();

    delete unit;
}

int EditPlaybackContext::getNumGraphsAwaitingRelease() const noexcept
{
    return graphs.getNumAwaitingRelease();
}

//==============================================================================
bool EditPlaybackContext::sendCommand (const TransportCommand& command)
{
    for (int attempt = 0;; ++attempt)
    {
        if (commands.push (command))
        {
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
    metronome.setSettings (enabled, emphasiseBars, gain);
}

juce::int64 EditPlaybackContext::getNumTakeOverflows() const noexcept
{
    return recorder->getNumOverflows();
}

juce::File EditPlaybackContext::findFailedTakeFile() const
{
    return recorder->findFailedTakeFile();
}

void EditPlaybackContext::takeOverIfAudioIdle()
{
    if (registered && deviceCallback.hasRunRecently (2.0))
        return;

    auto expected = AudioSideOwner::none;

    if (! owner.compare_exchange_strong (expected, AudioSideOwner::messageThread, std::memory_order_acquire, std::memory_order_relaxed))
        return;

    applyCommands();
    installPendingUnit (true);
    publishState();
    owner.store (AudioSideOwner::none, std::memory_order_release);
}

void EditPlaybackContext::timerTick()
{
    graphs.releaseRetired();
    recorder->completeFinished();

    if (graphs.hasDeferred() && graphs.publishDeferred())
        takeOverIfAudioIdle();

    // A device restart at another rate or block size: nothing plays the old graph any
    // more (the audio side keeps silent), so build one for the new settings.
    if (! graphs.hasDeferred())
    {
        const auto* newest = graphs.getPending();
        const auto rate = deviceCallback.getSampleRate();
        const auto block = deviceCallback.getBlockSize();

        if (newest == nullptr)
        {
            auto expected = AudioSideOwner::none;

            if (owner.compare_exchange_strong (expected, AudioSideOwner::messageThread, std::memory_order_acquire, std::memory_order_relaxed))
            {
                const bool stale = current == nullptr
                                    || current->sampleRate != rate
                                    || current->blockSize != block;
                owner.store (AudioSideOwner::none, std::memory_order_release);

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
    juce::ignoreUnused (inputs, numInputs);
    auto expected = AudioSideOwner::none;

    // The message thread is doing this context's audio-side work: stay silent for one
    // block rather than wait.
    if (! owner.compare_exchange_strong (expected, AudioSideOwner::audioThread, std::memory_order_acquire, std::memory_order_relaxed))
        return;

    applyCommands();
    installPendingUnit (false);

    auto& a = *audio;
    auto* unit = current;
    a.midiCaptured = false;

    // A graph made for other device settings must not run: its plug-ins were prepared
    // for them. Silence until the message thread has built a new one.
    if (unit != nullptr
         && unit->sampleRate == deviceCallback.getSampleRate()
         && unit->blockSize == deviceCallback.getBlockSize())
    {
        for (int offset = 0; offset < numSamples;)
        {
            const auto part = a.getPartLength (juce::jmin (numSamples - offset, unit->blockSize));

            // The graph hands the track-wave inputs this part of their tracks' output.
            for (auto* instance : unit->trackWaveInstances)
                instance->invalidateCurrentBlock();

            renderPart (*unit, outputs, numOutputs, offset, part);

            // Capture of record-enabled inputs starts at the take start.
            if (a.recording && ! a.countingIn)
                recorder->capture (a, offset, part, a.playhead);

            a.advance (part);
            offset += part;
        }
    }

    publishState();
    owner.store (AudioSideOwner::none, std::memory_order_release);
}

void EditPlaybackContext::applyCommands() noexcept
{
    TransportCommand command;

    while (commands.pop (command))
        if (audio->apply (command))
            metronome.silence();
}

void EditPlaybackContext::installPendingUnit (bool onMessageThread) noexcept
{
    auto& a = *audio;
    auto* next = graphs.takePending (current != nullptr, onMessageThread);

    if (next == nullptr)
        return;

    auto* previous = current;

    if (previous != nullptr && previous->graph != nullptr && next->graph != nullptr)
        next->graph->takeContinuityFrom (*previous->graph);

    if (next->sampleRate != a.rate && a.rate > 0.0)
    {
        // The same place in the Edit at the new rate.
        const auto ratio = next->sampleRate / a.rate;
        a.playhead = (juce::int64) std::llround ((double) a.playhead * ratio);
        a.unlooped = (juce::int64) std::llround ((double) a.unlooped * ratio);
        metronome.silence();
    }

    a.rate = next->sampleRate;
    current = next;
    numGraphRebuilds.fetch_add (1, std::memory_order_acq_rel);

    graphs.retire (previous, onMessageThread);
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
        // The device callback recorded on this thread when its block began; tracks'
        // live MIDI is placed against it.
        block.liveMidiTiming = getCurrentMidiBlockTiming();
        unit.graph->process (block);
    }
    else
    {
        unit.scratch.clear (0, numSamples);
    }

    // After the master chain: the click is never part of the Edit's own output.
    Metronome::Part part;
    part.start = a.playhead;
    part.numSamples = numSamples;
    part.rate = a.rate;
    part.playing = a.playing;
    part.countingIn = a.countingIn;
    part.takeStartBeat = a.takeStartBeat;
    part.countInBeats = a.countInBeats;
    metronome.addClicks (part, unit.click.get(), unit.timeSigs, a.tempoPosition, unit.scratch);

    for (int ch = 0; ch < juce::jmin (numOutputs, 2); ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::add (outputs[ch] + outputOffset, unit.scratch.getReadPointer (ch), numSamples);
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
        if (std::find (next.begin(), next.end(), slot) == next.end() && recorder->isCapturingFrom (slot->instance.get()))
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
    return recorder->hasUnfinished();
}

TakeSet* EditPlaybackContext::prepareRecording (double takeStartSeconds)
{
    std::vector<InputDeviceInstance*> instances;

    for (auto& slot : inputSlots)
        instances.push_back (slot->instance.get());

    return recorder->prepare (takeStartSeconds, deviceCallback.getSampleRate(), instances);
}

void EditPlaybackContext::completeFinishedRecordings (int waitMs)
{
    recorder->completeFinished (waitMs);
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

} // namespace te
