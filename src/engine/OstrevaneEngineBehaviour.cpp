/*
 * Answers the engine's questions about the scan worker and clip MIDI, and holds its latest warning
 * for later collection. Playback sequences go through the cache where the clip allows it and are
 * built directly otherwise. The worker path and the warning text each have their own lock.
 */
#include "engine/OstrevaneEngineBehaviour.h"

#include "profiling/PerformanceProfiler.h"

#include <iostream>

namespace ostrevane::engine
{

OstrevaneEngineBehaviour::OstrevaneEngineBehaviour()
{
    std::cout << "[Ostrevane][startup] te::Engine construction starting" << std::endl;
    profiling::reportMainWindowConstructionStep ("te::Engine construction", true);
}

juce::File OstrevaneEngineBehaviour::getScanWorkerExecutable()
{
    {
        // The inner block drops the lock before the fallback path is looked up; only the override
        // is shared state.
        const juce::ScopedLock sl (workerLock);
        if (workerOverride != juce::File())
            return workerOverride;
    }

    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
}

void OstrevaneEngineBehaviour::setScanWorkerExecutable (const juce::File& executable)
{
    const juce::ScopedLock sl (workerLock);
    workerOverride = executable;
}

std::shared_ptr<const juce::MidiMessageSequence> OstrevaneEngineBehaviour::createPlaybackMidiSequence (const te::MidiList& list, te::MidiClip& clip,
                                                                                                       te::MidiList::TimeBase timeBase, bool generateMPE)
{
    if (! cache.isCacheable (list, clip, generateMPE))
        return std::make_shared<const juce::MidiMessageSequence> (createDefaultPlaybackMidiSequence (list, clip, timeBase, generateMPE));

    return cache.get (clip, timeBase, [&] { return createDefaultPlaybackMidiSequence (list, clip, timeBase, generateMPE); });
}

//==============================================================================
void OstrevaneUIBehaviour::showWarningMessage (const juce::String& message)
{
    const juce::ScopedLock sl (lock);
    lastWarning = message;
}

juce::String OstrevaneUIBehaviour::takeLastWarning()
{
    const juce::ScopedLock sl (lock);
    // Reading and clearing happen under one lock, so a warning arriving from another thread cannot
    // be wiped unread between the two.
    return std::exchange (lastWarning, {});
}

} // namespace ostrevane::engine
