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

    const MethodRow diagnosticsProfileRowTable[] {
        { "diagnostics.profileBegin" },
        { "diagnostics.profilePhase" },
        { "diagnostics.profileContext" },
        { "diagnostics.profileEnd" },
    };

    const MethodRow recordingRows[] {
        { "recording.start" },
        { "recording.stop" },
        { "recording.setMidiRecordSettings" },
        { "recording.applyRetrospective" },
        { "recording.discard" },
        { "inputCapture.begin" },
        { "inputCapture.finish" },
        { "inputCapture.cancel" },
    };

    const MethodRow devicesRows[] {
        { "devices.prepareSessionAudio",         nullptr, callback },
        { "devices.setSessionSampleRate",        nullptr, callback },
        { "devices.setPreferredInput",           nullptr, callback },
        { "devices.setPreferredOutput",          nullptr, callback },
        { "devices.setDriverType",               nullptr, callback },
        { "devices.setBufferSize",               nullptr, callback },
        { "devices.setAutoLowLatencyMonitoring", nullptr, callback },
    };

    const MethodRow latencyRows[] {
        { "latency.calibrate", nullptr, callback },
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

    const MethodRow instrumentsRows[] {
        { "instruments.contentStatus", nullptr, onMessageThread, plugin },
    };

    const MethodRow effectChainRows[] {
        { "ostrevaneFx.getChain", nullptr, onMessageThread, snapshot | plugin },
        { "ostrevaneFx.setChain", nullptr, onMessageThread, snapshot | plugin | fromRequestFile },
        { "ostrevaneFx.getChat",  nullptr, onMessageThread, snapshot | plugin },
        { "ostrevaneFx.setChat",  nullptr, onMessageThread, snapshot | plugin | fromRequestFile },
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

std::span<const MethodRow> diagnosticsProfileRows()
{
    return diagnosticsProfileRowTable;
}

const CommandFamilyTable& recordingFamily()
{
    static const auto family = exactNames (CommandFamily::recording, recordingRows);
    return family;
}

const CommandFamilyTable& devicesFamily()
{
    static const auto family = underPrefix (CommandFamily::devices, "devices.", "devices", devicesRows);
    return family;
}

const CommandFamilyTable& latencyFamily()
{
    static const auto family = underPrefix (CommandFamily::latency, "latency.", "latency", latencyRows);
    return family;
}

const CommandFamilyTable& midiFamily()
{
    static const auto family = exactNames (CommandFamily::midi, midiRows);
    return family;
}

const CommandFamilyTable& instrumentsFamily()
{
    // The instruments module answers nothing yet: the chain goes on after it.
    static const CommandFamilyTable family { .family = CommandFamily::instruments, .prefixes = { { "instruments." } },
                                             .continuesWhenUnanswered = true, .parts = { instrumentsRows } };
    return family;
}

const CommandFamilyTable& effectChainFamily()
{
    static const auto family = underPrefix (CommandFamily::effectChain, "ostrevaneFx.", "ostrevaneFx", effectChainRows);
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
