#pragma once

#include "te/MidiList.h"
#include "te/TimeTypes.h"

#include <juce_core/juce_core.h>
#include <memory>

namespace te
{

class MidiClip;

/** How much an Edit may hold. Inserting past a limit fails (the insert returns null). */
struct EditLimits
{
    int maxNumTracks = 400;
    int maxClipsInTrack = 1500;
    int maxPluginsOnClip = 5;
    int maxPluginsOnTrack = 16;
    int maxNumMasterPlugins = 4;
};

//==============================================================================
/** The program's answers to the engine's questions about how to behave. Each default
    is what the engine does when the program has no opinion.
*/
class EngineBehaviour
{
public:
    virtual ~EngineBehaviour() = default;

    /** Whether plug-ins may be scanned by a worker process. Default false. */
    virtual bool canScanPluginsOutOfProcess()                   { return false; }

    /** The program started as the scan worker; empty or missing means "no worker".
        Default: the running executable. */
    virtual juce::File getScanWorkerExecutable();

    /** Whether the engine opens the saved audio device by itself. Default true. */
    virtual bool autoInitialiseDeviceManager()                  { return true; }

    /** The shortest loop that can be loop-recorded. Default 2 s. */
    virtual TimeDuration getMinimumLengthOfLoopRecording()      { return TimeDuration::fromSeconds (2.0); }

    /** Whether a recording track's clips are silent during the take. Default false. */
    virtual bool muteTrackContentsWhilstRecording()             { return false; }

    virtual EditLimits getEditLimits()                          { return {}; }

    /** The events a MIDI clip plays, worked out on the message thread whenever
        playback is rebuilt: `list` is the clip's playback list when it has one, else
        its current take. Shared and never changed once made, so that an override may
        hand every caller the same sequence for as long as it holds.
        Default: createDefaultPlaybackMidiSequence(), made fresh for each call. */
    virtual std::shared_ptr<const juce::MidiMessageSequence> createPlaybackMidiSequence (const MidiList& list, MidiClip& clip,
                                                                                         MidiList::TimeBase timeBase, bool generateMPE);

    /** The engine's own builder, for overrides to fall back on. */
    static juce::MidiMessageSequence createDefaultPlaybackMidiSequence (const MidiList& list, MidiClip& clip,
                                                                        MidiList::TimeBase timeBase, bool generateMPE);

    /** Threads that help the audio thread through the graph; 0 = single-threaded.
        Default: one fewer than the CPUs the process may use (affinity, cgroup quota), at most 7. */
    virtual int getNumberOfGraphThreads();

    /** How many of a render graph's jobs must be ready together at the start of each
        block for the graph threads to help it; below that, a render runs on its own
        thread. A render's thread never waits for a device: handing a few jobs out and
        taking their buffers back across cores costs more than the helpers save (on an
        8-core virtual machine 16 tracks rendered slower with any number of helpers than
        on one thread, while 256 rendered in two thirds of the time). It counts tracks
        that only mix: a render where any track that waits for nothing also runs an
        effect, an instrument or a hosted plug-in always takes the helpers. Live graphs
        use their helpers whatever this says. Default: 48. */
    virtual int getMinimumJobsForRenderHelpers();
};

} // namespace te
