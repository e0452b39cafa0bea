#pragma once

#include "engine/MidiPlaybackSequenceCache.h"
#include "te/EngineBehaviour.h"
#include "te/UIBehaviour.h"

namespace ostrevane::engine
{

/** The program's answers to the engine's policy questions.

    Plug-ins are scanned in a worker process (this executable), devices are opened by
    the program's own device code rather than by the engine, loops as short as a second
    can be loop-recorded, a recording track's old contents are silent during the take,
    tracks may hold 64 plug-ins and the master 16, and clip MIDI is served from a cache
    between playback rebuilds.
*/
class OstrevaneEngineBehaviour final : public te::EngineBehaviour
{
public:
    /** Prints the "te::Engine construction starting" line and opens that start-up phase. */
    OstrevaneEngineBehaviour();

    bool canScanPluginsOutOfProcess() override                      { return true; }
    juce::File getScanWorkerExecutable() override;
    bool autoInitialiseDeviceManager() override                     { return false; }
    te::TimeDuration getMinimumLengthOfLoopRecording() override     { return te::TimeDuration::fromSeconds (1.0); }
    bool muteTrackContentsWhilstRecording() override                { return true; }
    te::EditLimits getEditLimits() override                         { return { 400, 1500, 5, 64, 16 }; }

    std::shared_ptr<const juce::MidiMessageSequence> createPlaybackMidiSequence (const te::MidiList& list, te::MidiClip& clip,
                                                                                 te::MidiList::TimeBase timeBase, bool generateMPE) override;

    MidiPlaybackSequenceCache& getMidiPlaybackSequenceCache() noexcept   { return cache; }

    /** Replaces the scan worker (a headless test run names its own); any thread. */
    void setScanWorkerExecutable (const juce::File& executable);

private:
    MidiPlaybackSequenceCache cache;
    juce::CriticalSection workerLock;
    juce::File workerOverride;
};

//==============================================================================
/** Keeps the engine's last warning (a refused recording, say) so that the recording
    service can add it to its own refusal. The engine may warn from any thread. */
class OstrevaneUIBehaviour final : public te::UIBehaviour
{
public:
    void showWarningMessage (const juce::String& message) override;

    /** The last warning, cleared by the call; empty when none. */
    juce::String takeLastWarning();

private:
    juce::CriticalSection lock;
    juce::String lastWarning;
};

} // namespace ostrevane::engine
