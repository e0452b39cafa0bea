#include "bridge/commands/BounceCommands.h"
#include "bridge/commands/CommandFamilies.h"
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
    constexpr Traits snapshot = answersBySnapshot;
    constexpr Traits plugin = fromPluginWindow;
    constexpr Place callback = asLongCommand (RunsOn::callback);

    const MethodRow recordingRows[] {
        { "recording.setMidiRecordSettings" },
        { "recording.applyRetrospective" },
    };

    constexpr Traits notePreview = fromMidiEditorWindow | fromPluginWindow | trackBound;

    const MethodRow midiRows[] {
        { "midi.previewNote",         nullptr, onMessageThread, notePreview },
        { "midi.previewNoteOn",       nullptr, onMessageThread, notePreview },
        { "midi.previewNoteOff",      nullptr, onMessageThread, notePreview },
        { "midi.virtualNoteOn" },
        { "midi.virtualNoteOff" },
        { "midi.setThruTrack" },
        { "midi.virtualAllNotesOff" },
    };

    const MethodRow meteringAndRenderRows[] {
        { "metering.measureTrackLoudness", nullptr, callback },
        { "metering.measureTrackSpectrum", nullptr, callback },
        { "audio.analyzeFile",             nullptr, asLongCommand (RunsOn::workerJob, "longJobs") },
        { "audio.captureListening",        nullptr, callback },
    };

    CommandFamilyTable exactNames (CommandFamily family, std::span<const MethodRow> rows)
    {
        return { .family = family, .parts = { rows } };
    }

    CommandFamilyTable underPrefix (CommandFamily family, const char* prefix, const char* group, std::span<const MethodRow> rows)
    {
        return { .family = family, .prefixes = { { prefix } }, .unknownGroup = group, .parts = { rows } };
    }
} // namespace

const CommandFamilyTable& recordingFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::recording, .parts = { recordingCommandRows(), recordingRows } };
    return family;
}

const CommandFamilyTable& midiFamily()
{
    static const auto family = exactNames (CommandFamily::midi, midiRows);
    return family;
}

const CommandFamilyTable& meteringAndRenderFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::meteringAndRender,
                                             .parts = { bounceRows(), meteringAndRenderRows, peakFileRows() } };
    return family;
}

const CommandFamilyTable& previewFamily()
{
    static const auto family = underPrefix (CommandFamily::preview, "preview.", "preview", {});
    return family;
}

const CommandFamilyTable& tempoFamily()
{
    // Long commands only: the chain never takes a name of this family.
    static const CommandFamilyTable family { .family = CommandFamily::tempo, .parts = { tempoRows() } };
    return family;
}

} // namespace ostrevane::bridge
