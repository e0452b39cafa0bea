/*
 * Builds the te::Engine and the parts that work on it, takes them down in order, and answers
 * questions about time, sample rates and capabilities. The constructor creates the engine first,
 * then the session audio that refers to this manager, and only then registers plugin types, audio
 * callbacks and the input watch. The destructor releases the edit before it detaches the watch and
 * the MIDI listener, while the engine still exists. Ticks and seconds are converted through the
 * edit's tempo sections, at 960 ticks to a beat.
 */
#include "engine/EngineManager.h"
#include "engine/TrackSwitches.h"
#include "engine/EngineManagerDeviceCallbacks.h"
#include "engine/InputHealthWatch.h"
#include "engine/LiveMidi.h"
#include "engine/TrackInputReport.h"
#include "engine/Tracks.h"
#include "engine/Transport.h"
#include "te/JackMessages.h"
#include "te/playback/Metronome.h"

#include "processors/BuiltInProcessorTypes.h"
#include "engine/OstrevaneEngineBehaviour.h"
#include "engine/TrackInputTexts.h"
#include "engine/TransportAppStateFollower.h"
#include "engine/AudioDropoutPoller.h"
#include "engine/AutomationState.h"
#include "engine/EngineHolds.h"
#include "engine/SessionAudio.h"

#include "base/MonotonicClock.h"
#include "base/KnownFolders.h"
#include "profiling/PerformanceProfiler.h"

#include <cmath>
#include <iostream>

namespace ostrevane::engine
{

// Picks the rate to open a device with; 0 means the device lists none. With 22050, 48000 and 44100
// listed, a request for 48000 is met as it is, while 88200 is not listed and gives 44100.
double chooseDeviceSampleRate (const juce::Array<double>& rates, double requested)
{
    if (rates.isEmpty())
        return 0.0;

    if (requested > 0 && rates.contains (requested))
        return requested;

    // The list need not be sorted, since each rate of at least 44100 is compared with the lowest
    // found so far.
    std::optional<double> lowestUsable;
    for (auto rate : rates)
        if (rate >= 44100.0 && (! lowestUsable || rate < *lowestUsable))
            lowestUsable = rate;

    // A device with only low rates, such as 8000 and 16000, gets the first one listed.
    return lowestUsable ? *lowestUsable : rates.getFirst();
}

// Writes one click as a mono 16-bit WAV file and reads it back as a check. Returns the full path,
// or an empty string after removing the file when a step fails.
juce::String writeClickFile (const juce::File& folder, const juce::String& fileName, double frequencyHz)
{
    constexpr double rate = 44100.0;
    const auto samples = te::synthesiseClick (frequencyHz, rate);
    const auto numSamples = samples.getNumSamples();

    folder.createDirectory();
    const auto file = folder.getChildFile (fileName);
    // A juce::FileOutputStream continues at the end of an existing file, so an old click has to go
    // first or the new one would be appended to it.
    file.deleteFile();

    const auto fail = [&file]
    {
        file.deleteFile();
        return juce::String();
    };

    {
        auto stream = std::make_unique<juce::FileOutputStream> (file, 32768);
        if (! stream->openedOk())
            return fail();

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 1, 16, {}, 0));
        // When no writer is made the stream still belongs to the unique_ptr, which is why it is
        // released only after this check.
        if (writer == nullptr)
            return fail();

        stream.release();   // the writer owns it now

        if (! writer->writeFromAudioSampleBuffer (samples, 0, numSamples))
            return fail();
    }

    // The writer was destroyed at the end of the block above, which completes the WAV header and
    // closes the file before it is read back.
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    if (reader == nullptr || reader->lengthInSamples <= 0)
    {
        // Closes the file before fail() deletes it, since Windows does not delete a file that is
        // held open this way.
        reader.reset();
        return fail();
    }

    return file.getFullPathName();
}

