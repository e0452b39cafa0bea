/*
 * Drives the open edit's transport for the engine manager and reports its state as JSON-like vars.
 * Positions arrive in ticks, are turned into seconds for the playback library, and go out again in
 * both units. play() refuses to start while the engine is held or the device rate does not match,
 * and otherwise rebuilds the playback graph, starts the transport and then calls syncInputs().
 * seek() uses the same start-then-sync order when it has to end a take first. Loop ranges are
 * remembered in ticks by transportState, so looping can be switched off and on again without being
 * given a range.
 */
#include "engine/EngineManager.h"
#include "engine/AutomationState.h"
#include "engine/EngineHolds.h"
#include "engine/LiveMidi.h"
#include "engine/SessionAudio.h"
#include "engine/Transport.h"
#include "base/ValueReading.h"

#include "engine/DeviceTexts.h"

#include "engine/ProgramIdentifiers.h"

#include "te/hosting/ExternalPlugin.h"
#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

namespace ostrevane::engine
{
namespace
{
    // Carries one moment in both units, so 1.5 seconds goes out as millis 1500. The caller must
    // pass ticks and seconds that agree, since neither is derived from the other here.
    juce::var positionVar (double ticks, double seconds)
    {
        auto* position = new juce::DynamicObject();
        position->setProperty ("ticks", ticks);
        position->setProperty ("millis", seconds * 1000.0);
        return juce::var (position);
    }

