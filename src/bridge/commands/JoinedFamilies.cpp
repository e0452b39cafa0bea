#include "bridge/commands/BounceCommands.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/MeasurementCommands.h"
#include "bridge/commands/MidiTakeCommands.h"
#include "bridge/commands/RegionJobCommands.h"

/** The families whose rows come from several command files: each file serves its
    own rows, and the family is their union. */
namespace ostrevane::bridge
{

const CommandFamilyTable& recordingFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::recording, .parts = { recordingCommandRows(), midiTakeRows() } };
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