//==============================================================================
EngineManager::EngineManager (std::unique_ptr<te::PropertyStorage> storage)
    : trackIndex (std::make_unique<Tracks> (*this)),
      transportState (std::make_unique<Transport>()),
      liveMidi (std::make_unique<LiveMidi> (*this)),
      inputReport (std::make_unique<TrackInputReport> ([this] (const juce::String& requested, const TrackInputReplacement& entry)
      {
          // Checked when a notice arises, not at construction, so a handler set later is used and
          // none at all is accepted.
          if (onNotice != nullptr)
              onNotice ("track-input-replaced", "Track input not available",
                        makeTrackInputReplacedMessage (requested, entry.openInput, entry.trackNames));
      })),
      holds (std::make_unique<EngineHolds> ([this] { return edit != nullptr ? edit->getNumRendersInProgress() : 0; })),
      switches (std::make_unique<TrackSwitches>()),
      automationState (std::make_unique<AutomationState>())
{
    // The framework's first MIDI enumeration is slow on some systems: measure it once.
    // libasound reports a missing sequencer itself; keep its lines on the prefixed console.
    te::routeAlsaMessagesToConsole();
    {
        const auto start = clock::nowMs();
        const auto inputs = juce::MidiInput::getAvailableDevices().size();
        const auto outputs = juce::MidiOutput::getAvailableDevices().size();
        // Covers both look-ups above, inputs and outputs together.
        const auto midiEnumerationMs = clock::nowMs() - start;

        std::cout << "[Ostrevane][startup] MIDI device list (JUCE's first use, message thread) took "
                  << juce::roundToInt (midiEnumerationMs) << "ms (" << inputs << " in, " << outputs << " out)" << std::endl;
    }

    // The engine, with the program's own behaviours for the engine and its user interface.
    {
        auto engineBehaviour = std::make_unique<OstrevaneEngineBehaviour>();
        auto uiBehaviour = std::make_unique<OstrevaneUIBehaviour>();
        engine = std::make_unique<te::Engine> (std::move (storage), std::move (uiBehaviour), std::move (engineBehaviour));
    }

    std::cout << "[Ostrevane][startup] te::Engine constructed" << std::endl;
    // Needs the engine to exist already, as it is given this manager to work with.
    sessionAudio = std::make_unique<SessionAudio> (*this);
    installAsioDefaultDeviceRule();
    profiling::reportMainWindowConstructionStep ("te::Engine construction", false);
    // This true and the false at the constructor's end enclose the same named step.
    profiling::reportMainWindowConstructionStep ("engine manager setup", true);

    // The metronome's click files, written once into the application-data folder.
    Transport::setUpClickFiles (engine->getPropertyStorage());

    processors::registerBuiltInPluginTypes (engine->getPluginManager());

    // Readers for the audio files the program imports and measures.
    formatManager.registerBasicFormats();

    // The preview synthesiser plays through the device beside the edit; device changes reach
    // this manager as change messages.
    engine->getDeviceManager().deviceManager.addAudioCallback (&liveMidi->getPreviewSynth());
    engine->getDeviceManager().deviceManager.addChangeListener (this);

    transportFollower = std::make_unique<TransportAppStateFollower>();
    inputWatch = std::make_unique<InputHealthWatch> (*this);
    inputWatch->install();
    sessionAudio->startDropoutPolling();

    std::cout << "[Ostrevane][startup] EngineManager ctor complete" << std::endl;
    profiling::reportMainWindowConstructionStep ("engine manager setup", false);
}

EngineManager::~EngineManager()
{
    // Runs first, while the edit, the session audio and the engine are all still there.
    shutdown();
    sessionAudio->exitIfDeviceWorkerRuns();
    // The rule is set on the class and not on one object, so left in place it would outlast this
    // manager.
    PrewarmAudioDeviceType::setDefaultDeviceRule ({});
    bulkEdit.end();

    if (edit != nullptr)
    {
        // The index stops watching and the sequence cache drops its pointer before the edit is
        // destroyed; in the other order both would refer to an edit that is gone.
        trackIndex->unwatch (*edit);
        if (auto* behaviour = dynamic_cast<OstrevaneEngineBehaviour*> (&engine->getEngineBehaviour()))
            behaviour->getMidiPlaybackSequenceCache().setEdit (nullptr);
        edit.reset();
    }

    inputWatch->shutdown();
    // Members are destroyed only after this body ends, so the listener and the engine's device
    // list both still exist here.
    liveMidi->detachHardwareListener (engine->getDeviceManager());
}

juce::String EngineManager::takeEngineWarning()
{
    // Gives an empty string when the engine's user interface behaviour is of another type.
    if (auto* ui = dynamic_cast<OstrevaneUIBehaviour*> (&engine->getUIBehaviour()))
        return ui->takeLastWarning();

    return {};
}