    /** A transport command that runs while the input code must know it is one. */
    struct ScopedFlag
    {
        // The earlier value is saved before the flag is raised, so a nested scope puts back true
        // and only the outermost one lowers it. The flag is held by reference and must outlive
        // this object.
        explicit ScopedFlag (bool& f) : flag (f), saved (f) { flag = true; }
        ~ScopedFlag() { flag = saved; }
        bool& flag;
        const bool saved;
    };
}

//==============================================================================
bool EngineManager::isEngineBusy() const
{
    // This is the same hold that makes play() refuse and ensurePlaybackContext() postpone its
    // work.
    return holds->isHeld();
}

bool EngineManager::isSampleRateMismatched() const noexcept
{
    return sessionAudio->getSampleRateMismatch().has_value();
}

juce::String EngineManager::describeSampleRateMismatch() const
{
    const auto& mismatch = sessionAudio->getSampleRateMismatch();
    if (! mismatch)
        return {};

    const auto& m = *mismatch;
    return "This session is " + formatRate (m.sessionSampleRate) + " Hz but " + m.deviceName + " is running at "
           + formatRate (m.deviceSampleRate) + " Hz. Choose a device that supports the session's rate, or change the session's sample rate.";
}

// With no mismatch the result is a void var. getTransportState() stores it as it is, so the
// sampleRateMismatch key is present either way.
juce::var EngineManager::sampleRateMismatchToVar() const
{
    const auto& mismatch = sessionAudio->getSampleRateMismatch();
    if (! mismatch)
        return {};

    auto* object = new juce::DynamicObject();
    object->setProperty ("sessionSampleRate", mismatch->sessionSampleRate);
    object->setProperty ("deviceSampleRate", mismatch->deviceSampleRate);
    object->setProperty ("deviceName", mismatch->deviceName);
    object->setProperty ("recordingStopped", mismatch->recordingStopped);
    object->setProperty ("reason", "deviceCannotRunSessionRate");
    return juce::var (object);
}

//==============================================================================
juce::var EngineManager::getTransportState()
{
    if (edit == nullptr)
        return {};

    auto& transport = edit->getTransport();
    // The count-in shows the take's start until the playhead, having been before it,
    // reaches it again.
    const auto countIn = transportState->readCountIn (transport.getPosition().inSeconds());
    // Tempo and time signature below are looked up at this position too, not at the raw playhead,
    // so the reported values agree with each other during a count-in.
    const auto positionSeconds = countIn.positionSeconds;
    const auto countingIn = countIn.countingIn;

    auto* state = new juce::DynamicObject();
    state->setProperty ("isPlaying", transport.isPlaying());
    state->setProperty ("isRecording", transport.isRecording());
    state->setProperty ("isCountingIn", countingIn);
    state->setProperty ("position", positionVar (timeToTicks (positionSeconds), positionSeconds));

    // The last section starting at or before the position wins, which relies on sections coming in
    // time order. With 100 bpm from 0 s and 140 bpm from 8 s, a position of exactly 8 s reports
    // 140. If no section has started yet, 120 stands.
    double tempo = 120.0;
    for (const auto& section : edit->tempoSequence.getTempoSections())
        if (section.startTime <= positionSeconds)
            tempo = section.bpm;

    state->setProperty ("tempoBpm", tempo);
    state->setProperty ("ticksPerBeat", 960);
    state->setProperty ("metronomeEnabled", edit->isClickTrackEnabled());
    // The setting is stored as a number: anything but 0 reads as enabled, and a setting never
    // written reads as off.
    state->setProperty ("countInEnabled", static_cast<int> (engine->getPropertyStorage().getProperty (te::SettingID::countInMode, 0)) != 0);

    if (transport.isLooping())
    {
        const auto range = transport.getLoopRange();
        // Puts the two ends in order, so the reported start is never later than the reported end.
        const auto start = std::min (range.getStart().inSeconds(), range.getEnd().inSeconds());
        const auto end = std::max (range.getStart().inSeconds(), range.getEnd().inSeconds());

        auto* loop = new juce::DynamicObject();
        loop->setProperty ("start", positionVar (timeToTicks (start), start));
        loop->setProperty ("end", positionVar (timeToTicks (end), end));
        state->setProperty ("loop", juce::var (loop));
    }
    else
    {
        // The key is written even without a loop, so a receiver sees looping end as a void value
        // and not as a missing key.
        state->setProperty ("loop", juce::var());
    }

    const auto& timeSig = edit->tempoSequence.getTimeSigAt (te::TimePosition::fromSeconds (positionSeconds));
    auto* signature = new juce::DynamicObject();
    signature->setProperty ("numerator", timeSig.numerator.get());
    signature->setProperty ("denominator", timeSig.denominator.get());
    state->setProperty ("timeSignature", juce::var (signature));

    state->setProperty ("sampleRateMismatch", sampleRateMismatchToVar());
    state->setProperty ("automationSuspended", automationState->isSuspended());
    state->setProperty ("midiRecord", liveMidi->getRecordSettings().toVar());

    // Unlike the loop, this key exists only while it is true; a receiver has to read its absence
    // as false.
    if (liveMidi->isWaitingForNote())
        state->setProperty ("isWaitingForNote", true);

    auto& devices = engine->getDeviceManager().deviceManager;
    if (auto* device = devices.getCurrentAudioDevice())
    {
        const auto rate = device->getCurrentSampleRate();
        const auto buffer = device->getCurrentBufferSizeSamples();
        const auto inLatency = device->getInputLatencyInSamples();
        const auto outLatency = device->getOutputLatencyInSamples();
        const auto setup = devices.getAudioDeviceSetup();

        auto* info = new juce::DynamicObject();
        info->setProperty ("bufferSize", buffer);
        info->setProperty ("sampleRate", rate);
        info->setProperty ("inputLatencySamples", inLatency);
        info->setProperty ("outputLatencySamples", outLatency);

        // A rate of zero would make these divisions meaningless, so the millisecond keys are left
        // out and the sample counts stand alone. The rate is floating point, so nothing is
        // truncated: 480 samples at 48000 Hz give 10 ms.
        if (rate > 0)
        {
            info->setProperty ("bufferMs", buffer / rate * 1000.0);
            info->setProperty ("inputLatencyMs", inLatency / rate * 1000.0);
            info->setProperty ("outputLatencyMs", outLatency / rate * 1000.0);
            info->setProperty ("roundTripMs", (inLatency + outLatency) / rate * 1000.0);
        }

        info->setProperty ("deviceName", device->getName());
        info->setProperty ("inputDeviceName", setup.inputDeviceName);
        info->setProperty ("outputDeviceName", setup.outputDeviceName);
        // Devices are identified by name here, so the id keys repeat the name keys.
        info->setProperty ("inputDeviceId", setup.inputDeviceName);
        info->setProperty ("outputDeviceId", setup.outputDeviceName);
        info->setProperty ("routeProfile", device->getTypeName());
        info->setProperty ("recordAdjustmentMs", static_cast<double> (engine->getPropertyStorage().getProperty (te::SettingID::recordAdjustmentMs, 0.0)));

        // No stored request counts as applied. Otherwise the open output must match the requested
        // name exactly, so false means that another output is in use.
        const auto requested = engine->getPropertyStorage().getPropertiesFile().getValue ("ostrevaneRequestedOutputDevice");
        info->setProperty ("outputSelectionApplied", requested.isEmpty() || requested == setup.outputDeviceName);
        state->setProperty ("deviceInfo", juce::var (info));
    }

    return juce::var (state);
}

// Builds a smaller state from a full one without asking the engine again. Leaving out the position
// lets a caller push the other values alone.
juce::var EngineManager::getTransportPushState (const juce::var& full, bool includePosition)
{
    const auto read = [&full] (const char* key, const juce::var& fallback)
    {
        // Defaults apply when the full state is not an object, as when no edit is open, or when it
        // lacks the key. A key that is present with a void value is passed on as void.
        return json::isObject (full) && full.hasProperty (key) ? full[key] : fallback;
    };

    auto* state = new juce::DynamicObject();
    state->setProperty ("tempoBpm", read ("tempoBpm", 120.0));
    state->setProperty ("timeSignature", read ("timeSignature", {}));
    state->setProperty ("isPlaying", read ("isPlaying", false));
    state->setProperty ("isRecording", read ("isRecording", false));
    state->setProperty ("isCountingIn", read ("isCountingIn", false));
    state->setProperty ("ticksPerBeat", read ("ticksPerBeat", 960));
    state->setProperty ("automationSuspended", read ("automationSuspended", false));

    if (includePosition)
        state->setProperty ("position", read ("position", {}));

    return juce::var (state);
}

//==============================================================================
bool EngineManager::ensurePlaybackContext()
{
    if (edit == nullptr)
        return false;

    if (! holds->isHeld())
    {
        edit->getTransport().ensureContextAllocated();
        return true;
    }

    // During a hold nothing is allocated: the need is only recorded, and false tells the caller
    // that no context has been ensured.
    contextAllocationPending = true;
    return false;
}

bool EngineManager::play()
{
    if (edit == nullptr || holds->isHeld() || isSampleRateMismatched())
        return false;

    // Dropped only after the refusals above, so a refused play leaves the remembered position in
    // place.
    rememberedTransportPosition.reset();
    // Stays raised through the rebuild, the start and syncInputs(), and gets its former value back
    // on return.
    const ScopedFlag startingFlag (playStarting);

    auto& transport = edit->getTransport();
    // A running take is ended before playback starts; the first false asks the transport not to
    // discard what was recorded.
    if (transport.isRecording())
        transport.stop (false, false, true);

    // Playback starts on a freshly built graph, so that nothing of a previous run (or
    // of a rebuild that was held back) carries over.
    if (! transport.isPlaying())
    {
        // Freeing has to come first, because ensuring a context keeps one that already exists. The
        // hold was ruled out at the top, so the allocation happens now and is not postponed.
        transport.freePlaybackContext();
        ensurePlaybackContext();
    }

    transport.play (false);
    syncInputs (false);
    return true;
}

void EngineManager::pause()  { Transport::halt (*this, false); }
void EngineManager::stop()   { Transport::halt (*this, true); }

// There are three outcomes: the hook takes over a seek made during a take, the take is ended and
// playback resumes at the new place, or, with no take running, the playhead simply moves.
void EngineManager::seek (double ticks)
{
    if (edit == nullptr)
        return;

    rememberedTransportPosition.reset();

    auto& transport = edit->getTransport();
    const auto seconds = ticksToTime (ticks);

    // A take the engine has prepared records already, though the audio thread may not
    // have said so yet.
    auto* context = transport.getCurrentPlaybackContext();
    const auto recording = transport.isRecording()
                           || (transport.isPlaying() && context != nullptr && context->hasUnfinishedRecording());

    // The hook is asked only during a take. If it returns true it has dealt with the seek, and
    // nothing below may stop the take or move the playhead.
    if (recording && seekHook != nullptr && seekHook (te::TimePosition::fromSeconds (seconds)))
        return;

    if (recording)
    {
        if (onSeekStop != nullptr)
            onSeekStop();

        // Cleared before the move, since a count-in still in force would make getTransportState()
        // report the old take's start and not the new position.
        transportState->clearCountIn();
        Transport::stopKeepingRecordings (transport);
        syncInputs (false);
        // The playhead moves only once the take has ended, so the jump does not fall inside the
        // recording.
        transport.setPosition (te::TimePosition::fromSeconds (seconds));

        // The same condition that makes play() refuse. On a mismatch the transport stays stopped
        // at the new position; otherwise it resumes as playback, not as a new recording.
        if (! isSampleRateMismatched())
        {
            transport.play (false);
            syncInputs (false);
        }

        return;
    }

    transport.setPosition (te::TimePosition::fromSeconds (seconds));
}

void EngineManager::setTempo (double bpm)
{
    if (edit == nullptr)
        return;

    // Only the first tempo changes; later ones keep their own bpm. Remapping keeps content on its
    // beats, so a clip at beat 4 moves from 2 s at 120 bpm to 4 s at 60 bpm.
    if (edit->tempoSequence.getNumTempos() > 0)
        edit->tempoSequence.getTempo (0)->setBpm (bpm, te::TempoSetting::RemapPositions::yes);

    // Has to follow the tempo change, because the lanes are placed against the new tempo. A point
    // at 2000 ms lies on beat 4 at 120 bpm but on beat 2 at 60 bpm.
    retimeTempoDependentLanes();
}

void EngineManager::retimeTempoDependentLanes()
{
    // Lanes whose points carry milliseconds keep their times, so their beat positions
    // move with the tempo: their curves are written again.
    for (const auto& [key, lanes] : laneStore.getStoredLanes())
        for (const auto& lane : lanes)
            if (automation::anyPointHasMillis (lane["points"]))
            {
                // One point with milliseconds is enough to have the whole lane written again;
                // lanes without any are left alone.
                applyAutomationLane (lane);
                noteStateChanged();
            }
}

void EngineManager::setTimeSignature (int numerator, int denominator)
{
    if (edit == nullptr || edit->tempoSequence.getNumTimeSigs() == 0)
        return;

    // Only the first signature is changed, handed over as text: 6 and 8 become "6/8".
    edit->tempoSequence.getTimeSig (0)->setStringTimeSig (juce::String (numerator) + "/" + juce::String (denominator));
}

void EngineManager::setLoopRange (double startTicks, double endTicks)
{
    if (edit == nullptr)
        return;

    // Kept in ticks, not seconds, so setLoopEnabled() converts it with the tempo of that later
    // moment. At 960 ticks per beat, 3840 ticks are 2 s at 120 bpm and 4 s at 60 bpm.
    transportState->rememberRange (startTicks, endTicks);

    auto& transport = edit->getTransport();
    transport.setLoopRange (te::TimeRange (te::TimePosition::fromSeconds (ticksToTime (startTicks)),
                                           te::TimePosition::fromSeconds (ticksToTime (endTicks))));
    // Switched on after the range is set, so that looping does not begin on the previous range.
    transport.setLooping (true);
}

// Leaves the transport alone and needs no edit; the range takes effect when setLoopEnabled (true)
// is next called.
void EngineManager::setSelectionRange (double startTicks, double endTicks)  { transportState->rememberRange (startTicks, endTicks); }

void EngineManager::setLoopEnabled (bool enabled)
{
    if (edit == nullptr)
        return;

    auto& transport = edit->getTransport();

    if (! enabled)
    {
        transport.setLooping (false);
        return;
    }

    // With no range remembered there is nothing to loop over, so the request is dropped and the
    // transport stays as it was.
    if (! transportState->hasRememberedRange())
        return;

    transport.setLoopRange (te::TimeRange (te::TimePosition::fromSeconds (ticksToTime (transportState->getRememberedStartTicks())),
                                           te::TimePosition::fromSeconds (ticksToTime (transportState->getRememberedEndTicks()))));
    transport.setLooping (true);
}

// Turns looping off but leaves the remembered range, which setLoopEnabled (true) can bring back.
void EngineManager::clearLoop()
{
    if (edit != nullptr)
        edit->getTransport().setLooping (false);
}

void EngineManager::setMetronomeEnabled (bool enabled)
{
    if (edit != nullptr)
        edit->setClickTrackEnabled (enabled);
}

void EngineManager::setCountInEnabled (bool enabled)
{
    if (edit == nullptr)
        return;

    // Ends a count-in already under way, so the reported position follows the playhead again at
    // once.
    if (! enabled)
        transportState->clearCountIn();

    // A global choice kept in the settings file, not in the session.
    engine->getPropertyStorage().setProperty (te::SettingID::countInMode, enabled ? 1 : 0);
}

void EngineManager::silenceMidiTracks()
{
    if (edit == nullptr)
        return;

    // Notes held by a sustain pedal, a bend left off centre or a long release would
    // otherwise ring on after the transport stops, on every channel an instrument uses.
    for (auto* track : te::getAudioTracks (*edit))
    {
        if (json::textOf (track->state[ids::ovTrackType]) != "midi")
            continue;

        for (int channel = 1; channel <= 16; ++channel)
        {
            // The order matters: with the pedal (64) still down, an instrument may hold notes
            // through all-notes-off (123). 8192 is the centre of the 14-bit bend range, and
            // all-sound-off (120) comes last to cut releases that 123 lets ring.
            track->injectLiveMidiMessage (juce::MidiMessage::controllerEvent (channel, 64, 0));
            track->injectLiveMidiMessage (juce::MidiMessage::pitchWheel (channel, 8192));
            track->injectLiveMidiMessage (juce::MidiMessage::controllerEvent (channel, 123, 0));
            track->injectLiveMidiMessage (juce::MidiMessage::controllerEvent (channel, 120, 0));
        }

        // Hosted instruments keep their voices (and effects their tails) in their own
        // state: a reset ends them.
        for (auto* plugin : track->getPluginList())
            if (auto* external = dynamic_cast<te::ExternalPlugin*> (plugin))
                external->reset();
    }
}

} // namespace ostrevane::engine
