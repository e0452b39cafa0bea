#include "te/EngineBehaviour.h"
#include "te/graph/UsableCpus.h"

namespace te
{

juce::File EngineBehaviour::getScanWorkerExecutable()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
}

std::shared_ptr<const juce::MidiMessageSequence> EngineBehaviour::createPlaybackMidiSequence (const MidiList& list, MidiClip& clip,
                                                                                             MidiList::TimeBase timeBase, bool generateMPE)
{
    return std::make_shared<const juce::MidiMessageSequence> (createDefaultPlaybackMidiSequence (list, clip, timeBase, generateMPE));
}

juce::MidiMessageSequence EngineBehaviour::createDefaultPlaybackMidiSequence (const MidiList& list, MidiClip& clip,
                                                                             MidiList::TimeBase timeBase, bool generateMPE)
{
    return list.exportToPlaybackMidiSequence (clip, timeBase, generateMPE);
}

int EngineBehaviour::getNumberOfGraphThreads()
{
    // The CPUs this process may use, not the machine's: helpers beyond them would only
    // take turns on the cores the device thread needs.
    return juce::jlimit (0, 7, cpus::usableByProcess() - 1);
}

int EngineBehaviour::getMinimumJobsForRenderHelpers()
{
    return 48;
}

} // namespace te