//==============================================================================
double EngineManager::ticksToTime (double ticks) const
{
    if (edit == nullptr)
        return 0.0;

    // Example: with sections at beat 0 (0 s, 0.5 s a beat) and beat 4 (2 s, 1 s a beat), 5760
    // ticks are beat 6, in the second section, so the time is 2 + (6 - 4) * 1 = 4 s.
    const auto beats = ticks / 960.0;
    const auto sections = edit->tempoSequence.getTempoSections();
    // Without sections a beat lasts half a second, that is 120 beats a minute; timeToTicks uses
    // the same tempo, as 2 beats a second.
    if (sections.isEmpty())
        return beats * 0.5;

    auto section = sections.getFirst();
    // Keeps the last section that starts at or before the position, which relies on the sections
    // being in ascending order. A position exactly on a boundary belongs to the later section, and
    // one before the first start is extrapolated from the first section.
    for (const auto& s : sections)
        if (s.startBeat <= beats)
            section = s;

    return section.startTime + (beats - section.startBeat) * section.secondsPerBeat;
}

// The inverse of ticksToTime, with the section chosen by its start time instead of its start beat.
// In the example there, 4 s gives ((4 - 2) * 1 + 4) * 960 = 5760 ticks.
double EngineManager::timeToTicks (double seconds) const
{
    if (edit == nullptr)
        return 0.0;

    const auto sections = edit->tempoSequence.getTempoSections();
    if (sections.isEmpty())
        return seconds * 2.0 * 960.0;

    auto section = sections.getFirst();
    for (const auto& s : sections)
        if (s.startTime <= seconds)
            section = s;

    return ((seconds - section.startTime) * section.beatsPerSecond + section.startBeat) * 960.0;
}

//==============================================================================
juce::var EngineManager::getCapabilities()
{
    // The answers are constants: neither the edit nor a device is read, so this works before an
    // edit exists. Each call builds a new object.
    auto* caps = new juce::DynamicObject();
    const auto set = [caps] (const char* key, const juce::var& value) { caps->setProperty (key, value); };

    set ("canRecordAudio", true);
    set ("supportsAuxiliaryInputCapture", true);
    set ("canRecordMidi", true);
    set ("hasInserts", true);
    set ("hasSends", true);
    set ("hasBuses", true);
    set ("supportsLowLatencyMonitoring", true);
    set ("supportsLatencyCalibration", true);
    set ("maxChannelsPerTrack", 2);
    set ("canSelectAudioDevices", true);
    set ("canEnumerateMidiDevices", true);
    set ("canHostExternalPlugins", true);
    set ("supportsPluginScanCancel", true);
    set ("supportsTimeSignature", true);
    // An unsupported feature is set to false instead of being left out, so its key is present
    // either way.
    set ("supportsTempoMap", false);
    set ("supportsAutomation", true);
    set ("supportsMidiQuantize", true);
    set ("supportsMidiControllers", true);
    set ("supportsRealTimeProperties", true);
    set ("supportsMidiRecordModes", true);
    set ("supportsClipLooping", true);
    set ("supportsInputDeviceChangeNotices", true);
    set ("supportsBounce", true);
    set ("supportsStemBounce", true);
    // A list even with a single format, so that a reader handles one and several alike.
    set ("supportedExportFormats", juce::Array<juce::var> { "wav" });
    set ("supportsBounceNormalize", true);
    set ("supportsTrackFreeze", false);
    set ("supportsRenderInPlace", false);
    set ("supportsDestructiveAudioEditing", true);
    set ("supportsNativeFileBrowser", true);
    set ("supportsMediaPool", true);
    set ("supportsVideoTrack", false);
    set ("supportsNotationView", false);
    set ("supportsCrashRecovery", false);
    set ("supportsRoutingPatchbay", true);
    set ("supportsHardwareRoutingNodes", true);
    set ("supportsMidiPanic", true);
    set ("supportsSendPan", true);
    set ("supportsOstrevaneFxDesigner", true);
    set ("supportsOstrevaneFxDesignerAi", true);
    set ("insertTelemetry", true);
    set ("relaysPluginAutomation", true);
    set ("supportsInsertKeyInput", true);
    set ("hostsMidiEditorWindow", true);
    set ("hostsAutomationWindow", true);
    set ("supportsAudioPeaksGeneration", true);
    set ("timeStretchQualities", juce::Array<juce::var> { "fast", "high" });
    set ("supportsMediaPreview", true);
    set ("supportsStreamingPreview", true);
    set ("supportsEngineLiveStreams", true);
    set ("audioStaysNative", true);
    set ("canConfigureAudioDriver", true);
    set ("setsDeviceSampleRateFromSession", true);

    // The var takes the reference-counted object over; until here the raw pointer had no owner.
    return juce::var (caps);
}

} // namespace ostrevane::engine
