#include "bridge/commands/BounceCommands.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/MeasurementCommands.h"
#include "bridge/commands/MidiTakeCommands.h"
#include "bridge/commands/RegionJobCommands.h"

/** The families whose services this build does not have yet. Their rows already say
    where each method runs, which windows may call it and how it answers, so the gates,
    lanes and routing hold for them; the chain answers them as unknown verbs of their
    family, and a long command answers that it is not available in this build. A
    family moves to a file of its own when its service arrives. */
namespace ostrevane::bridge
{

namespace
{
    const MethodRow recordingRows[] {
        { "recording.start" },
        { "recording.stop" },
        { "recording.discard" },
        { "inputCapture.begin" },
        { "inputCapture.finish" },
        { "inputCapture.cancel" },
    };

} // namespace

const CommandFamilyTable& recordingFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::recording, .parts = { recordingRows, midiTakeRows() } };
    return family;
}

const CommandFamilyTable& meteringAndRenderFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::meteringAndRender,
                                             .parts = { bounceRows(), measurementRows(), peakFileRows() } };
    return family;
}

const CommandFamilyTable& tempoFamily()
{
    // Long commands only: the chain never takes a name of this family.
    static const CommandFamilyTable family { .family = CommandFamily::tempo, .parts = { tempoRows() } };
    return family;
}

} // namespace ostrevane::bridge
